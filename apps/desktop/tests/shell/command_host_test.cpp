// The command host in this process, over the real router: the event streams
// (order, a client that leaves, a client that falls behind, keep-alive), the
// limits that keep /invoke served, stopping, and the port; the server's
// request reader alone, fed in pieces.
#include "shell/command_host.h"
#include "shell/loopback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/commands.h"
#include "support/http_server_lib.h"
#include "support/sse_client.h"
#include "support/temp_dir.h"

namespace mlk::desktop_lib {

const EmbeddedTable& fixture_files();

namespace {

using mlk::testing::SseClient;

std::string progress(int i, std::size_t pad = 0) {
  return R"({"i":)" + std::to_string(i) +
         (pad ? R"(,"pad":")" + std::string(pad, 'x') + "\"" : "") + "}";
}

std::string progress_frame(int i, std::size_t pad = 0) {
  return "event: crawl-progress\ndata: " + progress(i, pad);
}

class CommandHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_app_db(dir_.path());
    ASSERT_TRUE(db);
    app_.manage(
        std::make_shared<AppState>(dir_.path(), std::move(db).value(), platform::InstanceLock()));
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
    return cli.Post("/invoke", {{"Authorization", "Bearer " + host_.token()}}, body,
                    "application/json");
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
  for (std::size_t i = 1; i < part.size(); ++i)
    ASSERT_EQ(part[i], progress_frame(static_cast<int>(i) - 1, kPad));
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
      return invoke(R"({"command":"run_sql","args":{"crawlId":1,"sql":")" + std::to_string(i) +
                    "\"}}");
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
  auto task = std::async(std::launch::async, [this] {
    return invoke(R"({"command":"run_sql","args":{"crawlId":1,"sql":"late"}})");
  });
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
  // One read may bring more than three.
  const auto& frames = client.frames(3);
  ASSERT_GE(frames.size(), 3u);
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
  app.manage(
      std::make_shared<AppState>(dir.path(), std::move(db).value(), platform::InstanceLock()));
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
    EXPECT_EQ(res->get_header_value("Content-Type"),
              page ? "text/html" : embedded_content_type(c.key, res->body));
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              page ? std::string(kContentSecurityPolicy) : "");
  }
  auto posted = cli.Post("/assets/mark-D1.png", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);

  for (const char* op :
       {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
        "plugin:dialog|open", "plugin:opener|reveal_item_in_dir", "plugin:x|y"}) {
    auto res =
        cli.Post("/invoke", {{"Authorization", "Bearer " + token}},
                 std::string(R"({"command":")") + op + R"(","args":{}})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(res->body, "not available");
  }
}

}  // namespace
}  // namespace mlk::desktop_lib

namespace mlk::desktop_lib {
namespace {

// One raw exchange over a socket of its own: the bytes go out (as far as the
// host takes them), then the answer is read until the host closes.
struct RawAnswer {
  int status = 0;  // of the first answer; 0: none came
  std::string text;
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A generous bound, so that a broken host fails the test instead of
    // hanging it.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False once the host stopped taking bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  RawAnswer read_to_end() {
    RawAnswer out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.text.append(buf, static_cast<std::size_t>(n));
    }
    if (out.text.starts_with("HTTP/1.1 ") && out.text.size() >= 12)
      out.status = std::stoi(out.text.substr(9, 3));
    return out;
  }
  // One answer framed by Content-Length, the connection left open; status 0
  // when the host closed it first.
  RawAnswer read_one() {
    RawAnswer out;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (out.text.size() < want) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return RawAnswer{0, out.text};
      out.text.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = out.text.find("\r\n\r\n");
      if (want != std::string::npos || end == std::string::npos) continue;
      const std::size_t at = out.text.find("Content-Length: ");
      if (at == std::string::npos || at > end) return RawAnswer{0, out.text};
      want = end + 4 + std::stoul(out.text.substr(at + 16));
    }
    if (out.text.starts_with("HTTP/1.1 ") && out.text.size() >= 12)
      out.status = std::stoi(out.text.substr(9, 3));
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class HostileRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(const HttpLimits& limits) {
    host_ = std::make_unique<CommandHost>(app_, router_);
    ASSERT_TRUE(host_->start(
        {.port = 0, .keep_alive = std::chrono::milliseconds(15000), .limits = limits}));
  }

  std::string head(const std::string& method, const std::string& path,
                   const std::string& extra = "") const {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_->port()) +
           "\r\nAuthorization: Bearer " + host_->token() +
           "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra;
  }

  httplib::Result invoke(const std::string& body) {
    httplib::Client cli("127.0.0.1", host_->port());
    cli.set_read_timeout(std::chrono::seconds(60));
    return cli.Post("/invoke", {{"Authorization", "Bearer " + host_->token()}}, body,
                    "application/json");
  }

  AppHandle app_;
  Router router_{app_};
  std::unique_ptr<CommandHost> host_;
};

const std::string kRuleDoc = R"({"command":"rule_doc","args":{"id":"x"}})";

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const std::string_view part = body.substr(i, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Each request alone on a connection; the answer is the first status the
// host sends before it closes.
TEST_F(HostileRequestTest, RequestsBeyondTheLimitsAreRefused) {
  const std::string rule_doc_length = "Content-Length: " + std::to_string(kRuleDoc.size()) + "\r\n";
  std::string many_lines;
  for (int i = 0; i < 101; ++i) many_lines += "X-Line-" + std::to_string(i) + ": x\r\n";
  const std::string big_chunks = chunked(std::string(kMaxInvokeBody + 1, 'x'), 1 << 20);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"a plain call", head("POST", "/invoke", rule_doc_length) + "\r\n" + kRuleDoc, 200},
      {"a chunked call",
       head("POST", "/invoke", "Transfer-Encoding: chunked\r\n") + "\r\n" + chunked(kRuleDoc, 7),
       200},
      {"a chunked call with extensions and a trailer",
       head("POST", "/invoke", "Transfer-Encoding: chunked\r\n") + "\r\n" + "28;x=y\r\n" +
           kRuleDoc + "\r\n0\r\nX-Trailer: 1\r\n\r\n",
       200},
      {"the same length twice",
       head("POST", "/invoke", rule_doc_length + rule_doc_length) + "\r\n" + kRuleDoc, 200},
      {"101 header lines", head("POST", "/invoke", many_lines) + "\r\n", 431},
      {"a head over 64 KiB",
       head("GET", "/", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n") + "\r\n", 431},
      {"an endless head line", head("GET", "/", "X-Big: ") + std::string(200 * 1024, 'a'), 431},
      {"a chunked body over the cap",
       head("POST", "/invoke", "Transfer-Encoding: chunked\r\n") + "\r\n" + big_chunks, 413},
      {"one huge chunk",
       head("POST", "/invoke", "Transfer-Encoding: chunked\r\n") + "\r\nffffffffffff\r\nxx", 413},
      {"a length over the cap",
       head("POST", "/invoke", "Content-Length: " + std::to_string(kMaxInvokeBody + 1) + "\r\n") +
           "\r\n",
       413},
      {"two lengths that differ",
       head("POST", "/invoke", rule_doc_length + "Content-Length: 3\r\n") + "\r\n" + kRuleDoc, 400},
      {"a list of lengths that differ",
       head("POST", "/invoke", "Content-Length: 41, 42\r\n") + "\r\n" + kRuleDoc, 400},
      {"a length with a letter", head("POST", "/invoke", "Content-Length: 4x\r\n") + "\r\n", 400},
      {"a negative length", head("POST", "/invoke", "Content-Length: -1\r\n") + "\r\n", 400},
      {"an empty length", head("POST", "/invoke", "Content-Length:\r\n") + "\r\n", 400},
      {"a length beyond 64 bits",
       head("POST", "/invoke", "Content-Length: 99999999999999999999\r\n") + "\r\n", 400},
      {"both framings",
       head("POST", "/invoke", rule_doc_length + "Transfer-Encoding: chunked\r\n") + "\r\n", 400},
      {"another coding", head("POST", "/invoke", "Transfer-Encoding: gzip, chunked\r\n") + "\r\n",
       501},
      {"a chunk longer than its size",
       head("POST", "/invoke", "Transfer-Encoding: chunked\r\n") + "\r\n27\r\n" + kRuleDoc +
           "\r\n0\r\n\r\n",
       400},
      {"a malformed chunk size",
       head("POST", "/invoke", "Transfer-Encoding: chunked\r\n") + "\r\nzz\r\n", 400},
      {"a folded header line", head("GET", "/", "X-A: b\r\n c\r\n") + "\r\n", 400},
      {"a header without a colon", head("GET", "/", "X-A\r\n") + "\r\n", 400},
      {"a malformed request line", "GET /\r\nHost: x\r\n\r\n", 400},
      {"another HTTP version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"a file with a body", head("GET", "/", "Content-Length: 2\r\n") + "\r\nxx", 413},
      // Its framing cannot be trusted, so neither can what follows it: the
      // connection ends after the answer, keep-alive or not.
      {"HTTP/1.0 with Transfer-Encoding, then another request",
       "POST /invoke HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(host_->port()) +
           "\r\nAuthorization: Bearer " + host_->token() +
           "\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
           "Transfer-Encoding: chunked\r\n\r\n" +
           chunked(kRuleDoc, 7) + head("POST", "/invoke", rule_doc_length) + "\r\n" + kRuleDoc,
       400},
      // Whoever is not let in never gets a body read.
      {"a large body without the token",
       "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_->port()) +
           "\r\nContent-Length: 300000000\r\n\r\n" + std::string(1 << 20, 'x'),
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(host_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const RawAnswer answer = client.read_to_end();
    EXPECT_EQ(answer.status, c.status) << answer.text.substr(0, 300);
    // One answer, then the host closed.
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = answer.text.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
      ++answers;
    EXPECT_EQ(answers, 1u) << answer.text.substr(0, 300);
    if (c.status == 200) {
      EXPECT_TRUE(answer.text.ends_with("\r\n\r\nnull")) << answer.text;
    }
  }
}

// 200 clients sending their requests a byte at a time (half of them the head,
// half the body) hold no thread: a call, a page and an event stream are
// answered while they drip.
TEST_F(HostileRequestTest, SlowClientsDoNotHoldUpTheOthers) {
  constexpr int kSlow = 200;
  const std::string slow_head =
      head("POST", "/invoke", "Content-Length: " + std::to_string(kRuleDoc.size()) + "\r\n") +
      "\r\n";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(host_->port()));
    ASSERT_TRUE(slow.back()->connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(slow.back()->send(slow_head));
    }
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    for (std::size_t at = 0; !done && at < slow_head.size(); ++at) {
      for (int i = 0; i < kSlow; ++i) slow[i]->send(i % 2 == 0 ? slow_head.substr(at, 1) : "{");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    auto res = invoke(kRuleDoc);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "null");
  }
  testing::SseClient events(host_->port(), "/events?token=" + host_->token());
  EXPECT_EQ(events.frames(1).at(0), ": subscribed");
  done = true;
  drip.join();
}

// A client that sends nothing, or its head or body too slowly (here: a byte
// every 50 ms), is dropped without an answer once its time is up.
TEST_F(HostileRequestTest, SlowHeadsAndBodiesTimeOut) {
  host_.reset();
  start({.idle_timeout = std::chrono::milliseconds(200),
         .head_timeout = std::chrono::milliseconds(400),
         .body_timeout = std::chrono::milliseconds(400)});
  const std::string full_head =
      head("POST", "/invoke", "Content-Length: " + std::to_string(kRuleDoc.size()) + "\r\n") +
      "\r\n";
  struct Case {
    const char* what;
    std::string sent_first;
    std::string dripped;
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", ""},
      {"a head dripped", "", full_head},
      {"a body dripped", full_head, kRuleDoc},
      {"a chunked body dripped", head("POST", "/invoke", "Transfer-Encoding: chunked\r\n") + "\r\n",
       chunked(kRuleDoc, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(host_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.sent_first));
    std::atomic<bool> done{false};
    std::thread drip([&] {
      for (std::size_t at = 0; !done && at < c.dripped.size(); ++at) {
        if (!client.send(c.dripped.substr(at, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const RawAnswer answer = client.read_to_end();
    done = true;
    drip.join();
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.text, "");
  }
  auto res = invoke(kRuleDoc);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Connections that send nothing, from a thread of their own: each one the
// host closes is opened again at once, so that the host stays at its cap and
// keeps being asked for more.
class IdleFlood {
 public:
  IdleFlood(std::uint16_t port, std::size_t count) : port_(port), fds_(count, -1) {
    for (int& fd : fds_) fd = open();
    thread_ = std::thread([this] { run(); });
  }
  ~IdleFlood() {
    done_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  // Connections the host has closed so far.
  std::size_t closed() const { return closed_; }

 private:
  int open() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress
    return fd;
  }
  void run() {
    std::vector<pollfd> polled(fds_.size());
    while (!done_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        ::close(fds_[i]);
        fds_[i] = open();
        ++closed_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

// An /invoke that leaves its connection open.
std::string keep_alive_call(const CommandHost& host) {
  return "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
         "\r\nAuthorization: Bearer " + host.token() +
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kRuleDoc.size()) + "\r\n\r\n" + kRuleDoc;
}

// Without the token, a flood of idle connections over the cap, each opened
// again as soon as the host closes it, shuts nobody out: every call with the
// token is answered, on a new connection or on one that showed the token
// before the flood.
TEST_F(HostileRequestTest, AFloodOfIdleConnectionsDoesNotShutOutTheToken) {
  // No connection of either side times out while the test runs.
  host_.reset();
  start({.idle_timeout = std::chrono::minutes(5)});
  RawClient kept(host_->port());
  ASSERT_TRUE(kept.connected());
  ASSERT_TRUE(kept.send(keep_alive_call(*host_)));
  ASSERT_EQ(kept.read_one().status, 200);

  const std::size_t cap = HttpLimits{}.max_connections;
  IdleFlood flood(host_->port(), cap + cap / 8);
  // The host is at its cap once it closes one of them.
  for (int i = 0; i < 6000 && flood.closed() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(flood.closed(), 0u) << "the host never reached its cap";
  const std::size_t closed_before = flood.closed();
  constexpr int kCalls = 40;
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto res = invoke(kRuleDoc);
    if (res && res->status == 200 && res->body == "null") ++answered;
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_GT(flood.closed(), closed_before) << "the flood went on during the calls";
  ASSERT_TRUE(kept.send(keep_alive_call(*host_)));
  EXPECT_EQ(kept.read_one().status, 200);
}

// With every place held by connections that showed the token, the one that
// has waited longest for its next request makes room for a new one.
TEST_F(HostileRequestTest, AtTheCapAnIdleTokenConnectionMakesRoom) {
  host_.reset();
  start({.max_connections = 4, .idle_timeout = std::chrono::minutes(5)});
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<RawClient>(host_->port()));
    ASSERT_TRUE(kept.back()->send(keep_alive_call(*host_)));
    ASSERT_EQ(kept.back()->read_one().status, 200);
  }
  auto res = invoke(kRuleDoc);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  kept[0]->send(keep_alive_call(*host_));
  EXPECT_EQ(kept[0]->read_one().status, 0) << "the oldest was closed";
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(kept[i]->send(keep_alive_call(*host_)));
    EXPECT_EQ(kept[i]->read_one().status, 200) << i;
  }
}

// Descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// With the process out of descriptors, held by idle connections without the
// token, a call with the token still gets in: the host makes room as at its
// cap instead of waiting (and spinning) until some time out.
TEST_F(HostileRequestTest, OutOfDescriptorsAnIdleConnectionMakesRoom) {
  host_.reset();
  start({.idle_timeout = std::chrono::minutes(5)});
  const std::size_t before = open_descriptors();
  constexpr std::size_t kIdle = 20;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawClient>(host_->port()));
  // Each idle client's socket and the host's side of it.
  for (int i = 0; i < 1000 && open_descriptors() < before + 2 * kIdle; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(open_descriptors(), before + 2 * kIdle);

  // A call first: the sanitizers' checks of what it runs (which need a
  // descriptor of their own the first time) are then done.
  {
    RawClient warm(host_->port());
    ASSERT_TRUE(warm.send(keep_alive_call(*host_)));
    ASSERT_EQ(warm.read_one().status, 200);
  }
  for (int i = 0; i < 1000 && open_descriptors() > before + 2 * kIdle; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Every descriptor number taken but one, which the call takes: the host's
  // accept then fails for want of one.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fillers;
  // Given back before anything is checked (the sanitizers' reports need
  // descriptors too), and however the test ends.
  auto give_back = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } at_end{give_back};
  rlimit low = old;
  low.rlim_cur = open_descriptors() + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(fillers.back());
  fillers.pop_back();

  RawClient call(host_->port());
  const bool sent = call.connected() && call.send(keep_alive_call(*host_));
  const int answered = sent ? call.read_one().status : -1;
  // The oldest idle connection made room.
  idle.front()->send(keep_alive_call(*host_));
  const int oldest = idle.front()->read_one().status;
  give_back();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(oldest, 0);
}

// What the request reader made of some bytes fed in pieces: each request
// as "METHOD target body", then the error status (0: none).
struct ReadRequests {
  std::vector<std::string> requests;
  int error = 0;
};

ReadRequests read_requests(std::string_view bytes, std::size_t piece, const HttpLimits& limits) {
  HttpRequestParser parser(limits);
  ReadRequests out;
  for (std::size_t at = 0; at < bytes.size() && out.error == 0; at += piece) {
    parser.feed(bytes.substr(at, piece));
    for (;;) {
      const auto e = parser.next();
      EXPECT_LE(parser.request().body.size(), limits.max_body);
      if (e == HttpRequestParser::Event::more) break;
      if (e == HttpRequestParser::Event::request) {
        const HttpRequest req = parser.take();
        out.requests.push_back(req.method + " " + req.target + " " + req.body);
      } else if (e == HttpRequestParser::Event::error) {
        out.error = parser.error_status();
        break;
      }
    }
  }
  return out;
}

// However the network cuts the bytes (whole, or one to seven bytes at a
// time), the reader finds the same requests and the same fault.
TEST(HttpRequestParser, ReadsTheSameRequestsHoweverTheBytesArrive) {
  HttpLimits small;
  small.max_head_bytes = 64;
  small.max_header_count = 5;
  small.max_body = 40;
  const std::string chunked_head = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 64 bytes of trailer: the most the limits let in, before its empty line.
  const std::string full_trailer = "X-T: " + std::string(57, 'a') + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> requests;
    int error;
  };
  const std::vector<Case> cases = {
      {"three pipelined requests, each framed its own way",
       "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc" +
           chunked_head + "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\nGET /d",
       {"GET /a ", "POST /b abc", "POST /c hello world"},
       0},
      // Found by the fuzzer: a trailer that ends at its limit was refused when
      // the CR of its empty line came alone.
      {"a trailer at its limit", chunked_head + "0\r\n" + full_trailer + "\r\n", {"POST /c "}, 0},
      {"a trailer over its limit", chunked_head + "0\r\n" + full_trailer + "X: 1\r\n\r\n", {}, 431},
      {"a head at its limit",
       "GET /" + std::string(40, 'p') + " HTTP/1.1\r\nA: b\r\n\r\n",
       {"GET /" + std::string(40, 'p') + " "},
       0},
      {"a head over its limit",
       "GET /" + std::string(41, 'p') + " HTTP/1.1\r\nA: b\r\n\r\n",
       {},
       431},
      {"a chunked body over its limit",
       chunked_head + "28\r\n" + std::string(40, 'x') + "\r\n1\r\n",
       {},
       413},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {},
       400},
      {"a request after a bad one",
       "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       {},
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece :
         {c.bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const ReadRequests read = read_requests(c.bytes, piece, small);
      EXPECT_EQ(read.requests, c.requests);
      EXPECT_EQ(read.error, c.error);
    }
  }
}

// The browser's stand-ins for the window's plug-ins, over the real commands.
class BrowserPlugInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_app_db(dir_.path());
    ASSERT_TRUE(db);
    app_.manage(
        std::make_shared<AppState>(dir_.path(), std::move(db).value(), platform::InstanceLock()));
    register_commands(router_);
  }
  void start(std::chrono::milliseconds lifetime = kDownloadLifetime) {
    ASSERT_TRUE(host_.start({.port = 0,
                             .keep_alive = std::chrono::milliseconds(15000),
                             .limits = {},
                             .download_lifetime = lifetime}));
  }
  httplib::Result invoke(const std::string& command, const Json& args) {
    httplib::Client cli("127.0.0.1", host_.port());
    cli.set_read_timeout(std::chrono::seconds(120));
    Json body;
    body["command"] = command;
    body["args"] = args;
    return cli.Post("/invoke", {{"Authorization", "Bearer " + host_.token()}}, body.dump(),
                    "application/json");
  }
  std::int64_t new_project() {
    auto res = invoke("create_project", {{"startUrl", "https://shop.example/"}});
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body)["id"].get<std::int64_t>() : 0;
  }
  std::filesystem::path save(const std::string& default_path) {
    auto res = invoke("plugin:dialog|save",
                      {{"options", {{"defaultPath", default_path}, {"filters", Json::array()}}}});
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "");
    return res ? std::filesystem::path(Json::parse(res->body).get<std::string>())
               : std::filesystem::path();
  }
  std::filesystem::path downloads() const { return dir_.path() / "downloads"; }
  // Gone counts as empty (the host may remove it meanwhile).
  static bool empty_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const bool empty = std::filesystem::is_empty(folder, ec);
    return ec ? !std::filesystem::exists(folder, ec) : empty;
  }

  testing::TempDir dir_{"mlk-host-plugins"};
  AppHandle app_;
  Router router_{app_};
  CommandHost host_{app_, router_};
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(BrowserPlugInTest, AnExportBecomesOneDownloadOfTheFileItWrote) {
  start();
  const std::int64_t project = new_project();
  // The dialog's proposal keeps its name alone.
  const auto path = save("../../shop-example-findings.csv");
  EXPECT_EQ(path.filename(), "shop-example-findings.csv");
  EXPECT_EQ(path.parent_path().parent_path(), downloads());
  auto exported = invoke("export_findings",
                         {{"projectId", project}, {"format", "csv"}, {"path", path.string()}});
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  const std::string address = exported->get_header_value("X-Marrowlark-Download");
  ASSERT_TRUE(std::regex_match(address, std::regex("/download/[0-9a-f]{32}"))) << address;
  ASSERT_TRUE(invoke(
      "export_findings",
      {{"projectId", project}, {"format", "csv"}, {"path", (dir_.path() / "plain.csv").string()}}));
  const std::string expected = read_file(dir_.path() / "plain.csv");
  ASSERT_FALSE(expected.empty());

  httplib::Client cli("127.0.0.1", host_.port());
  for (const std::string& target : {address, address + "?token=" + std::string(64, '0')}) {
    auto refused = cli.Get(target);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << target;
  }
  auto got = cli.Get(address + "?token=" + host_.token());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Disposition"),
            "attachment; filename=\"shop-example-findings.csv\"; "
            "filename*=UTF-8''shop-example-findings.csv");
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(got->body, expected);
  // Deleted once the host has seen the last byte go out.
  for (int i = 0; i < 400 && !empty_folder(path.parent_path()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(empty_folder(path.parent_path()));

  // Once only; and nothing but the host's own downloads, by their ids.
  for (const std::string& target : std::vector<std::string>{
           address, "/download/" + std::string(32, 'a'), "/download/..%2F..%2Fapp.sqlite",
           "/download/" + path.parent_path().filename().string() + "/shop-example-findings.csv"}) {
    auto res = cli.Get(target, {{"Authorization", "Bearer " + host_.token()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << target;
  }
  // A failed export leaves nothing to fetch.
  const auto failed_path = save("shop.parquet");
  auto failed = invoke("export_findings",
                       {{"projectId", project}, {"format", "pdf"}, {"path", failed_path.string()}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 422);
  EXPECT_FALSE(failed->has_header("X-Marrowlark-Download"));
  EXPECT_FALSE(std::filesystem::exists(failed_path.parent_path()));
}

// A sitemap too large for one file is an index and its pieces beside it: each
// is a download of its own, the index first; a temporary file is not.
TEST_F(BrowserPlugInTest, EveryFileAnExportWritesIsADownload) {
  router_.set_handler("generate_sitemap", [](CommandContext& ctx) -> Result<Json> {
    const std::filesystem::path index = ctx.args.text("path");
    for (const auto& [name, text] :
         std::vector<std::pair<std::string, std::string>>{{"sitemap-2.xml", "two"},
                                                          {"sitemap-1.xml", "one"},
                                                          {"sitemap.xml", "index"},
                                                          {".~1f.tmp", "x"}}) {
      std::ofstream(index.parent_path() / name) << text;
    }
    return Json::array({120000, 3});
  });
  start();
  const auto path = save("sitemap.xml");
  auto res = invoke("generate_sitemap", {{"crawlId", 1}, {"path", path.string()}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "[120000,3]");
  const std::string list = res->get_header_value("X-Marrowlark-Download");
  std::vector<std::string> addresses;
  const std::regex address("/download/[0-9a-f]{32}");
  for (std::sregex_iterator it(list.begin(), list.end(), address), end; it != end; ++it) {
    addresses.push_back(it->str());
  }
  ASSERT_EQ(addresses.size(), 3u) << list;
  httplib::Client cli("127.0.0.1", host_.port());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sitemap.xml", "index"}, {"sitemap-1.xml", "one"}, {"sitemap-2.xml", "two"}};
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto got = cli.Get(addresses[i] + "?token=" + host_.token());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/xml");
    EXPECT_NE(
        got->get_header_value("Content-Disposition").find("filename=\"" + expected[i].first + "\""),
        std::string::npos);
    EXPECT_EQ(got->body, expected[i].second);
  }
}

TEST_F(BrowserPlugInTest, DownloadsNotFetchedAreDeletedInTimeAndAtStop) {
  start(std::chrono::milliseconds(100));
  const std::int64_t project = new_project();
  const auto path = save("a.csv");
  ASSERT_TRUE(invoke("export_findings",
                     {{"projectId", project}, {"format", "csv"}, {"path", path.string()}}));
  const auto reserved = save("b.csv");
  ASSERT_TRUE(std::filesystem::exists(reserved.parent_path()));
  // The sweep runs every second.
  for (int i = 0; i < 200 && !empty_folder(downloads()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(empty_folder(downloads()));
  host_.stop();
  EXPECT_FALSE(std::filesystem::exists(downloads()));
}

TEST_F(BrowserPlugInTest, OpeningAnAddressIsHandedToThePageWithinTheOpenerScope) {
  start();
  auto opened =
      invoke("plugin:opener|open_url", {{"url", "HTTPS://Docs.Example/rules/missing-title"}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, "null");
  EXPECT_EQ(opened->get_header_value("X-Marrowlark-Open"),
            "https://docs.example/rules/missing-title");
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "not a url"}) {
    auto refused = invoke("plugin:opener|open_url", {{"url", url}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422);
    EXPECT_EQ(refused->body, "opening " + url + " is not allowed");
    EXPECT_FALSE(refused->has_header("X-Marrowlark-Open"));
  }
}

}  // namespace
}  // namespace mlk::desktop_lib
