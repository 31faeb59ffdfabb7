/*
 * Exercises the HTTP client against servers started inside the tests, from building it to shutting
 * it down with requests still running. Most tests set up a route, start the server, make a client
 * and call a blocking helper that drives one request to its result; the cancel and shutdown tests
 * instead spawn requests on an executor, so that the test thread can act while they are in flight.
 * A request that fails before its head is complete gives an error, while one that fails later
 * gives a response carrying a body error. Stalled routes wait on the server's gate, which a test
 * opens once it has seen how the transfer ended.
 */
#include "engine/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "engine/test_server.h"
#include "support/gzip.h"
#include "support/raw_server.h"

namespace mlk {
namespace {

using testing::gzip;
using testing::RawServer;
using testing::run_task;
using testing::TestServer;

// Brotli (quality 11) of kBrotliText, made with libbrotlienc.
const std::string kBrotliText =
    "<html><head><title>Brotli page</title></head><body><p>Compressed with brotli, decoded by "
    "the client.</p></body></html>";
// The explicit length of 84 is needed because the third byte is zero: built from the literal
// alone, the string would end after two bytes. It must be changed together with the bytes.
const std::string kBrotliBytes(
    "\x1b\x75\x00\xc0\x1c\x07\x76\x4c\xf8\x95\x07\x2f\x1b\x51\xd3\x93"
    "\xa5\xfa\x75\x13\xd2\x27\x90\x9a\x11\x6c\xa2\x22\x7d\x5e\xe0\xf2"
    "\xad\x4d\xce\x29\x07\x2e\x45\x89\xb5\x80\xda\xee\x19\x1f\x1c\x87"
    "\xd7\xb5\x88\xde\x44\x1c\xa1\x61\x22\x80\xb4\xef\x76\xc0\x4e\x6f"
    "\x60\x05\xaf\x71\xa1\xd7\x75\x94\x80\x05\xd5\x9a\x29\xe4\x5f\x21"
    "\xf9\x28\x9b\x71",
    84);

// The caller gets a shared pointer that it can drop to end the client's life, as the shutdown test
// does. The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
// value.
std::shared_ptr<HttpClient> make_client(std::uint32_t timeout_secs = 10) {
  auto client = HttpClient::create({"TestBot/1.0", timeout_secs});
  EXPECT_TRUE(client.has_value());
  return std::move(client).value();
}

// Blocks the calling thread until the request has ended. The plan is fixed, so it applies whatever
// status or headers come back; a test that needs to choose by the head calls get with its own
// policy.
Result<HttpResponse> fetch(HttpClient& client, const std::string& url, BodyPlan plan) {
  return run_task(client.get(url, fixed_body_plan(plan)));
}

// The limit counts decoded bytes, so for a compressed response it bounds what ends up in memory
// and not what crosses the wire.
constexpr BodyPlan keep(std::uint64_t limit) { return {BodyPlan::Mode::kKeep, limit}; }

TEST(HttpClientBuild, UserAgentMustBeAValidHeaderValue) {
  // Tab is the one control character accepted here; CR, LF, NUL, ESC and DEL must each be refused.
  // The NUL case passes its length of 4, since a plain literal would end at the NUL and test the
  // valid agent "Bot" instead.
  const std::pair<std::string, bool> cases[] = {
      {"Bot/1.0 (+https://example.com/bot)", true},
      {"Bot\twith tab", true},
      {"Bot \xC3\xA9t\xC3\xA9", true},  // non-ASCII bytes are obs-text, allowed
      {"Bot\r\nX-Injected: 1", false},
      {"Bot\nX: 1", false},
      {"Bot\r", false},
      {std::string("Bot\0", 4), false},
      {"Bot\x7F", false},
      {"Bot\x1B[0m", false},
  };
  for (const auto& [agent, ok] : cases) {
    auto client = HttpClient::create({agent, 5});
    EXPECT_EQ(client.has_value(), ok) << agent;
    if (!client) {
      EXPECT_EQ(client.error().message(), "building HTTP client");
      // Two links: the general message checked above and the cause beneath it.
      EXPECT_EQ(client.error().chain().size(), 2u);
    }
  }
}

TEST(HttpClient, SendsUserAgentAndDoesNotFollowRedirects) {
  TestServer server;
  // Written by the handler before it answers and read after fetch has returned, so the value is
  // settled by the time it is compared.
  std::string seen_agent;
  server.server.Get("/old", [&](const httplib::Request& req, httplib::Response& res) {
    seen_agent = req.get_header_value("User-Agent");
    res.status = 301;
    res.set_header("Location", "/new");
    res.set_content("moved", "text/plain");
  });
  server.server.Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("new", "text/plain");
  });
  server.start();
  auto client = make_client();
  auto r = fetch(*client, server.url("/old"), keep(1024));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->head.status, 301);
  // Header names match without regard to case: the server sends "Location", and both the
  // upper-case and the lower-case lookup must find it.
  ASSERT_NE(r->head.find("LOCATION"), nullptr);
  EXPECT_EQ(*r->head.find("location"), "/new");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(seen_agent, "TestBot/1.0");
  // The status alone would not rule out an extra request, so the target's hit count is checked
  // too.
  EXPECT_EQ(server.hits("/new"), 0);
}

TEST(HttpClient, BodyPlansKeepCountOrSkip) {
  TestServer server;
  const std::string big(100'000, 'x');
  server.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/html");
  });
  server.start();
  auto client = make_client();

  // Kept up to the limit; the declared length is still known.
  auto kept = fetch(*client, server.url("/big"), keep(10'000));
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(kept->head.status, 200);
  EXPECT_EQ(kept->body.size(), 10'000u);
  EXPECT_LE(kept->body.capacity(), 10'000u + 32);  // never grown past the cap
  EXPECT_EQ(kept->body_bytes, 10'000u);
  EXPECT_TRUE(kept->truncated);
  EXPECT_FALSE(kept->body_error.has_value());
  EXPECT_EQ(kept->head.declared_length, 100'000u);

  // The whole body fits: not truncated.
  auto whole = fetch(*client, server.url("/big"), keep(100'000));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, big);
  // The limit equals the body's length here, 100,000 of 100,000 bytes. Reaching the cap exactly is
  // therefore not truncation; there has to be more body beyond it.
  EXPECT_FALSE(whole->truncated);

  // Counted, not kept.
  auto counted = fetch(*client, server.url("/big"), {BodyPlan::Mode::kCount, 1'000'000});
  ASSERT_TRUE(counted.has_value());
  EXPECT_TRUE(counted->body.empty());
  EXPECT_EQ(counted->body_bytes, 100'000u);

  // Skipped at the head.
  auto skipped = fetch(*client, server.url("/big"), {BodyPlan::Mode::kSkip, 0});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->body_skipped);
  EXPECT_EQ(skipped->body_bytes, 0u);
  // The length comes from the head, so it is known even though no body byte was counted.
  EXPECT_EQ(skipped->head.declared_length, 100'000u);

  // A cap of 0 keeps nothing and is not an error.
  auto none = fetch(*client, server.url("/big"), keep(0));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->body.empty());
  EXPECT_TRUE(none->truncated);
  EXPECT_FALSE(none->body_error.has_value());

  // The policy sees the head before deciding.
  auto by_status = run_task(client->get(server.url("/big"), [](const HttpHead& head) {
    // A 200 gets a cap of 5 bytes, which leaves "xxxxx" of the 100,000. Any other status would
    // fall to the default plan and fail the body check below.
    return head.status == 200 ? BodyPlan{BodyPlan::Mode::kKeep, 5} : BodyPlan{};
  }));
  ASSERT_TRUE(by_status.has_value());
  EXPECT_EQ(by_status->body, "xxxxx");
}

TEST(HttpClient, DecodesGzipAndBrotliAndCountsDecodedBytes) {
  TestServer server;
  const std::string text(50'000, 'g');
  const std::string gz = gzip(text);
  server.server.Get("/gzip", [&](const httplib::Request&, httplib::Response& res) {
    // The body is already compressed, and the header set next tells the client how to decode it.
    // Content-Length would thus describe the compressed size.
    res.set_content(gz, "text/html");
    res.set_header("Content-Encoding", "gzip");
  });
  server.server.Get("/br", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBrotliBytes, "text/html");
    res.set_header("Content-Encoding", "br");
  });
  server.start();
  auto client = make_client();

  auto g = fetch(*client, server.url("/gzip"), keep(1'000'000));
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  EXPECT_EQ(g->body, text);
  // 50,000 decoded bytes, far more than were sent for such a repetitive text, which shows the
  // count is taken after decoding.
  EXPECT_EQ(g->body_bytes, text.size());
  // The declared length is that of the encoded bytes: not the body's length.
  EXPECT_FALSE(g->head.declared_length.has_value());

  auto b = fetch(*client, server.url("/br"), keep(1'000'000));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->body, kBrotliText);
  // The client has to offer both encodings itself, as a server may otherwise never choose them.
  const std::string accepted = server.accept_encoding();
  EXPECT_NE(accepted.find("gzip"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("br"), std::string::npos) << accepted;
}

TEST(HttpClient, DecompressionBombStopsAtTheCap) {
  TestServer server;
  const std::string bomb = gzip(std::string(64u << 20, '\0'));  // 64 MiB of zeros
  // Keeps the test meaningful: under 200,000 bytes on the wire is well below the cap of 1,048,576,
  // so a cap applied to encoded bytes would never be reached and the checks below would fail.
  ASSERT_LT(bomb.size(), 200'000u);
  server.server.Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bomb, "text/html");
    res.set_header("Content-Encoding", "gzip");
  });
  server.start();
  auto client = make_client();
  for (auto mode : {BodyPlan::Mode::kKeep, BodyPlan::Mode::kCount}) {
    // Counting is capped like keeping. Both modes must stop at exactly 1 MiB of the 64 MiB, and
    // stopping there is reported as truncation, not as a body error.
    auto r = fetch(*client, server.url("/bomb"), {mode, 1u << 20});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->body_bytes, 1u << 20);
    EXPECT_EQ(r->body.size(), mode == BodyPlan::Mode::kKeep ? (1u << 20) : 0u);
    EXPECT_TRUE(r->truncated);
    EXPECT_FALSE(r->body_error.has_value());
  }
}

TEST(HttpClient, FailureAfterTheHeadKeepsTheHeadAndReportsTheBodyError) {
  TestServer server;
  server.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/html", [&](size_t offset, httplib::DataSink& sink) {
      // The first call sends 16 bytes, so the next one comes with offset 16 and blocks at the
      // gate. The client then holds a head and part of a body when its time runs out.
      if (offset == 0) {
        sink.write("<html>first part", 16);
        return true;
      }
      server.wait_gate();  // stalls until the test is over
      sink.done();
      return true;
    });
  });
  server.start();
  // One second keeps the test short, as it has to wait for the whole time-out.
  auto client = make_client(1);
  auto r = fetch(*client, server.url("/slow"), keep(1'000'000));
  // Opened before the assertions, since a failed ASSERT leaves the test at once and the handler
  // would still be waiting.
  server.open_gate();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "<html>first part");
  ASSERT_TRUE(r->body_error.has_value());
  EXPECT_EQ(r->body_error->message(), "Timeout was reached");
}

TEST(HttpClient, OverlongHeadersAreNamed) {
  // libcurl refuses a single header line over 100 KiB on its own; the head as
  // a whole is capped at 256 KiB by the client.
  struct Case {
    std::string path;
    std::string headers;
    std::optional<std::string> error;
  };
  // One such line passes both limits. Three of them make about 270 KiB, over the cap of 256 KiB
  // for the head although no single line is over 100 KiB, so "/head" and "/line" reach different
  // errors.
  const std::string line_90k = "X-Long: " + std::string(90 * 1024, 'a') + "\r\n";
  const Case cases[] = {
      {"/fine", line_90k, std::nullopt},
      {"/line", "X-Long: " + std::string(200 * 1024, 'a') + "\r\n",
       "a response header line is too long"},
      {"/head", line_90k + line_90k + line_90k, "the response head is larger than 256 KiB"},
  };
  RawServer server([&](const std::string& target) {
    for (const auto& c : cases) {
      if (c.path == target) return "HTTP/1.1 200 OK\r\n" + c.headers + "Content-Length: 2\r\n\r\nok";
    }
    // Wrapped in std::string because both returns of the lambda must have the same type for its
    // return type to be deduced.
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  auto client = make_client();
  for (const auto& c : cases) {
    auto r = fetch(*client, server.url(c.path), keep(100));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().to_string();
      EXPECT_EQ(r->body, "ok");
      ASSERT_NE(r->head.find("x-long"), nullptr);
      // The size is that of the value alone, without the name, the separator or the line end.
      EXPECT_EQ(r->head.find("x-long")->size(), 90u * 1024);
    } else {
      // With no complete head there is nothing to hand back, so the whole request fails rather
      // than giving a response with a body error.
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().to_string(), *c.error) << c.path;
    }
  }
}

TEST(HttpClient, NoResponseIsAnError) {
  // A port that nothing listens on: bind one, note it, close it.
  int port = 0;
  {
    TestServer closed;
    closed.start();
    port = closed.port();
  }
  auto client = make_client(5);
  auto r = fetch(*client, "http://127.0.0.1:" + std::to_string(port) + "/", keep(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Couldn't connect to server");

  // Only http and https are requested.
  auto file = fetch(*client, "file:///etc/passwd", keep(1000));
  ASSERT_FALSE(file.has_value());
}

TEST(HttpClient, CancelEndsAStalledTransfer) {
  TestServer server;
  server.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_gate();
    res.set_content("late", "text/plain");
  });
  server.start();
  // The long time-out makes sure that it is the cancel, and not the clock, that ends the transfer.
  auto client = make_client(60);
  auto cancel = std::make_shared<CancelSignal>();
  CrawlExecutor executor;
  auto future = executor.spawn(client->get(server.url("/stall"), fixed_body_plan(keep(10)), cancel));
  while (server.hits("/stall") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The hit count has shown the request at the server, so this interrupts a live transfer instead
  // of stopping one that has not begun.
  cancel->cancel();
  auto r = future.get();
  // Opened only after the future has delivered, so the late answer cannot be what ended the
  // request.
  server.open_gate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "request cancelled");
  // Once raised, later requests fail at once.
  auto later = run_task(client->get(server.url("/stall"), fixed_body_plan(keep(10)), cancel));
  ASSERT_FALSE(later.has_value());
}

TEST(HttpClient, ExecutorDestroyedWithATransferInFlight) {
  TestServer server;
  server.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_gate();
    res.set_content("late", "text/plain");
  });
  server.server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  auto client = make_client(60);
  auto cancel = std::make_shared<CancelSignal>();
  // Declared outside the block so that it outlives the executor and can show what became of the
  // coroutine.
  std::future<Result<HttpResponse>> orphan;
  {
    CrawlExecutor executor;
    orphan = executor.spawn(client->get(server.url("/stall"), fixed_body_plan(keep(10)), cancel));
    while (server.hits("/stall") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The transfer ended with its executor; the awaiting coroutine was
  // destroyed without being resumed. Ending it again now must not post into
  // the freed executor.
  cancel->cancel();
  // The coroutine's promise was destroyed without a value or an exception being set, which the
  // future reports as a broken promise.
  EXPECT_THROW((void)orphan.get(), std::future_error);
  // The client goes on serving other executors.
  auto r = fetch(*client, server.url("/ok"), keep(10));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpClient, ShutdownFailsActiveTransfers) {
  TestServer server;
  server.server.Get(R"(/stall/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_gate();
    res.set_content("late", "text/plain");
  });
  server.start();
  auto client = make_client(60);
  CrawlExecutor executor;
  std::vector<std::future<Result<HttpResponse>>> futures;
  for (int i = 0; i < 3; ++i) {
    const std::string url = server.url("/stall/" + std::to_string(i));
    futures.push_back(executor.spawn(client->get(url, fixed_body_plan(keep(10)))));
  }
  // All three are with the client; one is on the wire (the others wait for
  // that connection or have their own: both must end).
  auto hits = [&] {
    return server.hits("/stall/0") + server.hits("/stall/1") + server.hits("/stall/2");
  };
  // Both conditions matter: three in flight means all the coroutines are with the executor, and a
  // hit means at least one transfer is really under way when the client goes.
  while (executor.in_flight() < 3 || hits() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The awaiting coroutines do not keep the client alive: dropping the last
  // owner shuts it down.
  client.reset();
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "HTTP client shut down");
  }
  server.open_gate();

  // A request made after an explicit shutdown fails at once.
  auto closed = make_client();
  closed->shutdown();
  auto late = run_task(closed->get(server.url("/stall/9"), fixed_body_plan(keep(10))));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "HTTP client shut down");
  // Shows that the refusal came from the client itself, before anything was sent.
  EXPECT_EQ(server.hits("/stall/9"), 0);
}

TEST(HttpClient, ManyConcurrentRequestsOnOneClient) {
  TestServer server;
  server.server.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes the number in the path, so that an answer delivered to the wrong request shows up as
    // a body mismatch.
    res.set_content(req.matches[1].str(), "text/plain");
  });
  server.start();
  auto client = make_client();
  CrawlExecutor executor;
  std::vector<std::future<bool>> futures;
  for (int i = 0; i < 40; ++i) {
    // Parameters, not captures: the coroutine frame outlives the lambda.
    auto one = [](std::shared_ptr<HttpClient> c, std::string url, std::string want) -> asio::awaitable<bool> {
      auto r = co_await c->get(std::move(url), fixed_body_plan(keep(100)));
      co_return r.has_value() && r->body == want;
    };
    // The client pointer and both strings are passed by value and live in the coroutine frame,
    // which runs on after this loop pass has destroyed the lambda and its temporaries.
    futures.push_back(executor.spawn(one(client, server.url("/n/" + std::to_string(i)), std::to_string(i))));
  }
  for (auto& f : futures) EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace mlk
