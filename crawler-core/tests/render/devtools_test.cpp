// The DevTools client against a scripted stand-in browser (stand_in_browser.cpp):
// what it does with late, unreadable and oversized messages, failed launches
// and a browser that will not exit.
#include "render/devtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/test_server.h"
#include "render/render_browser.h"
#include "support/browser_processes.h"

namespace mlk {
namespace {

using ::testing::ElementsAre;
using testing::run_task;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The process id and a rising counter go into the path, so calls within one run, and test programs
// running at the same time, ask for different folders.
std::filesystem::path fresh_profile() {
  static int counter = 0;
  auto folder = profile_folder_path(std::filesystem::temp_directory_path(), ::getpid(), 1000 + counter++);
  std::filesystem::create_directories(folder);
  return folder;
}

// For tests that launch the browser directly: the scenario goes in as an argument of its own. The
// profile folder is made here, before any launch.
BrowserLaunchConfig stand_in(const std::string& scenario) {
  BrowserLaunchConfig c;
  c.executable = MLK_STAND_IN_BROWSER;
  c.user_data_dir = fresh_profile();
  c.args = {"--scenario=" + scenario};
  c.command_timeout = 2s;
  return c;
}

RenderBrowserOptions render_stand_in(const std::string& scenario) {
  RenderBrowserOptions o;
  o.executable = MLK_STAND_IN_BROWSER;
  // These options have no list of arguments, so the scenario travels in the user agent, which
  // reaches the browser as `--user-agent=`.
  o.user_agent = "stand-in:" + scenario;
  o.cancel = std::make_shared<CancelSignal>();
  o.launch_timeout = 10s;
  return o;
}

// (Built outside the coroutines: g++ 12 cannot put a braced list of string
// literals into a coroutine frame.)
Json bytes_param(int bytes) { return Json{{"bytes", bytes}}; }
Json targets(std::vector<std::string> ids) { return Json(std::move(ids)); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // Waits on the coroutine's own executor without blocking the thread, so the browser's handler
  // keeps running meanwhile.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Launches, drives the handler, runs `body`, closes (when `body` did not).
template <class Body>
void with_browser(BrowserLaunchConfig config, Body body) {
  // The lambda is called within the run_task expression, so it and what it captures live until the
  // coroutine is done. Checks in coroutines are EXPECT with a co_return or an `if`, since ASSERT
  // uses a plain return, which a coroutine cannot have.
  run_task([&]() -> asio::awaitable<void> {
    auto launched = co_await launch_browser(config);
    EXPECT_TRUE(launched) << launched.error().to_string();
    if (!launched) co_return;
    // The handler runs beside the body as a coroutine of its own. It has to be started first, as
    // commands are answered only while it is driven.
    asio::co_spawn(co_await asio::this_coro::executor, drive_browser_handler(std::move(launched->handler)),
                   asio::detached);
    co_await body(*launched->browser);
    co_await launched->browser->close();
  }());
}

TEST(DevTools, TabCreatedAfterItsCallerGaveUpIsClosed) {
  with_browser(stand_in("late-create"), [](DevToolsBrowser& browser) -> asio::awaitable<void> {
    // The caller gives up after 200 ms, well before the answer.
    auto tab = co_await browser.open_tab(std::chrono::steady_clock::now() + 200ms, nullptr);
    EXPECT_FALSE(tab);
    if (!tab) {
      EXPECT_EQ(tab.error().to_string(), "Target.createTarget timed out");
    }
    // The answer comes after 700 ms; the tab is closed as soon as it does.
    Json closed = Json::array();
    // Asks every 100 ms, up to 100 times, and stops at the first closed tab. A command that fails
    // leaves the list empty and is simply tried again.
    for (int i = 0; i < 100 && closed.empty(); ++i) {
      co_await sleep_for(100ms);
      auto answer = co_await browser.command("Stub.closedTargets", Json::object());
      if (answer) closed = (*answer)["targets"];
    }
    EXPECT_EQ(closed, targets({"T1"}));
  });
  testing::expect_no_browser_left();
}

TEST(DevTools, UnreadableAndOversizedMessagesAreDropped) {
  BrowserLaunchConfig config = stand_in("normal");
  // 1,048,576 bytes: the 2,097,152 asked for first are over it, and the 900,000 asked for later
  // fit with their JSON around them.
  config.max_message_bytes = 1 << 20;
  // Room for the later commands, which set no deadline of their own, unlike the two that are meant
  // to time out.
  config.command_timeout = 10s;
  with_browser(config, [](DevToolsBrowser& browser) -> asio::awaitable<void> {
    // Both fail at their deadline: nothing that could answer them is read.
    auto soon = [] { return std::chrono::steady_clock::now() + 300ms; };
    auto garbage = co_await browser.command("Stub.garbage", Json::object(), {}, soon());
    EXPECT_FALSE(garbage);
    if (!garbage) {
      EXPECT_EQ(garbage.error().to_string(), "Stub.garbage timed out");
    }
    auto huge = co_await browser.command("Stub.huge", bytes_param(2 << 20), {}, soon());
    EXPECT_FALSE(huge);
    if (!huge) {
      EXPECT_EQ(huge.error().to_string(), "Stub.huge timed out");
    }
    // The connection reads on after both.
    auto fits = co_await browser.command("Stub.huge", bytes_param(900'000));
    EXPECT_TRUE(fits);
    if (fits) {
      EXPECT_EQ((*fits)["text"].get<std::string>().size(), 900'000u);
    }
    auto surrogates = co_await browser.command("Stub.surrogate", Json::object());
    EXPECT_TRUE(surrogates);
    if (surrogates) {
      EXPECT_EQ((*surrogates)["text"].get<std::string>(),
                "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80" "d\\ud800");
    }
  });
  testing::expect_no_browser_left();
}

TEST(DevTools, LoneSurrogateEscapes) {
  // Raw strings, so each backslash is one in the JSON text. What matters is whether the backslash
  // before `u` is itself escaped: after two the text is plain and stays, after three the last one
  // begins a real escape. A high surrogate needs a low one right behind it, and an escape that is
  // cut short is left as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud800")", R"("\uFFFD")"},
      {R"("\udc00x")", R"("\uFFFDx")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\ud83d\u0041")", R"("\uFFFD\u0041")"},
      {R"("\\ud800")", R"("\\ud800")"},
      {R"("\\\ud800")", R"("\\\uFFFD")"},
      {R"("\ud8)", R"("\ud8)"},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    replace_lone_surrogate_escapes(text);
    EXPECT_EQ(text, out) << in;
  }
}

// Messages cut across reads join up; one over the cap is skipped whole, and
// the next one reads again.
TEST(DevTools, MessageSplitter) {
  DevToolsMessageSplitter splitter(8);
  // The NULs end messages and are added as single characters, since a literal would stop at the
  // first. `{"id":1}` is exactly 8 bytes and just fits, the ten digits are dropped, the empty
  // message is kept, and `tail` waits for its end.
  const std::string bytes = std::string("{\"id\":1}") + '\0' + "0123456789" + '\0' + '\0' + "tail";
  for (char c : bytes) splitter.take(&c, 1);
  EXPECT_EQ(std::vector<std::string>(splitter.ready().begin(), splitter.ready().end()),
            (std::vector<std::string>{"{\"id\":1}", ""}));
  splitter.ready().clear();
  // The length is given so that the NUL is passed too. It ends the message begun before clear(),
  // which drops finished messages but not the one under way.
  splitter.take("s\0", 2);
  EXPECT_EQ(splitter.ready().front(), "tails");
}

TEST(DevTools, MessageReader) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;  // an answer
    std::string method;               // an event
    bool read = true;
  };
  // A message is an object with either a whole, non-negative id or a non-empty method name.
  // Everything else is turned down without an exception.
  const std::vector<Case> cases = {
      {R"({"id":7,"result":{}})", 7, ""},
      {R"({"method":"Page.lifecycleEvent","params":{"name":"load"}})", std::nullopt, "Page.lifecycleEvent"},
      {R"({"id":-1,"result":{}})", std::nullopt, "", false},
      {R"({"id":"7"})", std::nullopt, "", false},
      {R"({"method":""})", std::nullopt, "", false},
      {R"({"method":5})", std::nullopt, "", false},
      {R"([{"id":1}])", std::nullopt, "", false},
      {R"({"id":1)", std::nullopt, "", false},
      {"", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    // A copy, because the reader takes text it may change, and the original is needed for the
    // failure messages.
    std::string text = c.text;
    auto message = read_devtools_message(text);
    ASSERT_EQ(message.has_value(), c.read) << c.text;
    if (!message) continue;
    EXPECT_EQ(message->id, c.id) << c.text;
    EXPECT_EQ(message->method, c.method) << c.text;
  }
  // The JSON library refuses a lone surrogate, so this message can be read only because the escape
  // is replaced before parsing.
  std::string surrogate = R"({"id":3,"result":{"v":"\ud800"}})";
  auto message = read_devtools_message(surrogate);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body["result"]["v"], "\xEF\xBF\xBD");
}

TEST(DevTools, BrowserThatWillNotExitIsKilledAndReaped) {
  for (bool graceful : {true, false}) {
    BrowserLaunchConfig config = stand_in("stubborn");
    // Both waits are short because the browser outlasts them by design, and each round has to sit
    // one out.
    config.close_grace = 300ms;
    config.release_grace = 300ms;
    with_browser(config, [graceful](DevToolsBrowser& browser) -> asio::awaitable<void> {
      if (graceful) {
        co_await browser.close();
      } else {
        co_await browser.release();
      }
      EXPECT_FALSE(browser.connected());
    });
    testing::expect_no_browser_left();
  }
}

TEST(DevTools, FailedLaunches) {
  struct Case {
    std::string scenario;
    std::filesystem::path executable;
    std::string error;
  };
  const Case cases[] = {
      {"exit", MLK_STAND_IN_BROWSER, "starting Chromium: the browser exited with status 3"},
      {"silent", MLK_STAND_IN_BROWSER, "starting Chromium: the browser did not answer within 500 ms"},
      {"normal", "/nonexistent/chromium",
       "starting Chromium: running /nonexistent/chromium: No such file or directory"},
  };
  for (const Case& c : cases) {
    RenderBrowserOptions options = render_stand_in(c.scenario);
    options.executable = c.executable;
    // Only the browser that never answers has to run into the limit, which its message repeats.
    // The others keep 10 s so that their own error comes first.
    if (c.scenario == "silent") options.launch_timeout = 500ms;
    auto launched = run_task(launch_render_browser(options));
    EXPECT_FALSE(launched) << c.scenario;
    if (!launched) {
      EXPECT_EQ(launched.error().to_string(), c.error);
    }
    testing::expect_no_browser_left();
  }
}

TEST(DevTools, VersionErrorStillRenders) {
  run_task([&]() -> asio::awaitable<void> {
    auto launched = co_await launch_render_browser(render_stand_in("version-error"));
    EXPECT_TRUE(launched) << launched.error().to_string();
    if (!launched) co_return;
    std::shared_ptr<RenderBrowser> rb = std::move(launched).value();
    // A failed version query leaves the version empty and does not fail the launch.
    EXPECT_EQ(rb->version(), "");
    auto html = co_await render_page(*rb, parse_url("http://127.0.0.1/").value());
    EXPECT_TRUE(html) << html.error().to_string();
    if (html) {
      EXPECT_EQ(*html, "<html>stand-in</html>");
    }
    auto closed = co_await rb->browser().command("Stub.closedTargets", Json::object());
    // The tab opened for the page was closed after rendering. The && keeps a failed command from
    // being dereferenced.
    EXPECT_TRUE(closed && (*closed)["targets"] == targets({"T1"}));
    co_await shutdown_render_browser(std::move(rb));
  }());
  testing::expect_no_browser_left();
}

TEST(DevTools, RefusedConfigurations) {
  BrowserLaunchConfig config = stand_in("normal");
  // The length is needed to get past the NUL: 13 characters of `--user-agent=` and then `a`, NUL
  // and `b` make 16.
  config.args.push_back(std::string("--user-agent=a\0b", 16));
  EXPECT_EQ(browser_arguments(config).error().to_string(), "a browser argument holds a NUL byte");
  config.executable.clear();
  // The argument with the NUL is still there, so this also shows that the executable is checked
  // first.
  EXPECT_EQ(browser_arguments(config).error().to_string(), "no browser executable given");
  // Nothing was launched from this configuration, so the test removes the profile folder itself.
  std::filesystem::remove_all(config.user_data_dir);

  // A user agent with spaces and semicolons is one argument, unchanged.
  RenderBrowserOptions options = render_stand_in("normal");
  options.user_agent = "Mozilla/5.0 (compatible; Bot/1.0; +http://x/bot) ; a=b";
  const BrowserLaunchConfig launch = render_launch_config(options, "/tmp/p");
  EXPECT_THAT(launch.args, ElementsAre("--user-agent=Mozilla/5.0 (compatible; Bot/1.0; +http://x/bot) ; a=b",
                                       "--blink-settings=imagesEnabled=false", "--mute-audio",
                                       "--hide-scrollbars"));
  EXPECT_EQ(launch.launch_timeout, 10s);
  // The message limit grows with the page limit: a body limit of 1 MiB would give 7 MiB.
  EXPECT_EQ(launch.max_message_bytes, 6 * options.max_body_bytes + (1 << 20));
}

}  // namespace
}  // namespace mlk
