/*
 * Checks that robots.txt is fetched once for each origin and that its answer, or the lack of one,
 * decides which URLs are allowed. Lookups go through one coroutine helper, run either one after
 * another or as many tasks on an executor, against local servers that count their hits. Callers
 * that arrive during a fetch wait for it and share its result. The concurrent tests hold the
 * server's answer at a gate until the other callers are waiting, so the gate, the drain and the
 * release must keep their order.
 */
#include "engine/robots_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/test_server.h"

namespace mlk {
namespace {

using testing::run_task;
using testing::TestServer;

std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create({"TestBot/1.0", 10});
  EXPECT_TRUE(client.has_value());
  return std::move(client).value();
}

Url url(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u.has_value()) << text;
  return std::move(u).value();
}

// Takes everything by value because a spawned task outlives the call that made it. The coroutine's
// own copies of the pointers keep the cache and client alive while robots_for_origin works on
// references to them.
asio::awaitable<std::shared_ptr<const RobotsFile>> lookup(std::shared_ptr<RobotsCache> cache,
                                                          std::shared_ptr<HttpClient> client,
                                                          std::string page,
                                                          std::shared_ptr<CancelSignal> cancel = nullptr) {
  co_return co_await robots_for_origin(*cache, *client, url(page), std::move(cancel));
}

// Lets every task already posted to the executor run up to its first wait.
void drain(CrawlExecutor& executor) {
  // Each round queues an empty task and waits for it to finish, which gives work queued earlier a
  // chance to run. Several rounds also cover work that those tasks queue in their turn.
  for (int i = 0; i < 4; ++i) executor.spawn([]() -> asio::awaitable<void> { co_return; }()).get();
}

TEST(RobotsCache, AnswersBecomeRobotsFiles) {
  // The rule stands at the front, and the filler alone is as long as the cap, so the body is 34
  // bytes too long and the cut falls inside the comment.
  const std::string big = "User-agent: *\nDisallow: /private\n" + std::string(ROBOTS_MAX_BYTES, '#') + "\n";
  // One server per answer: each origin has its own robots.txt.
  auto serve = [](int status, std::string body, std::string location = "") {
    auto s = std::make_unique<TestServer>();
    s->server.Get("/robots.txt", [status, body, location](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!location.empty()) res.set_header("Location", location);
      res.set_content(body, "text/plain");
    });
    s->start();
    return s;
  };
  auto ok = serve(200, "User-agent: TestBot\nDisallow: /private\nSitemap: https://example.com/s.xml\n");
  // The three answers other than 200 carry a rule that forbids everything. If such a body were
  // ever applied, the checks for allowed URLs below would fail.
  auto missing = serve(404, "User-agent: *\nDisallow: /\n");
  auto failing = serve(503, "User-agent: *\nDisallow: /\n");
  auto moved = serve(301, "User-agent: *\nDisallow: /\n", "/elsewhere.txt");
  auto oversized = serve(200, big);

  auto cache = std::make_shared<RobotsCache>("TestBot");
  auto client = make_client();

  auto f = run_task(lookup(cache, client, ok->url("/page")));
  EXPECT_EQ(f->status, 200);
  ASSERT_TRUE(f->rules.has_value());
  EXPECT_FALSE(robots_allows(*f, ok->url("/private/x")));
  EXPECT_TRUE(robots_allows(*f, ok->url("/public")));
  EXPECT_EQ(f->rules->sitemaps, std::vector<std::string>{"https://example.com/s.xml"});

  // For these answers the status is kept, but body and rules stay empty, and without rules every
  // URL is allowed.
  for (auto* s : {missing.get(), failing.get(), moved.get()}) {
    auto r = run_task(lookup(cache, client, s->url("/")));
    EXPECT_TRUE(r->status.has_value());
    EXPECT_FALSE(r->body.has_value());
    EXPECT_FALSE(r->rules.has_value());
    EXPECT_TRUE(robots_allows(*r, s->url("/anything")));
  }
  // The redirect is not followed: its target was never requested.
  EXPECT_EQ(moved->hits("/elsewhere.txt"), 0);

  // A body past the cap is cut to it; the rules before the cut still apply.
  auto cut = run_task(lookup(cache, client, oversized->url("/")));
  ASSERT_TRUE(cut->body.has_value());
  EXPECT_LE(cut->body->size(), ROBOTS_MAX_BYTES);
  EXPECT_FALSE(robots_allows(*cut, oversized->url("/private")));

  // Each origin was asked once, and every filled slot's row is handed out
  // once, in the order the origins were first asked for.
  for (auto* s : {ok.get(), missing.get(), failing.get(), moved.get(), oversized.get()}) {
    EXPECT_EQ(s->hits("/robots.txt"), 1);
  }
  auto rows = cache->take_new_rows();
  // Five origins give five rows, the failed answers included. Row 1 is the 404 because that server
  // was asked second.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].origin, ok->base());
  EXPECT_EQ(rows[1].status, 404);
  EXPECT_TRUE(cache->take_new_rows().empty());
}

// Twenty callers for different pages of one origin must cause a single request and all get the
// same object.
TEST(RobotsCache, ManyCallersOneRequest) {
  TestServer server;
  server.server.Get("/robots.txt", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back so that the fetch is still under way when the other callers arrive.
    server.wait_gate();
    res.set_content("User-agent: *\nDisallow: /no\n", "text/plain");
  });
  server.start();
  auto cache = std::make_shared<RobotsCache>("TestBot");
  auto client = make_client();
  CrawlExecutor executor;
  std::vector<std::future<std::shared_ptr<const RobotsFile>>> futures;
  for (int i = 0; i < 20; ++i) {
    futures.push_back(executor.spawn(lookup(cache, client, server.url("/p" + std::to_string(i)))));
  }
  while (server.hits("/robots.txt") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first request has reached the server by now; draining lets the remaining lookups get as
  // far as waiting. Without it, some might start after the answer and merely find it stored.
  drain(executor);
  server.open_gate();
  std::shared_ptr<const RobotsFile> first = futures[0].get();
  // Compares pointers, not contents, so an equal copy would not pass.
  for (std::size_t i = 1; i < futures.size(); ++i) EXPECT_EQ(futures[i].get(), first);  // one shared answer
  EXPECT_EQ(server.hits("/robots.txt"), 1);
  EXPECT_FALSE(robots_allows(*first, server.url("/no")));
}

// A failed fetch must wake those who wait on it; otherwise the get() calls below would block
// forever.
TEST(RobotsCache, WaitersAreReleasedWhenTheFetchFails) {
  TestServer server;
  server.server.Get("/robots.txt", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_gate();
    res.set_content("User-agent: *\nDisallow: /\n", "text/plain");
  });
  server.start();
  auto cache = std::make_shared<RobotsCache>("TestBot");
  auto client = make_client();
  auto cancel = std::make_shared<CancelSignal>();
  CrawlExecutor executor;
  std::vector<std::future<std::shared_ptr<const RobotsFile>>> futures;
  // All five share one cancel signal, so whichever of them does the fetch is the one that gets
  // cancelled.
  for (int i = 0; i < 5; ++i) futures.push_back(executor.spawn(lookup(cache, client, server.url("/"), cancel)));
  while (server.hits("/robots.txt") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  drain(executor);
  cancel->cancel();  // the one request fails: no answer
  for (auto& f : futures) {
    // The result is a file without a status, not a null pointer. It allows the URL although the
    // held-back body would have forbidden it, so nothing of that body was used.
    auto file = f.get();
    EXPECT_FALSE(file->status.has_value());
    EXPECT_TRUE(robots_allows(*file, server.url("/")));
  }
  // Lets the handler that is still waiting at the gate finish.
  server.open_gate();

  // An origin nobody listens on: no answer, every URL allowed.
  int port = 0;
  {
    // Starting and then destroying a server yields a port that was free a moment ago and has no
    // listener now.
    TestServer closed;
    closed.start();
    port = closed.port();
  }
  auto none = run_task(lookup(cache, client, "http://127.0.0.1:" + std::to_string(port) + "/x"));
  EXPECT_FALSE(none->status.has_value());
  EXPECT_FALSE(none->body.has_value());
}

TEST(RobotsCache, EverySchemeHostAndPortIsItsOwnOrigin) {
  RobotsCache cache("TestBot");
  // The second member of the result tells whether this call was the first to claim the origin.
  // Port 443 is the default for https, so naming it gives the same origin, while another scheme,
  // port or host gives a new one.
  EXPECT_TRUE(cache.claim(url("https://example.com/a").origin()).second);
  EXPECT_FALSE(cache.claim(url("https://example.com:443/b").origin()).second);  // default port
  EXPECT_TRUE(cache.claim(url("http://example.com:8080/a").origin()).second);
  EXPECT_TRUE(cache.claim(url("http://example.com/a").origin()).second);
  EXPECT_TRUE(cache.claim(url("https://www.example.com/a").origin()).second);

  // Over the wire: the same server reached as 127.0.0.1 and as localhost.
  TestServer server;
  server.server.Get("/robots.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("User-agent: *\nAllow: /\n", "text/plain");
  });
  server.start();
  auto shared = std::make_shared<RobotsCache>("TestBot");
  auto client = make_client();
  const std::string port = std::to_string(server.port());
  run_task(lookup(shared, client, "http://127.0.0.1:" + port + "/a"));
  run_task(lookup(shared, client, "http://localhost:" + port + "/b"));
  // Repeats the first origin with another path. Three lookups therefore make 2 requests and 2
  // rows, even though a single server answers them all.
  run_task(lookup(shared, client, "http://127.0.0.1:" + port + "/c"));
  EXPECT_EQ(server.hits("/robots.txt"), 2);
  EXPECT_EQ(shared->take_new_rows().size(), 2u);
}

}  // namespace
}  // namespace mlk
