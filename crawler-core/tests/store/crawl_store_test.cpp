// CrawlStore over a real crawl.duckdb file: layout, buffered pushes and their
// flush limits and order, the frontier sequence, metadata, robots.txt and
// sitemap rows, the row readers and the resume check.
#include "store/crawl_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace mlk {
namespace {

// Gives each test its own folder and database path, so no rows pass from one test to another.
// Tests reopen the file by ending a scope, which closes the store, and calling `open` again on the
// same path.
class CrawlStoreTest : public ::testing::Test {
 protected:
  // The file's database instance with a single worker thread. DuckDB's
  // thread pool (one thread per core) costs most of the open under the
  // sanitizers; open_crawl_store then gets this same instance from the
  // registry, so the store under test is the same code on a cheaper instance.
  Result<std::shared_ptr<Database>> small_database() {
    DatabaseOptions options;
    options.settings = {{"threads", "1"}};
    return open_database(path_, options);
  }

  CrawlStore open(StoreOpen mode = StoreOpen::create) {
    std::shared_ptr<Database> instance;  // kept alive by the store's connection
    // Opening a database creates its file, so in resume mode the instance is taken only if the
    // file is there already. Otherwise the helper would itself produce the file whose absence the
    // store has to report.
    if (mode == StoreOpen::create || std::filesystem::exists(path_)) {
      auto db = small_database();
      EXPECT_TRUE(db) << db.error().to_string();
      if (db) instance = *db;
    }
    auto s = open_crawl_store(path_, mode);
    // ASSERT cannot be used in a function that returns a value, so a failed open is recorded here
    // and the value is taken anyway. Tests that expect a refusal call open_crawl_store directly.
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(s).value();
  }

  // An aggregate without GROUP BY yields one row even for an empty table, so the read needs no
  // case for a missing row. The table name goes into the SQL as it is.
  static std::int64_t count(CrawlStore& s, const std::string& table) {
    auto q = s.connection().query("SELECT count(*) FROM " + table);
    EXPECT_TRUE(q) << q.error().to_string();
    EXPECT_TRUE(q->next());
    return *q->get_int64(0);
  }

  // Reads the first column of the first row as text, whatever its type, so numbers are compared as
  // strings such as "4". The two markers keep a NULL apart from a missing row; a query that failed
  // also gives `<no row>`, after its error has been recorded.
  static std::string scalar(CrawlStore& s, const std::string& sql) {
    auto q = s.connection().query(sql);
    EXPECT_TRUE(q) << q.error().to_string();
    if (!q || !q->next()) return "<no row>";
    return q->is_null(0) ? "<null>" : q->text(0);
  }

  static ResourceRow resource(const std::string& url) {
    ResourceRow r;
    r.url = url;
    r.internal = true;
    r.status = 200;
    r.indexable = true;
    return r;
  }

  // Declared before `path_`, whose initializer uses it; members are initialized in the order of
  // their declaration.
  testing::TempDir dir_{"mlk-crawl-store"};
  std::filesystem::path path_ = dir_.file("crawl.duckdb");
};

// Every table with its columns and types, as DuckDB reports them; tables in
// creation order (a new file) or by name.
std::string layout(CrawlStore& s, bool by_name = false) {
  // Columns are joined by their index, so a change in column order alters the text as much as a
  // change of name or type. The filters leave out the system's schemas and other attached
  // databases.
  auto q = s.connection().query(
      "SELECT table_name, string_agg(column_name || ' ' || data_type, ', ' ORDER BY column_index) "
      "FROM duckdb_columns() WHERE database_name = current_database() AND schema_name = 'main' "
      "GROUP BY table_name, table_oid ORDER BY " + std::string(by_name ? "table_name" : "table_oid"));
  EXPECT_TRUE(q);
  std::string out;
  while (q->next()) out += q->text(0) + "(" + q->text(1) + ")\n";
  return out;
}

TEST_F(CrawlStoreTest, CreatesTheFourteenTablesAndReopeningChangesNothing) {
  const std::string expected =
      "crawl_meta(key VARCHAR, value VARCHAR)\n"
      "resources(url VARCHAR, internal BOOLEAN, depth INTEGER, outcome VARCHAR, status INTEGER, error VARCHAR, "
      "content_type VARCHAR, size_bytes BIGINT, ttfb_ms INTEGER, redirect_to VARCHAR, title VARCHAR, "
      "meta_description VARCHAR, meta_robots VARCHAR, x_robots_tag VARCHAR, canonical VARCHAR, h1 VARCHAR, "
      "h1_count INTEGER, h2_count INTEGER, word_count INTEGER, content_hash VARCHAR, indexable BOOLEAN, "
      "indexability VARCHAR, found_via VARCHAR)\n"
      "sitemaps(url VARCHAR, status INTEGER, kind VARCHAR, error VARCHAR, url_count INTEGER)\n"
      "sitemap_urls(sitemap VARCHAR, url VARCHAR, lastmod VARCHAR)\n"
      "extractions(url VARCHAR, name VARCHAR, value VARCHAR)\n"
      "structured_data(url VARCHAR, format VARCHAR, types VARCHAR, error VARCHAR)\n"
      "ai_bot_access(origin VARCHAR, bot VARCHAR, allowed BOOLEAN)\n"
      "robots_files(origin VARCHAR, status INTEGER, body VARCHAR)\n"
      "links(from_url VARCHAR, to_url VARCHAR, kind VARCHAR, text VARCHAR, nofollow BOOLEAN, to_internal BOOLEAN, "
      "hreflang VARCHAR, rendered_only BOOLEAN)\n"
      "render_diff(url VARCHAR, raw_title VARCHAR, raw_canonical VARCHAR, raw_meta_robots VARCHAR, raw_h1 VARCHAR, "
      "raw_word_count INTEGER, rendered_word_count INTEGER, js_only_links INTEGER, error VARCHAR)\n"
      "frontier(seq BIGINT, url VARCHAR, depth INTEGER, internal BOOLEAN)\n"
      "traps(from_url VARCHAR, url VARCHAR, reason VARCHAR)\n"
      "url_importance(url VARCHAR, pagerank DOUBLE, importance DOUBLE)\n"
      "issues(rule VARCHAR, severity VARCHAR, url VARCHAR, element VARCHAR, detail VARCHAR)\n";
  std::string s0_by_name;
  {
    // The scope ends before the second open, so the later checks read what reached the file and
    // not the first store's memory.
    CrawlStore s = open();
    EXPECT_EQ(layout(s), expected);
    s0_by_name = layout(s, true);
    ASSERT_TRUE(s.set_meta("schema_version", "5"));
    s.push_resource(resource("https://a.test/"));
    s.push_frontier_row("https://a.test/", 0, true);
    ASSERT_TRUE(s.flush_buffers());
  }
  CrawlStore s = open();
  EXPECT_EQ(layout(s, true), s0_by_name);
  EXPECT_EQ(count(s, "resources"), 1);
  EXPECT_EQ(count(s, "frontier"), 1);
  // Two layers are unwrapped here: the outer one says whether the read worked, the optional inside
  // it whether the key exists.
  EXPECT_EQ(*s.get_meta("schema_version"), std::optional<std::string>("5"));
  // A reopened store takes its sequence from the stored frontier rows: one row was written, so the
  // last number is 1.
  EXPECT_EQ(s.frontier_seq(), 1u);
}

// Pushes only buffer; flush_if_full writes every buffer once one of them is at
// its limit.
TEST_F(CrawlStoreTest, TheThousandthResourceFlushesEveryBuffer) {
  CrawlStore s = open();
  LinkRow link{"https://a.test/", "https://a.test/b", "a", "B", false, true, std::nullopt, false};
  s.push_links({link, link});
  s.push_trap({"https://a.test/", "https://a.test/cal?y=3000", "calendar"});
  s.push_frontier_row("https://a.test/b", 1, true);
  s.push_extractions({{"https://a.test/", "price", "9"}});
  s.push_structured_data({{"https://a.test/", "json-ld", "Product", std::nullopt}});
  s.push_render_diff({"https://a.test/", "T", std::nullopt, std::nullopt, "H", 10, 12, 1, std::nullopt});
  // One short of the resource limit of 1000, with a few rows waiting in each of the other buffers.
  // flush_if_full must then succeed without writing, and a single further resource makes it write
  // all seven tables.
  for (int i = 0; i < 999; ++i) s.push_resource(resource("https://a.test/" + std::to_string(i)));
  EXPECT_FALSE(s.buffers_full());
  ASSERT_TRUE(s.flush_if_full());
  for (const char* t : {"resources", "links", "traps", "frontier", "extractions", "structured_data", "render_diff"}) {
    EXPECT_EQ(count(s, t), 0) << t;
  }
  EXPECT_EQ(s.resources.size(), 999u);
  s.push_resource(resource("https://a.test/last"));
  EXPECT_EQ(count(s, "resources"), 0);  // a push never writes
  EXPECT_TRUE(s.buffers_full());
  ASSERT_TRUE(s.flush_if_full());
  EXPECT_EQ(count(s, "resources"), 1000);
  EXPECT_EQ(count(s, "links"), 2);
  EXPECT_EQ(count(s, "traps"), 1);
  EXPECT_EQ(count(s, "frontier"), 1);
  EXPECT_EQ(count(s, "extractions"), 1);
  EXPECT_EQ(count(s, "structured_data"), 1);
  EXPECT_EQ(count(s, "render_diff"), 1);
  EXPECT_FALSE(s.has_buffered_rows());
  EXPECT_EQ(scalar(s, "SELECT url FROM resources WHERE url LIKE '%last'"), "https://a.test/last");
  // Joins the columns of one link into a single text: kind `a`, text `B`, nofollow false,
  // to_internal true, `-` for the missing hreflang, rendered_only false. The coalesce is needed
  // because `||` with a NULL gives NULL. Both links are equal, so LIMIT 1 may return either.
  EXPECT_EQ(scalar(s, "SELECT kind || text || nofollow || to_internal || coalesce(hreflang, '-') || rendered_only "
                      "FROM links LIMIT 1"),
            "aBfalsetrue-false");
  // Here the pieces are `T`, `-`, 10, 12 and 1, which run together as `T-10121`.
  EXPECT_EQ(scalar(s, "SELECT raw_title || coalesce(raw_canonical, '-') || raw_word_count || rendered_word_count || "
                      "js_only_links FROM render_diff"),
            "T-10121");
}

TEST_F(CrawlStoreTest, BatchLimitsAreTestedAfterTheBatch) {
  CrawlStore s = open();
  // The frontier has its own limit of 10,000 rows, ten times that of resources, so 9,999 rows must
  // stay buffered.
  for (int i = 0; i < 9999; ++i) s.push_frontier_row("https://a.test/" + std::to_string(i), 1, true);
  EXPECT_FALSE(s.buffers_full());
  s.push_frontier_row("https://a.test/x", 1, true);
  ASSERT_TRUE(s.flush_if_full());
  EXPECT_EQ(count(s, "frontier"), 10000);

  // Links are pushed a page at a time. 9,998 stay below the limit of 10,000, and the next page's
  // five bring the buffer to 10,003. All of them are written together, so a batch is not split at
  // the limit.
  std::vector<LinkRow> page(9998, LinkRow{"https://a.test/", "https://a.test/b", "a", std::nullopt, false, true,
                                          std::nullopt, false});
  s.push_links(std::move(page));
  ASSERT_TRUE(s.flush_if_full());
  EXPECT_EQ(count(s, "links"), 0);
  std::vector<LinkRow> next(5, LinkRow{"https://a.test/c", "https://a.test/d", "img", std::nullopt, false, true,
                                       std::nullopt, false});
  s.push_links(std::move(next));
  ASSERT_TRUE(s.flush_if_full());
  EXPECT_EQ(count(s, "links"), 10003);  // the whole page's batch passes the limit
}

// A flush is one transaction: a failure in any table leaves every table as
// it was and keeps every row buffered for another try.
TEST_F(CrawlStoreTest, FailedFlushWritesNothingAndKeepsTheRows) {
  // Puts rows in all seven buffers, two of them extractions, which makes the eight rows counted
  // after each failed attempt.
  CrawlStore s = open();
  s.push_frontier_row("https://a.test/f", 0, true);
  s.push_render_diff({"https://a.test/", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0,
                      std::string("timeout")});
  s.push_structured_data({{"https://a.test/", "microdata", "Person", std::nullopt}});
  s.push_extractions({{"https://a.test/", "a", "1"}, {"https://a.test/", "b", "2"}});
  s.push_trap({"https://a.test/", "https://a.test/x", "repeated segment"});
  s.push_resource(resource("https://a.test/"));
  s.push_links({LinkRow{"https://a.test/", "https://b.test/", "a", std::nullopt, true, false, std::nullopt, false}});
  // Listed in the order in which a flush writes them, so the failing tables chosen below really
  // are the first, a middle one and the last. A change of that order has to be repeated here.
  const char* const tables[] = {"frontier", "render_diff", "structured_data", "extractions", "traps", "resources",
                                "links"};
  // A table whose columns no longer match makes its appends fail: the first,
  // one in the middle, the last.
  for (const char* failing : {"frontier", "extractions", "links"}) {
    SCOPED_TRACE(failing);
    ASSERT_TRUE(s.connection().execute(std::string("ALTER TABLE ") + failing + " ADD COLUMN extra VARCHAR"));
    // The extra step belongs to the same transaction as the rows. Whichever table fails, the
    // marker must be absent afterwards, because metadata stored without its rows would describe a
    // state the file does not hold.
    auto st = s.flush_buffers_with([&] { return s.set_meta("marker", "x"); });
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().to_string().empty());
    for (const char* t : tables) EXPECT_EQ(count(s, t), 0) << t;
    EXPECT_EQ(*s.get_meta("marker"), std::nullopt);  // rolled back with the rows
    EXPECT_EQ(s.frontier.size() + s.render_diff.size() + s.structured_data.size() + s.extractions.size() +
                  s.traps.size() + s.resources.size() + s.links.size(),
              8u);
    // Restores the table's layout, so that the next round fails at its own table and not at this
    // one.
    ASSERT_TRUE(s.connection().execute(std::string("ALTER TABLE ") + failing + " DROP COLUMN extra"));
  }
  // Frontier numbers used by failed attempts are not given again.
  EXPECT_EQ(s.frontier_seq(), 3u);
  ASSERT_TRUE(s.flush_buffers());
  for (const char* t : tables) EXPECT_EQ(count(s, t), std::string(t) == "extractions" ? 2 : 1) << t;
  EXPECT_EQ(scalar(s, "SELECT seq FROM frontier"), "4");
  EXPECT_FALSE(s.has_buffered_rows());
  // Empty buffers: nothing to do and no transaction or appender opened.
  ASSERT_TRUE(s.connection().execute("DROP TABLE frontier"));
  // With the table gone, opening an appender on it would fail, so success shows that a flush with
  // empty buffers does not touch it.
  EXPECT_TRUE(s.flush_buffers());
}

// The test hook runs inside the transaction after each table's appends.
TEST_F(CrawlStoreTest, TableHookRunsInsideTheTransaction) {
  CrawlStore s = open();
  std::vector<std::string> seen;
  // The step name arrives as a view and is copied into a string, so the list stays valid after the
  // callback returns.
  s.on_flush_step = [&](std::string_view step) { seen.emplace_back(step); };
  s.push_frontier_row("https://a.test/", 0, true);
  s.push_resource(resource("https://a.test/"));
  ASSERT_TRUE(s.flush_buffers());
  // Just two buffers hold rows, yet the hook is called for all seven tables, so a step's name says
  // that its turn has passed and not that rows were written. `committed` comes last, after the
  // transaction has ended.
  EXPECT_EQ(seen, (std::vector<std::string>{"frontier", "render_diff", "structured_data", "extractions", "traps",
                                            "resources", "links", "committed"}));
}

TEST_F(CrawlStoreTest, FrontierSequenceAcrossReopenAndDelete) {
  {
    CrawlStore s = open();
    EXPECT_EQ(s.frontier_seq(), 0u);
    // Depth follows the index, and the second row alone is external, so the reader test below can
    // tell whether depth and internal come from the right row.
    for (int i = 1; i <= 3; ++i) s.push_frontier_row("https://a.test/" + std::to_string(i), i, i != 2);
    ASSERT_TRUE(s.flush_buffers());
    EXPECT_EQ(s.frontier_seq(), 3u);
  }
  {
    CrawlStore s = open();
    // The last number is recovered from the file as 3, so the next row gets 4. Starting again from
    // 1 would give two rows the same number and make the crawl order ambiguous.
    EXPECT_EQ(s.frontier_seq(), 3u);
    s.push_frontier_row("https://a.test/4", 4, true);
    ASSERT_TRUE(s.flush_buffers());
    EXPECT_EQ(scalar(s, "SELECT string_agg(seq || ':' || url, ',' ORDER BY seq) FROM frontier"),
              "1:https://a.test/1,2:https://a.test/2,3:https://a.test/3,4:https://a.test/4");
    // The mapper reads columns by position, so the query must select url, depth and internal in
    // this order. `seq` is used for sorting and is not part of the row read.
    auto q = s.connection().query("SELECT url, depth, internal FROM frontier ORDER BY seq");
    ASSERT_TRUE(q);
    auto rows = q->collect(map_frontier_row);
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[1].url, "https://a.test/2");
    EXPECT_EQ((*rows)[1].depth, 2u);
    EXPECT_FALSE((*rows)[1].internal);
    s.push_resource(resource("https://a.test/1"));
    ASSERT_TRUE(s.flush_buffers());
    // Clears the frontier while the resource rows stay. The reopened store below then starts again
    // at 0, which shows that the sequence comes from the rows present and not from a counter saved
    // elsewhere.
    ASSERT_TRUE(s.delete_frontier());
    EXPECT_EQ(count(s, "frontier"), 0);
    EXPECT_EQ(count(s, "resources"), 1);
  }
  CrawlStore s = open();
  EXPECT_EQ(s.frontier_seq(), 0u);
  s.push_frontier_row("https://a.test/again", 0, true);
  ASSERT_TRUE(s.flush_buffers());
  EXPECT_EQ(scalar(s, "SELECT seq FROM frontier"), "1");
}

TEST_F(CrawlStoreTest, MetadataAndReaders) {
  CrawlStore s = open();
  EXPECT_EQ(*s.get_meta("outcome"), std::nullopt);
  ASSERT_TRUE(s.set_meta("outcome", "paused"));
  // Setting a key again replaces its value, so the table still holds one row and a reader cannot
  // pick up the old outcome.
  ASSERT_TRUE(s.set_meta("outcome", "completed"));
  EXPECT_EQ(*s.get_meta("outcome"), std::optional<std::string>("completed"));
  EXPECT_EQ(count(s, "crawl_meta"), 1);

  // The two `missing-title` rows differ only in the detail column, which the query below does not
  // select, so DISTINCT merges them and three rows become two.
  ASSERT_TRUE(s.connection().execute(
      "INSERT INTO issues VALUES ('missing-title', 'warning', 'https://a.test/', NULL, NULL), "
      "('missing-title', 'warning', 'https://a.test/', NULL, 'dup'), ('h1-long', 'notice', 'https://a.test/', 'h1', NULL)"));
  // The issue reader expects rule, url, element and severity, an order that differs from the
  // table's. The coalesce turns a missing element into an empty string, which also lets DISTINCT
  // treat such rows as equal.
  auto q = s.connection().query(
      "SELECT DISTINCT rule, url, coalesce(element, ''), severity FROM issues ORDER BY rule");
  ASSERT_TRUE(q);
  auto issues = q->collect(map_issue_row);
  ASSERT_TRUE(issues) << issues.error().to_string();
  ASSERT_EQ(issues->size(), 2u);
  EXPECT_EQ((*issues)[0].rule, "h1-long");
  EXPECT_EQ((*issues)[0].element, "h1");
  EXPECT_EQ((*issues)[1].element, "");
  EXPECT_EQ((*issues)[1].severity, "warning");

  // A row that does not read as the reader's types ends the read with an error.
  ASSERT_TRUE(s.connection().execute("INSERT INTO frontier VALUES (1, 'https://a.test/', -1, true)"));
  auto f = s.connection().query("SELECT url, depth, internal FROM frontier ORDER BY seq");
  ASSERT_TRUE(f);
  auto frontier = f->collect(map_frontier_row);
  ASSERT_FALSE(frontier);
  EXPECT_NE(frontier.error().to_string().find("Conversion"), std::string::npos);
  // A URL has no empty state in the reader, so a NULL must end the read with an error and not
  // become an empty string.
  auto u = s.connection().query("SELECT NULL::VARCHAR");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->collect(map_url_row));
}

TEST_F(CrawlStoreTest, InvalidUtf8IsRepairedAndLargeCountsSaturate) {
  CrawlStore s = open();
  ResourceRow r = resource("https://a.test/\xff");
  // The byte C3 announces a two-byte character, but a space follows. That lone byte becomes U+FFFD
  // and the space is kept, so repair must not swallow the valid byte after a broken sequence.
  r.title = std::string("caf\xc3 bar");
  // The counts are unsigned in memory and signed in the table. 4,000,000,000 exceeds the INTEGER
  // maximum and is stored as 2,147,483,647; the largest 64-bit value becomes the BIGINT maximum.
  // Plain conversion would turn both negative.
  r.word_count = 4000000000u;
  r.size_bytes = ~0ull;
  s.push_resource(std::move(r));
  // The name holds a surrogate encoded as three bytes, and the value ends in C0, a byte that
  // cannot occur in UTF-8. DuckDB refuses such text in a VARCHAR, so one unrepaired string would
  // fail the flush for every row.
  s.push_extractions({{"https://a.test/", "n\xed\xa0\x80", "v\xc0"}});
  ASSERT_TRUE(s.flush_buffers());
  EXPECT_EQ(scalar(s, "SELECT url FROM resources"), "https://a.test/\xEF\xBF\xBD");
  EXPECT_EQ(scalar(s, "SELECT title FROM resources"), "caf\xEF\xBF\xBD bar");
  EXPECT_EQ(scalar(s, "SELECT word_count FROM resources"), "2147483647");
  EXPECT_EQ(scalar(s, "SELECT size_bytes FROM resources"), "9223372036854775807");
  EXPECT_EQ(scalar(s, "SELECT value FROM extractions"), "v\xEF\xBF\xBD");
  // Metadata does not pass through the row buffers, so its repair is checked separately. The JSON
  // around the bad byte must come back unchanged.
  ASSERT_TRUE(s.set_meta("config", "{\"x\":\"\xfe\"}"));
  EXPECT_EQ(*s.get_meta("config"), std::optional<std::string>("{\"x\":\"\xEF\xBF\xBD\"}"));
}

// Stands in for the robots.txt check with three rows that each show something: the first depends
// on the body it was given, the second is fixed, and the third returns the start URL as a bot name
// so the test can see which spelling was passed in.
std::vector<AiBotRow> fake_check(std::string_view body, std::string_view start_url) {
  return {{"GPTBot", body.find("GPTBot") == std::string_view::npos}, {"CCBot", true},
          {std::string(start_url), false}};
}

TEST_F(CrawlStoreTest, RobotsRowsReplaceTheirOriginAndFeedTheAiRows) {
  CrawlStore s = open();
  const std::string body = "User-agent: GPTBot\nDisallow: /\n";
  // Puts the whole table into one comparable string. Each nullable column is coalesced, because a
  // NULL would make the joined text NULL and string_agg would silently drop that row.
  const std::string files = "SELECT string_agg(origin || '=' || coalesce(status::VARCHAR, 'null') || '/' || "
                            "coalesce(body, 'null'), ',' ORDER BY origin) FROM robots_files";
  // A first run's answers, written with its rows; 200 with a body at the
  // start origin, which the settings spell differently.
  s.push_robots_row({"https://b.test", 200, std::string("x")});
  s.push_robots_row({"https://example.com", 200, body});
  s.push_robots_row({"http://c.test:8080", std::nullopt, std::nullopt});
  ASSERT_TRUE(s.flush_buffers());
  ASSERT_TRUE(s.write_ai_bot_rows("HTTPS://Example.COM:443/start?q", fake_check));
  // The `http` origin sorts first because at the fifth character `:` comes before `s`.
  EXPECT_EQ(scalar(s, files), "http://c.test:8080=null/null,https://b.test=200/x,https://example.com=200/" + body);
  EXPECT_EQ(scalar(s, "SELECT string_agg(origin || ' ' || bot || ' ' || allowed, ',' ORDER BY rowid) FROM ai_bot_access"),
            "https://example.com GPTBot false,https://example.com CCBot true,"
            "https://example.com HTTPS://Example.COM:443/start?q false");

  // A later answer replaces its own origin's row only; a 404 at the start
  // origin leaves no AI rows.
  s.push_robots_row({"https://example.com", 404, std::nullopt});
  ASSERT_TRUE(s.flush_buffers());
  // The three rows of the previous call disappear, so each call replaces the AI rows and does not
  // add to them. Otherwise a rule from an old robots.txt would remain after the file was gone.
  ASSERT_TRUE(s.write_ai_bot_rows("https://example.com/", fake_check));
  EXPECT_EQ(scalar(s, files), "http://c.test:8080=null/null,https://b.test=200/x,https://example.com=404/null");
  EXPECT_EQ(count(s, "ai_bot_access"), 0);

  // Two answers of one origin in one flush: the later one is kept.
  s.push_robots_row({"https://example.com", 503, std::nullopt});
  s.push_robots_row({"https://example.com", 200, body});
  ASSERT_TRUE(s.flush_buffers());
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM robots_files WHERE origin = 'https://example.com'"), "1");
  ASSERT_TRUE(s.write_ai_bot_rows("https://example.com/", fake_check));
  EXPECT_EQ(count(s, "ai_bot_access"), 3);

  // No answer of the start origin: no AI rows.
  ASSERT_TRUE(s.write_ai_bot_rows("https://other.test/", fake_check));
  // A start origin without a stored answer also clears the rows of the earlier start URL. The
  // robots table keeps its three origins, since this call does not change it.
  EXPECT_EQ(count(s, "ai_bot_access"), 0);
  EXPECT_EQ(count(s, "robots_files"), 3);
}

TEST_F(CrawlStoreTest, LinksOfChosenPagesAndLoweredDepths) {
  CrawlStore s = open();
  // The first element is written as a std::pair so that the list's type can be deduced; the others
  // then need braces alone. The depths 0, 5 and 2 leave room to lower one page while another must
  // stay.
  for (const auto& [url, depth] : {std::pair{"https://a.test/", 0u}, {"https://a.test/b", 5u}, {"https://a.test/c", 2u}}) {
    ResourceRow r = resource(url);
    r.depth = depth;
    s.push_resource(std::move(r));
  }
  // The first link starts at the home page, which is not among the pages asked for below. It
  // points to one of them, so a filter on the wrong column would let it through.
  s.push_links({{"https://a.test/", "https://a.test/b", "a", std::nullopt, false, true, std::nullopt, false},
                {"https://a.test/b", "https://x.test/", "img", std::nullopt, true, false, std::nullopt, false},
                {"https://a.test/c", "https://a.test/b", "a", std::nullopt, true, true, std::nullopt, false}});
  ASSERT_TRUE(s.flush_buffers());

  std::vector<std::string> seen;
  // The last page has no stored links. It must add nothing to the result and cause no error.
  const std::vector<std::string_view> pages = {"https://a.test/b", "https://a.test/c", "https://a.test/none"};
  ASSERT_TRUE(s.stream_links_from(pages, [&](const CrawlStore::StoredLink& l) -> Status {
    seen.push_back(std::string(l.from_url) + " " + std::string(l.to_url) + " " + std::string(l.kind) + " " +
                   (l.nofollow ? "nofollow" : "follow") + " " + (l.to_internal ? "internal" : "external"));
    return ok();
  }));
  // The order in which links are streamed is not part of what is tested, so they are sorted before
  // the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"https://a.test/b https://x.test/ img nofollow external",
                                            "https://a.test/c https://a.test/b a nofollow internal"}));

  // Only greater depths go down; the smallest of two for one URL wins.
  const std::vector<std::pair<std::string_view, std::uint32_t>> depths = {
      {"https://a.test/b", 3}, {"https://a.test/b", 2}, {"https://a.test/c", 4}};
  ASSERT_TRUE(s.lower_resource_depths(depths));
  // `/b` goes from 5 to 2, the smaller of its two offers, whatever their order in the list. `/c`
  // keeps 2 because 4 is greater, and the home page, which was not listed, keeps 0.
  EXPECT_EQ(scalar(s, "SELECT string_agg(depth::VARCHAR, ',' ORDER BY url) FROM resources"), "0,2,2");
  // Any helper table used for the update must be gone afterwards, so that a later call on the same
  // connection does not meet a leftover.
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM duckdb_tables() WHERE temporary"), "0");
}

TEST_F(CrawlStoreTest, SitemapRowsAreAppendedInOrder) {
  CrawlStore s = open();
  // Sitemap rows are written at once and need no flush, so the queries below see them directly.
  // The third sitemap has no status because no HTTP answer came, which is kept apart from a 404.
  ASSERT_TRUE(s.write_sitemap_rows(
      {{"https://a.test/sitemap.xml", 200, "index", std::nullopt, 2},
       {"https://a.test/missing.xml", 404, "missing", std::string("HTTP 404"), 0},
       {"https://a.test/broken.xml", std::nullopt, "invalid", std::string("timeout"), 0}},
      {{"https://a.test/sitemap.xml", "https://a.test/1", std::string("2024-01-01")},
       {"https://a.test/sitemap.xml", "https://a.test/2", std::nullopt}}));
  // Sorted by rowid, so the text shows the order of insertion and not an order by URL.
  EXPECT_EQ(scalar(s, "SELECT string_agg(url || ' ' || coalesce(status::VARCHAR, '-') || ' ' || kind || ' ' || "
                      "coalesce(error, '-') || ' ' || url_count, ',' ORDER BY rowid) FROM sitemaps"),
            "https://a.test/sitemap.xml 200 index - 2,https://a.test/missing.xml 404 missing HTTP 404 0,"
            "https://a.test/broken.xml - invalid timeout 0");
  auto q = s.connection().query("SELECT DISTINCT url FROM sitemap_urls ORDER BY url");
  ASSERT_TRUE(q);
  auto urls = q->collect(map_url_row);
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://a.test/1", "https://a.test/2"}));
  EXPECT_EQ(scalar(s, "SELECT lastmod FROM sitemap_urls WHERE url = 'https://a.test/2'"), "<null>");
  // Empty lists add nothing and succeed.
  ASSERT_TRUE(s.write_sitemap_rows({}, {}));
  EXPECT_EQ(count(s, "sitemaps"), 3);
}

TEST_F(CrawlStoreTest, ResumeRefusesAnotherLayout) {
  // Nothing there yet.
  auto missing = open_crawl_store(path_, StoreOpen::resume);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("does not exist"), std::string::npos);
  // A refused resume must leave nothing behind. If it created an empty file, a second attempt
  // would find one and be treated differently.
  EXPECT_FALSE(std::filesystem::exists(path_));
  {
    // A file written by an older layout: fewer columns, version 4.
    auto db = small_database();
    ASSERT_TRUE(db);
    auto con = (*db)->connect();
    ASSERT_TRUE(con);
    ASSERT_TRUE(con->execute("CREATE TABLE crawl_meta (key VARCHAR PRIMARY KEY, value VARCHAR); "
                             "INSERT INTO crawl_meta VALUES ('schema_version', '4'); "
                             "CREATE TABLE resources (url VARCHAR, status INTEGER)"));
  }
  auto old = open_crawl_store(path_, StoreOpen::resume);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().to_string(),
            "This crawl was made with an older version of Marrowlark and can't be resumed. Run a new crawl.");
  {
    auto db = small_database();
    ASSERT_TRUE(db);
    auto con = (*db)->connect();
    ASSERT_TRUE(con);
    // Refused before anything was written: no new table appeared.
    auto q = con->query("SELECT count(*) FROM duckdb_tables() WHERE database_name = current_database()");
    ASSERT_TRUE(q && q->next());
    // Two is the number of tables the test made itself, so any table added before the version
    // check would raise the count.
    EXPECT_EQ(*q->get_int64(0), 2);
    // Removes the narrow table and raises the version, leaving a file with metadata alone. Resume
    // accepts it and creates the missing tables, so the count of resources below works and gives
    // 0.
    ASSERT_TRUE(con->execute("DROP TABLE resources; UPDATE crawl_meta SET value = '5'"));
  }
  {
    CrawlStore s = open(StoreOpen::resume);
    EXPECT_EQ(count(s, "resources"), 0);
    // Versions have to be compared as numbers: as text, "12" sorts before "5" and this file would
    // be reported as older.
    ASSERT_TRUE(s.set_meta("schema_version", "12"));
  }
  auto newer = open_crawl_store(path_, StoreOpen::resume);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().to_string().find("newer version"), std::string::npos);
}

// A file whose first run died before its seed committed holds only empty
// tables: it opens for resume as not seeded (and is seeded again), while any
// row in crawl_meta, frontier or resources makes it a crawl.
TEST_F(CrawlStoreTest, ResumeOfAnEmptyFileIsNotSeeded) {
  { CrawlStore s = open(); }
  {
    CrawlStore s = open(StoreOpen::resume);
    // Opening creates the tables but stores no metadata, so a file from an interrupted start can
    // be told from a real crawl by its lack of rows.
    EXPECT_FALSE(s.seeded());
    // Writes a frontier row without a schema version. The file is no longer empty, so the missing
    // version now counts as an older layout and resume is refused.
    s.push_frontier_row("https://a.test/", 0, true);
    ASSERT_TRUE(s.flush_buffers());
  }
  // A frontier row without metadata is not a file of this layout.
  auto partial = open_crawl_store(path_, StoreOpen::resume);
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().to_string().find("older version"), std::string::npos);
  {
    // Opened in create mode, which accepts the file that resume has just refused and keeps its
    // row. Adding the version is then enough for the resume below to take it as a seeded crawl.
    CrawlStore s = open();
    ASSERT_TRUE(s.set_meta("schema_version", "5"));
  }
  CrawlStore s = open(StoreOpen::resume);
  EXPECT_TRUE(s.seeded());
}

}  // namespace
}  // namespace mlk
