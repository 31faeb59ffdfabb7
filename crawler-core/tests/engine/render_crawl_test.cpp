// Rendering crawls with Debian's chromium against a site on 127.0.0.1 whose
// titles, links and robots meta elements scripts write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/crawl.h"
#include "engine/fetch.h"
#include "engine/test_server.h"
#include "render/render_browser.h"
#include "store/duckdb.h"
#include "support/browser_processes.h"
#include "support/no_sleep_clock.h"
#include "support/query_rows.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Rows;
using testing::run_task;
using testing::TestServer;
using namespace std::chrono_literals;

void html(httplib::Response& res, const std::string& body) { res.set_content(body, "text/html; charset=utf-8"); }

Rows query(const std::filesystem::path& db, const std::string& sql) { return testing::query_file(db, sql); }

// Gives each test its own temporary directory and local server. Handlers have to be registered
// before start(), and u() is used for complete URLs once the server runs, because the base URL is
// the server's own.
class RenderCrawlTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so a machine without the browser
  // reports one clear failure instead of many launch errors.
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(testing::kTestBrowser)); }
  void TearDown() override { server_.stop(); }

  std::string u(const std::string& path) const { return server_.url(path); }

  // Sitemaps are off, so a page can enter these crawls only as the start URL or through a link,
  // which is what makes the lists of crawled URLs below exact.
  CrawlConfig config(bool render) const {
    CrawlConfig c = default_crawl_config(*parse_url(u("/")));
    c.scope = ScopeMode::subdomain;
    c.max_rps = 100;
    c.concurrency = 4;
    c.timeout_secs = 5;
    c.use_sitemaps = false;
    c.render = render;
    return c;
  }

  // Runs a whole crawl into the database file at db and returns when it has ended. A null control
  // is replaced by a fresh one set to run. The 3 second render deadlines bound how long a stuck
  // page can hold up a test.
  Result<CrawlRunResult> crawl(const CrawlConfig& c, const std::filesystem::path& db, bool resume = false,
                               std::shared_ptr<CrawlControl> control = nullptr, ProgressCallback on_result = nullptr) {
    if (!control) control = std::make_shared<CrawlControl>(kControlRun);
    CrawlRunOptions options;
    options.clock = std::make_shared<testing::NoSleepClock>();
    options.on_result = std::move(on_result);
    options.render_deadlines.load = 3s;
    options.render_deadlines.read = 3s;
    return run_crawl(c, std::string(testing::kTestBrowser), nullptr, resume, db, control, options);
  }

  testing::TempDir dir_{"mlk-render-crawl-test"};
  TestServer server_;
};

// Crawls the same small site twice, without and with rendering, into separate databases. The
// difference between the two shows what scripts contribute: one more page, one more link, a
// changed title and a robots meta element.
TEST_F(RenderCrawlTest, RenderedFactsLinksAndRules) {
  auto& s = server_.server;
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The script both renames the page from "Home raw" to "Home" and adds an anchor that the
    // served HTML lacks, so this one page yields a title change and a js_only link.
    html(res,
         "<!doctype html><html><head><title>Home raw</title></head><body><h1>Home</h1>"
         "<a href=/static>static</a> <a href=/noindex-js>n</a><script>document.title = 'Home';"
         "const a = document.createElement('a'); a.href = '/js-only'; a.textContent = 'js';"
         "document.body.appendChild(a);</script></body></html>");
  });
  s.Get("/static", [](const httplib::Request&, httplib::Response& res) {
    html(res, "<title>Static</title><p>static words</p><a href=/>home</a>");
  });
  // The served HTML has no robots meta element. Only a rendering crawl can see the noindex, and
  // the title stays the same so that it adds no second difference.
  s.Get("/noindex-js", [](const httplib::Request&, httplib::Response& res) {
    html(res,
         "<title>Soon noindex</title><script>const m = document.createElement('meta'); m.name = 'robots';"
         "m.content = 'noindex'; document.head.appendChild(m);</script>");
  });
  s.Get("/js-only", [](const httplib::Request&, httplib::Response& res) { html(res, "<title>JS only</title>"); });
  server_.start();

  const auto off = dir_.file("off.duckdb");
  auto raw = crawl(config(false), off);
  ASSERT_TRUE(raw) << raw.error().to_string();
  // /js-only is absent: its URL occurs in the served HTML only inside script text, which a crawl
  // without rendering must not take for a link.
  EXPECT_THAT(query(off, "SELECT url FROM resources ORDER BY url"),
              ElementsAre(ElementsAre(u("/")), ElementsAre(u("/noindex-js")), ElementsAre(u("/static"))));
  EXPECT_THAT(query(off, "SELECT count(*) FROM render_diff"), ElementsAre(ElementsAre("0")));
  EXPECT_THAT(query(off, "SELECT count(*) FROM links WHERE to_url LIKE '%js-only'"), ElementsAre(ElementsAre("0")));

  const auto on = dir_.file("on.duckdb");
  auto rendered = crawl(config(true), on);
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  // Titles and indexability come from the rendered page. /js-only is now crawled because the link
  // found by rendering is followed like any other.
  EXPECT_THAT(query(on, "SELECT url, title, indexability FROM resources ORDER BY url"),
              ElementsAre(ElementsAre(u("/"), "Home", "NULL"), ElementsAre(u("/js-only"), "JS only", "NULL"),
                          ElementsAre(u("/noindex-js"), "Soon noindex", "noindex"),
                          ElementsAre(u("/static"), "Static", "NULL")));
  EXPECT_THAT(query(on, "SELECT to_url, rendered_only FROM links WHERE from_url = '" + u("/") + "' ORDER BY to_url"),
              ElementsAre(ElementsAre(u("/js-only"), "true"), ElementsAre(u("/noindex-js"), "false"),
                          ElementsAre(u("/static"), "false")));
  // The raw values sit beside the rendered ones in resources: for / the raw title "Home raw"
  // against "Home" there. /noindex-js has a NULL raw robots value although its page is noindex,
  // and no script-made links.
  EXPECT_THAT(query(on,
                    "SELECT url, raw_title, raw_meta_robots, js_only_links, error FROM render_diff "
                    "WHERE url IN ('" + u("/") + "', '" + u("/noindex-js") + "') ORDER BY url"),
              ElementsAre(ElementsAre(u("/"), "Home raw", "NULL", "1", "NULL"),
                          ElementsAre(u("/noindex-js"), "Soon noindex", "NULL", "0", "NULL")));
  // Each of the four crawled pages gets a row, including those that rendering did not change.
  EXPECT_THAT(query(on, "SELECT count(*) FROM render_diff"), ElementsAre(ElementsAre("4")));
  // /static and /js-only run no scripts and must raise none of these rules. No row for
  // render-failed also shows that all four renders succeeded.
  EXPECT_THAT(query(on,
                    "SELECT rule, url, element FROM issues WHERE rule IN ('js-changes-critical-tags', "
                    "'js-only-content', 'render-failed') ORDER BY rule, url, element"),
              ElementsAre(ElementsAre("js-changes-critical-tags", u("/"), "title"),
                          ElementsAre("js-changes-critical-tags", u("/noindex-js"), "meta robots"),
                          ElementsAre("js-only-content", u("/"), "NULL")));
  EXPECT_THAT(query(on, "SELECT value FROM crawl_meta WHERE key = 'chromium_version'"),
              ElementsAre(ElementsAre(StartsWith("Chrome/"))));
  testing::expect_no_browser_left();
}

// One rendered page per failure, straight through fetch_page: the raw facts
// stay and render_diff says why rendering failed, or that it did not.
TEST_F(RenderCrawlTest, RenderFailures) {
  // Handlers run on the server's threads while the test thread sets the pid, hence the atomics.
  // The pid is stored before the first page is fetched, so the /kill.js handler finds a real one.
  std::atomic<pid_t> browser_pid{0};
  std::atomic<int> head_hits{0};
  auto& s = server_.server;
  s.Get("/no-head", [&](const httplib::Request&, httplib::Response& res) {
    // The post-increment yields 0 for the raw fetch, which is answered at once, and 1 for the
    // browser's request, which waits at the gate.
    if (head_hits++ > 0) server_.wait_gate();  // the browser's request never gets its head
    html(res, "<title>No head raw</title>");
  });
  // The script joins the marker from two pieces, so the text "rendered-marker" is in the rendered
  // page's title but not in the served source. The parser hook further down can thus fail the
  // second parse and leave the first alone.
  s.Get("/second-parse-fails", [](const httplib::Request&, httplib::Response& res) {
    html(res, "<title>Parse raw</title><script>document.title = 'rendered' + '-marker';</script>");
  });
  s.Get("/crash", [](const httplib::Request&, httplib::Response& res) {
    html(res, "<title>Crash raw</title><script src=/kill.js></script>");
  });
  // The raw fetch runs no scripts, so this request comes from the browser, at a moment when the
  // tab is still loading /crash. Killing the renderers there leaves the browser's main process
  // running for the cases that follow.
  s.Get("/kill.js", [&](const httplib::Request&, httplib::Response& res) {
    testing::kill_renderers_of(browser_pid.load());
    res.set_content("", "text/javascript");
  });
  // The title and some text arrive, then the response hangs. Both the raw fetch and the render run
  // into their time limits here, yet what had arrived by then is kept: the case expects the title
  // and no render error.
  s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/html", [&](std::size_t, httplib::DataSink& sink) {
      const std::string part = "<title>Endless</title><p>the start";
      sink.write(part.data(), part.size());
      server_.wait_gate();
      return false;
    });
  });
  // The served source is small, but the script builds 2,000 paragraphs of 20 words. At 5 bytes a
  // word that is 200,000 bytes of text, far past the 4,000 byte limit set below.
  s.Get("/giant", [](const httplib::Request&, httplib::Response& res) {
    html(res,
         "<title>Giant</title><body><script>for (let i = 0; i < 2000; ++i) {"
         "const p = document.createElement('p'); p.textContent = 'word '.repeat(20); document.body.appendChild(p); }"
         "</script>");
  });
  server_.start();
  std::atomic<int> raw_requests{0};
  // Answers the first request with a complete page and drops the second without a byte, so the raw
  // fetch succeeds and the browser gets a network error. This too depends on the raw fetch coming
  // first.
  testing::RawServer refusing([&](const std::string&) -> std::string {
    if (raw_requests++ > 0) return "";  // the browser's request: closed unanswered
    const std::string body = "<title>Refused raw</title>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  });

  // The short timeout ends the raw fetch of /endless after a second. The body limit is shared by
  // the raw fetch and the browser options below.
  CrawlConfig settings = config(true);
  settings.timeout_secs = 1;
  settings.max_body_bytes = 4000;
  settings.respect_robots = false;  // the page's request is the first each server sees
  auto ctx = make_fetch_context(settings, {}, std::make_shared<testing::NoSleepClock>());
  ASSERT_TRUE(ctx);
  (*ctx)->page_parser = [](std::string page, const Url& page_url) {
    // Stands in for the parser on both passes and throws only when the marker is present.
    // fetch_page has to turn the exception into a render error rather than let it escape.
    if (page.find("rendered-marker") != std::string::npos) throw std::runtime_error("the parser broke");
    return parse_page(std::move(page), page_url);
  };

  struct Case {
    std::string url;
    std::string raw_title;
    std::string error;  // a prefix; empty: no error
  };
  // The cases share one browser and run in order. /endless and /giant come after /crash, so they
  // also show that a crashed tab does not spoil later pages.
  const std::vector<Case> cases = {
      {u("/no-head"), "No head raw", "reading the rendered page timed out"},
      {refusing.url("/refused"), "Refused raw", "loading the page: net::"},
      {u("/second-parse-fails"), "Parse raw", "extracting the rendered page: the parser broke"},
      {u("/crash"), "Crash raw", "loading the page: the tab crashed"},
      {u("/endless"), "Endless", ""},
      {u("/giant"), "Giant", ""},
  };
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this full expression. Creating the coroutine and running it to completion must
  // therefore stay in one statement.
  run_task([&]() -> asio::awaitable<void> {
    RenderBrowserOptions options;
    options.executable = testing::kTestBrowser;
    options.user_agent = settings.user_agent;
    options.max_body_bytes = settings.max_body_bytes;
    options.cancel = (*ctx)->cancel;
    options.deadlines.load = 2s;
    options.deadlines.read = 2s;
    auto launched = co_await launch_render_browser(options);
    // ASSERT_TRUE expands to a plain return, which a coroutine may not contain, so the check is an
    // EXPECT followed by an explicit co_return.
    EXPECT_TRUE(launched) << launched.error().to_string();
    if (!launched) co_return;
    std::shared_ptr<RenderBrowser> browser = std::move(launched).value();
    browser_pid = browser->pid();
    for (const Case& c : cases) {
      FrontierEntry entry{parse_url(c.url).value(), "link", 1, true, 1};
      FetchResult r = co_await fetch_page(entry, *ctx, browser);
      // The raw title must survive in the row in every case, whatever became of the render.
      EXPECT_EQ(r.row.title, c.raw_title) << c.url;
      EXPECT_TRUE(r.render_diff.has_value()) << c.url;
      // Skips the rest of the case, since the checks below dereference the optional.
      if (!r.render_diff) continue;
      if (c.error.empty()) {
        EXPECT_EQ(r.render_diff->error, std::nullopt) << c.url;
        // The script-built 40,000 words were cut in the page at 4,000 bytes.
        if (c.raw_title == "Giant") {
          // The upper bound follows from the limit: 4,000 bytes at 5 bytes a word hold at most 800
          // words. The lower bound shows that script-built text was counted at all.
          EXPECT_GT(r.render_diff->rendered_word_count, 100u);
          EXPECT_LT(r.render_diff->rendered_word_count, 1000u);
        }
      } else {
        // The renderer's death races the page's load event, so a crashed tab
        // is reported while loading or while reading the page.
        if (c.raw_title == "Crash raw") {
          EXPECT_THAT(r.render_diff->error.value_or("<none>"),
                      AnyOf(StartsWith(c.error), StartsWith("reading the rendered page: the tab crashed")))
              << c.url;
        } else {
          // With value_or, a missing error turns into a readable mismatch instead of an exception
          // thrown inside the coroutine.
          EXPECT_THAT(r.render_diff->error.value_or("<none>"), StartsWith(c.error)) << c.url;
        }
        // A failed render leaves the raw columns of the diff row empty; the raw title is found in
        // the page's own row instead.
        EXPECT_EQ(r.render_diff->raw_title, std::nullopt) << c.url;
      }
    }
    // Hands over the last use of the browser here and waits for the shutdown, so that the process
    // check after run_task does not look too early.
    co_await shutdown_render_browser(std::move(browser));
  }());
  testing::expect_no_browser_left();
}

// Losing the browser must not end the crawl: the pages after the kill keep their raw facts, and
// their diff rows say why rendering failed.
TEST_F(RenderCrawlTest, BrowserKilledMidCrawl) {
  for (int i = 0; i < 4; ++i) {
    server_.server.Get("/c" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
      html(res, "<title>C" + std::to_string(i) + "</title><a href=/c" + std::to_string(i + 1) + ">next</a>");
    });
  }
  server_.start();
  // The pages form a chain, each linking to the next, and one page is handled at a time, so the
  // kill falls between /c0 and the rest. The limit of 4 URLs stops the crawl before /c4, which has
  // no handler.
  CrawlConfig settings = config(true);
  settings.start_url = *parse_url(u("/c0"));
  settings.concurrency = 1;
  settings.max_urls = 4;
  int handled = 0;
  auto result = crawl(settings, dir_.file("killed.duckdb"), false, nullptr, [&](const CrawlProgress&) {
    // Acts on the first result only. Later calls return at once, as there is no browser left to
    // kill.
    if (++handled != 1) return;
    // The browser's main process is our child; wait until it is dead.
    for (pid_t pid : testing::own_browser_processes()) {
      // The parent check picks out the main process, as its helpers have other parents. After the
      // kill the loop waits for state Z, dead but not yet collected, or for the process entry to
      // vanish; otherwise /c1 might still be rendered.
      testing::ProcStat st;
      if (testing::read_stat(pid, st) && st.ppid == ::getpid()) {
        ::kill(pid, SIGKILL);
        while (testing::read_stat(pid, st) && st.state != 'Z') std::this_thread::sleep_for(1ms);
      }
    }
  });
  ASSERT_TRUE(result) << result.error().to_string();
  // The links to /c2 and /c3 were found in raw pages after the browser was gone, so the crawl
  // still reaches the end of the chain and counts as completed.
  EXPECT_EQ(result->outcome, RunOutcome::completed);
  const auto db = dir_.file("killed.duckdb");
  EXPECT_THAT(query(db, "SELECT url, title FROM resources ORDER BY url"),
              ElementsAre(ElementsAre(u("/c0"), "C0"), ElementsAre(u("/c1"), "C1"), ElementsAre(u("/c2"), "C2"),
                          ElementsAre(u("/c3"), "C3")));
  EXPECT_THAT(query(db, "SELECT url, error IS NULL FROM render_diff ORDER BY url"),
              ElementsAre(ElementsAre(u("/c0"), "true"), ElementsAre(u("/c1"), "false"),
                          ElementsAre(u("/c2"), "false"), ElementsAre(u("/c3"), "false")));
  // Of the 4 pages only /c0 was rendered before the kill, which leaves 3 that fail at the first
  // step, opening a tab.
  EXPECT_THAT(query(db, "SELECT count(*) FROM render_diff WHERE error LIKE 'opening a tab: %'"),
              ElementsAre(ElementsAre("3")));
  testing::expect_no_browser_left();
}

// Ends runs by stop, pause, completion and an exception from the callback, and checks after each
// that no browser process remains. Each fresh run has its own database; only the resume reuses
// one.
TEST_F(RenderCrawlTest, NoBrowserLeftHoweverTheRunEnds) {
  for (int i = 0; i < 3; ++i) {
    server_.server.Get("/p" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
      html(res, "<title>P" + std::to_string(i) + "</title><a href=/p" + std::to_string(i + 1) + ">next</a>");
    });
  }
  server_.start();
  CrawlConfig settings = config(true);
  settings.start_url = *parse_url(u("/p0"));
  settings.concurrency = 1;

  // Returns a control and a callback that share it. The callback stores the byte after every
  // result, so the first handled page already asks the run to end while links are still waiting.
  auto control_after_first = [](std::uint8_t byte) {
    auto control = std::make_shared<CrawlControl>(kControlRun);
    return std::make_pair(control, [control, byte](const CrawlProgress&) { control->store(byte); });
  };

  {
    auto [control, hook] = control_after_first(kControlStop);
    auto stopped = crawl(settings, dir_.file("stopped.duckdb"), false, control, hook);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    // Stopping is a normal outcome: the call succeeds and reports it in outcome, not as an error.
    EXPECT_EQ(stopped->outcome, RunOutcome::stopped);
    testing::expect_no_browser_left();
  }
  {
    const auto db = dir_.file("paused.duckdb");
    auto [control, hook] = control_after_first(kControlPause);
    auto paused = crawl(settings, db, false, control, hook);
    ASSERT_TRUE(paused) << paused.error().to_string();
    EXPECT_EQ(paused->outcome, RunOutcome::paused);
    testing::expect_no_browser_left();
    {
      // This inner scope closes the connection and the database before the resumed crawl opens the
      // same file.
      auto database = open_database(db);
      ASSERT_TRUE(database);
      auto con = (*database)->connect();
      ASSERT_TRUE(con);
      // Plants a value that no real browser reports, so the check after the resume proves that the
      // version was written again and not just left over from the first half.
      ASSERT_TRUE(con->execute("UPDATE crawl_meta SET value = 'old' WHERE key = 'chromium_version'"));
    }
    // No control is passed, so crawl() makes a new one set to run; the old one still holds the
    // pause byte.
    auto resumed = crawl(settings, db, true);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ(resumed->outcome, RunOutcome::completed);
    EXPECT_THAT(query(db, "SELECT value FROM crawl_meta WHERE key = 'chromium_version'"),
                ElementsAre(ElementsAre(StartsWith("Chrome/"))));
    // Three pages have handlers, and the last links to /p3, which has none. That URL still gets a
    // row, which makes 4.
    EXPECT_THAT(query(db, "SELECT count(*) FROM resources"), ElementsAre(ElementsAre("4")));
    testing::expect_no_browser_left();
  }
  {
    // An exception thrown by the callback comes back as an error result that keeps its message,
    // and the browser has to be gone on this path as well.
    auto failed = crawl(settings, dir_.file("failed.duckdb"), false, nullptr,
                        [](const CrawlProgress&) { throw std::runtime_error("the hook broke"); });
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(), HasSubstr("the hook broke"));
    testing::expect_no_browser_left();
  }
}

}  // namespace
}  // namespace mlk
