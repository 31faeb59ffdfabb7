#include "views/export.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "analysis/rule_catalogue.h"
#include "views/crawl_db.h"

namespace mlk::desktop_lib {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWidthRows = 200;

std::string path_text(const fs::path& path) {
  // Invalid UTF-8 in the name becomes U+FFFD once DuckDB gets the text; the
  // statement only needs the quoting.
  return path.string();
}

// Characters of a UTF-8 text (lead bytes); `limit` characters take the first
// `cut` bytes.
std::size_t utf8_chars(std::string_view text, std::size_t limit, std::size_t& cut) {
  std::size_t chars = 0;
  cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) {
        cut = i;
        return chars;
      }
      ++chars;
    }
  }
  return chars;
}

std::size_t number_width(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return 0;
  return static_cast<std::size_t>(end - buf);
}

Error writer_error(lxw_error err) { return Error(lxw_strerror(err)); }

// The system's text for an errno value ("Permission denied").
std::string system_text(int e) { return std::generic_category().message(e); }

Error cannot_write(const fs::path& path, std::string_view why) {
  std::string message = "Cannot write \"";
  message += path.native();
  message += "\": ";
  message += why;
  return Error(std::move(message));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool is_number_type(int type) {
  switch (type) {
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
      return true;
    default:
      return false;
  }
}

// The workbook is closed (and freed) on every path.
struct Workbook {
  lxw_workbook* wb = nullptr;
  ~Workbook() {
    if (wb) workbook_close(wb);
  }
  lxw_error close() {
    lxw_error err = workbook_close(wb);
    wb = nullptr;
    return err;
  }
};

// The rows of a query, or of the part of it that was read before a failure.
struct XlsxOutcome {
  std::uint64_t rows = 0;
  bool too_many = false;
};

Result<XlsxOutcome> write_xlsx_to(Connection& con, std::string_view query, const fs::path& path) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  const std::string name = path.string();
  Workbook book;
  book.wb = workbook_new_opt(name.c_str(), &options);
  if (!book.wb) return Error("could not create the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(book.wb, nullptr);
  lxw_format* bold = workbook_add_format(book.wb);
  if (!sheet || !bold) return Error("could not create the worksheet");
  format_set_bold(bold);

  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(query));
  if (statement.parameter_count() != 0) return Error("a query with parameters cannot be exported");
  MLK_TRY_ASSIGN(QueryResult rows, statement.run_streaming());
  const std::size_t columns = rows.column_count();
  std::vector<std::size_t> widths(columns);
  std::vector<int> types(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    const std::string& col_name = rows.column_name(c);
    widths[c] = col_name.size();
    types[c] = rows.column_type(c);
    if (lxw_error err = worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), col_name.c_str(), bold))
      return writer_error(err);
  }

  // The rows are counted as they are written: one past the sheet's limit
  // ends the writing, and the rest of the result is only counted.
  XlsxOutcome out;
  std::string text;
  while (rows.next()) {
    if (out.rows == kXlsxMaxRows) {
      out.too_many = true;
      ++out.rows;
      while (rows.next()) ++out.rows;
      MLK_TRY(rows.error());
      return out;
    }
    const auto row_no = static_cast<lxw_row_t>(++out.rows);
    // Widths come from the first rows only; later rows skip measuring.
    const bool measure = out.rows <= kWidthRows;
    for (std::size_t c = 0; c < columns; ++c) {
      const auto col = static_cast<lxw_col_t>(c);
      if (rows.is_null(c)) continue;
      const int type = types[c];
      std::size_t width = 0;
      lxw_error err = LXW_NO_ERROR;
      if (type == DUCKDB_TYPE_BOOLEAN) {
        MLK_TRY_ASSIGN(bool b, rows.get_bool(c));
        err = worksheet_write_boolean(sheet, row_no, col, b ? 1 : 0, nullptr);
        width = 5;
      } else if (is_number_type(type)) {
        MLK_TRY_ASSIGN(double d, rows.get_double(c));
        // Spreadsheet programs reject a cell holding NaN or an infinity.
        if (std::isfinite(d)) {
          err = worksheet_write_number(sheet, row_no, col, d, nullptr);
          if (measure) width = number_width(d);
        }
      } else {
        std::size_t cut = 0;
        if (type == DUCKDB_TYPE_VARCHAR) {
          std::string_view v = rows.text_view(c);
          // A text of at most kXlsxMaxChars bytes has at most as many
          // characters: only longer ones need counting for the cut.
          if (measure || v.size() > kXlsxMaxChars) {
            width = utf8_chars(v, kXlsxMaxChars, cut);
            v = v.substr(0, cut);
          }
          text.assign(v);
        } else {
          text = rows.text(c);
          if (measure) width = utf8_chars(text, SIZE_MAX, cut);
        }
        err = worksheet_write_string(sheet, row_no, col, text.c_str(), nullptr);
      }
      if (err) return writer_error(err);
      if (measure) widths[c] = std::max(widths[c], width);
    }
  }
  MLK_TRY(rows.error());

  for (std::size_t c = 0; c < columns; ++c) {
    const double width = static_cast<double>(std::clamp<std::size_t>(widths[c], 6, 60) + 2);
    const auto col = static_cast<lxw_col_t>(c);
    if (lxw_error err = worksheet_set_column(sheet, col, col, width, nullptr)) return writer_error(err);
  }
  worksheet_freeze_panes(sheet, 1, 0);
  if (columns > 0) {
    if (lxw_error err = worksheet_autofilter(sheet, 0, 0, std::max<lxw_row_t>(static_cast<lxw_row_t>(out.rows), 1),
                                             static_cast<lxw_col_t>(columns - 1)))
      return writer_error(err);
  }
  // Saving is where the file is written: its failure names the file, with
  // the system's reason where the writer met one (a full disk).
  errno = 0;
  if (lxw_error err = book.close()) {
    const int e = errno;
    const bool system = err == LXW_ERROR_ZIP_FILE_OPERATION || err == LXW_ERROR_CREATING_XLSX_FILE;
    return cannot_write(path, system && e != 0 ? system_text(e) : std::string(lxw_strerror(err)));
  }
  return out;
}

// COPY answers the number of rows it wrote.
Result<std::uint64_t> copy_to(Connection& con, std::string_view query, const fs::path& path,
                              std::string_view options) {
  std::string sql = "COPY (";
  sql += query;
  sql += ") TO ";
  sql += sql_quote(path_text(path));
  sql += options;
  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(sql));
  if (statement.parameter_count() != 0) return Error("a query with parameters cannot be exported");
  MLK_TRY_ASSIGN(QueryResult result, statement.run());
  if (result.column_count() > 0 && result.next()) return result.get_uint64(0);
  return result.rows_changed();
}

std::string too_many_rows_message(std::uint64_t n) {
  return std::to_string(n) + " rows is more than Excel can open (1,048,575). Export as CSV or Parquet instead.";
}

Result<std::uint64_t> write_file(Connection& con, std::string_view query, ExportFormat format, const fs::path& path) {
  switch (format) {
    case ExportFormat::csv:
      // `path` is already a temporary of the export's own: DuckDB's second
      // one ("tmp_" beside it) would only be left behind by a failure.
      return copy_to(con, query, path,
                     " (FORMAT csv, COMPRESSION none, HEADER, DELIMITER ',', USE_TMP_FILE false)");
    case ExportFormat::parquet:
      return copy_to(con, query, path, " (FORMAT parquet, USE_TMP_FILE false)");
    case ExportFormat::xlsx: {
      MLK_TRY_ASSIGN(XlsxOutcome written, write_xlsx_to(con, query, path));
      if (written.too_many) return Error(too_many_rows_message(written.rows));
      return written.rows;
    }
  }
  return Error("unknown export format");
}

// A fresh folder under the system's temporary folder where a large sort can
// spill; removed with everything in it.
class SpillDir {
 public:
  SpillDir() {
    std::error_code ec;
    path_ = temp_path_beside(fs::temp_directory_path(ec) / "x");
    if (ec || !fs::create_directory(path_, ec)) path_.clear();
  }
  ~SpillDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  SpillDir(const SpillDir&) = delete;
  SpillDir& operator=(const SpillDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The urls dataset over the crawl attached as c, built in steps on the
// export's connection: the same rows and bytes as its single statement
// (dataset_query), in a fraction of the time and memory on large crawls.
//
// A URL's inlinks are the distinct pages linking to it by anchor, itself left
// out. Counting distinct (from_url, to_url) pairs directly needs a hash table
// of every pair's two texts. Instead: the anchors per target (one entry per
// URL), less the repeats of a pair. Only a pair whose 64-bit hash occurs more
// than once can repeat; those few rows are counted exactly by their texts, and
// every other row is a pair of its own, so a linking page counted once.
constexpr std::string_view kRepeatedLinkHashes =
    "CREATE OR REPLACE TEMP TABLE export_repeated_links AS\n"
    "    SELECT hash(from_url, to_url) AS h FROM c.links WHERE kind = 'a' AND from_url <> to_url\n"
    "    GROUP BY 1 HAVING count(*) > 1";
constexpr std::string_view kInlinkCounts =
    "CREATE OR REPLACE TEMP TABLE export_inlinks AS\n"
    "    SELECT t.to_url AS url, t.n - coalesce(x.repeats, 0) AS inlinks\n"
    "    FROM (SELECT to_url, count(*) AS n FROM c.links WHERE kind = 'a' AND from_url <> to_url GROUP BY 1) t\n"
    "    LEFT JOIN (SELECT l.to_url, count(*) - count(DISTINCT l.from_url) AS repeats FROM c.links l\n"
    "               SEMI JOIN export_repeated_links d ON d.h = hash(l.from_url, l.to_url)\n"
    "               WHERE l.kind = 'a' AND l.from_url <> l.to_url GROUP BY 1) x ON x.to_url = t.to_url";
// The urls dataset's statement around its inlink counts `counts` (giving
// i.inlinks by r.url): the single statement counts them in a subquery, the
// steps read them from export_inlinks.
std::string urls_query(std::string_view counts) {
  return std::string(
             "SELECT r.url, r.status, coalesce(r.indexability, 'indexable') AS indexability, r.title,\n"
             "                r.meta_description, r.h1, r.h1_count, r.h2_count, r.word_count, r.depth,\n"
             "                coalesce(i.inlinks, 0) AS inlinks, round(u.importance * 100) AS importance, r.ttfb_ms,\n"
             "                r.size_bytes, r.content_type, r.canonical, r.meta_robots, r.x_robots_tag, r.redirect_to, "
             "r.found_via\n"
             "            FROM c.resources r\n"
             "            LEFT JOIN ") +
         std::string(counts) +
         "\n"
         "            LEFT JOIN c.url_importance u ON u.url = r.url\n"
         "            WHERE r.internal ORDER BY r.url";
}

// The urls export's worker threads: a few, on a machine with them; its inlink
// counts, whose memory stays well inside the budget, take a few more.
constexpr unsigned kFallbackThreads = 2;
constexpr unsigned kExportThreads = 4;
constexpr unsigned kCountThreads = 6;

unsigned threads_up_to(unsigned most) {
  return std::clamp(std::thread::hardware_concurrency(), kFallbackThreads, most);
}

bool is_out_of_memory(const Error& error) {
  return error.to_string().find("Out of Memory Error") != std::string::npos;
}

Result<std::uint64_t> write_staged(Connection& con, std::string_view query, ExportFormat format,
                                   const ExportFile& file) {
  Result<std::uint64_t> written = write_file(con, query, format, file.temp());
  if (!written) return file.explain(written.error());
  return written;
}

// On the fewest threads, or on as many as the machine and the budget allow.
Result<std::uint64_t> write_dataset(Connection& con, std::string_view dataset, std::string_view query,
                                    ExportFormat format, const ExportFile& file, bool fewest) {
  const auto set_threads = [&](unsigned most) {
    return con.execute("SET threads = " + std::to_string(fewest ? kFallbackThreads : threads_up_to(most)));
  };
  // The other datasets are single scans and sorts: they keep the fewest.
  if (dataset != "urls") {
    MLK_TRY(set_threads(kFallbackThreads));
    return write_staged(con, query, format, file);
  }
  MLK_TRY(set_threads(kCountThreads));
  MLK_TRY(con.execute(kRepeatedLinkHashes));
  MLK_TRY(con.execute(kInlinkCounts));
  MLK_TRY(set_threads(kExportThreads));
  // The joins keep the statement's order, the wide resources rows streaming
  // through them into the sort and the narrow counts held as the hash
  // tables. Left to itself the optimizer holds the filtered resources rows
  // instead (the smaller estimate), every wide row then kept twice at once.
  // Only the speed and memory depend on it: without the setting the export
  // still runs.
  (void)con.execute("SET disabled_optimizers = 'build_side_probe_side'");
  return write_staged(con, urls_query("export_inlinks i ON i.url = r.url"), format, file);
}

}  // namespace

fs::path temp_path_beside(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".~";
  std::uint64_t bits = rng();
  for (int i = 0; i < 12; ++i, bits >>= 4) name += kHex[bits & 15];
  name += ".tmp";
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(name) : folder / name;
}

Status check_export_path(const fs::path& path) {
  if (path.empty()) return Error(std::string(kNoExportPathMessage));
  if (!path.is_absolute()) return cannot_write(path, "a full path is needed, one that starts with \"/\"");
  std::error_code ec;
  if (fs::is_directory(path, ec)) return cannot_write(path, system_text(EISDIR));
  return ok();
}

Result<ExportFile> ExportFile::create(const fs::path& target) {
  MLK_TRY(check_export_path(target));
  // A fresh name, created exclusively: another file of that name is never
  // written over.
  for (int attempt = 0;; ++attempt) {
    fs::path temp = temp_path_beside(target);
    if (std::FILE* f = std::fopen(temp.c_str(), "wbxe")) {
      std::fclose(f);
      return ExportFile(target, std::move(temp));
    }
    const int e = errno;
    if (e == EEXIST && attempt < 8) continue;
    std::error_code ec;
    if ((e == ENOENT || e == ENOTDIR) && !fs::is_directory(target.parent_path(), ec))
      return cannot_write(target, "No such folder");
    return cannot_write(target, system_text(e));
  }
}

ExportFile::ExportFile(ExportFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, fs::path())) {}

ExportFile::~ExportFile() {
  std::error_code ec;
  if (!temp_.empty()) fs::remove(temp_, ec);
}

Error ExportFile::failure(std::string_view why) const { return cannot_write(target_, why); }

Error ExportFile::explain(const Error& error) const {
  if (temp_.empty()) return error;
  const std::string& from = temp_.native();
  const std::string& to = target_.native();
  const std::vector<std::string>& chain = error.chain();
  Error out(replace_all(chain.back(), from, to));
  for (auto link = chain.rbegin() + 1; link != chain.rend(); ++link)
    out = std::move(out).context(replace_all(*link, from, to));
  return out;
}

Status ExportFile::write_text(std::string_view text) const {
  std::FILE* f = std::fopen(temp_.c_str(), "wbe");
  if (!f) return failure(system_text(errno));
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int e = written ? 0 : errno;
  // Closing flushes what the stream still holds.
  if (std::fclose(f) != 0 && written) {
    written = false;
    e = errno;
  }
  if (!written) return failure(system_text(e != 0 ? e : EIO));
  return ok();
}

Status ExportFile::commit() {
  std::error_code ec;
  fs::rename(temp_, target_, ec);
  if (ec) return failure(ec.message());
  temp_.clear();
  return ok();
}

Result<ExportFormat> parse_export_format(std::string_view text) {
  if (text == "csv") return ExportFormat::csv;
  if (text == "xlsx") return ExportFormat::xlsx;
  if (text == "parquet") return ExportFormat::parquet;
  return Error("unknown export format: " + std::string(text));
}

Status write_xlsx(Connection& con, std::string_view query, const fs::path& path) {
  MLK_TRY_ASSIGN(XlsxOutcome written, write_xlsx_to(con, query, path));
  if (written.too_many) return Error(too_many_rows_message(written.rows));
  return ok();
}

Result<std::uint64_t> write_export(Connection& con, std::string_view query, ExportFormat format,
                                   const fs::path& path) {
  // The rows are counted while they are written (COPY's own count, or the
  // spreadsheet's rows): the query runs once.
  MLK_TRY_ASSIGN(ExportFile file, ExportFile::create(path));
  MLK_TRY_ASSIGN(std::uint64_t n, write_staged(con, query, format, file));
  MLK_TRY(file.commit());
  return n;
}

Result<std::string> dataset_query(std::string_view dataset) {
  if (dataset == "urls") {
    return urls_query(
        "(SELECT to_url, count(DISTINCT from_url) AS inlinks FROM c.links\n"
        "                       WHERE kind = 'a' AND from_url <> to_url GROUP BY 1) i ON i.to_url = r.url");
  }
  if (dataset == "resources") return std::string("SELECT * FROM c.resources ORDER BY internal DESC, url");
  if (dataset == "links") return std::string("SELECT * FROM c.links ORDER BY from_url, kind, to_url");
  if (dataset == "sitemap_urls") return std::string("SELECT * FROM c.sitemap_urls ORDER BY sitemap, url");
  if (dataset == "extractions") return std::string("SELECT url, name, value FROM c.extractions ORDER BY url, name");
  if (dataset == "issues") {
    std::string query = "WITH rule_names(id, name) AS (VALUES ";
    bool first = true;
    for (const Rule& rule : rule_catalogue()) {
      if (!first) query += ", ";
      first = false;
      query += '(';
      query += sql_quote(rule.id);
      query += ", ";
      query += sql_quote(rule.title);
      query += ')';
    }
    query +=
        ") SELECT i.severity, coalesce(n.name, i.rule) AS rule, i.rule AS rule_id, i.url, i.element, i.detail\n"
        "             FROM c.issues i LEFT JOIN rule_names n ON n.id = i.rule\n"
        "             ORDER BY CASE i.severity WHEN 'critical' THEN 0 WHEN 'warning' THEN 1 ELSE 2 END, rule, "
        "i.url";
    return query;
  }
  return Error("unknown dataset: " + std::string(dataset));
}

Result<std::uint64_t> export_dataset(const fs::path& db_path, std::string_view dataset, ExportFormat format,
                                     const fs::path& path) {
  MLK_TRY_ASSIGN(ExportFile file, ExportFile::create(path));
  const SpillDir spill;
  MLK_TRY_ASSIGN(AttachedCrawlDb db, attach_crawl_db(db_path));
  MLK_TRY_ASSIGN(std::string query, dataset_query(dataset));
  // A bounded memory budget: the sorts and counts of large crawls spill to
  // disk. Threads hand memory they freed back soon, and the allocator's
  // background threads return it to the system (for the whole process, which
  // only gains by it), so that the resident size stays near the budget.
  std::string limits =
      "SET memory_limit = '256MB'; SET allocator_flush_threshold = '16MB'; "
      "SET allocator_background_threads = true;";
  if (!spill.path().empty()) limits += " SET temp_directory = " + sql_quote(spill.path().string()) + ";";
  MLK_TRY(db.connection.execute(limits));
  Result<std::uint64_t> n = write_dataset(db.connection, dataset, query, format, file, false);
  // More threads need more memory at once: a crawl that does not fit the
  // budget that way is exported again with the fewest.
  if (!n && dataset == "urls" && threads_up_to(kCountThreads) > kFallbackThreads && is_out_of_memory(n.error()))
    n = write_dataset(db.connection, dataset, query, format, file, true);
  if (!n) {
    const std::string& message = n.error().message();
    // DuckDB names a missing column of a qualified table with "does not
    // have a column named" rather than "not found".
    if (message.find("does not exist") != std::string::npos || message.find("not found") != std::string::npos ||
        message.find("does not have a column named") != std::string::npos)
      return Error(std::string(kOlderExportMessage));
    return n;
  }
  MLK_TRY(file.commit());
  return n;
}

Result<std::uint64_t> write_findings_export(const std::vector<FindingRow>& findings, ExportFormat format,
                                            const fs::path& path) {
  MLK_TRY_ASSIGN(Connection con, memory_db());
  MLK_TRY(con.execute(
      "CREATE TABLE findings (priority DOUBLE, severity VARCHAR, rule VARCHAR, rule_id VARCHAR, status VARCHAR,\n"
      "            url VARCHAR, element VARCHAR, importance DOUBLE, path_pattern VARCHAR, first_seen_crawl BIGINT,\n"
      "            last_seen_crawl BIGINT, note VARCHAR)"));
  {
    MLK_TRY_ASSIGN(Appender appender, con.appender("findings"));
    for (const FindingRow& f : findings) {
      const Rule* rule = find_rule(f.rule);
      const std::string_view title = rule ? rule->title : std::string_view(f.rule);
      appender.append_double(std::round(f.priority * 10) / 10)
          .append_text(f.severity)
          .append_text(title)
          .append_text(f.rule)
          .append_text(f.status)
          .append_text(f.url)
          .append_text(f.element)
          .append_double(std::round(f.importance * 100))
          .append_text(f.path_pattern)
          .append_int64(f.first_seen_crawl)
          .append_int64(f.last_seen_crawl)
          .append_opt_text(f.note);
      MLK_TRY(appender.end_row());
    }
    MLK_TRY(appender.close());
  }
  return write_export(con, "SELECT * FROM findings ORDER BY priority DESC, rule, url", format, path);
}

}  // namespace mlk::desktop_lib
