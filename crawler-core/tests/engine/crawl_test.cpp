// End-to-end crawl runs against a site served on 127.0.0.1 by the test, with
// "localhost" on the same port as the second (external) host.
#include "engine/crawl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/test_server.h"
#include "support/agreement_site.h"
#include "support/no_sleep_clock.h"
#include "store/duckdb.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using testing::AgreementSite;
using testing::NoSleepClock;

using testing::Rows;

// A crawl database opened for checking its rows after a run.
class Db {
 public:
  explicit Db(const std::filesystem::path& path) {
    auto database = open_database(path);
    EXPECT_TRUE(database) << database.error().to_string();
    auto con = (*database)->connect();
    EXPECT_TRUE(con) << con.error().to_string();
    con_ = std::move(con).value();
  }

  // Every row of `sql` as texts ("NULL" for NULL).
  Rows operator()(const std::string& sql) { return testing::query_rows(con_, sql); }

  std::string meta(const std::string& key) {
    Rows rows = (*this)("SELECT value FROM crawl_meta WHERE key = '" + key + "'");
    return rows.empty() ? "<none>" : rows[0][0];
  }

 private:
  Connection con_;
};

void html(httplib::Response& res, const std::string& body) { res.set_content(body, "text/html; charset=utf-8"); }

class CrawlTest : public ::testing::Test {
 protected:
  void TearDown() override { server_.stop(); }

  std::filesystem::path db(const std::string& name = "crawl.duckdb") const { return dir_.file(name); }
  std::string u(const std::string& path) const { return server_.url(path); }
  std::string ext(const std::string& path) const { return "http://localhost:" + std::to_string(server_.port()) + path; }

  CrawlConfig config() const {
    CrawlConfig c = default_crawl_config(*parse_url(u("/")));
    c.scope = ScopeMode::subdomain;
    c.max_rps = 100;
    c.concurrency = 4;
    c.timeout_secs = 10;
    c.use_sitemaps = false;
    return c;
  }

  Result<CrawlRunResult> crawl(const CrawlConfig& c, const std::filesystem::path& path, bool resume = false,
                               std::shared_ptr<CrawlControl> control = nullptr,
                               ProgressCallback on_result = nullptr) {
    if (!control) control = std::make_shared<CrawlControl>(kControlRun);
    CrawlRunOptions options;
    options.clock = std::make_shared<NoSleepClock>();
    options.on_result = std::move(on_result);
    reports_.clear();
    return run_crawl(c, std::nullopt, [this](const CrawlProgress& p) { reports_.push_back(p); }, resume, path,
                     control, options);
  }

  testing::TempDir dir_{"mlk-crawl-test"};
  testing::TestServer server_;
  std::vector<CrawlProgress> reports_;
};

// One crawl of a small site with every kind of answer and link.
TEST_F(CrawlTest, CrawlsSiteAndStoresRows) {
  const std::string long_path = "/long/" + std::string(2100, 'a');
  std::atomic<int> throttled{0};
  auto& s = server_.server;
  s.Get("/robots.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("User-agent: *\nDisallow: /private\nSitemap: " + u("/sitemap.xml") + "\n", "text/plain");
  });
  s.Get("/sitemap.xml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<urlset><url><loc>" + u("/") + "</loc></url><url><loc>" + u("/orphan") +
                        "</loc></url><url><loc>" + ext("/elsewhere") + "</loc></url></urlset>",
                    "application/xml");
  });
  s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<html><head><title>Home</title><link rel=stylesheet href=/style.css>"
              "<script src=/app.js></script></head><body>"
              "<a href=/a>A</a> <a href=/b>B</a> <a href=/nofollow-only rel=nofollow>nf</a>"
              "<a href=/logo.png rel=nofollow>logo</a><img src=/logo.png alt=Logo>"
              "<a href=/redirect1>r</a><a href=/missing>m</a><a href=/error>e</a>"
              "<a href=/throttled>t</a><a href=/private>p</a><a href='" + long_path + "'>trap</a>"
              "<a href='" + ext("/ext") + "'>ext</a><a href='" + ext("/ext-nofollow") + "' rel=nofollow>x</a>"
              "</body></html>");
  });
  s.Get("/a", [&](const httplib::Request&, httplib::Response& res) { html(res, "<a href=/a/deep>deep</a>"); });
  s.Get("/a/deep", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<a href=/a/deep/deeper>deeper</a>");
  });
  s.Get("/a/deep/deeper", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<a href=/a/deep/deeper/deepest>too deep</a><a href='" + long_path + "'>trap again</a>");
  });
  s.Get("/b", [&](const httplib::Request&, httplib::Response& res) { html(res, "<a href=/>home</a>"); });
  s.Get("/orphan", [&](const httplib::Request&, httplib::Response& res) { html(res, "orphan"); });
  s.Get("/style.css", [](const httplib::Request&, httplib::Response& res) { res.set_content("body{}", "text/css"); });
  s.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("1;", "application/javascript");
  });
  s.Get("/logo.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("PNG", "image/png"); });
  s.Get("/redirect1", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/redirect2");
  });
  s.Get("/redirect2", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", u("/final"));
  });
  s.Get("/final", [](const httplib::Request&, httplib::Response& res) { html(res, "final"); });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.Get("/error", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  s.Get("/throttled", [&](const httplib::Request&, httplib::Response& res) {
    if (throttled++ == 0) {
      res.status = 429;
      res.set_header("Retry-After", "0");
      return;
    }
    html(res, "finally");
  });
  s.Get("/ext", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<a href='" + u("/from-external") + "'>back</a>");
  });
  server_.start();

  CrawlConfig c = config();
  c.max_depth = 3;
  c.use_sitemaps = true;
  auto result = crawl(c, db());
  ASSERT_TRUE(result) << result.error().to_string();

  EXPECT_EQ(result->outcome, RunOutcome::completed);
  EXPECT_FALSE(result->url_limit_reached);
  const CrawlProgress& p = result->final_progress;
  EXPECT_EQ(p.crawled, 17u);
  EXPECT_EQ(p.retries, 1u);
  EXPECT_EQ(p.traps_skipped, 1u);
  EXPECT_EQ(p.errors, 2u);  // the 404 and the 500
  EXPECT_EQ(p.s2xx, 12u);
  EXPECT_EQ(p.s3xx, 2u);
  EXPECT_EQ(p.s4xx, 1u);
  EXPECT_EQ(p.s5xx, 1u);
  EXPECT_EQ(p.failed, 1u);  // blocked by robots: no status
  EXPECT_EQ(p.pending, 0u);
  EXPECT_EQ(p.internal_discovered, 16u);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().crawled, 17u);
  EXPECT_EQ(server_.hits("/throttled"), 2);
  EXPECT_EQ(server_.hits("/nofollow-only"), 0);
  EXPECT_EQ(server_.hits("/a/deep/deeper/deepest"), 0);
  EXPECT_EQ(server_.hits("/from-external"), 0);
  EXPECT_EQ(server_.hits("/ext-nofollow"), 0);
  EXPECT_EQ(server_.hits("/private"), 0);

  Db q(db());
  EXPECT_THAT(q("SELECT url, outcome, coalesce(CAST(status AS VARCHAR), '-'), internal, depth, found_via "
                       "FROM resources"),
              UnorderedElementsAreArray(Rows{
                  {u("/"), "fetched", "200", "true", "0", "start"},
                  {u("/a"), "fetched", "200", "true", "1", "link"},
                  {u("/a/deep"), "fetched", "200", "true", "2", "link"},
                  {u("/a/deep/deeper"), "fetched", "200", "true", "3", "link"},
                  {u("/app.js"), "fetched", "200", "true", "1", "link"},
                  {u("/b"), "fetched", "200", "true", "1", "link"},
                  {u("/error"), "fetched", "500", "true", "1", "link"},
                  {u("/final"), "fetched", "200", "true", "3", "link"},
                  {u("/logo.png"), "fetched", "200", "true", "1", "link"},
                  {u("/missing"), "fetched", "404", "true", "1", "link"},
                  {u("/orphan"), "fetched", "200", "true", "0", "sitemap"},
                  {u("/private"), "blocked_by_robots", "-", "true", "1", "link"},
                  {u("/redirect1"), "fetched", "301", "true", "1", "link"},
                  {u("/redirect2"), "fetched", "302", "true", "2", "link"},
                  {u("/style.css"), "fetched", "200", "true", "1", "link"},
                  {u("/throttled"), "fetched", "200", "true", "1", "link"},
                  {ext("/ext"), "fetched", "200", "false", "1", "link"},
              }));
  EXPECT_THAT(q("SELECT redirect_to FROM resources WHERE redirect_to IS NOT NULL ORDER BY url"),
              ElementsAre(ElementsAre(u("/redirect2")), ElementsAre(u("/final"))));

  // Every link gets its row, followed or not; redirects are links of the
  // redirecting page.
  EXPECT_THAT(q("SELECT to_url, kind, nofollow, to_internal FROM links WHERE from_url = '" + u("/") + "'"),
              UnorderedElementsAreArray(Rows{
                  {u("/style.css"), "css", "false", "true"},
                  {u("/a"), "a", "false", "true"},
                  {u("/b"), "a", "false", "true"},
                  {u("/nofollow-only"), "a", "true", "true"},
                  {u("/logo.png"), "a", "true", "true"},
                  {u("/redirect1"), "a", "false", "true"},
                  {u("/missing"), "a", "false", "true"},
                  {u("/error"), "a", "false", "true"},
                  {u("/throttled"), "a", "false", "true"},
                  {u("/private"), "a", "false", "true"},
                  {u(long_path), "a", "false", "true"},
                  {ext("/ext"), "a", "false", "false"},
                  {ext("/ext-nofollow"), "a", "true", "false"},
                  {u("/logo.png"), "img", "false", "true"},
                  {u("/app.js"), "js", "false", "true"},
              }));
  EXPECT_THAT(q("SELECT from_url, to_url, text FROM links WHERE kind = 'redirect' ORDER BY from_url"),
              ElementsAre(ElementsAre(u("/redirect1"), u("/redirect2"), "NULL"),
                          ElementsAre(u("/redirect2"), u("/final"), "NULL")));
  EXPECT_THAT(q("SELECT to_url FROM links WHERE from_url = '" + u("/a/deep/deeper") + "' ORDER BY to_url"),
              ElementsAre(ElementsAre(u("/a/deep/deeper/deepest")), ElementsAre(u(long_path))));

  // The trap is recorded once; the second link to it is skipped silently.
  EXPECT_THAT(q("SELECT from_url, url, reason FROM traps"),
              ElementsAre(ElementsAre(u("/"), u(long_path), "URL longer than 2,000 characters")));
  EXPECT_THAT(q("SELECT url, status, kind, url_count FROM sitemaps"),
              ElementsAre(ElementsAre(u("/sitemap.xml"), "200", "urlset", "3")));
  EXPECT_EQ(q("SELECT count(*) FROM sitemap_urls")[0][0], "3");
  EXPECT_THAT(q("SELECT origin, status FROM robots_files"), ElementsAre(ElementsAre(server_.base(), "200")));
  EXPECT_EQ(q("SELECT count(*) FROM ai_bot_access")[0][0], "11");
  EXPECT_THAT(q("SELECT count(*) FROM frontier"), ElementsAre(ElementsAre("0")));

  EXPECT_EQ(q.meta("schema_version"), "5");
  EXPECT_EQ(q.meta("start_url"), u("/"));
  EXPECT_EQ(q.meta("outcome"), "completed");
  EXPECT_EQ(q.meta("url_limit_reached"), "false");
  EXPECT_EQ(q.meta("sitemaps_injected"), "true");
  EXPECT_EQ(q.meta("config"), crawl_config_to_json(c));

  // The closing analysis ran and its results came back.
  ASSERT_TRUE(result->issue_rows && result->internal_urls && result->importance_by_url);
  EXPECT_EQ(result->internal_urls->size(), 16u);
  EXPECT_EQ(result->importance_by_url->size(), 16u);
  EXPECT_EQ(q("SELECT count(DISTINCT (rule, url, coalesce(element, ''), severity)) FROM issues")[0][0],
            std::to_string(result->issue_rows->size()));
  EXPECT_FALSE(result->issue_rows->empty());
}

// max_urls 2: the start URL and one more internal URL are accepted, the
// next new followable internal link sets the flag, a link to a URL already
// seen does not, and external links are still queued.
TEST_F(CrawlTest, UrlLimitStopsQueueingInternalUrls) {
  server_.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<a href=/p1>1</a><a href=/p2>2</a><a href=/p3>3</a><a href='" + ext("/e") + "'>e</a>");
  });
  server_.server.Get("/p1", [&](const httplib::Request&, httplib::Response& res) { html(res, "<a href=/>home</a>"); });
  server_.server.Get("/e", [&](const httplib::Request&, httplib::Response& res) { html(res, "e"); });
  server_.start();

  CrawlConfig c = config();
  c.max_urls = 2;
  auto result = crawl(c, db());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->url_limit_reached);
  EXPECT_EQ(result->final_progress.internal_discovered, 2u);
  Db q(db());
  EXPECT_THAT(q("SELECT url FROM resources ORDER BY url"),
              ElementsAre(ElementsAre(u("/")), ElementsAre(u("/p1")), ElementsAre(ext("/e"))));
  EXPECT_EQ(q.meta("url_limit_reached"), "true");
}

// max_depth 0: no internal link of the start page is followed, but its
// external links are, at depth 1.
TEST_F(CrawlTest, DepthZeroStillChecksExternalLinks) {
  server_.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<a href=/p1>1</a><img src=/i.png><a href='" + ext("/e") + "'>e</a>");
  });
  server_.server.Get("/e", [&](const httplib::Request&, httplib::Response& res) { html(res, "e"); });
  server_.start();

  CrawlConfig c = config();
  c.max_depth = 0;
  auto result = crawl(c, db());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->url_limit_reached);
  Db q(db());
  EXPECT_THAT(q("SELECT url, depth, internal FROM resources ORDER BY url"),
              ElementsAre(ElementsAre(u("/"), "0", "true"), ElementsAre(ext("/e"), "1", "false")));
  EXPECT_EQ(q("SELECT count(*) FROM links")[0][0], "3");
}

// A site of a few levels for the pause and stop tests: /n/<i> links to
// /n/<2i+1> and /n/<2i+2> below `size`, plus an image shared by all.
void serve_tree(testing::TestServer& server, int size) {
  server.server.Get(R"(/n/(\d+))", [size](const httplib::Request& req, httplib::Response& res) {
    const int i = std::stoi(req.matches[1]);
    std::string body = "<img src=/shared.png>";
    for (int child : {2 * i + 1, 2 * i + 2}) {
      if (child < size) body += "<a href=/n/" + std::to_string(child) + ">c</a>";
    }
    html(res, body);
  });
  server.server.Get("/shared.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("PNG", "image/png");
  });
  server.server.Get("/sitemap.xml", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_content("<urlset><url><loc>" + server.url("/lonely") + "</loc></url><url><loc>" +
                        server.url("/n/3") + "</loc></url></urlset>",
                    "application/xml");
  });
  server.server.Get("/lonely", [](const httplib::Request&, httplib::Response& res) { html(res, "alone"); });
}

// A crawl paused after a few results and then resumed ends with the same
// resources and links as one uninterrupted crawl.
TEST_F(CrawlTest, PauseAndResumeMatchesOneCrawl) {
  serve_tree(server_, 40);
  server_.start();
  CrawlConfig c = config();
  c.start_url = *parse_url(u("/n/0"));
  c.use_sitemaps = true;

  auto whole = crawl(c, db("whole.duckdb"));
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_EQ(whole->outcome, RunOutcome::completed);

  auto control = std::make_shared<CrawlControl>(kControlRun);
  auto first = crawl(c, db("paused.duckdb"), false, control, [&](const CrawlProgress& p) {
    if (p.crawled == 7) control->store(kControlPause);
  });
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->outcome, RunOutcome::paused);
  EXPECT_FALSE(first->issue_rows || first->internal_urls || first->importance_by_url);
  EXPECT_GE(first->final_progress.crawled, 7u);
  EXPECT_LT(first->final_progress.crawled, whole->final_progress.crawled);
  EXPECT_GT(first->final_progress.pending, 0u);
  {
    Db q(db("paused.duckdb"));
    EXPECT_EQ(q.meta("outcome"), "paused");
    EXPECT_NE(q("SELECT count(*) FROM frontier")[0][0], "0");
    EXPECT_EQ(q("SELECT count(*) FROM url_importance")[0][0], "0");
    EXPECT_EQ(q.meta("sitemaps_injected"), "<none>");
  }

  control->store(kControlRun);
  auto second = crawl(c, db("paused.duckdb"), true, control);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->outcome, RunOutcome::completed);
  EXPECT_EQ(second->final_progress.crawled, whole->final_progress.crawled);
  EXPECT_EQ(second->final_progress.internal_discovered, whole->final_progress.internal_discovered);
  EXPECT_GE(second->final_progress.elapsed_ms, first->final_progress.elapsed_ms);
  EXPECT_EQ(*second->internal_urls, *whole->internal_urls);

  Db a(db("whole.duckdb"));
  Db b(db("paused.duckdb"));
  const std::string resources = "SELECT url, status, internal, depth FROM resources ORDER BY url";
  const std::string links = "SELECT from_url, to_url, kind, nofollow, to_internal FROM links ORDER BY ALL";
  EXPECT_EQ(a(resources), b(resources));
  EXPECT_EQ(a(links), b(links));
  EXPECT_EQ(b("SELECT count(*) FROM resources")[0][0], b("SELECT count(DISTINCT url) FROM resources")[0][0]);
  EXPECT_EQ(b("SELECT count(*) FROM frontier")[0][0], "0");
  EXPECT_EQ(b.meta("outcome"), "completed");
  // The sitemap URL that links did not reach is queued by the resumed run.
  EXPECT_EQ(b("SELECT count(*) FROM resources WHERE url = '" + u("/lonely") + "'")[0][0], "1");
}

// The status classes of a progress report, in the order of the live tiles.
std::vector<std::uint64_t> status_classes(const CrawlProgress& p) { return {p.s2xx, p.s3xx, p.s4xx, p.s5xx, p.failed}; }

// A paused crawl resumes with the status tallies of its earlier run: every
// report of the resumed run counts on from them, and the run ends with the
// tallies of one uninterrupted crawl.
TEST_F(CrawlTest, ResumeCarriesOnTheStatusTallies) {
  // Pages /t/i link to their two children and to one leaf each, whose answer
  // goes round the classes: 200, a redirect, 404, 500, and robots.txt's
  // refusal (no status).
  server_.server.Get(R"(/t/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    const int i = std::stoi(req.matches[1]);
    std::string body;
    for (int child : {2 * i + 1, 2 * i + 2}) {
      if (child < 24) body += "<a href=/t/" + std::to_string(child) + ">c</a>";
    }
    const char* leaves[] = {"/ok/", "/moved/", "/gone/", "/broken/", "/private/"};
    body += std::string("<a href=") + leaves[i % 5] + std::to_string(i) + ">leaf</a>";
    html(res, body);
  });
  server_.server.Get(R"(/ok/\d+)", [](const httplib::Request&, httplib::Response& res) { html(res, "leaf"); });
  server_.server.Get(R"(/moved/\d+)", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/t/0", 301);
  });
  server_.server.Get(R"(/gone/\d+)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server_.server.Get(R"(/broken/\d+)", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server_.server.Get("/robots.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("User-agent: *\nDisallow: /private/\n", "text/plain");
  });
  server_.start();
  CrawlConfig c = config();
  c.start_url = *parse_url(u("/t/0"));

  auto whole = crawl(c, db("whole.duckdb"));
  ASSERT_TRUE(whole) << whole.error().to_string();
  const std::vector<std::uint64_t> expected = status_classes(whole->final_progress);
  for (std::uint64_t n : expected) EXPECT_GT(n, 0u);

  auto control = std::make_shared<CrawlControl>(kControlRun);
  auto first = crawl(c, db("paused.duckdb"), false, control, [&](const CrawlProgress& p) {
    if (p.crawled == 20) control->store(kControlPause);
  });
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->outcome, RunOutcome::paused);
  const std::vector<std::uint64_t> paused = status_classes(first->final_progress);

  control->store(kControlRun);
  auto second = crawl(c, db("paused.duckdb"), true, control);
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_FALSE(reports_.empty());
  for (const CrawlProgress& report : reports_) {
    const std::vector<std::uint64_t> now = status_classes(report);
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_GE(now[i], paused[i]) << "class " << i;
    EXPECT_EQ(now[0] + now[1] + now[2] + now[3] + now[4], report.crawled);
  }
  EXPECT_EQ(status_classes(second->final_progress), expected);
  EXPECT_EQ(second->final_progress.crawled, whole->final_progress.crawled);
  EXPECT_EQ(second->final_progress.errors, whole->final_progress.errors);
}

// Stop while five fetches are in flight: nothing new starts, the five results
// are stored with their links, the analysis runs and the frontier is emptied.
TEST_F(CrawlTest, StopWithFetchesInFlightStoresTheirResults) {
  auto control = std::make_shared<CrawlControl>(kControlRun);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  server_.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    std::string body;
    for (int i = 0; i < 8; ++i) body += "<a href=/s/" + std::to_string(i) + ">s</a>";
    html(res, body);
  });
  server_.server.Get(R"(/s/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(mu);
      if (++arrived == 5) {
        control->store(kControlStop);
        cv.notify_all();
      }
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 5; });
    }
    html(res, "<a href=/child/" + req.matches[1].str() + ">child</a>");
  });
  server_.start();

  CrawlConfig c = config();
  c.concurrency = 5;
  auto result = crawl(c, db(), false, control);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->outcome, RunOutcome::stopped);
  EXPECT_EQ(result->final_progress.crawled, 6u);
  // Three /s pages never dispatched and the five children queued by the
  // handled results.
  EXPECT_EQ(result->final_progress.pending, 8u);
  EXPECT_EQ(result->final_progress.internal_discovered, 14u);
  ASSERT_TRUE(result->importance_by_url);
  EXPECT_EQ(result->importance_by_url->size(), 6u);

  Db q(db());
  EXPECT_EQ(q("SELECT count(*) FROM resources")[0][0], "6");
  EXPECT_EQ(q("SELECT count(*) FROM links WHERE to_url LIKE '%/child/%'")[0][0], "5");
  EXPECT_EQ(q("SELECT count(*) FROM frontier")[0][0], "0");
  EXPECT_EQ(q.meta("outcome"), "stopped");
}

// A run that starts with the byte at stop dispatches nothing and still runs
// the analysis; one that starts paused keeps the start URL for its resume.
TEST_F(CrawlTest, StartStoppedOrPaused) {
  serve_tree(server_, 3);
  server_.start();
  CrawlConfig c = config();
  c.start_url = *parse_url(u("/n/0#top"));

  auto stopped = crawl(c, db(), false, std::make_shared<CrawlControl>(kControlStop));
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(stopped->outcome, RunOutcome::stopped);
  EXPECT_EQ(stopped->final_progress.crawled, 0u);
  EXPECT_EQ(stopped->final_progress.pending, 1u);
  EXPECT_EQ(server_.hits("/n/0"), 0);
  {
    Db q(db());
    EXPECT_EQ(q.meta("start_url"), u("/n/0#top"));  // the setting as written
    EXPECT_EQ(q.meta("outcome"), "stopped");
    EXPECT_EQ(q("SELECT count(*) FROM frontier")[0][0], "0");
  }

  auto control = std::make_shared<CrawlControl>(kControlPause);
  ASSERT_TRUE(crawl(c, db("p.duckdb"), false, control));  // paused before any fetch
  {
    Db q(db("p.duckdb"));
    EXPECT_THAT(q("SELECT url, depth, internal FROM frontier"), ElementsAre(ElementsAre(u("/n/0"), "0", "true")));
  }
  control->store(kControlRun);
  auto resumed = crawl(c, db("p.duckdb"), true, control);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(resumed->final_progress.crawled, 4u);  // 3 pages and the image
  EXPECT_EQ(resumed->final_progress.internal_discovered, 4u);
  EXPECT_EQ(server_.hits("/n/0"), 1);
}

// A failure of the loop cancels the fetches in flight and awaits them: the
// run returns while the server still holds those requests.
TEST_F(CrawlTest, LoopFailureCancelsFetchesInFlight) {
  std::atomic<int> released{0};
  server_.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<a href=/fast>f</a><a href=/slow/1>1</a><a href=/slow/2>2</a><a href=/slow/3>3</a>");
  });
  server_.server.Get("/fast", [&](const httplib::Request&, httplib::Response& res) { html(res, "fast"); });
  server_.server.Get(R"(/slow/\d+)", [&](const httplib::Request&, httplib::Response& res) {
    server_.wait_gate();
    ++released;
    html(res, "slow");
  });
  server_.start();

  int handled = 0;
  auto result = crawl(config(), db(), false, nullptr, [&](const CrawlProgress&) {
    if (++handled == 2) throw std::runtime_error("progress sink broke");
  });
  EXPECT_EQ(released.load(), 0);
  server_.open_gate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "crawl loop failed: progress sink broke");
  Db q(db());
  EXPECT_EQ(q.meta("outcome"), "<none>");
}

TEST_F(CrawlTest, SetUpFailures) {
  CrawlConfig invalid = config();
  invalid.max_rps = 0;
  invalid.concurrency = 0;
  auto bad = crawl(invalid, db("invalid.duckdb"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(db("invalid.duckdb")));

  CrawlConfig agent = config();
  agent.user_agent = "Bot\r\nX-Injected: 1";
  auto client = crawl(agent, db("agent.duckdb"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "building HTTP client");
  EXPECT_FALSE(std::filesystem::exists(db("agent.duckdb")));

  CrawlConfig render = config();
  render.render = true;
  auto no_browser = crawl(render, db("render.duckdb"));
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(no_browser.error().to_string(), "JavaScript rendering is on, but Chromium isn't installed");

  auto missing = crawl(config(), db("never-created.duckdb"), true);
  EXPECT_FALSE(missing);
}

TEST(CrawlValues, ElapsedMsMetadata) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 0}, {"", 0}, {"1234", 1234}, {"+1234", 1234}, {"++1", 0}, {"-5", 0}, {"+", 0},
      {"12a", 0}, {"abc", 0}, {" 7", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_elapsed_ms(text), want) << text.value_or("<none>");
}

TEST(CrawlValues, ProgressJson) {
  CrawlProgress p;
  p.crawled = 3;
  p.pending = 2;
  p.internal_discovered = 5;
  p.errors = 1;
  p.elapsed_ms = 250;
  p.s2xx = 2;
  p.failed = 1;
  RecentFetch r;
  r.url = "https://a.test/\xff";
  r.internal = true;
  r.status = 200;
  r.outcome = "fetched";
  r.title = "T";
  p.recent.push_back(r);
  EXPECT_EQ(crawl_progress_to_json(p),
            R"({"crawled":3,"pending":2,"internal_discovered":5,"errors":1,"retries":0,"traps_skipped":0,)"
            R"("elapsed_ms":250,"statuses":{"s2xx":2,"s3xx":0,"s4xx":0,"s5xx":0,"failed":1},)"
            R"("recent":[{"url":"https://a.test/)" "\xEF\xBF\xBD" R"(","internal":true,"status":200,"outcome":"fetched",)"
            R"("content_type":null,"title":"T","ttfb_ms":null,"size_bytes":null}]})");
  EXPECT_THAT(crawl_progress_to_json(CrawlProgress{}), ::testing::HasSubstr(R"("recent":[])"));
}

}  // namespace
}  // namespace mlk

namespace mlk {
namespace {

// A site whose pages carry many links: /w/<i> links to /w/<3i+1> ...
// /w/<3i+3> below `size` and to `extra` pages /z/<i>/<j> marked nofollow
// (stored links, never fetched), so the links buffer fills mid-crawl. While
// `gate` is closed, pages from /w/<gate_from> on are held (up to 20 s).
void serve_wide(testing::TestServer& server, int size, int extra, const std::atomic<bool>* gate = nullptr,
                int gate_from = 0) {
  server.server.Get(R"(/w/(\d+))", [size, extra, gate, gate_from](const httplib::Request& req,
                                                                  httplib::Response& res) {
    const int i = std::stoi(req.matches[1]);
    if (gate && i >= gate_from) {
      for (int waited = 0; !gate->load() && waited < 20'000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::string body;
    for (int child = 3 * i + 1; child <= 3 * i + 3 && child < size; ++child) {
      body += "<a href=/w/" + std::to_string(child) + ">c</a>";
    }
    for (int j = 0; j < extra; ++j) {
      body += "<a rel=nofollow href=/z/" + std::to_string(i) + "/" + std::to_string(j) + ">z</a>";
    }
    html(res, body);
  });
}

// ---- crawls of an unchanged site agree ----------------------------------------

// What a crawl reports that a later one is compared with.
struct CrawlFindings {
  // rule, url, element, severity; all but slow-response
  std::set<std::tuple<std::string, std::string, std::string, std::string>> issues;
  std::unordered_map<std::string, double> importance;
  Rows depths;  // url, depth of the internal resources rows, by url
  Rows found_via;  // url, found_via of the resources rows, by url
};

class CrawlAgreementTest : public CrawlTest {
 protected:
  CrawlConfig agreement_config() const {
    CrawlConfig c = config();
    c.start_url = *parse_url(u("/d/0"));
    c.use_sitemaps = true;
    c.respect_robots = false;
    return c;
  }

  CrawlFindings findings_of(const CrawlRunResult& r, const std::filesystem::path& path) {
    CrawlFindings f;
    EXPECT_TRUE(r.issue_rows && r.importance_by_url);
    if (r.issue_rows) {
      for (const IssueKeyRow& i : *r.issue_rows) {
        // The site's answer times vary on purpose (and with the machine's
        // load), and so may this rule's verdicts.
        if (i.rule == "slow-response") continue;
        f.issues.emplace(i.rule, i.url, i.element, i.severity);
      }
    }
    if (r.importance_by_url) f.importance = *r.importance_by_url;
    f.depths = Db(path)("SELECT url, depth FROM resources WHERE internal ORDER BY url");
    f.found_via = Db(path)("SELECT url, found_via FROM resources ORDER BY url");
    return f;
  }

  Rows expected_depths(const AgreementSite& site, std::uint32_t max_depth) const {
    std::map<std::string, std::uint32_t> by_url;
    for (const auto& [path, depth] : site.depths(max_depth)) by_url[u(path)] = depth;
    Rows rows;
    for (const auto& [url, depth] : by_url) rows.push_back({url, std::to_string(depth)});
    return rows;
  }

  // Issues of `a` that `b` lacks, as "rule url element severity" lines.
  static std::vector<std::string> missing_from(const CrawlFindings& a, const CrawlFindings& b) {
    std::vector<std::string> out;
    for (const auto& issue : a.issues) {
      if (b.issues.count(issue)) continue;
      const auto& [rule, url, element, severity] = issue;
      out.push_back(rule + " " + url + " " + element + " " + severity);
    }
    return out;
  }
  static void expect_same_issues(const CrawlFindings& found, const CrawlFindings& expected) {
    EXPECT_THAT(missing_from(found, expected), IsEmpty()) << "found only now";
    EXPECT_THAT(missing_from(expected, found), IsEmpty()) << "no longer found";
  }

  std::set<std::string> urls_with(const CrawlFindings& f, const std::string& rule) const {
    std::set<std::string> out;
    for (const auto& issue : f.issues) {
      if (std::get<0>(issue) == rule) out.insert(std::get<1>(issue));
    }
    return out;
  }
};

// Whatever order the pages are answered in, every stored depth is the
// shortest click path, the pages crawled under a depth limit are those within
// it, and crawls of the unchanged site find the same issues and give the
// same importances.
TEST_F(CrawlAgreementTest, DepthIsTheShortestPathWhateverTheTiming) {
  AgreementSite site(server_);
  server_.start();
  struct Run {
    std::uint32_t concurrency;
    int stall_until;
  };
  // Under the limit of 3 the shortcut lowers /c/3 from 3 to 2 once the chain
  // has stored it: only then are its links followed, to /c/4.
  for (const auto& [max_depth, stall] : {std::pair{20u, 12}, std::pair{3u, 3}}) {
    SCOPED_TRACE("max_depth " + std::to_string(max_depth));
    const Rows expected = expected_depths(site, max_depth);
    std::optional<CrawlFindings> first;
    int n = 0;
    for (const Run& run : {Run{1, 0}, Run{20, stall}, Run{20, stall}}) {
      SCOPED_TRACE("concurrency " + std::to_string(run.concurrency));
      site.stall_until = run.stall_until;
      CrawlConfig c = agreement_config();
      c.concurrency = run.concurrency;
      c.max_depth = max_depth;
      const auto path = db("d" + std::to_string(max_depth) + "-" + std::to_string(n++) + ".duckdb");
      auto result = crawl(c, path);
      ASSERT_TRUE(result) << result.error().to_string();
      ASSERT_EQ(result->outcome, RunOutcome::completed);
      const CrawlFindings found = findings_of(*result, path);
      EXPECT_EQ(found.depths, expected);
      if (max_depth == 20) {
        std::set<std::string> deep;
        for (const std::vector<std::string>& row : expected) {
          if (std::stoi(row[1]) > 4) deep.insert(row[0]);
        }
        EXPECT_EQ(urls_with(found, "deep-page"), deep);
        EXPECT_EQ(urls_with(found, "ai-crawlers-blocked"), std::set<std::string>{u("/d/0")});
      }
      if (!first) {
        first = found;
        continue;
      }
      expect_same_issues(found, *first);
      EXPECT_EQ(found.importance, first->importance);
    }
  }
}

// A crawl paused and resumed at several points ends with exactly the
// findings, depths, importances and found_via of one uninterrupted crawl,
// robots.txt's findings included although no resumed run asks for robots.txt
// again. The last pause comes just after the sitemap's pages were queued:
// fetched one at a time, the first of them is stored before the pause and
// the other is still queued.
TEST_F(CrawlAgreementTest, PausedAndResumedAtSeveralPointsFindsWhatOneCrawlFinds) {
  AgreementSite site(server_);
  site.stall_until = 12;
  server_.start();
  CrawlConfig c = agreement_config();
  c.concurrency = 20;

  auto whole = crawl(c, db("whole.duckdb"));
  ASSERT_TRUE(whole) << whole.error().to_string();
  const CrawlFindings expected = findings_of(*whole, db("whole.duckdb"));
  ASSERT_EQ(urls_with(expected, "ai-crawlers-blocked"), std::set<std::string>{u("/d/0")});
  ASSERT_GT(expected.depths.size(), 60u);
  const Rows sitemap_pages = {{u("/o/1"), "sitemap"}, {u("/o/2"), "sitemap"}};
  ASSERT_EQ(Db(db("whole.duckdb"))("SELECT url, found_via FROM resources WHERE found_via <> 'link' AND "
                                   "url LIKE '%/o/%' ORDER BY url"),
            sitemap_pages);

  const auto path = db("paused.duckdb");
  auto control = std::make_shared<CrawlControl>(kControlRun);
  bool resume = false;
  struct Pause {
    std::uint64_t at;  // pages crawled; 0: at the first sitemap page
    std::uint32_t concurrency;
  };
  for (const Pause& pause : {Pause{3, 20}, Pause{12, 20}, Pause{30, 20}, Pause{55, 20}, Pause{0, 1}}) {
    SCOPED_TRACE("pause at " + std::to_string(pause.at));
    control->store(kControlRun);
    CrawlConfig paused = c;
    paused.concurrency = pause.concurrency;
    auto run = crawl(paused, path, resume, control, [&](const CrawlProgress& p) {
      const bool sitemap_page = !p.recent.empty() && p.recent.back().url.find("/o/") != std::string::npos;
      if (pause.at == 0 ? sitemap_page : p.crawled >= pause.at) control->store(kControlPause);
    });
    ASSERT_TRUE(run) << run.error().to_string();
    ASSERT_EQ(run->outcome, RunOutcome::paused);
    EXPECT_EQ(Db(path).meta("outcome"), "paused");
    resume = true;
  }
  EXPECT_EQ(Db(path)("SELECT count(*) FROM resources WHERE url LIKE '%/o/%'"), Rows{{"1"}});
  control->store(kControlRun);
  auto last = crawl(c, path, true, control);
  ASSERT_TRUE(last) << last.error().to_string();
  ASSERT_EQ(last->outcome, RunOutcome::completed);
  const CrawlFindings found = findings_of(*last, path);
  EXPECT_EQ(found.depths, expected.depths);
  EXPECT_EQ(found.found_via, expected.found_via);
  expect_same_issues(found, expected);
  EXPECT_EQ(found.importance, expected.importance);
  EXPECT_EQ(Db(path)("SELECT count(*) FROM resources")[0][0], Db(path)("SELECT count(DISTINCT url) FROM resources")[0][0]);
}

// Settling the depths once the last fetch is done goes wave by wave along
// the chain that the late shortcut shortens; a pause or a stop between two
// waves ends it there. The paused crawl, resumed, finishes the settling and
// ends as one uninterrupted crawl does; the stopped one stores the shorter
// depths of the pages it had reached, never a depth below the shortest.
TEST_F(CrawlAgreementTest, SettlingDepthsHonoursPauseAndStop) {
  AgreementSite site(server_);
  site.stall_until = 12;
  server_.start();
  CrawlConfig c = agreement_config();
  c.concurrency = 20;

  auto whole = crawl(c, db("whole.duckdb"));
  ASSERT_TRUE(whole) << whole.error().to_string();
  const CrawlFindings expected = findings_of(*whole, db("whole.duckdb"));
  ASSERT_EQ(expected.depths, expected_depths(site, c.max_depth));

  for (const std::uint8_t byte : {kControlPause, kControlStop}) {
    SCOPED_TRACE(byte == kControlPause ? "pause" : "stop");
    const auto path = db(byte == kControlPause ? "paused.duckdb" : "stopped.duckdb");
    auto control = std::make_shared<CrawlControl>(kControlRun);
    int waves = 0;
    CrawlRunOptions options;
    options.clock = std::make_shared<NoSleepClock>();
    // Between the first wave and the second.
    options.on_settle_wave = [&] {
      if (++waves == 1) control->store(byte);
    };
    auto run = run_crawl(c, std::nullopt, nullptr, false, path, control, options);
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_EQ(waves, 1);
    if (byte == kControlStop) {
      ASSERT_EQ(run->outcome, RunOutcome::stopped);
      Db stopped(path);
      EXPECT_EQ(stopped("SELECT count(*) FROM frontier"), Rows{{"0"}});
      // /c/3 and /c/10 (wave 1) and the pages they link to (the wave to come)
      // are at their shortest; further down the chain the depths are the
      // long way's.
      const Rows depths = stopped("SELECT url, depth FROM resources WHERE internal ORDER BY url");
      std::map<std::string, int> want;
      for (const auto& row : expected.depths) want[row[0]] = std::stoi(row[1]);
      for (const auto& row : depths) {
        EXPECT_GE(std::stoi(row[1]), want[row[0]]) << row[0];
      }
      for (const char* page : {"/c/3", "/c/4", "/c/10"}) {
        EXPECT_EQ(stopped("SELECT depth FROM resources WHERE url = '" + u(page) + "'"),
                  Rows{{std::to_string(want[u(page)])}})
            << page;
      }
      EXPECT_EQ(stopped("SELECT depth FROM resources WHERE url = '" + u("/c/5") + "'"), Rows{{"5"}});
      continue;
    }
    ASSERT_EQ(run->outcome, RunOutcome::paused);
    control->store(kControlRun);
    auto last = crawl(c, path, true, control);
    ASSERT_TRUE(last) << last.error().to_string();
    ASSERT_EQ(last->outcome, RunOutcome::completed);
    const CrawlFindings found = findings_of(*last, path);
    EXPECT_EQ(found.depths, expected.depths);
    EXPECT_EQ(found.found_via, expected.found_via);
    expect_same_issues(found, expected);
    EXPECT_EQ(found.importance, expected.importance);
  }
}

class CrawlWriterTest : public CrawlTest {
 protected:
  Result<CrawlRunResult> crawl_with_hook(const CrawlConfig& c, const std::filesystem::path& path, bool resume,
                                         std::shared_ptr<CrawlControl> control,
                                         std::function<void(std::string_view)> on_flush_step) {
    CrawlRunOptions options;
    options.clock = std::make_shared<NoSleepClock>();
    options.on_flush_step = std::move(on_flush_step);
    return run_crawl(c, std::nullopt, nullptr, resume, path, std::move(control), options);
  }

  CrawlConfig wide_config(const std::atomic<bool>* gate = nullptr, int gate_from = 0) {
    // 18,000 links: a flush at 10,000 (after 34 pages) and one at the end.
    serve_wide(server_, 60, 300, gate, gate_from);
    server_.start();
    CrawlConfig c = config();
    c.start_url = *parse_url(u("/w/0"));
    return c;
  }
};

// A flush that fails mid-run fails the crawl with the store's error; what
// earlier flushes committed stays readable and nothing of the failed one is
// in the file.
TEST_F(CrawlWriterTest, FailedFlushFailsTheCrawlAndKeepsTheFileReadable) {
  const CrawlConfig c = wide_config();
  const auto path = db();
  int commits = 0;
  auto result = crawl_with_hook(c, path, false, std::make_shared<CrawlControl>(kControlRun),
                                [&](std::string_view step) {
                                  // The seed, then the first flush of the loop: after it the links
                                  // table goes away, so the next flush cannot append to it.
                                  if (step != "committed" || ++commits != 2) return;
                                  auto con = (*open_database(path))->connect();
                                  ASSERT_TRUE(con);
                                  ASSERT_TRUE(con->execute("ALTER TABLE links RENAME TO links_gone"));
                                });
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), ::testing::HasSubstr("links"));
  EXPECT_EQ(commits, 2);

  Db q(path);
  EXPECT_EQ(q.meta("outcome"), "<none>");
  const int resources = std::stoi(q("SELECT count(*) FROM resources")[0][0]);
  EXPECT_GT(resources, 0);
  EXPECT_LT(resources, 60);
  // Every committed page has its links; the failed flush added nothing.
  EXPECT_EQ(q("SELECT count(DISTINCT from_url) FROM links_gone")[0][0], std::to_string(resources));
  EXPECT_EQ(q("SELECT count(*) FROM resources r WHERE NOT EXISTS "
              "(SELECT 1 FROM frontier f WHERE f.url = r.url)")[0][0],
            "0");
}

// A pause that arrives while the writer is still writing a flush: the run
// waits for that flush, writes the rest and pauses; the resume ends with the
// rows of one uninterrupted crawl.
TEST_F(CrawlWriterTest, PauseDuringPendingFlushResumesToTheSameRows) {
  // Pages from /w/40 on wait until the pause is given, so the crawl cannot
  // run to its end before the writer thread gets to the flush, however busy
  // the machine.
  std::atomic<bool> gate{true};
  const CrawlConfig c = wide_config(&gate, 40);
  auto whole = crawl(c, db("whole.duckdb"));
  ASSERT_TRUE(whole) << whole.error().to_string();

  gate = false;
  auto control = std::make_shared<CrawlControl>(kControlRun);
  int commits = 0;
  bool paused_in_flush = false;
  auto first = crawl_with_hook(c, db("paused.duckdb"), false, control, [&](std::string_view step) {
    if (step == "committed") ++commits;
    // Inside the loop's first flush, before its transaction commits.
    if (commits == 1 && step == "links" && !paused_in_flush) {
      paused_in_flush = true;
      control->store(kControlPause);
      gate = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  gate = true;
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(paused_in_flush);
  EXPECT_EQ(first->outcome, RunOutcome::paused);
  EXPECT_LT(first->final_progress.crawled, whole->final_progress.crawled);

  control->store(kControlRun);
  auto second = crawl(c, db("paused.duckdb"), true, control);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->outcome, RunOutcome::completed);
  EXPECT_EQ(second->final_progress.crawled, whole->final_progress.crawled);

  Db a(db("whole.duckdb"));
  Db b(db("paused.duckdb"));
  const std::string resources = "SELECT url, status, internal, depth, found_via FROM resources ORDER BY url";
  const std::string links = "SELECT from_url, to_url, kind, nofollow, to_internal FROM links ORDER BY ALL";
  EXPECT_EQ(a(resources), b(resources));
  EXPECT_EQ(a(links), b(links));
  EXPECT_EQ(a("SELECT count(*) FROM links")[0][0], "18059");
}

// The end reads: one issue row per (rule, url, element, severity), a NULL
// element read as ''; only internal URLs; every importance value.
TEST(EndReads, ReadsIssueKeysInternalUrlsAndImportance) {
  testing::TempDir dir{"mlk-end-reads"};
  auto opened = open_crawl_store(dir.path() / "crawl.duckdb");
  ASSERT_TRUE(opened) << opened.error().to_string();
  Connection& con = opened->connection();
  ASSERT_TRUE(con.execute(
      "INSERT INTO issues VALUES ('r1', 'warning', 'https://a.test/', NULL, 'one'), "
      "('r1', 'warning', 'https://a.test/', NULL, 'other detail'), ('r1', 'warning', 'https://a.test/', '', 'x'), "
      "('r2', 'critical', 'https://a.test/b', 'img', NULL);"
      "INSERT INTO resources (url, internal) VALUES ('https://a.test/', true), ('https://a.test/b', true), "
      "('https://ext.test/', false);"
      "INSERT INTO url_importance VALUES ('https://a.test/', 0.6, 0.75), ('https://a.test/b', 0.4, 0.125);"));

  CrawlRunResult result;
  ASSERT_TRUE(read_end_rows(con, result));
  ASSERT_TRUE(result.issue_rows && result.internal_urls && result.importance_by_url);
  std::set<std::vector<std::string>> issues;
  for (const IssueKeyRow& r : *result.issue_rows) issues.insert({r.rule, r.url, r.element, r.severity});
  EXPECT_EQ(result.issue_rows->size(), 2u);
  EXPECT_EQ(issues, (std::set<std::vector<std::string>>{{"r1", "https://a.test/", "", "warning"},
                                                         {"r2", "https://a.test/b", "img", "critical"}}));
  EXPECT_EQ(*result.internal_urls, (std::unordered_set<std::string>{"https://a.test/", "https://a.test/b"}));
  EXPECT_EQ(*result.importance_by_url,
            (std::unordered_map<std::string, double>{{"https://a.test/", 0.75}, {"https://a.test/b", 0.125}}));
}

}  // namespace
}  // namespace mlk
