// Rendering pages in Debian's chromium, over the DevTools pipe, against a
// site served on 127.0.0.1 whose pages scripts change.
#include "render/render_browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/test_server.h"
#include "support/browser_processes.h"

namespace mlk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run_task;
using testing::TestServer;

// Declares the charset, so the browser decodes each page as UTF-8 without sniffing its bytes.
void html(httplib::Response& res, const std::string& body) { res.set_content(body, "text/html; charset=utf-8"); }

Url url(const std::string& text) { return parse_url(text).value(); }

// Each call makes a fresh cancel signal, so no two browsers share one. The user agent has to stay
// the same text on every call, because the `/script` handler calls this again to compare it with
// the request header. The two-second load deadline is what ends the `/hang` render.
RenderBrowserOptions options() {
  RenderBrowserOptions o;
  o.executable = testing::kTestBrowser;
  o.user_agent = "Mozilla/5.0 (compatible; MarrowlarkBot/1.0.0; +test) Render; Test";
  o.cancel = std::make_shared<CancelSignal>();
  o.deadlines.load = std::chrono::milliseconds(2'000);
  return o;
}

// Suspends the calling coroutine and leaves its thread free, so other coroutines on the same
// executor, such as renders spawned beside it, go on running during the wait.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Page targets of the browser other than `ignore`.
asio::awaitable<std::size_t> page_targets(DevToolsBrowser& browser) {
  auto answer = co_await browser.command("Target.getTargets", nlohmann::json::object());
  std::size_t pages = 0;
  // A failed command is counted as zero pages and raises no error here. Callers compare the number
  // with one taken before their renders.
  if (answer) {
    for (const auto& info : (*answer)["targetInfos"]) {
      if (info.value("type", "") == "page") ++pages;
    }
  }
  co_return pages;
}

// A URL on 127.0.0.1 where nothing listens.
std::string closed_port_url() {
  // The server is started so that its URL names a port that was really bound, and stopped so that
  // nothing answers there. Connecting then fails at once with a refusal and does not run into the
  // load deadline.
  TestServer gone;
  gone.start();
  const std::string url = gone.url("/");
  gone.stop();
  return url;
}

// Launches a browser, runs `body` with it, shuts it down.
template <class Body>
void with_render_browser(RenderBrowserOptions o, Body body) {
  // The lambda is called in place and its coroutine is handed to run_task. The closure holding the
  // references is a temporary that lives until the end of this full expression, so it outlasts the
  // coroutine only because the call and run_task are one statement. Storing the coroutine and
  // running it later would leave it with a dead closure.
  run_task([&]() -> asio::awaitable<void> {
    auto launched = co_await launch_render_browser(o);
    // Coroutines here use EXPECT with an explicit check, since the ASSERT macros expand to a plain
    // `return`, which a coroutine does not allow. The streamed `error()` is evaluated on failure
    // alone, so a successful result is never asked for its error.
    EXPECT_TRUE(launched) << launched.error().to_string();
    if (!launched) co_return;
    std::shared_ptr<RenderBrowser> rb = std::move(launched).value();
    co_await body(rb);
    co_await shutdown_render_browser(std::move(rb));
  }());
  // Runs after the coroutine has finished, and also when the launch failed, so a failed launch
  // must not leave processes behind either.
  testing::expect_no_browser_left();
}

class RenderPageTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a machine without the browser
  // reports this one cause and not a string of launch errors.
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(testing::kTestBrowser)); }
  void TearDown() override { server_.stop(); }
  TestServer server_;
};

TEST_F(RenderPageTest, RendersWhatScriptsMakeOfThePage) {
  // Atomic because the handler increments it on a server thread while the test reads it from the
  // coroutine.
  std::atomic<int> user_agent_ok{0};
  auto& s = server_.server;
  s.Get("/script", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("User-Agent") == options().user_agent) ++user_agent_ok;
    html(res,
         "<!DOCTYPE html><html><head><title>Raw</title></head><body><p>raw</p><script>"
         "document.title = 'Rendered'; const a = document.createElement('a'); a.href = '/js-link';"
         "a.textContent = 'js'; document.body.appendChild(a);</script></body></html>");
  });
  s.Get("/plain", [](const httplib::Request&, httplib::Response& res) { html(res, "<p>plain"); });
  s.Get("/surrogate", [](const httplib::Request&, httplib::Response& res) {
    html(res, "<title>x</title><script>document.title = 'a\\ud800b';</script>");
  });
  s.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    // A script tag without async or defer stops the HTML parser until the script arrives. While
    // `/stall.js` is held, the first paragraph is in the DOM and the second has not been parsed.
    html(res, "<p>before</p><script src=/stall.js></script><p>after</p>");
  });
  s.Get("/stall.js", [&](const httplib::Request&, httplib::Response& res) {
    server_.wait_gate();
    res.set_content("", "text/javascript");
  });
  server_.start();

  with_render_browser(options(), [&](std::shared_ptr<RenderBrowser> rb) -> asio::awaitable<void> {
    EXPECT_THAT(rb->version(), StartsWith("Chrome/"));
    EXPECT_THAT(rb->profile_folder().filename().string(), StartsWith(testing::own_profile_prefix()));
    // The baseline for the check at the end: after a normal load, a load cut off at its deadline
    // and a refused connection, render_page must have closed each tab it opened.
    const std::size_t pages_before = co_await page_targets(rb->browser());

    auto scripted = co_await render_page(*rb, url(server_.url("/script")));
    EXPECT_TRUE(scripted) << scripted.error().to_string();
    if (scripted) {
      EXPECT_THAT(*scripted, StartsWith("<!DOCTYPE html><html>"));
      EXPECT_THAT(*scripted, HasSubstr("<title>Rendered</title>"));
      EXPECT_THAT(*scripted, HasSubstr("<a href=\"/js-link\">js</a>"));
    }
    EXPECT_EQ(user_agent_ok.load(), 1);

    auto plain = co_await render_page(*rb, url(server_.url("/plain")));
    EXPECT_TRUE(plain) << plain.error().to_string();
    if (plain) {
      // The result is the parsed DOM written out again, not the bytes received: the parser adds
      // html, head and body and closes the paragraph. The source has no doctype, so none appears.
      EXPECT_EQ(*plain, "<html><head></head><body><p>plain</p></body></html>");
    }

    auto surrogate = co_await render_page(*rb, url(server_.url("/surrogate")));
    EXPECT_TRUE(surrogate) << surrogate.error().to_string();
    if (surrogate) {
      // The literal is split in two because a hex escape takes every hex digit after it, and
      // `\xBDb` would be read as one escape.
      EXPECT_THAT(*surrogate, HasSubstr("<title>a\xEF\xBF\xBD" "b</title>"));
    }

    // The load never ends: the page is read as it stands at the deadline.
    auto hanging = co_await render_page(*rb, url(server_.url("/hang")));
    EXPECT_TRUE(hanging) << hanging.error().to_string();
    if (hanging) {
      EXPECT_THAT(*hanging, HasSubstr("<p>before</p>"));
      EXPECT_THAT(*hanging, ::testing::Not(HasSubstr("after")));
    }

    auto refused = co_await render_page(*rb, url(closed_port_url()));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().to_string(), "loading the page: net::ERR_CONNECTION_REFUSED");
    }

    EXPECT_EQ(co_await page_targets(rb->browser()), pages_before);
  });
}

TEST_F(RenderPageTest, SixRendersAtOnceHoldAtMostFourTabs) {
  // Each response takes 300 ms so that the renders overlap. With four tabs, six pages need two
  // rounds, at least 600 ms, which leaves the 20 ms sampling loop many chances to see the peak.
  server_.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    html(res, "<p>slow</p>");
  });
  server_.start();

  with_render_browser(options(), [&](std::shared_ptr<RenderBrowser> rb) -> asio::awaitable<void> {
    const std::size_t pages_before = co_await page_targets(rb->browser());
    auto ex = co_await asio::this_coro::executor;

    int finished = 0;
    int succeeded = 0;
    for (int i = 0; i < 6; ++i) {
      // The coroutines hold references to `rb`, `finished` and `succeeded`, which live in this
      // frame. The loop below does not end before all six have finished, and that keeps those
      // references valid.
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto r = co_await render_page(*rb, url(server_.url("/slow")));
            ++finished;
            if (r) ++succeeded;
          },
          asio::detached);
    }
    std::size_t most = 0;
    while (finished < 6) {
      // The subtraction is unsigned, so it relies on the pages counted in the baseline staying
      // open during the whole loop.
      most = std::max(most, co_await page_targets(rb->browser()) - pages_before);
      co_await sleep_ms(20);
    }
    EXPECT_EQ(succeeded, 6);
    EXPECT_LE(most, 4u);
    EXPECT_GE(most, 2u);  // they did run side by side
    EXPECT_EQ(co_await page_targets(rb->browser()), pages_before);
  });
}

TEST_F(RenderPageTest, CrashedTabFailsAtOnceAndIsClosed) {
  std::atomic<pid_t> browser_pid{0};
  std::atomic<int> killed{0};
  std::atomic<bool> kill_done{false};
  server_.server.Get("/crash", [](const httplib::Request&, httplib::Response& res) {
    html(res, "<p>soon gone</p><script src=/kill.js></script>");
  });
  // The request comes from the page's renderer, which is alive until this
  // kills it. The tab's crash can reach the test before this handler has
  // returned, so the test waits for `kill_done` before it reads `killed`.
  server_.server.Get("/kill.js", [&](const httplib::Request&, httplib::Response& res) {
    killed += testing::kill_renderers_of(browser_pid.load());
    // Set after `killed` is updated, so a reader that sees `kill_done` also sees the final count.
    kill_done = true;
    res.set_content("", "text/javascript");
  });
  server_.server.Get("/after", [](const httplib::Request&, httplib::Response& res) { html(res, "<p>fine</p>"); });
  server_.start();

  RenderBrowserOptions o = options();
  o.deadlines.load = std::chrono::milliseconds(20'000);  // the crash must end the wait, not this
  o.deadlines.open_tab = std::chrono::milliseconds(10'000);
  with_render_browser(o, [&](std::shared_ptr<RenderBrowser> rb) -> asio::awaitable<void> {
    // Must be stored before the render starts, because the `/kill.js` handler reads it to find
    // whose renderers to kill.
    browser_pid = rb->pid();
    auto crashed = co_await render_page(*rb, url(server_.url("/crash")));
    EXPECT_FALSE(crashed);
    if (!crashed) {
      EXPECT_EQ(crashed.error().to_string(), "loading the page: the tab crashed");
    }
    // Gives up after 6,000 sleeps of 10 ms, about a minute, so a script that is never requested
    // fails the next check and does not hang the test.
    for (int waited = 0; !kill_done && waited < 60'000; waited += 10) co_await sleep_ms(10);
    EXPECT_TRUE(kill_done) << "the page's script was never requested";
    EXPECT_GE(killed.load(), 1);

    // The browser itself lives on. The test killed every renderer of the
    // browser, the spare one Chromium keeps ready for the next tab included;
    // a tab given that spare before Chromium noticed its death never opens
    // or dies while opening, so one more try is allowed.
    auto after = co_await render_page(*rb, url(server_.url("/after")));
    if (!after && (after.error().to_string() == "opening a tab timed out" ||
                   after.error().to_string() == "opening a tab: the tab crashed")) {
      after = co_await render_page(*rb, url(server_.url("/after")));
    }
    EXPECT_TRUE(after) << after.error().to_string();
  });
}

}  // namespace
}  // namespace mlk
