// The result views on a real crawl of a loopback site (checked against its
// tables) and on small crawl databases for what a crawl does not make.
#include "views/crawl_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "analysis/rule_catalogue.h"
#include "views/crawl_fixture.h"
#include "views/resource_grid.h"

namespace mlk::desktop_lib {
namespace {

using mlk::testing::Rows;
using testing::fixture_crawl;
using testing::json_rows;
using testing::write_store;

// Checks the JSON answers of the crawl views along two paths. Tests on fixture_crawl call a view
// with the application state and a crawl id, then compare the answer with plain SQL on the same
// crawl database or with fixed text. Tests on SmallCrawl insert chosen rows and pass a connection
// straight to the view, which makes nulls, ties and dropped tables easy to set up. Both unwrap
// results with ok_json, which records a failure and returns a null Json instead of ending the
// test. The fixture crawl and its state are shared by the whole binary, so rows a test adds there
// stay for later tests.
Json ok_json(Result<Json> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(r).value() : Json();
}

// A crawl database made from `sql` in a folder of its own.
class SmallCrawl : public ::testing::Test {
 protected:
  // Each call takes the next numbered folder, so one test can hold several databases open at once.
  // The assertions inside write_store return from write_store alone, so a failing `sql` is
  // recorded and the open below is still tried. If that fails too, the caller gets a default
  // Connection.
  Connection open(const std::string& sql) {
    const auto path = dir_.path() / std::to_string(next_++) / "crawl.duckdb";
    write_store(path, sql);
    auto con = open_crawl_db(path);
    EXPECT_TRUE(con) << con.error().to_string();
    return con ? std::move(con).value() : Connection();
  }
  // A member of the test object, so it outlives the connections, which are locals of the test
  // body.
  mlk::testing::TempDir dir_{"mlk-views-small"};
  int next_ = 0;
};

// ---- overview ------------------------------------------------------------------

TEST(CrawlOverview, FixtureCrawl) {
  const auto& f = fixture_crawl();
  Json o = ok_json(crawl_overview(*f.state, f.crawl_id));
  ASSERT_TRUE(o.is_object());
  std::vector<std::string> keys;
  // The order of the keys is checked as well: sorted by name, "counts" would come before "meta".
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"meta", "counts", "severities"}));

  Rows meta;
  // The order must match the ORDER BY key below. get<std::string>() throws on a null, so this loop
  // relies on the fixture crawl storing a text for each key; a null value is covered by the small
  // crawl.
  for (auto it = o["meta"].begin(); it != o["meta"].end(); ++it)
    meta.push_back({it.key(), it.value().get<std::string>()});
  EXPECT_EQ(meta, f.rows("SELECT key, value FROM crawl_meta ORDER BY key"));

  // The average time differs from run to run. Its type is checked and it is taken out of this
  // copy, so that the remaining counts can be compared as one exact string.
  Json counts = o["counts"];
  ASSERT_TRUE(counts["avg_ttfb_ms"].is_number_float()) << counts.dump();
  counts.erase("avg_ttfb_ms");
  // The 14 internal URLs are 12 answers of 2xx, the redirect and the 404. The external page also
  // answers with 200 HTML but is counted under "external" alone, not in s2xx or html.
  EXPECT_EQ(counts.dump(),
            R"({"blocked":0,"external":1,"html":7,"indexable":7,"internal":14,"no_response":0,"s2xx":12,)"
            R"("s3xx":1,"s4xx":1,"s5xx":0})");
  const Rows per_severity = f.rows(
      "SELECT count(*) FILTER (WHERE severity = 'critical'), count(*) FILTER (WHERE severity = 'notice'), "
      "count(*) FILTER (WHERE severity = 'warning') FROM issues");
  // The object is wrapped in an array because json_rows takes a list of rows. The keys are in the
  // same order as the three counts of the query, and a missing key would show up as "<absent>".
  EXPECT_EQ(json_rows(Json::array({o["severities"]}), {"critical", "notice", "warning"}), per_severity);
  // A fixed number beside the comparison, so that two empty sides cannot pass as equal.
  EXPECT_EQ(o["severities"]["critical"], 2);
}

TEST_F(SmallCrawl, OverviewCountsEachConditionAndKeepsNullMeta) {
  // The average is (10 + 20 + 30) / 3 = 20 over u1, u2 and u7: null times are skipped, and the
  // 1000 of the external u5 and the 5000 of u6 would move it visibly. u6 has a null `internal` and
  // counts as neither internal nor external. u4 is the one without a response, since u8 is counted
  // as blocked instead. Of the internal rows with an HTML type, u1, u2 and u7, one counts as html.
  Connection con = open(
      "INSERT INTO crawl_meta VALUES ('note', NULL), ('elapsed_ms', '12');"
      "INSERT INTO resources (url, internal, status, content_type, indexable, outcome, ttfb_ms) VALUES "
      "('u1', true, 200, 'TEXT/HTML', true, 'fetched', 10),"
      "('u2', true, 200, 'text/html;charset=utf-8', true, 'fetched', 20),"
      "('u3', true, 301, NULL, false, 'fetched', NULL),"
      "('u4', true, NULL, NULL, false, 'error', NULL),"
      "('u5', false, 200, 'text/html', true, 'fetched', 1000),"
      "('u6', NULL, 200, 'text/html', NULL, 'fetched', 5000),"
      "('u7', true, 503, 'text/html', false, 'fetched', 30),"
      "('u8', true, NULL, NULL, false, 'blocked_by_robots', NULL);"
      "INSERT INTO issues VALUES ('r', 'critical', 'u1', NULL, NULL), ('r', 'other', 'u1', NULL, NULL)");
  Json o = ok_json(crawl_overview(con));
  // schema_version comes from the layout that write_store copies, not from the rows above. The
  // issue with severity 'other' adds no member and no count, and elapsed_ms stays a text.
  EXPECT_EQ(o.dump(), R"({"meta":{"elapsed_ms":"12","note":null,"schema_version":"5"},)"
                      R"("counts":{"avg_ttfb_ms":20.0,"blocked":1,"external":1,"html":1,"indexable":2,"internal":6,)"
                      R"("no_response":1,"s2xx":2,"s3xx":1,"s4xx":0,"s5xx":1},)"
                      R"("severities":{"critical":1,"notice":0,"warning":0}})");

  // Without rows the counts must be 0 and not null, while the average is null because there is
  // nothing to average.
  Connection empty = open("");
  EXPECT_EQ(ok_json(crawl_overview(empty)).dump(),
            R"({"meta":{"schema_version":"5"},"counts":{"avg_ttfb_ms":null,"blocked":0,"external":0,"html":0,)"
            R"("indexable":0,"internal":0,"no_response":0,"s2xx":0,"s3xx":0,"s4xx":0,"s5xx":0},)"
            R"("severities":{"critical":0,"notice":0,"warning":0}})");

  // A missing issues table fails the whole overview instead of reading as zero issues.
  Connection no_issues = open("DROP TABLE issues");
  auto failed = crawl_overview(no_issues);
  ASSERT_FALSE(failed);
  // rfind with start position 0 can match at the very beginning only, so this tests that the
  // message starts with DuckDB's own error prefix.
  EXPECT_EQ(failed.error().to_string().rfind("Catalog Error", 0), 0u) << failed.error().to_string();
}

// ---- issues --------------------------------------------------------------------

TEST(CrawlIssues, FixtureCrawlCountsEveryRuleAndSortsThem) {
  const auto& f = fixture_crawl();
  Json issues = ok_json(crawl_issues(*f.state, f.crawl_id));
  // One entry per rule in the catalogue, including rules that found nothing.
  ASSERT_EQ(issues.size(), 45u);
  Rows got;
  for (const Json& e : issues) {
    const Rule* rule = find_rule(e["id"].get<std::string>());
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(e["name"], rule->title);
    EXPECT_EQ(e["severity"], severity_text(rule->severity));
    EXPECT_EQ(e["implemented"], true);
    EXPECT_EQ(e.size(), 6u);
    // Rules with no issues are left out because the GROUP BY below yields no row for them. dump()
    // turns the numbers into the texts that rows() returns.
    if (e["issues"].get<int>() > 0) got.push_back({e["id"], e["issues"].dump(), e["urls"].dump()});
  }
  // The view puts severity before name, the query sorts by rule, so the view's order is dropped
  // here. The order itself is checked on the first entries below.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, f.rows("SELECT rule, count(*), count(DISTINCT url) FROM issues GROUP BY 1 ORDER BY 1"));
  EXPECT_EQ(issues[0]["id"], "broken-internal-link");
  EXPECT_EQ(issues[1]["id"], "missing-title");
  EXPECT_EQ(issues[2]["id"], "missing-h1");
}

TEST_F(SmallCrawl, IssuesPutRulesWithRowsFirstThenSeverityThenCount) {
  // The data sets the sort keys against each other. duplicate-title has 500 issues but is a
  // warning, so it must come after missing-title, which is critical with a single one. Two
  // critical rules tie at 5 issues and are inserted in the opposite of the expected order. The 30
  // rows of no-such-rule must not appear, as the list follows the catalogue.
  Connection con = open(
      "INSERT INTO issues SELECT 'duplicate-title', 'warning', 'u' || (i % 250), 'e' || i, NULL FROM range(500) t(i);"
      "INSERT INTO issues SELECT 'thin-content', 'notice', 'u' || i, NULL, NULL FROM range(7) t(i);"
      "INSERT INTO issues SELECT 'internal-server-error', 'critical', 'u1', 'e' || i, NULL FROM range(5) t(i);"
      "INSERT INTO issues SELECT 'broken-internal-link', 'critical', 'u' || i, NULL, NULL FROM range(5) t(i);"
      "INSERT INTO issues VALUES ('missing-title', 'critical', 'u1', NULL, NULL);"
      "INSERT INTO issues SELECT 'no-such-rule', 'critical', 'u1', NULL, NULL FROM range(30) t(i);");
  Json issues = ok_json(crawl_issues(con));
  ASSERT_EQ(issues.size(), 45u);
  std::vector<std::string> expected = {"broken-internal-link", "internal-server-error", "missing-title",
                                       "duplicate-title", "thin-content"};
  // Then the rules without rows: critical, warning, notice, each in catalogue
  // order.
  for (Severity severity : {Severity::critical, Severity::warning, Severity::notice}) {
    // Built from the catalogue, so a new rule without rows finds its place here by itself; the
    // fixed size of 45 above still has to change with it.
    for (const Rule& r : rule_catalogue()) {
      if (r.severity == severity && std::find(expected.begin(), expected.end(), r.id) == expected.end()) {
        expected.emplace_back(r.id);
      }
    }
  }
  std::vector<std::string> ids;
  for (const Json& e : issues) ids.push_back(e["id"]);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(issues[0].dump(),
            R"j({"id":"broken-internal-link","name":"Broken internal link (4xx)","severity":"critical",)j"
            R"j("issues":5,"urls":5,"implemented":true})j");
  // Five issues, all on u1, make one URL.
  EXPECT_EQ(issues[1]["urls"], 1);
  EXPECT_EQ(issues[3]["issues"], 500);
  // i % 250 over 500 rows uses each URL twice, so 500 issues fall on 250 URLs.
  EXPECT_EQ(issues[3]["urls"], 250);
  // Index 5 is the first rule after the five that have rows.
  EXPECT_EQ(issues[5]["issues"], 0);
}

TEST_F(SmallCrawl, IssueCountsMatchDistinctUrlsWithNullAndRepeatedUrls) {
  // Issues without a URL count as issues but not as URLs; one URL with many
  // issues counts once.
  Connection con = open(
      "INSERT INTO issues SELECT 'thin-content', 'notice', 'u' || (i % 3), NULL, NULL FROM range(7) t(i);"
      "INSERT INTO issues SELECT 'thin-content', 'notice', NULL, NULL, NULL FROM range(2) t(i);"
      "INSERT INTO issues SELECT 'missing-h1', 'warning', NULL, NULL, NULL FROM range(4) t(i);");
  Json issues = ok_json(crawl_issues(con));
  std::map<std::string, std::pair<int, int>> got;
  for (const Json& e : issues) {
    if (e["issues"].get<int>() > 0) got[e["id"].get<std::string>()] = {e["issues"].get<int>(), e["urls"].get<int>()};
  }
  // thin-content has 7 rows spread over u0, u1 and u2 plus 2 without a URL, giving 9 issues on 3
  // URLs. A map is used because the order of the entries does not matter here.
  EXPECT_EQ(got, (std::map<std::string, std::pair<int, int>>{{"missing-h1", {4, 0}}, {"thin-content", {9, 3}}}));
}

TEST_F(SmallCrawl, IssueRowsPageThroughATotalOrder) {
  // Rows sharing url and element differ in detail; inserted out of order.
  Connection con = open(
      "INSERT INTO issues VALUES "
      "('mixed-content', 'warning', 'u1', 'e', 'd2'), ('mixed-content', 'warning', 'u1', NULL, 'd'),"
      "('mixed-content', 'warning', 'u1', 'e', NULL), ('mixed-content', 'warning', 'u0', 'b', NULL),"
      "('mixed-content', 'warning', 'u1', 'e', 'd1'), ('mixed-content', 'warning', 'u0', NULL, NULL),"
      "('mixed-content', 'warning', 'u0', 'a', NULL), ('other-rule', 'notice', 'u0', 'a', 'x')");
  // Sorted by url, then element, then detail, with nulls last at each level: under u1 and 'e' come
  // d1, d2, NULL, and the row without an element follows them. The row of other-rule is filtered
  // out, which leaves a total of 7.
  const Rows expected = {{"u0", "a", "NULL"}, {"u0", "b", "NULL"}, {"u0", "NULL", "NULL"}, {"u1", "e", "d1"},
                         {"u1", "e", "d2"},   {"u1", "e", "NULL"}, {"u1", "NULL", "d"}};
  Json whole = ok_json(crawl_issue_rows(con, "mixed-content", 0, 100));
  EXPECT_EQ(whole["total"], 7);
  EXPECT_EQ(json_rows(whole["rows"], {"url", "element", "detail"}), expected);
  EXPECT_EQ(whole["rows"][0].dump(), R"({"detail":null,"element":"a","url":"u0"})");

  Rows walked;
  // Every page is a query of its own. With pages of one row, a tie left open by the sort could
  // repeat one row and lose another, so the joined pages must equal the whole list.
  for (std::uint32_t offset = 0; offset < 7; ++offset) {
    Json page = ok_json(crawl_issue_rows(con, "mixed-content", offset, 1));
    EXPECT_EQ(page["total"], 7);
    for (const auto& r : json_rows(page["rows"], {"url", "element", "detail"})) walked.push_back(r);
  }
  EXPECT_EQ(walked, expected);

  struct Case {
    const char* rule;
    std::uint32_t offset;
    std::uint32_t limit;
    const char* answer;
  };
  // The total is reported even when the page is empty, be it past the end or with limit 0. In the
  // third case offset plus limit is 8589934590, more than 32 bits hold, and must not wrap round to
  // a valid page. An unknown rule is an empty answer, not an error.
  for (const Case& c : {Case{"mixed-content", 7, 10, R"({"total":7,"rows":[]})"},
                        Case{"mixed-content", 0, 0, R"({"total":7,"rows":[]})"},
                        Case{"mixed-content", 4294967295u, 4294967295u, R"({"total":7,"rows":[]})"},
                        Case{"missing-title", 0, 10, R"({"total":0,"rows":[]})"},
                        Case{"not a rule", 0, 10, R"({"total":0,"rows":[]})"}}) {
    EXPECT_EQ(ok_json(crawl_issue_rows(con, c.rule, c.offset, c.limit)).dump(), c.answer) << c.rule << c.offset;
  }
}

// ---- schema and extractors -----------------------------------------------------

TEST(CrawlSchema, FixtureCrawlListsTheFourteenTablesInOrder) {
  const auto& f = fixture_crawl();
  Json schema = ok_json(crawl_schema(*f.state, f.crawl_id));
  std::vector<std::string> names;
  for (const Json& t : schema) names.push_back(t["name"]);
  // Five tables have a fixed place at the front, resources to sitemap_urls; the other nine follow
  // by name.
  EXPECT_EQ(names, (std::vector<std::string>{"resources", "issues", "links", "url_importance", "sitemap_urls",
                                             "ai_bot_access", "crawl_meta", "extractions", "frontier", "render_diff",
                                             "robots_files", "sitemaps", "structured_data", "traps"}));
  // Columns are pairs of name and type in the order of the table, so a change to the layout of
  // resources has to be repeated here.
  EXPECT_EQ(schema[0].dump(),
            R"({"name":"resources","columns":[["url","VARCHAR"],["internal","BOOLEAN"],["depth","INTEGER"],)"
            R"(["outcome","VARCHAR"],["status","INTEGER"],["error","VARCHAR"],["content_type","VARCHAR"],)"
            R"(["size_bytes","BIGINT"],["ttfb_ms","INTEGER"],["redirect_to","VARCHAR"],["title","VARCHAR"],)"
            R"(["meta_description","VARCHAR"],["meta_robots","VARCHAR"],["x_robots_tag","VARCHAR"],)"
            R"(["canonical","VARCHAR"],["h1","VARCHAR"],["h1_count","INTEGER"],["h2_count","INTEGER"],)"
            R"(["word_count","INTEGER"],["content_hash","VARCHAR"],["indexable","BOOLEAN"],)"
            R"(["indexability","VARCHAR"],["found_via","VARCHAR"]]})");
  EXPECT_EQ(schema[3].dump(), R"({"name":"url_importance","columns":[["url","VARCHAR"],["pagerank","DOUBLE"],)"
                              R"(["importance","DOUBLE"]]})");
}

TEST_F(SmallCrawl, SchemaRanksOtherTablesByName) {
  // DuckDB's names ignore case: "Resources" stands in for resources here.
  Connection con = open("CREATE TABLE zeta (z INTEGER); DROP TABLE resources; CREATE TABLE \"Resources\" (r VARCHAR)");
  Json schema = ok_json(crawl_schema(con));
  std::vector<std::string> names;
  for (const Json& t : schema) names.push_back(t["name"]);
  // The fixed places go by exact spelling, so "Resources" loses its place at the front. It falls
  // among the tables sorted by name, where the upper-case R comes before every lower-case letter.
  EXPECT_EQ(names, (std::vector<std::string>{"issues", "links", "url_importance", "sitemap_urls", "Resources",
                                             "ai_bot_access", "crawl_meta", "extractions", "frontier", "render_diff",
                                             "robots_files", "sitemaps", "structured_data", "traps", "zeta"}));
}

TEST(CrawlExtractors, NamesOfTheSettingsTheCrawlRanWith) {
  const auto& f = fixture_crawl();
  AppState& state = *f.state;
  // The fixture configures " Price " with blanks around it; the view returns the name trimmed.
  EXPECT_EQ(ok_json(crawl_extractors(state, f.crawl_id)).dump(), R"(["Price","sku"])");

  // Crawls rows of their own: no data folder, one of them running.
  CrawlConfig twice = testing::fixture_config(f.url("/"));
  // The bytes are an em space in UTF-8, so trimming has to go beyond ASCII blanks. Once trimmed,
  // the name equals the existing "sku", and the expected answer keeps both.
  twice.extractors.push_back(Extractor{"\xE2\x80\x83sku", ExtractorKind::regex, "x", std::nullopt});
  CrawlConfig none = testing::fixture_config(f.url("/"));
  none.extractors.clear();
  {
    // The block ends the life of this database handle before the views are called on the same
    // state.
    auto db = state.db();
    // The assertions need a function returning void and leave just this lambda, so a failed insert
    // does not stop the test.
    auto insert = [&](std::int64_t id, const std::string& settings) {
      auto statement = db->prepare("INSERT INTO crawls (id, project_id, config_json, started_at) VALUES (?, 1, ?, 0)");
      ASSERT_TRUE(statement);
      ASSERT_TRUE(statement->execute(id, settings));
    };
    insert(201, crawl_config_to_json(twice));
    insert(202, crawl_config_to_json(none));
    // Valid JSON whose start_url has the wrong type, so the settings fail to parse.
    insert(203, "{\"start_url\": 5}");
  }
  auto control = std::make_shared<CrawlControl>(kControlRun);
  state.set_running(201, control);
  // The names come from the settings stored in the crawls row, so they can be read while the crawl
  // is running and without a crawl database. The schema needs that database and is refused.
  EXPECT_EQ(ok_json(crawl_extractors(state, 201)).dump(), R"(["Price","sku","sku"])");
  auto schema = crawl_schema(state, 201);
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().to_string(), kCrawlRunningMessage);
  // The same control is passed as to set_running. With the mark gone the message changes to data
  // not found, which shows that the running check comes before the look for the file.
  state.end_running(201, control);
  auto gone = crawl_schema(state, 201);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), kCrawlDataNotFoundMessage);

  EXPECT_EQ(ok_json(crawl_extractors(state, 202)).dump(), "[]");
  auto bad = crawl_extractors(state, 203);
  ASSERT_FALSE(bad);
  // The parser's own message must come through unchanged.
  EXPECT_EQ(bad.error().message(), crawl_config_from_json("{\"start_url\": 5}").error().message());
  auto missing = crawl_extractors(state, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Query returned no rows");
}

// ---- URL detail ----------------------------------------------------------------

TEST(CrawlResourceDetail, FixturePagesAgainstTheirRows) {
  const auto& f = fixture_crawl();
  // Taken before the first detail call and compared at the end: looking at a URL must not change,
  // add or remove a file of the crawl. rows() opens the database read-only, so it can be used in
  // between.
  const auto before = testing::snapshot(f.dir.path() / "crawls");
  const std::string home = f.url("/");
  Json d = ok_json(crawl_resource_detail(*f.state, f.crawl_id, home));
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"inlinks", "issues", "outlinks", "render", "resource", "structured"}));

  std::vector<std::string> columns;
  // The names are read from the database in table order, which is also the order of SELECT *, so
  // each column is compared. The size check on the JSON object rules out extra members.
  for (const auto& c : f.rows("SELECT column_name FROM information_schema.columns WHERE table_name = 'resources' "
                              "ORDER BY ordinal_position")) {
    columns.push_back(c[0]);
  }
  ASSERT_EQ(columns.size(), 23u);
  ASSERT_EQ(d["resource"].size(), 23u);
  EXPECT_EQ(json_rows(Json::array({d["resource"]}), columns),
            f.rows("SELECT * FROM resources WHERE url = '" + home + "'"));
  EXPECT_EQ(
      json_rows(d["issues"], {"rule", "severity", "element", "detail"}),
      f.rows("SELECT rule, severity, element, detail FROM issues WHERE url = '" + home + "' ORDER BY severity, rule"));
  // The home page links to itself and is therefore listed among its own inlinks.
  EXPECT_EQ(json_rows(d["inlinks"], {"from_url", "kind", "text"}),
            (Rows{{home, "a", "myself"}, {f.url("/a"), "a", "home"}, {f.url("/b"), "a", "home"}}));
  EXPECT_EQ(json_rows(d["outlinks"], {"to_url", "kind", "text", "nofollow", "to_internal"}),
            f.rows("SELECT to_url, kind, text, nofollow, to_internal FROM links WHERE from_url = '" + home +
                   "' ORDER BY kind, to_url, text"));
  // Links of kind "a" come first, sorted by target: "/", "/a", "/a%20b", then "/b" twice. The text
  // breaks the tie, which puts "B once" at index 3 before "B twice".
  EXPECT_EQ(d["outlinks"][3].dump(),
            R"({"kind":"a","nofollow":false,"text":"B once","to_internal":true,"to_url":")" + f.url("/b") + "\"}");
  EXPECT_TRUE(d["render"].is_null());  // no rendering: the table is there, the row is not
  EXPECT_EQ(d["structured"], Json::array());

  Json redirect = ok_json(crawl_resource_detail(*f.state, f.crawl_id, f.url("/redirect")));
  EXPECT_EQ(redirect["resource"]["status"], 301);
  EXPECT_EQ(redirect["resource"]["redirect_to"], f.url("/a"));
  // The redirect's target is stored as a link too, with the kind "redirect".
  EXPECT_EQ(json_rows(redirect["outlinks"], {"to_url", "kind"}), (Rows{{f.url("/a"), "redirect"}}));

  Json a = ok_json(crawl_resource_detail(*f.state, f.crawl_id, f.url("/a")));
  // The JSON-LD block of the page breaks off after its 20th character, a comma, which is the
  // column in the message. It is still listed, with its error and no types. The microdata type is
  // cut from its full schema.org address to "Offer".
  EXPECT_EQ(a["structured"].dump(),
            R"([{"error":"EOF while parsing a value at line 1 column 20","format":"json-ld","types":""},)"
            R"({"error":null,"format":"microdata","types":"Offer"}])");

  // Another spelling is another URL.
  for (const std::string& other : {f.url("/A"), f.url(""), f.url("/b/")}) {
    // A URL the crawl does not know is no error: the answer has its usual six members, empty or
    // null.
    Json none = ok_json(crawl_resource_detail(*f.state, f.crawl_id, other));
    EXPECT_EQ(none.dump(), R"({"inlinks":[],"issues":[],"outlinks":[],"render":null,"resource":null,"structured":[]})")
        << other;
  }
  EXPECT_EQ(testing::snapshot(f.dir.path() / "crawls"), before);
}

TEST_F(SmallCrawl, DetailCapsInlinksAndServesOlderLayouts) {
  // The senders are inserted from f699 down to f000, so the expected order cannot come from
  // insertion. Padding to three digits makes the text order equal to the numeric one.
  Connection con = open(
      "INSERT INTO links (from_url, to_url, kind) SELECT 'f' || lpad((699 - i)::VARCHAR, 3, '0'), 't', 'a' "
      "FROM range(700) t(i);"
      "INSERT INTO links (from_url, to_url, kind, text) VALUES ('f001', 't', 'img', 'b'), ('f001', 't', 'img', 'a');"
      "INSERT INTO issues VALUES ('missing-h1', 'warning', 't', NULL, NULL), ('thin-content', 'notice', 't', NULL, "
      "'3 words');"
      "DROP TABLE structured_data; DROP TABLE render_diff");
  Json d = ok_json(crawl_resource_detail(con, "t"));
  // 702 links point to 't'. The two img links give f001 three rows, so from index 4 on the
  // sender's number is the index minus 2, and the last one kept, index 499, is f497. The cap must
  // therefore apply after sorting.
  ASSERT_EQ(d["inlinks"].size(), 500u);
  EXPECT_EQ(
      json_rows(Json::array({d["inlinks"][0], d["inlinks"][1], d["inlinks"][2], d["inlinks"][3], d["inlinks"][499]}),
                {"from_url", "kind", "text"}),
      (Rows{{"f000", "a", "NULL"},
            {"f001", "a", "NULL"},
            {"f001", "img", "a"},
            {"f001", "img", "b"},
            {"f497", "a", "NULL"}}));
  // Severity is sorted as text, so notice comes before warning although it was inserted second.
  EXPECT_EQ(json_rows(d["issues"], {"rule", "severity"}),
            (Rows{{"thin-content", "notice"}, {"missing-h1", "warning"}}));
  // The two dropped tables read as if they had no rows for the URL, unlike the issues table in the
  // overview, whose absence is an error.
  EXPECT_EQ(d["structured"], Json::array());
  EXPECT_TRUE(d["render"].is_null());
}

}  // namespace
}  // namespace mlk::desktop_lib
