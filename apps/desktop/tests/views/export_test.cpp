// Exports: write_export by format (CSV by its format whatever the file name,
// the spreadsheet's cells, widths, limits), files replaced whole, the crawl
// datasets and their older-layout message, and the findings export.
#include "views/export.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "views/crawl_db.h"
#include "views/crawl_fixture.h"
#include "support/file_size_limit.h"

namespace mlk::desktop_lib {
namespace {

namespace fs = std::filesystem;
using mlk::testing::Rows;
using mlk::testing::TempDir;

using testing::file_bytes;

// Runs exports into temporary folders and checks what lands on disk by a route separate from the
// writer: raw bytes for CSV, DuckDB's readers for CSV and Parquet, and the unzipped sheet XML for
// workbooks. The tests build up in layers, from a query on an in-memory connection, to named
// datasets of a crawl database opened by path, to findings held in memory as rows. Most cases
// check the returned row count beside the content. The failure cases plant an earlier file first,
// then check that its bytes survive and that the folder holds no extra names.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The rows of a CSV or Parquet file as DuckDB reads them back.
Rows read_back(const fs::path& p, const std::string& reader) {
  // A fresh in-memory connection, separate from the one that wrote the file, so the values can
  // come from nowhere but the file.
  auto con = memory_db();
  EXPECT_TRUE(con);
  // The path goes into the SQL text, so it has to be quoted: one test reads back a name with an
  // apostrophe in it. In the rows a NULL shows up as the text "NULL", which is what the expected
  // values spell out.
  return mlk::testing::query_rows(*con, "SELECT * FROM " + reader + "(" + sql_quote(p.string()) + ")");
}

// The first sheet's XML of a workbook.
std::string sheet_xml(const fs::path& p) {
  // Needs the unzip tool on the machine. The path sits between single quotes for the shell, so
  // workbook names passed here must not hold one. Cell text is written inline in the sheet
  // (inlineStr), which is why this one part of the archive is enough to check it.
  const std::string cmd = "unzip -p '" + p.string() + "' xl/worksheets/sheet1.xml";
  std::FILE* pipe = popen(cmd.c_str(), "r");
  // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, so they don't compile in a
  // function that returns one. The null checks below therefore have to cover a failed popen, which
  // yields an empty string.
  EXPECT_TRUE(pipe);
  std::string out;
  char buf[65536];
  for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (pipe) pclose(pipe);
  return out;
}

// The column widths in sheet order, kept as the text in the file, so the expected values must
// match digit for digit. The pattern can't run past a closing bracket, so each match stays within
// one col element.
std::vector<std::string> widths(const std::string& xml) {
  std::vector<std::string> out;
  std::regex col(R"re(<col [^>]*width="([0-9.]+)")re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), col); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Files in `dir` whose name is not one of `names`.
std::vector<std::string> leftovers(const fs::path& dir, const std::set<std::string>& names) {
  // Looks at the top level of the folder and does not descend, so a file inside a subfolder needs
  // its own check. Returning the names instead of a count makes a failed comparison print what was
  // left behind.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (!names.count(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// gtest builds a new fixture object for each test, so each one starts with an empty database and
// its own folder. That is what lets the leftovers checks list the complete expected contents.
class WriteExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = memory_db();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on the
    // default-constructed connection.
    ASSERT_TRUE(c);
    con = std::move(c).value();
  }
  Connection con;
  TempDir dir{"mlk-export"};
};

TEST_F(WriteExport, CsvAndParquetByFormatWhateverTheName) {
  // The values cover a comma that forces quoting, an apostrophe that doesn't, and a NULL. ORDER BY
  // fixes the row order, which the byte comparison depends on.
  const std::string q = "SELECT * FROM (VALUES (1, 'a,b', NULL), (2, 'it''s', 0.5)) t(n, s, d) ORDER BY n";
  // .xlsx and .gz names still get plain CSV text; .parquet gets CSV too.
  for (const char* name : {"out.csv", "out.xlsx", "out.csv.gz", "out.parquet"}) {
    auto n = write_export(con, q, ExportFormat::csv, dir.file(name));
    ASSERT_TRUE(n) << name << ": " << n.error().to_string();
    EXPECT_EQ(*n, 2u);
    // The NULL is an empty field after the last comma of row 1. Comparing bytes also catches
    // compression picked from the .gz name, which DuckDB's COPY does by default.
    EXPECT_EQ(file_bytes(dir.file(name)), "n,s,d\n1,\"a,b\",\n2,it's,0.5\n") << name;
  }
  // The apostrophe would end a SQL string literal early if the path were put into a statement
  // unescaped.
  auto n = write_export(con, q, ExportFormat::parquet, dir.file("o'q.parquet"));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(read_back(dir.file("o'q.parquet"), "read_parquet"), (Rows{{"1", "a,b", "NULL"}, {"2", "it's", "0.5"}}));
  // An empty result: the header line only.
  ASSERT_TRUE(write_export(con, "SELECT 1 AS a, 2 AS b WHERE false", ExportFormat::csv, dir.file("e.csv")));
  EXPECT_EQ(file_bytes(dir.file("e.csv")), "a,b\n");
  // Successful exports must leave no temporary file either: the folder holds exactly the six files
  // named here.
  EXPECT_EQ(leftovers(dir.path(), {"out.csv", "out.xlsx", "out.csv.gz", "out.parquet", "o'q.parquet", "e.csv"}),
            std::vector<std::string>{});
}

TEST_F(WriteExport, SpreadsheetCellsAndWidths) {
  // One row whose ten columns A to J each reach a different case: capped width, boolean, NULL,
  // number, NaN, short decimal, overlong text, XML characters, date, and a second column called n.
  const std::string q =
      "SELECT repeat('u', 120) AS url, true AS internal, NULL::VARCHAR AS h1, 12 AS n, 'nan'::DOUBLE AS x, "
      "-1.25::DOUBLE AS d, repeat('é', 40000) AS long, 'a&b<c>' AS s, DATE '2024-01-02' AS day, 1 AS n";
  auto n = write_export(con, q, ExportFormat::xlsx, dir.file("s.xlsx"));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1u);
  const std::string xml = sheet_xml(dir.file("s.xlsx"));
  // url 62, internal 10, h1 8, n 8, x 8, d 8 (5 < 6), long 62, s 8, day 12, n 8.
  EXPECT_EQ(widths(xml), (std::vector<std::string>{"62.7109375", "10.7109375", "8.7109375", "8.7109375",
                                                   "8.7109375", "8.7109375", "62.7109375", "8.7109375",
                                                   "12.7109375", "8.7109375"}))
      << xml.substr(0, 2000);
  // The search is case-sensitive, so the check that E2 has no cell is the one that covers other
  // spellings of the value.
  EXPECT_EQ(xml.find("NAN"), std::string::npos);
  EXPECT_EQ(xml.find("<c r=\"C2\""), std::string::npos);  // NULL: no cell
  EXPECT_EQ(xml.find("<c r=\"E2\""), std::string::npos);  // NaN: no cell
  // A cell with no t attribute is a number, so Excel can sort and sum it. Booleans carry t="b"
  // with 1 or 0, while the date is stored as text.
  EXPECT_NE(xml.find("<c r=\"D2\"><v>12</v></c>"), std::string::npos);
  EXPECT_NE(xml.find("<c r=\"B2\" t=\"b\"><v>1</v></c>"), std::string::npos);
  EXPECT_NE(xml.find("<t>a&amp;b&lt;c&gt;</t>"), std::string::npos);
  EXPECT_NE(xml.find("<t>2024-01-02</t>"), std::string::npos) << xml.substr(xml.size() - 400);
  // The long text is cut at 32,767 characters.
  const std::string cut = [] {
    // Each é takes two bytes in UTF-8, so the kept text is 32,767 characters but 65,534 bytes. A
    // limit that counted bytes would cut it at about half the length and fail here.
    std::string s;
    for (int i = 0; i < 32767; ++i) s += "é";
    return s;
  }();
  EXPECT_NE(xml.find("<t>" + cut + "</t>"), std::string::npos);
  EXPECT_EQ(xml.find("<t>" + cut + "é"), std::string::npos);
  // Header bold, frozen, filtered; the duplicate name written twice.
  EXPECT_NE(xml.find("<pane ySplit=\"1\" topLeftCell=\"A2\""), std::string::npos);
  // The filter spans the ten columns A to J and two rows, the header and the single data row.
  EXPECT_NE(xml.find("<autoFilter ref=\"A1:J2\"/>"), std::string::npos);
  // J is the tenth column. Its header stays "n" like column D's, without a suffix to make it
  // unique.
  EXPECT_NE(xml.find("<c r=\"J1\" s=\"1\" t=\"inlineStr\"><is><t>n</t></is></c>"), std::string::npos)
      << xml.substr(xml.find("<sheetData"), 600);
}

TEST_F(WriteExport, SpreadsheetWidthsFromTheFirst200RowsAndEmptyResult) {
  // The range runs from 1 to 201. The 70-character value of v is in row 200 and that of w in row
  // 201, so v widens to the cap while w stays at the minimum, which pins the sample to exactly 200
  // rows.
  const std::string q = "SELECT CASE WHEN i = 200 THEN repeat('a', 70) ELSE 'b' END AS v, "
                        "CASE WHEN i = 201 THEN repeat('a', 70) ELSE 'b' END AS w FROM range(1, 202) t(i) ORDER BY i";
  ASSERT_TRUE(write_export(con, q, ExportFormat::xlsx, dir.file("w.xlsx")));
  EXPECT_EQ(widths(sheet_xml(dir.file("w.xlsx"))), (std::vector<std::string>{"62.7109375", "8.7109375"}));
  auto n = write_export(con, "SELECT 1 AS a WHERE false", ExportFormat::xlsx, dir.file("e.xlsx"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  const std::string xml = sheet_xml(dir.file("e.xlsx"));
  // With no data rows the filter still reaches row 2, one row below the header.
  EXPECT_NE(xml.find("<autoFilter ref=\"A1:A2\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<t>a</t>"), std::string::npos);
}

TEST_F(WriteExport, TooManyRowsForASpreadsheetWritesNothing) {
  write_file(dir.file("big.xlsx"), "earlier");
  // An Excel sheet has 1,048,576 rows and the header takes one, which leaves 1,048,575 for data.
  // This query returns one row too many, the smallest count that must be refused.
  auto n = write_export(con, "SELECT range AS i FROM range(1048576)", ExportFormat::xlsx, dir.file("big.xlsx"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "1048576 rows is more than Excel can open (1,048,575). Export as CSV or Parquet instead.");
  EXPECT_EQ(file_bytes(dir.file("big.xlsx")), "earlier");
  EXPECT_EQ(leftovers(dir.path(), {"big.xlsx"}), std::vector<std::string>{});
}

// Where the file system refuses, the message names the chosen path and why.
std::string write_error(Connection& con, std::string_view query, ExportFormat format, const fs::path& path) {
  // A success returns a marker text, so an export that should have failed shows up as a readable
  // mismatch. The error comes back in its to_string form, while other checks compare message().
  auto n = write_export(con, query, format, path);
  return n ? "<written>" : n.error().to_string();
}

TEST_F(WriteExport, AFailedWriteKeepsTheEarlierFileAndLeavesNoTemporary) {
  fs::create_directories(dir.file("folder"));
  write_file(dir.file("keep.csv"), "earlier");
  // At more than 100 characters a row this is over 10 MB as CSV, far past the 4,096-byte limit set
  // below. The changing i keeps the compressed formats from shrinking it to almost nothing.
  const std::string big = "SELECT i, repeat('x', 100) AS s FROM range(100000) t(i)";
  // The three formats share the same targets, including keep.csv: the format argument decides what
  // is written, so the name doesn't matter.
  for (ExportFormat format : {ExportFormat::csv, ExportFormat::parquet, ExportFormat::xlsx}) {
    EXPECT_EQ(write_error(con, "SELECT 1 AS a", format, dir.file("missing/out.csv")),
              "Cannot write \"" + dir.file("missing/out.csv").string() + "\": No such folder");
    EXPECT_EQ(write_error(con, "SELECT 1 AS a", format, dir.file("folder")),
              "Cannot write \"" + dir.file("folder").string() + "\": Is a directory");
    // An empty path has a message of its own, with no path in it, as there is none to name.
    EXPECT_EQ(write_error(con, "SELECT 1 AS a", format, ""), kNoExportPathMessage);
    // The writing itself failing (the file-size limit standing in for a full
    // disk): the reason, with the chosen path.
    {
      std::string e;
      {
        // The limit object lives in its own block, so it is gone before the checks read files and
        // before the next query runs. The error text is declared outside the block to outlive it.
        mlk::testing::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        e = write_error(con, big, format, dir.file("keep.csv"));
      }
      EXPECT_NE(e.find("\"" + dir.file("keep.csv").string() + "\""), std::string::npos) << e;
      // This is the system's wording for EFBIG, so the underlying cause has to reach the message
      // along with the path.
      EXPECT_NE(e.find("File too large"), std::string::npos) << e;
      EXPECT_EQ(file_bytes(dir.file("keep.csv")), "earlier");
    }
    // A query failing part-way through the rows.
    auto bad = write_export(con, "SELECT CASE WHEN i < 5000 THEN i ELSE error('boom') END AS a FROM range(10000) t(i)",
                            format, dir.file("keep.csv"));
    // The error is raised at row 5,000, past DuckDB's first chunk of 2,048 rows, so the export can
    // already be under way when the query fails.
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("boom"), std::string::npos) << bad.error().message();
    EXPECT_EQ(file_bytes(dir.file("keep.csv")), "earlier");
  }
  EXPECT_TRUE(fs::is_directory(dir.file("folder")));
  // The leftovers check below doesn't look inside subfolders, so a temporary file dropped into the
  // target folder would be caught here.
  EXPECT_TRUE(fs::is_empty(dir.file("folder")));
  EXPECT_EQ(leftovers(dir.path(), {"folder", "keep.csv"}), std::vector<std::string>{});
  // Errors of the query itself.
  auto missing = write_export(con, "SELECT * FROM nowhere", ExportFormat::csv, dir.file("x.csv"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("does not exist"), std::string::npos);
  // The statement has a parameter and nothing bound to it, so it must come back as an error.
  EXPECT_FALSE(write_export(con, "SELECT ?", ExportFormat::csv, dir.file("x.csv")));
}

TEST(ExportFormatText, OnlyTheThreeNames) {
  EXPECT_TRUE(parse_export_format("csv"));
  EXPECT_TRUE(parse_export_format("xlsx"));
  EXPECT_TRUE(parse_export_format("parquet"));
  // Names must match exactly: case counts, spaces aren't trimmed, and an empty name is refused
  // with a message that ends after the colon and space.
  for (const char* bad : {"CSV", " csv", "json", ""}) {
    auto f = parse_export_format(bad);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), std::string("unknown export format: ") + bad);
  }
}

// Has no connection of its own, because export_dataset takes the path of the database file.
class DatasetExport : public ::testing::Test {
 protected:
  TempDir dir{"mlk-export-ds"};
};

TEST_F(DatasetExport, EveryDatasetOfTheFixtureCrawl) {
  const auto& f = testing::fixture_crawl();
  for (const char* ds : {"urls", "resources", "links", "sitemap_urls", "extractions", "issues"}) {
    for (auto [format, reader] : {std::pair{ExportFormat::csv, "read_csv"}, {ExportFormat::parquet, "read_parquet"}}) {
      // The reader's name serves as the file extension. It keeps the CSV and Parquet outputs of
      // one dataset apart and gives no hint of the format.
      const fs::path out = dir.file(std::string(ds) + "." + reader);
      auto n = export_dataset(f.db_path, ds, format, out);
      ASSERT_TRUE(n) << ds << ": " << n.error().to_string();
      // For a dataset with no rows in the fixture, the successful return is the whole check.
      if (*n > 0) {
        EXPECT_EQ(read_back(out, reader).size(), *n) << ds;
      }
    }
  }
  auto urls = export_dataset(f.db_path, "urls", ExportFormat::csv, dir.file("urls.csv"));
  ASSERT_TRUE(urls);
  // The expected count comes from the table itself, so the fixture site can grow without an edit
  // here. The urls dataset holds internal resources, not external ones.
  EXPECT_EQ(*urls, std::stoull(f.rows("SELECT count(*) FROM resources WHERE internal")[0][0]));
  // The header is 192 characters long, so its newline falls within the first 200. A longer header
  // needs a larger cut, or the comparison sees a truncated line.
  const std::string head = file_bytes(dir.file("urls.csv")).substr(0, 200);
  EXPECT_EQ(head.substr(0, head.find('\n')),
            "url,status,indexability,title,meta_description,h1,h1_count,h2_count,word_count,depth,inlinks,importance,"
            "ttfb_ms,size_bytes,content_type,canonical,meta_robots,x_robots_tag,redirect_to,found_via");
  auto xl = export_dataset(f.db_path, "issues", ExportFormat::xlsx, dir.file("issues.xlsx"));
  ASSERT_TRUE(xl) << xl.error().to_string();
  EXPECT_GT(*xl, 0u);
}

TEST_F(DatasetExport, IssuesByTitleOlderLayoutsAndBadNames) {
  const fs::path db = dir.file("c/crawl.duckdb");
  // The rows go in out of order on purpose, so the order of the export must come from its own
  // sorting.
  testing::write_store(db,
                       "INSERT INTO issues (rule, severity, url, element, detail) VALUES "
                       "('noindex-linked', 'warning', 'http://x/b', '', ''), "
                       "('sitemap-non-indexable', 'warning', 'http://x/z', '', ''), "
                       "('zzz-unknown', 'notice', 'http://x/a', '', ''), "
                       "('noindex-linked', 'warning', 'http://x/a', '', ''), "
                       "('broken-internal-link', 'critical', 'http://x/q', 'e', 'd')");
  auto n = export_dataset(db, "issues", ExportFormat::csv, dir.file("i.csv"));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 5u);
  // Order is severity, then title, then URL. "Non-indexable URL" precedes "Non-indexable page"
  // because capital U sorts before small p, whereas sorting by rule would put noindex-linked
  // first. A rule without a title shows its own name, and the empty element and detail read back
  // as NULL.
  EXPECT_EQ(read_back(dir.file("i.csv"), "read_csv"),
            (Rows{{"critical", "Broken internal link (4xx)", "broken-internal-link", "http://x/q", "e", "d"},
                  {"warning", "Non-indexable URL in sitemap", "sitemap-non-indexable", "http://x/z", "NULL", "NULL"},
                  {"warning", "Non-indexable page (noindex) linked internally", "noindex-linked", "http://x/a", "NULL",
                   "NULL"},
                  {"warning", "Non-indexable page (noindex) linked internally", "noindex-linked", "http://x/b", "NULL",
                   "NULL"},
                  {"notice", "zzz-unknown", "zzz-unknown", "http://x/a", "NULL", "NULL"}}));
  auto empty = export_dataset(db, "extractions", ExportFormat::csv, dir.file("e.csv"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  // A dataset without rows still gets its header line.
  EXPECT_EQ(file_bytes(dir.file("e.csv")), "url,name,value\n");

  // Older layouts: a missing column or table.
  const fs::path old = dir.file("old/crawl.duckdb");
  testing::write_store(old,
                       "ALTER TABLE resources DROP COLUMN found_via; DROP TABLE sitemap_urls; "
                       "INSERT INTO resources (url, internal) VALUES ('http://x/', true)");
  // The first lacks a column and the second a whole table, yet both must give the same message.
  for (const char* ds : {"urls", "sitemap_urls"}) {
    auto r = export_dataset(old, ds, ExportFormat::csv, dir.file("old.csv"));
    ASSERT_FALSE(r) << ds;
    EXPECT_EQ(r.error().message(), kOlderExportMessage);
  }
  // Age is judged by dataset, not by file: resources still exports from this database, just
  // without the dropped column.
  auto res = export_dataset(old, "resources", ExportFormat::csv, dir.file("old.csv"));
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(*res, 1u);
  EXPECT_EQ(file_bytes(dir.file("old.csv")).find("found_via"), std::string::npos);

  auto bad = export_dataset(db, "Issues", ExportFormat::csv, dir.file("x.csv"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown dataset: Issues");
  auto gone = export_dataset(dir.file("none/crawl.duckdb"), "issues", ExportFormat::csv, dir.file("x.csv"));
  ASSERT_FALSE(gone);
  // Neither the unknown dataset name nor the missing database may create the output file, which
  // both calls share.
  EXPECT_FALSE(fs::exists(dir.file("x.csv")));
}

// The urls dataset counts a URL's inlinks as the distinct pages linking to it
// by anchor: a repeated link once, its own links and other kinds not at all,
// linking pages outside the crawl too. Its bytes are those of the dataset's
// single statement.
TEST_F(DatasetExport, UrlsInlinksAreDistinctLinkingPages) {
  const fs::path db = dir.file("c/crawl.duckdb");
  // Page b gets 3: a (its repeat and its img link add nothing), c, and the outside page z/out, but
  // not itself. Page c gets 1, from a, as the img link and the NULL source don't count. Page d
  // links by anchor to itself and gets 0. External y/e is linked to but has no row in the dataset.
  testing::write_store(db,
                       "INSERT INTO resources (url, internal, status, title) VALUES "
                       "('http://x/a', true, 200, 'A'), ('http://x/b', true, 200, 'B, \"quoted\"'), "
                       "('http://x/c', true, 404, NULL), ('http://x/d', true, 200, 'D'), "
                       "('http://y/e', false, 200, 'E'); "
                       "INSERT INTO url_importance (url, pagerank, importance) VALUES "
                       "('http://x/a', 0.5, 0.123), ('http://x/b', 0.25, 1.0); "
                       "INSERT INTO links (from_url, to_url, kind) VALUES "
                       "('http://x/a', 'http://x/b', 'a'), ('http://x/a', 'http://x/b', 'a'), "
                       "('http://x/a', 'http://x/b', 'img'), ('http://x/c', 'http://x/b', 'a'), "
                       "('http://x/b', 'http://x/b', 'a'), ('http://z/out', 'http://x/b', 'a'), "
                       "('http://x/a', 'http://x/c', 'a'), ('http://x/d', 'http://x/c', 'img'), "
                       "(NULL, 'http://x/c', 'a'), ('http://x/c', NULL, 'a'), "
                       "('http://x/d', 'http://y/e', 'a'), ('http://x/d', 'http://x/d', 'a')");
  for (ExportFormat format : {ExportFormat::csv, ExportFormat::parquet}) {
    const char* reader = format == ExportFormat::csv ? "read_csv" : "read_parquet";
    const fs::path out = dir.file(std::string("urls.") + reader);
    auto n = export_dataset(db, "urls", format, out);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 4u);
    Rows inlinks;
    // Positions 0, 10 and 11 are url, inlinks and importance in the header order, so inserting a
    // column before them shifts these numbers.
    for (const auto& row : read_back(out, reader)) inlinks.push_back({row[0], row[10], row[11]});
    // Importance is a rounded percentage: 0.123 becomes 12 and 1.0 becomes 100. A URL with no row
    // in url_importance stays NULL and doesn't turn into 0.
    EXPECT_EQ(inlinks, (Rows{{"http://x/a", "0", "12"},
                             {"http://x/b", "3", "100"},
                             {"http://x/c", "1", "NULL"},
                             {"http://x/d", "0", "NULL"}}))
        << reader;
  }
  // Runs the dataset's statement directly through write_export on the attached database. The bytes
  // must equal the CSV that export_dataset wrote in the loop above, so row order, quoting and
  // number format all have to agree.
  auto attached = attach_crawl_db(db);
  ASSERT_TRUE(attached) << attached.error().to_string();
  auto plain = dataset_query("urls");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(write_export(attached->connection, *plain, ExportFormat::csv, dir.file("plain.csv")));
  EXPECT_EQ(file_bytes(dir.file("urls.read_csv")), file_bytes(dir.file("plain.csv")));
}

TEST(FindingsExport, RoundedTitledAndOrdered) {
  TempDir dir("mlk-export-findings");
  // Two doubles and then two strings stand next to each other in the parameters, so swapped
  // arguments would still compile: priority comes before importance, and url before status.
  auto finding = [](std::string rule, double priority, double importance, std::string url, std::string status) {
    FindingRow f;
    f.rule = std::move(rule);
    f.severity = "warning";
    f.status = std::move(status);
    f.url = std::move(url);
    f.priority = priority;
    f.importance = importance;
    f.path_pattern = "/";
    f.first_seen_crawl = 1;
    f.last_seen_crawl = 2;
    return f;
  };
  std::vector<FindingRow> rows = {
      finding("missing-h1", 47.25, 0.125, "http://x/1", "open"),
      finding("zzz", 47.24, 0.5, "http://x/2", "fixed"),
      finding("noindex-linked", 30.04, 1, "http://x/3", "ignored"),
      finding("broken-internal-link", 29.96, 0, "http://x/4", "accepted"),
      finding("broken-internal-link", 100, 0, "http://x/5", "regressed"),
  };
  rows[1].note = "a note";
  auto n = write_findings_export(rows, ExportFormat::csv, dir.file("f.csv"));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 5u);
  // Priority is rounded to one decimal and importance to a whole percent, halves going up: 47.25
  // gives 47.3 and 0.125 gives 13. Sorting uses the rounded priority: 30.04 and 29.96 both become
  // 30, and the broken link then comes first, although its raw priority is lower and its URL
  // later.
  EXPECT_EQ(read_back(dir.file("f.csv"), "read_csv"),
            (Rows{{"100", "warning", "Broken internal link (4xx)", "broken-internal-link", "regressed", "http://x/5",
                   "NULL", "0", "/", "1", "2", "NULL"},
                  {"47.3", "warning", "Missing H1", "missing-h1", "open", "http://x/1", "NULL", "13", "/", "1", "2",
                   "NULL"},
                  {"47.2", "warning", "zzz", "zzz", "fixed", "http://x/2", "NULL", "50", "/", "1", "2", "a note"},
                  {"30", "warning", "Broken internal link (4xx)", "broken-internal-link", "accepted", "http://x/4",
                   "NULL", "0", "/", "1", "2", "NULL"},
                  {"30", "warning", "Non-indexable page (noindex) linked internally", "noindex-linked", "ignored",
                   "http://x/3", "NULL", "100", "/", "1", "2", "NULL"}}));
}

}  // namespace
}  // namespace mlk::desktop_lib
