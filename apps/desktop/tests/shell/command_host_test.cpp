// The command host in this process, over the real router: the event streams
// (order, a client that leaves, a client that falls behind, keep-alive), the
// limits that keep /invoke served, stopping, and the port.
#include "shell/command_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server_lib.h"
#include "support/sse_client.h"
#include "support/temp_dir.h"

namespace mlk::desktop_lib {

const EmbeddedTable& fixture_files();

namespace {

using mlk::testing::SseClient;

std::string progress(int i, std::size_t pad = 0) {
  return R"({"i":)" + std::to_string(i) + (pad ? R"(,"pad":")" + std::string(pad, 'x') + "\"" : "") + "}";
}

std::string progress_frame(int i, std::size_t pad = 0) { return "event: crawl-progress\ndata: " + progress(i, pad); }

class CommandHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_app_db(dir_.path());
    ASSERT_TRUE(db);
    app_.manage(std::make_shared<AppState>(dir_.path(), std::move(db).value(), platform::InstanceLock()));
    // run_sql (a task command) waits until the test lets it go.
    router_.set_handler("run_sql", [this](CommandContext& ctx) -> Result<Json> {
      ++tasks_waiting_;
      latch_future_.wait();
      return Json(ctx.args.text("sql"));
    });
    ASSERT_TRUE(host_.start());
  }
  void TearDown() override { open_latch(); }

  void open_latch() {
    if (!latch_open_.exchange(true)) latch_.set_value();
  }

  std::unique_ptr<SseClient> stream(const std::string& headers = "") {
    return std::make_unique<SseClient>(host_.port(), "/events?token=" + host_.token(), headers);
  }

  httplib::Result invoke(const std::string& body) {
    httplib::Client cli("127.0.0.1", host_.port());
    cli.set_read_timeout(std::chrono::seconds(120));
    return cli.Post("/invoke", {{"Authorization", "Bearer " + host_.token()}}, body, "application/json");
  }

  testing::TempDir dir_{"mlk-host"};
  AppHandle app_;
  Router router_{app_};
  CommandHost host_{app_, router_};
  std::promise<void> latch_;
  std::shared_future<void> latch_future_ = latch_.get_future().share();
  std::atomic<bool> latch_open_{false};
  std::atomic<int> tasks_waiting_{0};
};

TEST_F(CommandHostTest, EventsFollowTheSubscriptionInOrderAndALeavingClientHarmsNothing) {
  auto a = stream();
  auto b = stream("Accept-Encoding: gzip, br\r\n");
  ASSERT_EQ(a->status(), 200);
  ASSERT_EQ(b->status(), 200);
  EXPECT_NE(b->head().find("Content-Type: text/event-stream"), std::string::npos) << b->head();
  EXPECT_EQ(b->head().find("Content-Encoding"), std::string::npos) << b->head();
  EXPECT_EQ(b->head().find("Access-Control"), std::string::npos) << b->head();
  ASSERT_EQ(a->frames(1).at(0), ": subscribed");
  ASSERT_EQ(b->frames(1).at(0), ": subscribed");

  app_.emit("not a name", "{}");  // not sent
  app_.emit("two-lines", "a\nb\r\nc");
  constexpr int kEvents = 600;
  for (int i = 0; i < kEvents / 2; ++i) app_.emit("crawl-progress", progress(i));
  ASSERT_GE(b->frames(12).size(), 12u);
  EXPECT_EQ(b->frames(12)[11], progress_frame(9));
  b->close();  // gone mid-stream
  for (int i = kEvents / 2; i < kEvents; ++i) app_.emit("crawl-progress", progress(i));

  const auto& got = a->frames(2 + kEvents);
  ASSERT_EQ(got.size(), 2u + kEvents);
  EXPECT_EQ(got[1], "event: two-lines\ndata: a\ndata: b\ndata: c");
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[2 + i], progress_frame(i)) << i;
  auto res = invoke(R"({"command":"rule_doc","args":{"id":"no-such-rule"}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A client that stops reading is dropped once it is 1,000 events behind; the
// emitter goes on and a client that keeps up gets everything.
TEST_F(CommandHostTest, AClientThatFallsBehindIsDropped) {
  auto lagging = stream();
  auto keeping_up = stream();
  ASSERT_EQ(lagging->frames(1).at(0), ": subscribed");
  ASSERT_EQ(keeping_up->frames(1).at(0), ": subscribed");
  constexpr int kEvents = 4000;
  constexpr std::size_t kPad = 8 * 1024;
  std::atomic<std::size_t> received{0};
  std::thread reader([&] {
    while (received < 1 + kEvents) {
      const std::size_t before = received;
      received = keeping_up->frames(before + 1).size();
      if (received == before) return;  // ended
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    app_.emit("crawl-progress", progress(i, kPad));
    // Keep the reading client well within the limit.
    while (i >= 200 && received + 200 < static_cast<std::size_t>(i)) std::this_thread::yield();
  }
  reader.join();
  const auto& all = keeping_up->frames(1 + kEvents);
  ASSERT_EQ(all.size(), 1u + kEvents);
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(all[1 + i], progress_frame(i, kPad)) << i;

  // Reads until all events came or the stream ended.
  const auto& part = lagging->frames(1 + kEvents);
  EXPECT_TRUE(lagging->ended());
  ASSERT_GE(part.size(), 1u);
  EXPECT_LT(part.size(), 1u + kEvents - kMaxEventBacklog + 1);
  for (std::size_t i = 1; i < part.size(); ++i) ASSERT_EQ(part[i], progress_frame(static_cast<int>(i) - 1, kPad));
}

TEST_F(CommandHostTest, StreamsAndWaitingTasksLeaveInvokeServed) {
  std::vector<std::unique_ptr<SseClient>> streams;
  for (std::size_t i = 0; i < kMaxEventStreams; ++i) {
    streams.push_back(stream());
    ASSERT_EQ(streams.back()->frames(1).at(0), ": subscribed");
  }
  std::vector<std::future<httplib::Result>> tasks;
  for (std::size_t i = 0; i < kMaxWaitingTaskCalls; ++i) {
    tasks.push_back(std::async(std::launch::async, [this, i] {
      return invoke(R"({"command":"run_sql","args":{"crawlId":1,"sql":")" + std::to_string(i) + "\"}}");
    }));
  }
  while (tasks_waiting_ < static_cast<int>(kMaxWaitingTaskCalls)) std::this_thread::yield();

  auto extra_stream = stream();
  EXPECT_EQ(extra_stream->status(), 503);
  EXPECT_EQ(extra_stream->body(), "too many event streams");
  auto extra_task = invoke(R"({"command":"run_sql","args":{"crawlId":1,"sql":"x"}})");
  ASSERT_TRUE(extra_task);
  EXPECT_EQ(extra_task->status, 503);
  for (int i = 0; i < 20; ++i) {
    auto quick = invoke(R"({"command":"rule_doc","args":{"id":"missing-title"}})");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status, 200);
  }
  EXPECT_EQ(tasks_waiting_, static_cast<int>(kMaxWaitingTaskCalls));

  open_latch();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto res = tasks[i].get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "\"" + std::to_string(i) + "\"");
  }
  // A stream whose client left makes room for a new one.
  streams.front()->close();
  for (;;) {
    auto again = stream();
    if (again->status() == 200) break;
    ASSERT_EQ(again->status(), 503);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(CommandHostTest, StopEndsTheStreamsAndWaitsForCallsInProgress) {
  auto events = stream();
  ASSERT_EQ(events->frames(1).at(0), ": subscribed");
  auto task = std::async(std::launch::async,
                         [this] { return invoke(R"({"command":"run_sql","args":{"crawlId":1,"sql":"late"}})"); });
  while (tasks_waiting_ < 1) std::this_thread::yield();
  auto stopped = std::async(std::launch::async, [this] { host_.stop(); });
  EXPECT_EQ(events->all_frames().size(), 1u);
  EXPECT_TRUE(events->ended());
  open_latch();
  stopped.get();
  auto res = task.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "\"late\"");
}

TEST(CommandHost, IdleStreamsGetKeepAlives) {
  AppHandle app;
  Router router(app);
  CommandHost host(app, router);
  ASSERT_TRUE(host.start({.port = 0, .keep_alive = std::chrono::milliseconds(10)}));
  SseClient client(host.port(), "/events?token=" + host.token());
  const auto& frames = client.frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], ": subscribed");
  EXPECT_EQ(frames[1], ": keep-alive");
  EXPECT_EQ(frames[2], ": keep-alive");
}

TEST(CommandHost, APortIsServedByOneHostOnly) {
  AppHandle app;
  Router router(app);
  CommandHost first(app, router);
  ASSERT_TRUE(first.start());
  CommandHost second(app, router);
  Status st = second.start({.port = first.port()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot listen on 127.0.0.1:" + std::to_string(first.port()));
  EXPECT_NE(first.token(), second.token());
  EXPECT_EQ(first.token().size(), 64u);
}

}  // namespace
}  // namespace mlk::desktop_lib

namespace mlk::desktop_lib {
namespace {

// The front end over the host (the fixture's files): pages need the token,
// in a header or in the address, and carry the policy; the other files are
// served to anyone the Host check lets through; the plug-ins a browser
// cannot stand in for are not there.
TEST(CommandHostFrontEndTest, ServesTheEmbeddedFilesAndNoUpdates) {
  testing::TempDir dir("mlk-host-files");
  AppHandle app;
  auto db = open_app_db(dir.path());
  ASSERT_TRUE(db);
  app.manage(std::make_shared<AppState>(dir.path(), std::move(db).value(), platform::InstanceLock()));
  Router router(app);
  CommandHost host(app, router, fixture_files());
  ASSERT_TRUE(host.start());
  EXPECT_EQ(host.page_url(), host.url() + "/?token=" + host.token());
  const EmbeddedFiles files(fixture_files());

  httplib::Client cli("127.0.0.1", host.port());
  struct Case {
    std::string target;
    httplib::Headers headers;
    int status;
    std::string key;  // the file answered, when 200
  };
  const std::string token = host.token();
  const std::vector<Case> cases = {
      {"/?token=" + token, {}, 200, "/index.html"},
      {"/", {{"Authorization", "Bearer " + token}}, 200, "/index.html"},
      {"/", {}, 401, ""},
      {"/?token=" + std::string(64, '0'), {}, 401, ""},
      {"/?token=" + token + "&token=" + std::string(64, '0'), {}, 401, ""},
      {"/crawls/3?token=" + token, {}, 200, "/index.html"},
      {"/crawls/3", {}, 401, ""},
      {"/assets/app%2DBk2-x9.js", {}, 200, "/assets/app-Bk2-x9.js"},
      {"/assets/mark-D1.png", {}, 200, "/assets/mark-D1.png"},
      {"/assets/style-Q-7.css?v=1", {}, 200, "/assets/style-Q-7.css"},
      {"/assets/mark-D1.png", {{"Host", "evil.example:" + std::to_string(host.port())}}, 403, ""},
      {"/?token=" + token, {{"Origin", "http://evil.example"}}, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = cli.Get(c.target, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    if (c.status != 200) continue;
    EXPECT_EQ(res->body, files.get(c.key));
    const bool page = c.key == "/index.html";
    EXPECT_EQ(res->get_header_value("Content-Type"), page ? "text/html" : embedded_content_type(c.key, res->body));
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), page ? std::string(kContentSecurityPolicy) : "");
  }
  auto posted = cli.Post("/assets/mark-D1.png", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);

  for (const char* op : {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
                         "plugin:dialog|open", "plugin:opener|reveal_item_in_dir", "plugin:x|y"}) {
    auto res = cli.Post("/invoke", {{"Authorization", "Bearer " + token}},
                        std::string(R"({"command":")") + op + R"(","args":{}})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(res->body, "not available");
  }
}

}  // namespace
}  // namespace mlk::desktop_lib
