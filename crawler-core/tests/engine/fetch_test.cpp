/*
 * Checks how a fetched page becomes a result row, first through the rule functions alone and then
 * through fetch_page against HTTP servers on the local machine. A FetchPage test registers its
 * answers, starts the server and then builds a Harness, which takes the base URL from it and makes
 * the fetch context. Harness::fetch wraps a path in a frontier entry and runs the coroutine to its
 * end, so the test can compare the row, links, redirect and requeue entry it returns. ManualClock
 * is shared by the harness and the context, so waits cost no real time yet can be read back;
 * network timeouts still run in real time.
 */
#include "engine/fetch.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/test_server.h"
#include "support/gzip.h"
#include "support/raw_server.h"

namespace mlk {
namespace {

using namespace std::chrono_literals;
using testing::gzip;
using testing::run_task;
using testing::TestServer;

// Time stands still until someone sleeps; sleeps are recorded and return at
// once.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wall_now() const override {
    // A constant: sleep_for moves only the steady time, so wall time stays the same however long a
    // test "sleeps".
    return std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));
  }
  // The cancel signal is ignored and the answer is always true, so a sleep on this clock ends as
  // completed.
  asio::awaitable<bool> sleep_for(std::chrono::nanoseconds d, std::shared_ptr<CancelSignal>) const override {
    {
      // The record and the advance share one lock, so another thread cannot read the new sleep
      // together with the old time.
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      now_ += d;
    }
    co_return true;
  }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  // The clock's overrides are const, but sleeping has to change the time and the record; hence
  // mutable on all three members.
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point now_{1000h};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

// The text must be a valid URL: EXPECT_TRUE records a failure but does not stop, and value() is
// called all the same.
Url url(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u.has_value()) << text;
  return std::move(u).value();
}

// Holds one fetch context and the base URL its paths are joined to. Robots state and backoff live
// in the context, so successive fetches through one harness affect each other, which several tests
// rely on.
struct Harness {
  // The server must be started first, as its base URL is read here. max_body is in bytes (10 << 20
  // is 10,485,760) and timeout in seconds.
  explicit Harness(TestServer& s, std::uint64_t max_body = 10 << 20, std::uint64_t timeout = 10)
      : Harness(s.base(), max_body, timeout) {}
  explicit Harness(std::string base_url, std::uint64_t max_body = 10 << 20, std::uint64_t timeout = 10)
      : base(std::move(base_url)) {
    CrawlConfig config = default_crawl_config(url(base + "/"));
    config.user_agent = "TestBot/1.0";
    config.robots_agent = "TestBot";
    config.max_rps = 1000;
    config.max_body_bytes = max_body;
    config.timeout_secs = timeout;
    // The pointer is kept here as well as given to the context, so a test can read the sleeps that
    // its fetches caused.
    clock = std::make_shared<ManualClock>();
    auto made = make_fetch_context(std::move(config), {}, clock);
    EXPECT_TRUE(made.has_value());
    ctx = std::move(made).value();
  }

  // The path begins with a slash and is appended to base. Found-via "link" and depth 2 are fixed,
  // and tests expect to find both again in the row. attempts is the number of this try, counted
  // from 1.
  FetchResult fetch(const std::string& path, bool internal = true, std::uint8_t attempts = 1) {
    FrontierEntry entry{url(base + path), "link", 2, internal, attempts};
    return run_task(fetch_page(std::move(entry), ctx));
  }

  std::string base;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FetchContext> ctx;
};

// Registers a fixed answer for one path. It may be called before or after the server starts.
void serve(TestServer& s, const std::string& path, int status, std::string content_type, std::string body,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Captures by value: the handler runs long after this call has returned, when the parameters are
  // gone.
  s.server.Get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_content(body, content_type);
  });
}

TEST(FetchRules, HeaderTextAndHtml) {
  HttpHead head;
  // Header names are stored in mixed case and looked up in lower case below. The last
  // control-character literal is split in two because "\x01b" would be read as a single hex
  // escape. Tab is accepted inside a value; other control characters and non-ASCII bytes make the
  // value unreadable.
  head.headers = {{"Content-Type", "text/html; charset=UTF-8"},
                  {"X-Robots-Tag", "  spaced\tvalue"},
                  {"Bad", "caf\xC3\xA9"},
                  {"Ctl", "a\x01" "b"},
                  {"Content-Type", "text/plain"}};
  EXPECT_EQ(header_text(head, "content-type"), "text/html; charset=UTF-8");  // the first value
  EXPECT_EQ(header_text(head, "x-robots-tag"), "  spaced\tvalue");
  EXPECT_EQ(header_text(head, "bad"), std::nullopt);
  EXPECT_EQ(header_text(head, "ctl"), std::nullopt);
  EXPECT_EQ(header_text(head, "missing"), std::nullopt);

  // The test is a plain, case-sensitive prefix match: "text/htmlx" passes, while "TEXT/HTML" and a
  // leading space do not.
  const std::pair<std::optional<std::string>, bool> types[] = {
      {"text/html", true},         {"text/html;charset=UTF-8", true}, {"text/htmlx", true},
      {"TEXT/HTML", false},        {"application/xhtml+xml", false},  {" text/html", false},
      {"text/plain", false},       {std::nullopt, false},
  };
  for (const auto& [type, html] : types) EXPECT_EQ(is_html_content_type(type), html) << type.value_or("-");

  // A charset that cannot be read (a byte header_text refuses) counts as no
  // charset; such a byte anywhere else still makes the header absent.
  const std::pair<std::string, std::optional<std::string>> content_types[] = {
      {"text/html; charset=UTF-8", "text/html; charset=UTF-8"},
      {"text/html; charset=klingon", "text/html; charset=klingon"},
      {"text/html; charset=\xff", "text/html"},
      {"text/html ;CharSet = caf\xe9; level=1", "text/html ; level=1"},
      {"text/html; q=\xff", std::nullopt},
      {"text/h\xfftml; charset=utf-8", std::nullopt},
  };
  // A charset is removed together with its semicolon and the rest is left as it was, so "text/html
  // ;CharSet = ...; level=1" becomes "text/html ; level=1". A readable but unknown name such as
  // klingon stays.
  for (const auto& [value, expected] : content_types) {
    HttpHead h;
    h.headers = {{"Content-Type", value}};
    EXPECT_EQ(content_type_text(h), expected) << value;
  }
  EXPECT_EQ(content_type_text(HttpHead{}), std::nullopt);

  // The key is the host in lower case without the port, so two ports of one host share a key. An
  // IPv6 address keeps its brackets.
  EXPECT_EQ(host_key(url("http://Example.COM:8080/a")), "example.com");
  EXPECT_EQ(host_key(url("http://[::1]:80/")), "[::1]");
}

// Shares are granted in arrival order while they fit; a page larger than the
// whole budget waits for it to be free and then holds all of it.
TEST(FetchRules, ExtractionBudgetBoundsPagesInArrivalOrder) {
  asio::io_context io;
  // Runs every handler that is ready, and those they make ready, until none
  // is left: nothing here waits on time, so no machine is too busy for it.
  auto settle = [&io] {
    // An io_context that has run out of work is stopped, and poll() would then return 0 at once;
    // restart() lets later calls of settle run new handlers.
    io.restart();
    while (io.poll() > 0) {
    }
  };
  auto budget = std::make_shared<ExtractionBudget>(10);
  std::vector<std::string> granted;
  // A share gives its bytes back when destroyed, so erasing from this vector is how the test
  // releases budget. The order is that of the grants.
  std::vector<ExtractionBudget::Share> held;
  int waits_seen = 0;
  budget->on_wait = [&] { ++waits_seen; };
  // The coroutine takes its arguments by value because it outlives the loop variables passed to
  // it. Its reference captures live in the lambda object, so take itself must exist until the last
  // coroutine ends.
  auto take = [&](std::string name, std::uint64_t bytes,
                  std::shared_ptr<CancelSignal> cancel = nullptr) -> asio::awaitable<void> {
    auto share = co_await ExtractionBudget::acquire(budget, bytes, cancel);
    // An empty share means that the wait was cancelled; such a caller holds nothing and must not
    // be added to held.
    granted.push_back(share ? name : name + " cancelled");
    if (share) held.push_back(std::move(*share));
  };
  auto cancel = std::make_shared<CancelSignal>();
  for (auto [name, bytes] : {std::pair<std::string, std::uint64_t>{"a", 6}, {"b", 4}, {"huge", 50}, {"c", 1}}) {
    asio::co_spawn(io, take(name, bytes), asio::detached);
  }
  // Queues last, behind huge and c, and is the one request that can be cancelled.
  asio::co_spawn(io, take("gone", 1, cancel), asio::detached);
  settle();
  // a and b fill the budget; c, though small, waits behind the huge page.
  EXPECT_EQ(granted, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(budget->in_use(), 10u);
  // huge, c and gone had to wait; a and b were granted at once and did not trigger on_wait.
  EXPECT_EQ(waits_seen, 3);
  cancel->cancel();
  settle();
  EXPECT_EQ(granted.back(), "gone cancelled");

  held.erase(held.begin());  // a gives its 6 back: not enough for the huge page
  settle();
  // Still a, b and "gone cancelled": 4 of 10 bytes are in use, and huge needs all 10.
  EXPECT_EQ(granted.size(), 3u);
  held.clear();  // b too: the huge page takes the whole budget, c waits on
  settle();
  EXPECT_EQ(granted.back(), "huge");
  // The request for 50 is charged as 10, the size of the budget; charged in full it could never be
  // granted.
  EXPECT_EQ(budget->in_use(), 10u);
  held.clear();
  settle();
  EXPECT_EQ(granted.back(), "c");
  EXPECT_EQ(budget->in_use(), 1u);
  held.clear();
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(FetchRules, IndexabilityTable) {
  struct Case {
    // No value stands for a request without a status, which is judged "non_200" like a wrong
    // status.
    std::optional<std::uint16_t> status;
    bool html;
    std::optional<std::string> meta_robots, x_robots_tag, canonical;
    std::optional<std::string_view> expected;
  };
  const std::string u = "https://example.com/page";
  // The rules run in a fixed order: status, content type, noindex, canonical. So a row with 404,
  // no HTML and noindex is "non_200", and noindex wins over a canonical. Noindex is found in any
  // letter case, in the meta tag or the header, also behind a bot name. A canonical that differs
  // by just a final slash counts as another URL.
  const Case cases[] = {
      {200, true, {}, {}, {}, std::nullopt},
      {201, true, {}, {}, {}, "non_200"},
      {404, true, {}, {}, {}, "non_200"},
      {std::nullopt, true, {}, {}, {}, "non_200"},
      {200, false, {}, {}, {}, "not_html"},
      {200, true, "NOINDEX, follow", {}, {}, "noindex"},
      {200, true, {}, "googlebot: noindex", {}, "noindex"},
      {200, true, "index", "NoIndex", u, "noindex"},
      {200, true, {}, {}, u + "/", "canonicalised"},
      {200, true, {}, {}, u, std::nullopt},
      {404, false, "noindex", {}, {}, "non_200"},  // the first rule that applies
  };
  for (const auto& c : cases) {
    ResourceRow row;
    row.url = u;
    row.status = c.status;
    row.meta_robots = c.meta_robots;
    row.x_robots_tag = c.x_robots_tag;
    row.canonical = c.canonical;
    EXPECT_EQ(indexability_of(row, c.html), c.expected)
        << c.status.value_or(0) << " " << c.html << " " << c.meta_robots.value_or("-");
  }
}

TEST(FetchRules, OnlyExtractedBodiesAreKept) {
  auto head = [](std::uint16_t status, std::string type) {
    HttpHead h;
    h.status = status;
    h.headers = {{"Content-Type", std::move(type)}};
    return h;
  };
  using M = BodyPlan::Mode;
  struct Case {
    bool internal;
    std::uint8_t attempts;
    std::uint16_t status;
    std::string type;
    M mode;
  };
  // Internal 2xx HTML is kept for extraction; other internal answers are read only for their size.
  // External pages are skipped, and so are 429 and 503 on attempts 1 and 2, since those will be
  // requested again. On attempt 3 the answer is final, so its body is counted.
  const Case cases[] = {
      {true, 1, 200, "text/html", M::kKeep},      {true, 1, 204, "text/html; charset=x", M::kKeep},
      {true, 1, 404, "text/html", M::kCount},     {true, 1, 301, "text/html", M::kCount},
      {true, 1, 200, "image/png", M::kCount},     {true, 1, 200, "TEXT/HTML", M::kCount},
      {false, 1, 200, "text/html", M::kSkip},     {true, 1, 429, "text/html", M::kSkip},
      {true, 2, 503, "text/html", M::kSkip},      {true, 3, 429, "text/html", M::kCount},
  };
  for (const auto& c : cases) {
    const BodyPlan plan = fetch_body_plan(c.internal, c.attempts, 777, head(c.status, c.type));
    EXPECT_EQ(plan.mode, c.mode) << c.internal << " " << c.status << " " << c.type;
    // A skipped body has no limit to compare; in the other modes the limit passed in must come out
    // unchanged.
    if (plan.mode != M::kSkip) {
      EXPECT_EQ(plan.limit, 777u);
    }
  }
}

TEST(FetchPage, ContentTypesAndIndexability) {
  TestServer s;
  const std::string page = "<html><head><title>T</title></head><body><h1>H</h1> one two</body></html>";
  serve(s, "/html", 200, "text/html;charset=UTF-8", page);
  serve(s, "/upper", 200, "TEXT/HTML", page);
  serve(s, "/xhtml", 200, "application/xhtml+xml", page);
  serve(s, "/latin", 200, "text/html; charset=caf\xE9", page);
  serve(s, "/ff", 200, "text/html; charset=\xff", page + "<a href='/next'>next</a>");
  serve(s, "/bad-param", 200, "text/html; q=\xff", page);
  serve(s, "/noindex", 200, "text/html",
        "<html><head><meta name=robots content='NOINDEX, follow'><title>N</title></head></html>");
  serve(s, "/canon", 200, "text/html", "<html><head><link rel=canonical href='/canon/'></head></html>");
  serve(s, "/self", 200, "text/html", "<html><head><link rel=canonical href='/self'></head></html>");
  serve(s, "/missing", 404, "text/html", "<html><title>Not found</title><a href='/x'>x</a></html>");
  serve(s, "/ext", 200, "text/html", page, {{"X-Robots-Tag", "googlebot: noindex"}});
  // No robots.txt is registered here, so the server answers 404 for it and the pages below stay
  // allowed.
  s.start();
  Harness h(s);

  struct Case {
    std::string path;
    bool internal;
    std::optional<std::string> content_type;
    std::optional<std::string> indexability;
    std::optional<std::string> title;
  };
  // The header is stored as sent, even where it fails the HTML test, as for "TEXT/HTML". "/ext"
  // shows that an external page can still be noindex through its header, though its title stays
  // empty because the body is not read.
  const Case cases[] = {
      {"/html", true, "text/html;charset=UTF-8", std::nullopt, "T"},
      {"/upper", true, "TEXT/HTML", "not_html", std::nullopt},
      {"/xhtml", true, "application/xhtml+xml", "not_html", std::nullopt},
      // An unreadable charset is dropped: the page is still read as HTML.
      {"/latin", true, "text/html", std::nullopt, "T"},
      {"/ff", true, "text/html", std::nullopt, "T"},
      {"/bad-param", true, std::nullopt, "not_html", std::nullopt},
      {"/noindex", true, "text/html", "noindex", "N"},
      {"/canon", true, "text/html", "canonicalised", std::nullopt},
      {"/self", true, "text/html", std::nullopt, std::nullopt},
      {"/missing", true, "text/html", "non_200", std::nullopt},
      {"/ext", false, "text/html", "noindex", std::nullopt},
  };
  for (const auto& c : cases) {
    FetchResult r = h.fetch(c.path, c.internal);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.row.outcome, "fetched");
    // The error is dereferenced only when the check fails, which is exactly when it has a value.
    EXPECT_FALSE(r.row.error.has_value()) << *r.row.error;
    EXPECT_EQ(r.row.content_type, c.content_type);
    EXPECT_EQ(r.row.indexability, c.indexability);
    EXPECT_EQ(r.row.indexable, !c.indexability.has_value());
    EXPECT_EQ(r.row.title, c.title);
    EXPECT_TRUE(r.row.ttfb_ms.has_value());
    EXPECT_EQ(r.row.depth, 2u);
    EXPECT_EQ(r.row.found_via, "link");
    EXPECT_FALSE(r.requeue.has_value());
  }

  FetchResult ff = h.fetch("/ff");
  // ASSERT rather than EXPECT, because the next line indexes the vector.
  ASSERT_EQ(ff.links.size(), 1u);
  EXPECT_EQ(ff.links[0].url.href(), s.url("/next"));

  FetchResult ok = h.fetch("/html");
  EXPECT_EQ(ok.row.h1, "H");
  EXPECT_EQ(ok.row.h1_count, 1u);
  EXPECT_EQ(ok.row.size_bytes, page.size());
  EXPECT_TRUE(ok.row.content_hash.has_value());

  // A 404 page is read for its size but not extracted.
  FetchResult missing = h.fetch("/missing");
  EXPECT_EQ(missing.row.status, 404);
  EXPECT_GT(missing.row.size_bytes.value_or(0), 0u);
  EXPECT_TRUE(missing.links.empty());

  // An external page is not read: its size is the declared length.
  FetchResult ext = h.fetch("/ext", false);
  EXPECT_EQ(ext.row.size_bytes, page.size());
  EXPECT_FALSE(ext.row.internal);
}

TEST(FetchPage, RobotsBlockInternalUrlsOnly) {
  TestServer s;
  serve(s, "/robots.txt", 200, "text/plain", "User-agent: TestBot\nDisallow: /private\n");
  serve(s, "/private/page", 200, "text/html", "<title>secret</title>");
  s.start();
  Harness h(s);
  // The path is disallowed for TestBot, the robots_agent set by Harness. The row gets no status,
  // and the hit count of 0 proves that the page was never requested.
  FetchResult blocked = h.fetch("/private/page");
  EXPECT_EQ(blocked.row.outcome, "blocked_by_robots");
  EXPECT_EQ(blocked.row.indexability, "blocked_by_robots");
  EXPECT_FALSE(blocked.row.status.has_value());
  EXPECT_FALSE(blocked.row.indexable);
  EXPECT_EQ(s.hits("/private/page"), 0);

  // External URLs are never tested against robots.txt.
  FetchResult external = h.fetch("/private/page", false);
  EXPECT_EQ(external.row.outcome, "fetched");
  EXPECT_EQ(s.hits("/private/page"), 1);
  // Still the single request made for the internal fetch: the external one did not ask for
  // robots.txt again.
  EXPECT_EQ(s.hits("/robots.txt"), 1);

  // With respect_robots off, nothing is tested.
  h.ctx->settings.respect_robots = false;
  EXPECT_EQ(h.fetch("/private/page").row.outcome, "fetched");
}

TEST(FetchPage, ThrottledAnswersBackOffAndRetryTwiceThenAreStored) {
  TestServer s;
  serve(s, "/robots.txt", 404, "text/plain", "");
  serve(s, "/busy", 429, "text/html", "<title>busy</title>", {{"Retry-After", "0"}});
  serve(s, "/ok", 200, "text/html", "<title>ok</title>");
  s.start();
  Harness h(s);
  // Backoff is kept per host without the port, so this is the key for the test server.
  const std::string host = "127.0.0.1";

  FetchResult first = h.fetch("/busy", true, 1);
  ASSERT_TRUE(first.requeue.has_value());
  EXPECT_EQ(first.requeue->attempts, 2);
  EXPECT_EQ(first.requeue->url.href(), s.url("/busy"));
  EXPECT_EQ(first.requeue->depth, 2u);
  auto entry = h.ctx->backoff->entry(host);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->failures, 1u);
  // The interval is 500 ms after the first throttled answer and 2 s after the third, as doubling
  // gives: 500, 1000, 2000. Retry-After is 0, so the pause ends at the current time and the later
  // sleep comes from the interval alone.
  EXPECT_EQ(entry->interval, 500ms);
  EXPECT_EQ(entry->pause_until, h.clock->now());

  // The next request to the host waits the interval first.
  FetchResult second = h.fetch("/busy", true, 2);
  ASSERT_TRUE(second.requeue.has_value());
  EXPECT_EQ(second.requeue->attempts, 3);
  ASSERT_FALSE(h.clock->sleeps().empty());
  EXPECT_EQ(h.clock->sleeps().back(), 500ms);

  // Third attempt: stored like any other answer.
  FetchResult third = h.fetch("/busy", true, 3);
  EXPECT_FALSE(third.requeue.has_value());
  EXPECT_EQ(third.row.status, 429);
  EXPECT_EQ(third.row.indexability, "non_200");
  EXPECT_EQ(s.hits("/busy"), 3);
  // The third answer is stored instead of retried, but it still counts as a failure of the host.
  EXPECT_EQ(h.ctx->backoff->entry(host)->failures, 3u);
  EXPECT_EQ(h.ctx->backoff->entry(host)->interval, 2s);

  // Any other answer relaxes the host.
  EXPECT_EQ(h.fetch("/ok").row.status, 200);
  EXPECT_EQ(h.ctx->backoff->entry(host)->failures, 0u);
  // One good answer clears the failure count but only shortens the interval, from 2 s to 1.8 s, so
  // the host returns to full speed gradually.
  EXPECT_EQ(h.ctx->backoff->entry(host)->interval, 1800ms);
}

TEST(FetchPage, BodyCapReportsTheDeclaredLength) {
  TestServer s;
  serve(s, "/robots.txt", 404, "text/plain", "");
  const std::string big = "<html><head><title>Big</title></head><body>" + std::string(100'000, 'w') + "</body></html>";
  serve(s, "/big", 200, "text/html", big);
  s.start();
  {
    // The page is 100,057 bytes and the cap 10,000. The size comes from Content-Length, so it is
    // right although reading stopped early, and stopping at the cap is not an error.
    Harness h(s, 10'000);
    FetchResult r = h.fetch("/big");
    EXPECT_EQ(r.row.size_bytes, big.size());
    EXPECT_EQ(r.row.title, "Big");  // the kept prefix was extracted
    EXPECT_FALSE(r.row.error.has_value());
  }
  {
    // With a cap of 0 no prefix is kept, so there is no title, but the declared size is still
    // reported.
    Harness h(s, 0);
    FetchResult r = h.fetch("/big");
    EXPECT_EQ(r.row.size_bytes, big.size());
    EXPECT_FALSE(r.row.title.has_value());
  }
}

TEST(FetchPage, EncodedBodiesAndBombs) {
  TestServer s;
  serve(s, "/robots.txt", 404, "text/plain", "");
  const std::string page = "<html><head><title>Zipped</title></head><body>" + std::string(5000, 'z') + "</body></html>";
  const std::string zipped = gzip(page);
  // 32 MiB of spaces compress to very little, so only a limit on the decoded bytes can stop this
  // body. The title comes first so that it falls within the cap.
  const std::string bomb = gzip("<html><title>Bomb</title>" + std::string(32u << 20, ' '));
  s.server.Get("/gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(zipped, "text/html");
    res.set_header("Content-Encoding", "gzip");
  });
  s.server.Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bomb, "text/html");
    res.set_header("Content-Encoding", "gzip");
  });
  s.start();
  Harness h(s, 1 << 20);
  FetchResult gz = h.fetch("/gz");
  EXPECT_EQ(gz.row.title, "Zipped");
  EXPECT_EQ(gz.row.size_bytes, page.size());  // decoded bytes

  FetchResult b = h.fetch("/bomb");
  // Content-Length counts the compressed bytes of an encoded body, so it cannot serve as the page
  // size here; the row reports the 1,048,576 bytes decoded before the stop.
  EXPECT_EQ(b.row.size_bytes, 1u << 20);  // stopped at the cap
  EXPECT_EQ(b.row.title, "Bomb");
  EXPECT_FALSE(b.row.error.has_value());
}

TEST(FetchPage, BodyEndingBeforeItsDeclaredLengthIsAReadErrorSizedByWhatArrived) {
  // Declared lengths curl cannot honour (past 2^63 - 1) make it read to the
  // end of the connection without complaint; a short body under an honest
  // length is curl's own "partial file" error. Either way the page is the
  // 921 bytes that arrived. A chunked body's Content-Length is not its length.
  const std::string page =
      "<html><head><title>Short</title></head><body>" + std::string(862, 's') + "</body></html>";
  // The expected error texts below contain 921 literally, so a change to the page has to fail here
  // first.
  ASSERT_EQ(page.size(), 921u);
  // Writes raw answers, because these cases need Content-Length values that do not match the body.
  testing::RawServer server([&](const std::string& target) -> std::string {
    if (target == "/robots.txt") return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n";
    if (target == "/chunked") {
      char size[16];
      // A chunk size is written in hex: 921 becomes "399".
      std::snprintf(size, sizeof(size), "%zx", page.size());
      return head + "Transfer-Encoding: chunked\r\nContent-Length: 5000\r\n\r\n" + size + "\r\n" + page +
             "\r\n0\r\n\r\n";
    }
    // The path itself names the length to declare: "/5000" sends Content-Length: 5000 with the
    // same 921 bytes.
    return head + "Content-Length: " + target.substr(1) + "\r\n\r\n" + page;
  });
  struct Case {
    std::string declared;
    std::optional<std::string> error;  // the start of the row's error
  };
  const std::string partial = "reading the response body: Transferred a partial file";
  auto ended = [](const std::string& declared) {
    return "reading the response body: the body ended after 921 of " + declared + " declared bytes";
  };
  // 9223372036854775807 is the largest signed 64-bit value, so curl still notices the short body
  // itself. One more and curl reports nothing; the error then comes from comparing the declared
  // length with the bytes received.
  const Case cases[] = {
      {"921", std::nullopt},
      {"5000", partial},
      {"9223372036854775807", partial},
      {"9223372036854775808", ended("9223372036854775808")},
      {"18446744073709551615", ended("18446744073709551615")},
      {"chunked", std::nullopt},
  };
  Harness h(server.url(""));
  for (const auto& c : cases) {
    FetchResult r = h.fetch("/" + c.declared);
    EXPECT_EQ(r.row.status, 200) << c.declared;
    EXPECT_EQ(r.row.size_bytes, 921u) << c.declared;
    EXPECT_EQ(r.row.title, "Short") << c.declared;
    EXPECT_EQ(r.row.error.has_value(), c.error.has_value())
        << c.declared << ": " << r.row.error.value_or("-");
    // Both are tested again because the EXPECT above does not stop the loop when they disagree.
    if (c.error && r.row.error) {
      EXPECT_EQ(r.row.error->rfind(*c.error, 0), 0u) << *r.row.error;
    }
  }
}

TEST(FetchPage, BodyThatFailsAfterTheHeadKeepsTheStatusAndRecordsTheError) {
  TestServer s;
  serve(s, "/robots.txt", 404, "text/plain", "");
  s.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/html", [&](size_t offset, httplib::DataSink& sink) {
      // httplib calls the provider again with the number of bytes sent so far. The first call
      // sends the start of the page; the next one blocks at the gate, so the body stays
      // unfinished.
      if (offset == 0) {
        const std::string part = "<html><head><title>Partial</title></head><body>";
        sink.write(part.data(), part.size());
        return true;
      }
      s.wait_gate();
      sink.done();
      return true;
    });
  });
  s.start();
  // A timeout of one second, spent in real time, since the manual clock does not govern the
  // transfer.
  Harness h(s, 10 << 20, 1);
  FetchResult r = h.fetch("/slow");
  // Opened only after the fetch has returned, or the body would end normally. Without it the
  // handler would stay blocked in wait_gate.
  s.open_gate();
  EXPECT_EQ(r.row.outcome, "fetched");
  EXPECT_EQ(r.row.status, 200);
  ASSERT_TRUE(r.row.error.has_value());
  EXPECT_EQ(r.row.error->rfind("reading the response body: Timeout was reached", 0), 0u) << *r.row.error;
  EXPECT_EQ(r.row.title, "Partial");
  // The answer is chunked and declares no length, so the size is what arrived before the timeout.
  EXPECT_GT(r.row.size_bytes.value_or(0), 0u);
}

TEST(FetchPage, FailedRequestIsAnErrorRowAndLeavesBackoffAlone) {
  // Starting a server and destroying it yields a port on which nothing listens any more, so a
  // connection to it is refused.
  int port = 0;
  {
    TestServer closed;
    closed.start();
    port = closed.port();
  }
  TestServer s;  // only for the harness settings
  s.start();
  Harness h(s);
  // Otherwise robots.txt would be requested from the closed port first, and the failure would not
  // be that of the page.
  h.ctx->settings.respect_robots = false;
  // Built by hand because Harness::fetch would put the running server's base URL in front.
  FrontierEntry entry{url("http://127.0.0.1:" + std::to_string(port) + "/x"), "start", 0, true, 1};
  FetchResult r = run_task(fetch_page(std::move(entry), h.ctx));
  EXPECT_EQ(r.row.outcome, "error");
  // Differs from "non_200", which indexability_of gives for a missing status: a failed request has
  // its own reason.
  EXPECT_EQ(r.row.indexability, "no_response");
  EXPECT_FALSE(r.row.status.has_value());
  EXPECT_FALSE(r.row.ttfb_ms.has_value());
  EXPECT_FALSE(r.row.size_bytes.has_value());
  ASSERT_TRUE(r.row.error.has_value());
  EXPECT_EQ(r.row.error->rfind("Couldn't connect to server", 0), 0u) << *r.row.error;
  // Only answers that throttle slow a host down; a refused connection leaves no backoff entry at
  // all.
  EXPECT_FALSE(h.ctx->backoff->entry("127.0.0.1").has_value());
}

TEST(FetchPage, RedirectsAreResolvedNotFollowed) {
  TestServer s;
  serve(s, "/robots.txt", 404, "text/plain", "");
  serve(s, "/old", 301, "text/html", "", {{"Location", "/new?a=1#frag"}});
  serve(s, "/js", 302, "text/html", "", {{"Location", "javascript:alert(1)"}});
  serve(s, "/none", 301, "text/html", "");
  serve(s, "/new", 200, "text/html", "<title>new</title>");
  s.start();
  Harness h(s);
  FetchResult r = h.fetch("/old");
  EXPECT_EQ(r.row.status, 301);
  ASSERT_TRUE(r.redirect.has_value());
  // The relative Location is resolved against the page's URL and loses its fragment, so "#frag" is
  // gone while the query stays.
  EXPECT_EQ(r.redirect->href(), s.url("/new?a=1"));
  EXPECT_EQ(r.row.redirect_to, s.url("/new?a=1"));
  EXPECT_EQ(r.row.indexability, "non_200");
  EXPECT_EQ(s.hits("/new"), 0);
  // A javascript: target and a missing Location both give no redirect, and neither makes the fetch
  // fail.
  for (const char* path : {"/js", "/none"}) {
    FetchResult other = h.fetch(path);
    EXPECT_FALSE(other.redirect.has_value()) << path;
    EXPECT_FALSE(other.row.redirect_to.has_value()) << path;
  }
}

TEST(FetchPage, FailedExtractionIsRecordedNotHidden) {
  TestServer s;
  serve(s, "/robots.txt", 404, "text/plain", "");
  serve(s, "/page", 200, "text/html", "<title>fine</title><a href='/next'>n</a>");
  s.start();
  Harness h(s);
  // Replaces the extractor in the context; what it throws ends up in the row's error after the
  // prefix "extracting the page: ".
  h.ctx->page_parser = [](std::string, const Url&) -> ParsedPage { throw std::runtime_error("parser fault"); };
  FetchResult r = h.fetch("/page");
  // The outcome and status describe the transfer, which succeeded; only the facts taken from the
  // page are lost.
  EXPECT_EQ(r.row.outcome, "fetched");
  EXPECT_EQ(r.row.status, 200);
  EXPECT_EQ(r.row.error, "extracting the page: parser fault");
  EXPECT_FALSE(r.row.title.has_value());
  EXPECT_TRUE(r.links.empty());

  // The default extractor finds the link.
  h.ctx->page_parser = nullptr;
  FetchResult fine = h.fetch("/page");
  EXPECT_FALSE(fine.row.error.has_value());
  ASSERT_EQ(fine.links.size(), 1u);
  EXPECT_EQ(fine.links[0].url.href(), s.url("/next"));

  // A page on which the HTML parser itself fails is recorded the same way.
  serve(s, "/broken", 200, "text/html", "<table><svg><select><title><select><tr>");
  FetchResult broken = h.fetch("/broken");
  EXPECT_EQ(broken.row.status, 200);
  EXPECT_EQ(broken.row.error, "extracting the page: the HTML parser failed on this page");
  // A failed parse leaves no content hash.
  EXPECT_FALSE(broken.row.content_hash.has_value());
}

TEST(FetchPage, PageCutByTheHtmlGuardIsRecordedInTheRow) {
  // Past 1,000 attributes on one tag the rest of the page is not parsed: the
  // row keeps the facts of the part before and says that the page was cut.
  std::string attributes = "<div";
  // Runs from 0 to 1000 inclusive and so adds 1,001 attributes, one more than the limit.
  for (int i = 0; i <= 1000; ++i) attributes += " a" + std::to_string(i);
  // 41 bytes long. The error names the byte where the oversized tag begins, so the expected
  // position is the length of this part.
  const std::string before = "<title>cut</title><a href='/before'>b</a>";
  TestServer s;
  serve(s, "/robots.txt", 404, "text/plain", "");
  serve(s, "/cut", 200, "text/html", before + attributes + "><a href='/after'>a</a>");
  s.start();
  Harness h(s);
  FetchResult r = h.fetch("/cut");
  EXPECT_EQ(r.row.status, 200);
  EXPECT_EQ(r.row.error, "extracting the page: the page was cut at byte " + std::to_string(before.size()) +
                             ": an element has more than 1,000 attributes");
  EXPECT_EQ(r.row.title, "cut");
  // Only the link before the cut survives; "/after" follows the oversized tag and is not parsed.
  ASSERT_EQ(r.links.size(), 1u);
  EXPECT_EQ(r.links[0].url.href(), s.url("/before"));
}

}  // namespace
}  // namespace mlk
