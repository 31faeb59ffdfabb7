// The URL grid on the crawled fixture site: the built statements answer the
// plain one-statement form row for row over every sort, direction, view,
// kind and search; the search is literal; extraction columns; kinds.
#include "views/resource_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "views/crawl_fixture.h"
#include "views/grid_reference.h"

namespace mlk::desktop_lib {
namespace {

using testing::fixture_crawl;

// Checks the grid's pages and its counts by kind against answers reached another way: the plain
// statements, a search redone in C++, or counts worked out by hand from a few inserted rows. Some
// tests share the crawled fixture, through its path or its state and crawl id, and others write a
// small database of their own. Inlink counts can be kept in memory across connections, and
// keep_inlinks_from sets from how many inlinks on. That setting outlives a test, so the two tests
// that lower it put it back to 1,000 at the end.
Json ok_json(Result<Json> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(r).value() : Json();
}

// Each row's inlinks by URL, of a page sorted by URL.
using Inlinks = std::map<std::string, std::int64_t>;
// Asks for one page of the view of all URLs in ascending URL order, so offset and limit pick out
// known URLs. The map drops the row order, which the callers don't check.
Inlinks inlinks_by_url(Connection& con, std::uint32_t offset, std::uint32_t limit,
                       std::vector<std::string> extract = {}) {
  Inlinks out;
  Json answer =
      ok_json(crawl_resources(con, ResourcesQuery{"all", "", std::move(extract), "", "url", false, offset, limit}));
  for (const Json& row : answer["rows"]) out[row["url"]] = row["inlinks"];
  return out;
}

// Opens the fixture by its path, while other tests go through its state and crawl id, so both ways
// into the grid are used. A failed open is recorded and a default connection returned.
Connection fixture_connection() {
  auto con = open_crawl_db(fixture_crawl().db_path);
  EXPECT_TRUE(con) << con.error().to_string();
  return con ? std::move(con).value() : Connection();
}

// Pages of crawl_resources against slices of the plain statements' whole
// answer (their order is total: ties end on the URL). Every sort key in both
// directions meets every view, kind and search in turn; with the URL sort
// every view, kind and search combination is tried.
TEST(CrawlResources, AnswersEqualThePlainStatements) {
  Connection con = fixture_connection();
  const std::vector<std::string> views = {"internal", "external", "all"};
  const std::vector<std::string> kinds = {"", "html", "image"};
  const std::vector<std::string> searches = {"", "A", " "};
  std::vector<ResourcesQuery> queries;
  std::vector<std::string> sorts;
  for (const GridColumn& c : grid_columns()) sorts.emplace_back(c.name);
  // x0 and x1 are the two extraction columns asked for below. x20 has no column and "Title" has
  // the wrong case, so the plain form falls back to sorting by URL and the grid must do the same.
  for (const char* s : {"x0", "x1", "x20", "Title"}) sorts.emplace_back(s);
  for (std::size_t i = 0; i < sorts.size(); ++i) {
    for (std::size_t desc = 0; desc < 2; ++desc) {
      // The differing index steps rotate view, kind and search against each other. For i = 4
      // descending they give views[5 % 3] = "all", kinds[(1 + 1) % 3] = "image" and searches[(0 +
      // 4 + 2) % 3] = "". Offset and limit are placeholders, set in the loop that runs the
      // queries.
      queries.push_back(ResourcesQuery{views[(i + desc) % 3],
                                       kinds[(i / 3 + desc) % 3],
                                       {"Price", "sku"},
                                       searches[(i / 9 + i + 2 * desc) % 3],
                                       sorts[i],
                                       desc == 1,
                                       0,
                                       0});
    }
  }
  for (const auto& view : views) {
    for (const auto& kind : kinds) {
      for (const auto& search : searches)
        queries.push_back(ResourcesQuery{view, kind, {"sku"}, search, "url", false, 0, 0});
    }
  }
  for (ResourcesQuery q : queries) {
    const std::string what =
        q.sort + (q.desc ? " desc " : " asc ") + q.view + " kind=" + q.kind + " search='" + q.search + "'";
    q.offset = 0;
    q.limit = 1000;
    // Extraction cells hold their values in no fixed order, so both sides are normalized before
    // they are compared.
    const Json whole = testing::normalized_extractions(ok_json(testing::reference_resources(con, q)));
    const Json& all_rows = whole["rows"];
    const auto total = whole["total"].get<std::uint32_t>();
    // Makes sure the limit of 1,000 fetched the whole answer, because the slices below index into
    // it by position up to the total.
    ASSERT_EQ(all_rows.size(), total) << what;
    // The start, the middle, and a page that begins right at the end. With 15 rows these are 0 to
    // 3, 7 to 9, and an empty page, which must still report the total of 15.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pages = {{0, 4}, {total / 2, 3}, {total, 5}};
    // A limit of 0 must return no rows but still the right total.
    if (q.sort == "url") pages.emplace_back(0, 0);
    for (auto [offset, limit] : pages) {
      q.offset = offset;
      q.limit = limit;
      Json want = Json::object();
      want["total"] = total;
      want["rows"] = Json::array();
      for (std::uint32_t k = offset; k < total && k < offset + limit; ++k) want["rows"].push_back(all_rows[k]);
      const Json got = testing::normalized_extractions(ok_json(crawl_resources(con, q)));
      // Compares the serialized text, which is stricter than comparing values: 12 and 12.0 are
      // equal as JSON numbers but print differently.
      ASSERT_EQ(got.dump(), want.dump()) << what << " offset " << offset << " limit " << limit;
    }
  }
}

TEST(CrawlResources, ColumnsInlinksImportanceAndExtractions) {
  const auto& f = fixture_crawl();
  ResourcesQuery q{"all", "", {"Price", "sku"}, "", "importance", true, 0, 100};
  Json answer = ok_json(crawl_resources(*f.state, f.crawl_id, q));
  // The 15 URLs are the site's 14 internal ones and one external.
  ASSERT_EQ(answer["total"], 15);
  ASSERT_EQ(answer["rows"].size(), 15u);
  std::map<std::string, Json> by_url;
  for (const Json& row : answer["rows"]) by_url[row["url"]] = row;
  // The external URL has no importance: last in both directions.
  EXPECT_EQ(answer["rows"].back()["url"], f.ext("/ext"));
  EXPECT_TRUE(answer["rows"].back()["importance"].is_null());
  // Reversing the direction must not bring the NULL importance to the front.
  q.desc = false;
  EXPECT_EQ(ok_json(crawl_resources(*f.state, f.crawl_id, q))["rows"].back()["url"], f.ext("/ext"));

  const Json& home = by_url[f.url("/")];
  // Sixteen fixed columns plus x0 and x1.
  EXPECT_EQ(home.size(), 18u);
  EXPECT_EQ(home.begin().key(), "canonical");  // keys in byte order
  EXPECT_EQ(home["importance"], 100.0);
  EXPECT_EQ(home["inlinks"], 2);                        // from /a and /b; its link to itself does not count
  EXPECT_EQ(by_url[f.url("/b")]["inlinks"], 2);         // twice from / counts once, and /a
  EXPECT_EQ(by_url[f.url("/logo.png")]["inlinks"], 1);  // the img link does not count
  EXPECT_EQ(by_url[f.url("/icon.svg")]["inlinks"], 0);
  EXPECT_EQ(by_url[f.url("/a")]["indexability"], "indexable");
  EXPECT_EQ(by_url[f.url("/missing")]["indexability"], "non_200");
  // Wraps the single row as an answer, since the helper expects a rows array. A cell with several
  // values becomes a sorted list.
  EXPECT_EQ(testing::normalized_extractions(Json{{"rows", {by_url[f.url("/a")]}}})["rows"][0]["x0"],
            Json({"p1", "p2", "p3"}));
  EXPECT_EQ(by_url[f.url("/a")]["x1"], "A-1");
  // A page without a value for the name gets null, not an empty string.
  EXPECT_TRUE(by_url[f.url("/b")]["x0"].is_null());
}

TEST(CrawlResources, SearchMatchesItsTextLiterallyIgnoringCase) {
  const auto& f = fixture_crawl();
  const auto resources = f.rows("SELECT url, coalesce(title, '') FROM resources");
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII titles can be where char is signed.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Percent sign, underscore and backslash have a special meaning in LIKE patterns. Used
  // unescaped, "_" or "%" would match far more than the URLs and titles that contain the
  // character.
  for (const std::string search : {"50%", "_", "\\", " ", "UPPER", "upper", "%20", "utm_source", "0% o", "%"}) {
    std::set<std::string> expected;
    for (const auto& r : resources) {
      if (lower(r[0]).find(lower(search)) != std::string::npos ||
          lower(r[1]).find(lower(search)) != std::string::npos) {
        expected.insert(r[0]);
      }
    }
    ResourcesQuery q{"all", "", {}, search, "url", false, 0, 1000};
    Json answer = ok_json(crawl_resources(*f.state, f.crawl_id, q));
    std::set<std::string> got;
    for (const Json& row : answer["rows"]) got.insert(row["url"]);
    EXPECT_EQ(got, expected) << "'" << search << "'";
    // The total is counted apart from the rows, so it is checked on its own against the expected
    // set.
    EXPECT_EQ(answer["total"], expected.size()) << "'" << search << "'";
    // Guards against an empty comparison: each search text has to occur somewhere in the fixture,
    // or the test would pass without showing anything.
    EXPECT_FALSE(expected.empty()) << "'" << search << "'";
  }
}

// Inlink counts kept in memory between commands: a page mixing kept and
// counted URLs answers as counted, and a write to the file between two
// commands is seen.
TEST(CrawlResources, KeptInlinkCountsFollowTheFile) {
  // With the threshold at 1, a URL is kept as soon as one page links to it.
  testing::keep_inlinks_from(1);
  mlk::testing::TempDir dir("mlk-views-kept");
  const auto path = dir.path() / "crawl.duckdb";
  // By hand: h is linked from a and b, with b's repeat and its own link left out, so 2. Page a has
  // 1, from b, and b has 0, since its one link is an img.
  testing::write_store(path,
                       "INSERT INTO resources (url, internal) VALUES ('h', true), ('a', true), ('b', true);"
                       "INSERT INTO links (from_url, to_url, kind) VALUES ('a', 'h', 'a'), ('b', 'h', 'a'), "
                       "('b', 'h', 'a'), ('h', 'h', 'a'), ('b', 'a', 'a'), ('a', 'b', 'img')");
  // Opens the database anew for each call, as separate commands would, so counts can carry over
  // only if they are kept outside the connection.
  auto inlinks = [&](std::uint32_t offset, std::uint32_t limit, std::vector<std::string> extract = {}) {
    auto con = open_crawl_db(path);
    EXPECT_TRUE(con) << con.error().to_string();
    return con ? inlinks_by_url(*con, offset, limit, std::move(extract)) : Inlinks{};
  };
  // In URL order the third row is h, so this page counts h alone. The next page then mixes h,
  // already kept, with a and b, not yet counted.
  EXPECT_EQ(inlinks(2, 1), (Inlinks{{"h", 2}}));
  EXPECT_EQ(inlinks(0, 3), (Inlinks{{"a", 1}, {"b", 0}, {"h", 2}}));  // all kept now but b's 0
  EXPECT_EQ(inlinks(0, 3, {"sku"}), (Inlinks{{"a", 1}, {"b", 0}, {"h", 2}}));
  {
    // The writing connection and its database live in this block and are closed at its end, before
    // the grid reads the file again.
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto con = (*db)->connect();
    ASSERT_TRUE(con);
    ASSERT_TRUE(con->query("INSERT INTO links (from_url, to_url, kind) VALUES ('x', 'h', 'a'), ('x', 'a', 'a')"));
  }
  // The new page x links to h and a, raising them from 2 to 3 and from 1 to 2. Counts kept from
  // before the write would still show the old numbers.
  EXPECT_EQ(inlinks(0, 3), (Inlinks{{"a", 2}, {"b", 0}, {"h", 3}}));
  testing::keep_inlinks_from(1'000);
}

// A file's first view starts the grid's warm-up once it has answered, which
// keeps the inlink counts of the URLs many pages link to before a page shows
// them: counted as a page counts them (each linking page once, anchors only,
// self-links not).
TEST(CrawlResources, WarmUpKeepsTheCountsOfMuchLinkedUrls) {
  testing::keep_inlinks_from(3);
  mlk::testing::TempDir dir("mlk-views-warm");
  const auto path = dir.path() / "crawl.duckdb";
  // Six link rows point at h, but they count as 3: a, b and c once each, without the self-link and
  // the img link. Page c also has 3, from b, a and h, while b has 1 and a has none.
  testing::write_store(path,
                       "INSERT INTO resources (url, internal) VALUES ('h', true), ('a', true), ('b', true), "
                       "('c', true);"
                       "INSERT INTO links (from_url, to_url, kind) VALUES ('a', 'h', 'a'), ('b', 'h', 'a'), "
                       "('c', 'h', 'a'), ('c', 'h', 'a'), ('h', 'h', 'a'), ('a', 'h', 'img'), ('a', 'b', 'a'), "
                       "('b', 'c', 'a'), ('a', 'c', 'a'), ('h', 'c', 'a')");
  // Drops databases still held open, so that the open below is a first view of the file.
  mlk::close_kept_databases();
  auto con = open_crawl_db(path);
  ASSERT_TRUE(con) << con.error().to_string();
  warm_up_crawl_db(*con);
  // The warm-up runs in the background, so the kept counts can't be read until it has finished.
  mlk::wait_for_warm_ups();
  // Looked up before a page is requested, because answering a page can keep counts too and would
  // hide a warm-up that did nothing.
  EXPECT_EQ(testing::kept_inlinks_of(*con, "h"), 3);
  EXPECT_EQ(testing::kept_inlinks_of(*con, "c"), 3);
  EXPECT_EQ(testing::kept_inlinks_of(*con, "b"), std::nullopt);  // fewer than 3
  EXPECT_EQ(inlinks_by_url(*con, 0, 10), (Inlinks{{"a", 0}, {"b", 1}, {"c", 3}, {"h", 3}}));
  testing::keep_inlinks_from(1'000);
}

TEST(CrawlResources, AtMostTwentyExtractionColumns) {
  const auto& f = fixture_crawl();
  // Twenty-five names, five more than get a column. Price is put at index 19, the last place that
  // still has one.
  std::vector<std::string> names = {"sku"};
  for (int i = 1; i < 25; ++i) names.push_back("n" + std::to_string(i));
  names[19] = "Price";
  // x20 and x24 belong to names past the cutoff. Sorting by them must act like sorting by URL,
  // which the strictly rising URLs below confirm.
  for (const char* sort : {"x20", "x24", "url"}) {
    ResourcesQuery q{"internal", "", names, "", sort, false, 0, 100};
    Json answer = ok_json(crawl_resources(*f.state, f.crawl_id, q));
    ASSERT_EQ(answer["rows"].size(), 14u);
    std::string previous;
    for (const Json& row : answer["rows"]) {
      // Sixteen fixed columns plus the twenty extraction columns x0 to x19.
      EXPECT_EQ(row.size(), 36u);
      EXPECT_TRUE(row.contains("x19") && !row.contains("x20"));
      EXPECT_LT(previous, row["url"].get<std::string>()) << sort;
      previous = row["url"];
    }
  }
  // The last column kept can still be sorted by. NULLs go last even in descending order, so the
  // single row asked for is a page that has a Price.
  ResourcesQuery by_x19{"internal", "", names, "", "x19", true, 0, 1};
  Json top = ok_json(crawl_resources(*f.state, f.crawl_id, by_x19));
  EXPECT_EQ(top["rows"][0]["url"], f.url("/a"));
}

// The grid's kind filter answers what the kind expression says, content
// type by content type; the expression is the 503-character text.
TEST(CrawlResourceKinds, TheKindFilterAgreesWithTheKindCounts) {
  EXPECT_EQ(kResourceKindSql.size(), 503u);
  mlk::testing::TempDir dir("mlk-views-kinds");
  const auto path = dir.path() / "crawl.duckdb";
  // Eighteen content types, two rows each, make 36 resources. The URLs are just u0 and u1 over and
  // over, so the counts are of rows, not of distinct URLs.
  testing::write_store(path,
                       "INSERT INTO resources (url, internal, content_type) SELECT 'u' || i, true, t FROM "
                       "(VALUES ('text/html'), ('TEXT/HTML; charset=x'), ('application/xhtml+xml'), "
                       "('text/html-javascript'), ('text/ecmascript'), ('application/JavaScript'), ('text/css'), "
                       "('image/svg+xml'), ('image/woff'), ('application/pdf'), ('font/woff2'), "
                       "('application/x-font-ttf'), ('application/font-woff'), ('application/woff'), "
                       "('application/octet-stream'), (''), (NULL), ('text/plain')) v(t), range(2) r(i)");
  auto con = open_crawl_db(path);
  ASSERT_TRUE(con);
  std::map<std::string, std::int64_t> counted;
  for (const Json& pair : ok_json(crawl_resource_kinds(*con, "all"))) counted[pair[0]] = pair[1];
  // Some types fit two kinds, and the counts show which one wins: text/html-javascript is html,
  // not js, and image/woff is image, not font. Empty and NULL types fall under other, along with
  // text/plain and application/octet-stream.
  EXPECT_EQ(counted, (std::map<std::string, std::int64_t>{
                         {"css", 2}, {"font", 8}, {"html", 8}, {"image", 4}, {"js", 4}, {"other", 8}, {"pdf", 2}}));
  // The last three are not kinds. An unknown kind must give an empty page, not switch the filter
  // off.
  for (const char* kind : {"html", "js", "css", "image", "pdf", "font", "other", "HTML", "bogus", " html"}) {
    Json page = ok_json(crawl_resources(*con, ResourcesQuery{"all", kind, {}, "", "url", false, 0, 100}));
    // Looks the kind up with count first, because operator[] would insert a missing one into the
    // map.
    const std::int64_t expected = counted.count(kind) ? counted[kind] : 0;
    EXPECT_EQ(page["total"], expected) << kind;
    EXPECT_EQ(page["rows"].size(), static_cast<std::size_t>(expected)) << kind;
  }
}

TEST(CrawlResourceKinds, CountsPerKindOfEachView) {
  const auto& f = fixture_crawl();
  auto kinds = [&](const std::string& view) {
    std::map<std::string, std::int64_t> out;
    for (const Json& pair : ok_json(crawl_resource_kinds(*f.state, f.crawl_id, view))) {
      EXPECT_EQ(pair.size(), 2u);
      out[pair[0]] = pair[1];
    }
    return out;
  };
  const std::map<std::string, std::int64_t> internal = {{"css", 1},   {"font", 1}, {"html", 7},
                                                        {"image", 2}, {"js", 1},   {"other", 2}};
  EXPECT_EQ(kinds("internal"), internal);
  // The view name is matched by case: "External" is not "external", and like an empty name it is
  // answered as internal.
  EXPECT_EQ(kinds("External"), internal);
  EXPECT_EQ(kinds(""), internal);
  EXPECT_EQ(kinds("external"), (std::map<std::string, std::int64_t>{{"html", 1}}));
  auto all = internal;
  // The external URL is an HTML page, so the combined view differs from the internal one just
  // there, with 7 + 1 = 8.
  all["html"] = 8;
  EXPECT_EQ(kinds("all"), all);

  mlk::testing::TempDir dir("mlk-views-kinds");
  const auto path = dir.path() / "crawl.duckdb";
  testing::write_store(path, "INSERT INTO resources (url, internal, content_type) VALUES ('u', true, 'FONT/woff2')");
  auto con = open_crawl_db(path);
  ASSERT_TRUE(con);
  // A view without resources gives an empty array, not null.
  EXPECT_EQ(ok_json(crawl_resource_kinds(*con, "external")), Json::array());
  // Pins the exact JSON shape, an array of [kind, count] pairs, and shows that the content type is
  // matched whatever its case.
  EXPECT_EQ(ok_json(crawl_resource_kinds(*con, "internal")).dump(), R"([["font",1]])");
}

}  // namespace
}  // namespace mlk::desktop_lib
