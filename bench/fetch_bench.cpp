// Fetch worker throughput against a loopback server.
//
// 1. Politeness: concurrency 50, max_rps 100, one host. Reports the achieved
//    rate over the whole run and over 10 s of steady state (from the 2nd to
//    the 12th second: the idle host's burst of 100 lands in the first).
// 2. Raw throughput: the same with the rate limit lifted, 5 s. Reports
//    fetches per second, per core, and per CPU-second of the process (the
//    loopback server runs in the same process and is included).
//
// Every fetch is an internal 200 HTML page of about 2 KiB, read, extracted on
// the blocking pool and classified, as in a crawl (robots.txt off).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/fetch.h"
#include "runtime/runtime.h"
#include "support/http_server_lib.h"

using namespace mlk;
using Clock_ = std::chrono::steady_clock;

namespace {

struct Stats {
  std::mutex mu;
  std::vector<Clock_::time_point> done;
  std::atomic<std::uint64_t> failures{0};
};

asio::awaitable<void> worker(std::shared_ptr<const FetchContext> ctx, std::string base,
                             std::atomic<std::uint64_t>* next, Stats* stats, Clock_::time_point deadline) {
  while (Clock_::now() < deadline) {
    const std::uint64_t n = next->fetch_add(1);
    std::string text = base + "/p/" + std::to_string(n % 5000);
    auto url = parse_url(text);
    if (!url) co_return;
    FrontierEntry entry{std::move(url).value(), "link", 1, true, 1};
    FetchResult r = co_await fetch_page(std::move(entry), ctx);
    if (r.row.status != std::optional<std::uint16_t>(200) || !r.row.title) stats->failures++;
    std::lock_guard lock(stats->mu);
    stats->done.push_back(Clock_::now());
  }
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run {
  std::size_t total = 0;
  std::uint64_t failures = 0;
  std::vector<Clock_::time_point> done;
  Clock_::time_point start;
  double cpu = 0;
};

Run run(const std::string& base, std::uint32_t max_rps, int concurrency, std::chrono::seconds length) {
  CrawlConfig config = default_crawl_config(parse_url(base + "/").value());
  config.max_rps = max_rps;
  config.concurrency = static_cast<std::uint64_t>(concurrency);
  config.respect_robots = false;
  config.user_agent = "BenchBot/1.0";
  auto ctx = make_fetch_context(std::move(config), {});
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().to_string().c_str());
    std::exit(1);
  }
  Stats stats;
  std::atomic<std::uint64_t> next{0};
  CrawlExecutor executor;
  const double cpu0 = cpu_seconds();
  Run result;
  result.start = Clock_::now();
  const auto deadline = result.start + length;
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < concurrency; ++i) {
    tasks.push_back(executor.spawn(worker(ctx.value(), base, &next, &stats, deadline)));
  }
  for (auto& t : tasks) t.get();
  result.cpu = cpu_seconds() - cpu0;
  result.total = stats.done.size();
  result.failures = stats.failures.load();
  result.done = std::move(stats.done);
  return result;
}

}  // namespace

int main() {
  std::string page = "<html><head><title>Bench page</title><meta name=description content='d'></head><body>";
  for (int i = 0; i < 20; ++i) page += "<p>Some words of text <a href='/p/" + std::to_string(i) + "'>link</a></p>\n";
  page += "</body></html>";

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_max_count(100000);
  // The server must not compress (that would measure zlib): hide what the
  // client accepts. The request object is a mutable local of the server.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get(R"(/p/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  // 1. Politeness.
  {
    Run r = run(base, 100, 50, std::chrono::seconds(12));
    std::size_t steady = 0;
    for (auto t : r.done) {
      if (t >= r.start + std::chrono::seconds(2) && t < r.start + std::chrono::seconds(12)) ++steady;
    }
    std::printf("rate-limited (max_rps 100, concurrency 50, one host):\n");
    std::printf("  %zu fetches in 12 s (burst included); %zu in 10 s of steady state: %.1f requests/s (failures %llu)\n",
                r.total, steady, steady / 10.0, static_cast<unsigned long long>(r.failures));
  }
  // 2. Raw throughput.
  {
    Run r = run(base, 1'000'000'000, 50, std::chrono::seconds(5));
    const double rate = r.total / 5.0;
    std::printf("rate limit lifted (concurrency 50, one host, %u cores):\n", cores);
    std::printf("  %.0f fetches/s, %.0f fetches/s per core, %.0f fetches per CPU-second (failures %llu)\n",
                rate, rate / cores, r.cpu > 0 ? r.total / r.cpu : 0.0,
                static_cast<unsigned long long>(r.failures));
  }
  server.stop();
  listener.join();
  return 0;
}
