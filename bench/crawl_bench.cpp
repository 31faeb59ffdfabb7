// crawl_bench: runs one crawl from a settings file, or serves a generated site
// on loopback for crawl throughput measurements.
//
//   crawl_bench --config SETTINGS.json --db OUT.duckdb [--resume]
//               [--stop-after N | --pause-after N] [--browser PATH]
//     One crawl with those settings into that file. Each progress report is
//     one JSON line on standard error; the summary is one JSON object on
//     standard output: outcome, crawled, errors, url_limit_reached,
//     elapsed_ms, fetches_per_second, plus cpu_seconds, cpu_seconds_per_1000
//     and peak_rss_kb of this process, and loop_thread_cpu_seconds: the CPU
//     time of the crawl's own thread (loop and fetch tasks, not the pool or
//     the transfers) up to its last handled result. --stop-after / --pause-after write
//     stop (1) or pause (2) to the control byte after N handled results of
//     this run. --browser gives the headless browser of a crawl whose
//     settings have `render` on; the summary then adds rss_kb_after (this
//     process's resident memory after 200, 1000 and 2000 handled results),
//     browser_pss_kb_idle (a browser launched on its own, before any tab),
//     browser_pss_kb_per_tab (that browser with four tabs showing the start
//     page, per tab) and browser_pss_kb_peak (the crawl's browser, sampled
//     every 50 results). Exit status 0 unless the run failed.
//
//   crawl_bench --serve-site PAGES [--port P] [--hosts K] [--page-bytes B]
//               [--script-links] [--link-fill] [--threads T]
//     Serves PAGES generated HTML pages of about B bytes (default 20000) on
//     127.0.0.1:P (default 18080) until killed. Page i is /p/i on host
//     h<(i mod K) + 1>.site.localhost (K default 8); it links to pages
//     10i+1 ... 10i+10, its parent and the home page, each on its own host,
//     so a "domain" crawl from http://h1.site.localhost:P/p/0 reaches every
//     page. Names below .localhost resolve to the loopback address without
//     DNS. Every other path answers 404. With --script-links a page's child
//     links are written into it by a script (and it has no Up link): only a
//     rendering crawl finds them. With --link-fill a page is filled up to B
//     bytes with short links instead of paragraphs: <a href=N></a><img
//     src=N> for N = 0, 1, 2 ... in turn, each naming page N of the page's
//     own host, about 800,000 links in 10 MB (every page then links to every
//     page: use one host). A request line may also name the page's
//     absolute URL, as one sent to a proxy does: tools that resolve host
//     names themselves (wget2) reach the site with 127.0.0.1:P as their HTTP
//     proxy. T threads serve (default 4).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "engine/crawl.h"
#include "render/render_browser.h"
#include "engine/settings.h"

namespace {

void usage() {
  std::cerr << "usage: crawl_bench --config SETTINGS.json --db OUT.duckdb [--resume] "
               "[--stop-after N | --pause-after N] [--browser PATH]\n"
               "       crawl_bench --serve-site PAGES [--port P] [--hosts K] [--page-bytes B] [--script-links] "
               "[--link-fill] [--threads T]\n";
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// The generated site

struct Site {
  std::uint64_t pages = 0;
  std::uint16_t port = 18080;
  std::uint64_t hosts = 8;
  std::uint64_t page_bytes = 20000;
  bool script_links = false;
  bool link_fill = false;
  std::uint64_t threads = 4;

  std::string page_url(std::uint64_t i) const {
    return "http://h" + std::to_string(i % hosts + 1) + ".site.localhost:" + std::to_string(port) + "/p/" +
           std::to_string(i);
  }

  std::string page(std::uint64_t i) const {
    std::string body;
    body.reserve(page_bytes + 2048);
    body += "<!doctype html><html><head><title>Page " + std::to_string(i) +
            " of the generated site</title><meta name=description content=\"Generated page number " +
            std::to_string(i) + " for crawl measurements.\"></head><body><h1>Page " + std::to_string(i) +
            "</h1><nav><a href=\"" + page_url(0) + "\">Home</a>";
    if (i > 0 && !script_links) body += " <a href=\"" + page_url((i - 1) / 10) + "\">Up</a>";
    body += "</nav><ul id=children>";
    if (script_links) {
      body += "</ul><script>for (const u of [";
      for (std::uint64_t c = 10 * i + 1; c <= 10 * i + 10 && c < pages; ++c) body += "'" + page_url(c) + "',";
      body += "]) { const li = document.createElement('li'); const a = document.createElement('a'); a.href = u;"
              " a.textContent = 'Child page'; li.appendChild(a); document.getElementById('children')"
              ".appendChild(li); }</script>";
    } else {
      for (std::uint64_t c = 10 * i + 1; c <= 10 * i + 10 && c < pages; ++c) {
        body += "<li><a href=\"" + page_url(c) + "\">Child page " + std::to_string(c) + "</a></li>";
      }
      body += "</ul>";
    }
    static constexpr std::string_view kWords =
        "Lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore "
        "et dolore magna aliqua ";
    for (std::uint64_t n = 0; link_fill && pages > 0; n = (n + 1) % pages) {
      const std::string target = std::to_string(n);
      if (body.size() + 2 * target.size() + 64 >= page_bytes) break;
      body += "<a href=" + target + "></a><img src=" + target + ">";
    }
    while (body.size() + kWords.size() + 16 < page_bytes) {
      body += "<p>";
      body += kWords;
      body += std::to_string(i);
      body += "</p>";
    }
    body += "</body></html>";
    return body;
  }
};

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, const Site& site) {
  asio::streambuf buffer(64 * 1024);
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;  // closed, or a head too large
    }
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<long>(n));
    buffer.consume(n);

    // Request line: METHOD SP PATH SP VERSION.
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    std::string path = sp1 == std::string::npos || sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The absolute form of a proxy request: the path starts after the host.
    if (path.rfind("http://", 0) == 0) {
      const auto slash = path.find('/', 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool close = lower.find("connection: close") != std::string::npos;

    int status = 404;
    std::string body = "not found";
    std::string type = "text/plain";
    if (path.rfind("/p/", 0) == 0) {
      if (auto i = parse_count(std::string_view(path).substr(3)); i && *i < site.pages) {
        status = 200;
        body = site.page(*i);
        type = "text/html; charset=utf-8";
      }
    }
    std::string response = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                           (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
    response += body;
    try {
      co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;
    }
    if (close) co_return;
  }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, const Site& site) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), site), asio::detached);
  }
}

int serve_site(const Site& site) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), site.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(1024);
  std::cerr << "serving " << site.pages << " pages on 127.0.0.1:" << site.port << ", start at " << site.page_url(0)
            << "\n";
  asio::co_spawn(io, accept_loop(acceptor, site), asio::detached);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 1; t < site.threads; ++t) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : threads) t.join();
  return 0;
}

// ---------------------------------------------------------------------------
// One crawl

// Resident memory of this process, in KiB.
std::uint64_t own_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The proportional set size of every process whose command line names a
// profile folder of this process: our browsers and their helpers, in KiB.
std::uint64_t browser_pss_kb() {
  const std::string prefix = "marrowlark-chrome-" + std::to_string(::getpid()) + "-";
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << cmd.rdbuf();
    if (text.str().find(prefix) == std::string::npos) continue;
    std::ifstream rollup(entry.path() / "smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) total += std::strtoull(line.c_str() + 4, nullptr, 10);
    }
  }
  return total;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A browser launched on its own: its memory idle, then with four tabs
// showing `page`.
std::pair<std::uint64_t, std::uint64_t> browser_memory(const std::string& browser, const std::string& page) {
  mlk::CrawlExecutor executor;
  auto future = executor.spawn([&]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
    mlk::RenderBrowserOptions options;
    options.executable = browser;
    auto launched = co_await mlk::launch_render_browser(options);
    if (!launched) {
      std::cerr << "browser: " << launched.error().to_string() << "\n";
      co_return std::make_pair(std::uint64_t{0}, std::uint64_t{0});
    }
    std::shared_ptr<mlk::RenderBrowser> rb = std::move(launched).value();
    co_await pause_for(std::chrono::milliseconds(2000));
    const std::uint64_t idle = browser_pss_kb();
    std::vector<mlk::BrowserTab> tabs;
    for (int i = 0; i < 4; ++i) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
      auto tab = co_await rb->browser().open_tab(deadline, nullptr);
      if (!tab) continue;
      (void)co_await rb->browser().navigate(*tab, page, deadline, nullptr);
      tabs.push_back(std::move(tab).value());
    }
    co_await pause_for(std::chrono::milliseconds(1000));
    const std::uint64_t busy = browser_pss_kb();
    for (const mlk::BrowserTab& tab : tabs) co_await rb->browser().close_tab(tab, nullptr);
    co_await mlk::shutdown_render_browser(std::move(rb));
    co_return std::make_pair(idle, tabs.empty() || busy < idle ? 0 : (busy - idle) / tabs.size());
  }());
  return future.get();
}

int run_one(const std::string& config_path, const std::string& db_path, bool resume,
            std::optional<std::uint64_t> stop_after, std::optional<std::uint64_t> pause_after,
            std::optional<std::string> browser) {
  std::ifstream in(config_path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << config_path << "\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto settings = mlk::crawl_config_from_json(text.str());
  if (!settings) {
    std::cerr << "settings: " << settings.error().to_string() << "\n";
    return 2;
  }

  auto control = std::make_shared<mlk::CrawlControl>(mlk::kControlRun);
  mlk::CrawlRunOptions options;
  std::uint64_t handled = 0;
  std::optional<std::uint64_t> limit;
  const std::uint8_t byte = stop_after ? mlk::kControlStop : mlk::kControlPause;
  if (stop_after || pause_after) {
    limit = stop_after ? *stop_after : *pause_after;
    if (*limit == 0) control->store(byte);
  }
  std::pair<std::uint64_t, std::uint64_t> memory{0, 0};
  if (browser) memory = browser_memory(*browser, settings->start_url.href());
  nlohmann::ordered_json rss_after = nlohmann::ordered_json::object();
  std::uint64_t pss_peak = 0;
  double loop_cpu_s = 0;
  options.on_result = [&](const mlk::CrawlProgress&) {
    ++handled;
    // Called on the crawl's own thread.
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) {
      loop_cpu_s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    if (limit && handled == *limit) control->store(byte);
    if (!browser) return;
    if (handled == 200 || handled == 1000 || handled == 2000) rss_after[std::to_string(handled)] = own_rss_kb();
    if (handled % 50 == 0) pss_peak = std::max(pss_peak, browser_pss_kb());
  };

  const auto started = std::chrono::steady_clock::now();
  auto result = mlk::run_crawl(
      std::move(settings).value(), browser,
      [](const mlk::CrawlProgress& p) { std::cerr << mlk::crawl_progress_to_json(p) << "\n"; }, resume, db_path,
      control, std::move(options));
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!result) {
    std::cerr << "crawl failed: " << result.error().to_string() << "\n";
    return 1;
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const mlk::CrawlProgress& p = result->final_progress;
  // Fetches of this run over its own crawl time (the loop's elapsed time
  // includes earlier runs of a resumed crawl; the wall time here does not).
  nlohmann::ordered_json summary;
  summary["outcome"] = std::string(mlk::run_outcome_name(result->outcome));
  summary["crawled"] = p.crawled;
  summary["errors"] = p.errors;
  summary["url_limit_reached"] = result->url_limit_reached;
  summary["elapsed_ms"] = p.elapsed_ms;
  summary["fetches_per_second"] = p.elapsed_ms > 0 ? static_cast<double>(p.crawled) * 1000.0 / static_cast<double>(p.elapsed_ms) : 0.0;
  summary["wall_seconds"] = wall_s;
  summary["cpu_seconds"] = cpu_s;
  summary["cpu_seconds_per_1000"] = p.crawled > 0 ? cpu_s * 1000.0 / static_cast<double>(p.crawled) : 0.0;
  summary["peak_rss_kb"] = usage.ru_maxrss;
  summary["loop_thread_cpu_seconds"] = loop_cpu_s;
  if (browser) {
    summary["rss_kb_after"] = rss_after;
    summary["browser_pss_kb_idle"] = memory.first;
    summary["browser_pss_kb_per_tab"] = memory.second;
    summary["browser_pss_kb_peak"] = pss_peak;
  }
  std::cout << summary.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<std::string> config_path, db_path, browser;
  std::optional<std::uint64_t> stop_after, pause_after, serve_pages;
  bool resume = false;
  Site site;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto count = [&]() -> std::optional<std::uint64_t> {
      auto v = value();
      return v ? parse_count(*v) : std::nullopt;
    };
    bool ok = true;
    if (a == "--config") {
      auto v = value();
      ok = v.has_value();
      if (v) config_path = std::string(*v);
    } else if (a == "--db") {
      auto v = value();
      ok = v.has_value();
      if (v) db_path = std::string(*v);
    } else if (a == "--browser") {
      auto v = value();
      ok = v.has_value();
      if (v) browser = std::string(*v);
    } else if (a == "--script-links") {
      site.script_links = true;
    } else if (a == "--link-fill") {
      site.link_fill = true;
    } else if (a == "--resume") {
      resume = true;
    } else if (a == "--stop-after") {
      stop_after = count();
      ok = stop_after.has_value();
    } else if (a == "--pause-after") {
      pause_after = count();
      ok = pause_after.has_value();
    } else if (a == "--serve-site") {
      serve_pages = count();
      ok = serve_pages.has_value();
    } else if (a == "--port") {
      auto v = count();
      ok = v && *v > 0 && *v <= 65535;
      if (ok) site.port = static_cast<std::uint16_t>(*v);
    } else if (a == "--hosts") {
      auto v = count();
      ok = v && *v > 0 && *v <= 1000;
      if (ok) site.hosts = *v;
    } else if (a == "--threads") {
      auto v = count();
      ok = v && *v > 0 && *v <= 256;
      if (ok) site.threads = *v;
    } else if (a == "--page-bytes") {
      auto v = count();
      ok = v && *v <= 100'000'000;
      if (ok) site.page_bytes = *v;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "bad argument: " << a << "\n";
      usage();
      return 2;
    }
  }

  if (serve_pages) {
    site.pages = *serve_pages;
    try {
      return serve_site(site);
    } catch (const std::exception& e) {
      std::cerr << "serving failed: " << e.what() << "\n";
      return 1;
    }
  }
  if (!config_path || !db_path || (stop_after && pause_after)) {
    usage();
    return 2;
  }
  return run_one(*config_path, *db_path, resume, stop_after, pause_after, browser);
}
