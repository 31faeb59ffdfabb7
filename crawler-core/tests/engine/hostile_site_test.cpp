// A crawl of a deliberately hostile site: bombs, loops, stalls, oversized
// heads, bodies and pages, broken encodings, a self-listing sitemap index
// and a sitemap bomb, all served at once on 127.0.0.1. The crawl runs in the
// crawl benchmark's program (crawl_bench), which reports its peak memory.
// It must complete, record what happened to every URL, keep every reader
// within its cap and stay within a memory bound set by the body cap and the
// number of parallel requests.
#include <brotli/encode.h>
#include <poll.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/robots.h"
#include "engine/settings.h"
#include "engine/sitemap.h"
#include "support/child_process.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

// A loopback server that gives every connection a thread of its own, so one
// connection that stalls does not hold up the others. The handler writes
// whatever bytes it likes on the socket.
class HostileServer {
 public:
  using Handler = std::function<void(HostileServer& server, int fd, const std::string& target)>;

  explicit HostileServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("hostile server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HostileServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool stopping() const { return stopping_; }

  // Sends every byte; false once the client is gone or the server stops.
  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stopping_) return false;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits up to `ms` for the client to hang up; true when it did (or the
  // server stops).
  bool client_gone(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return stopping_;
    char b[256];
    return ::recv(fd, b, sizeof(b), MSG_DONTWAIT) <= 0 || stopping_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string request;
    char buf[16384];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < (4u << 20)) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first = request.find(' ');
    const auto second = request.find(' ', first + 1);
    if (first != std::string::npos && second != std::string::npos) {
      handler_(*this, fd, request.substr(first + 1, second - first - 1));
    }
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    open_.remove(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<int> open_;
  std::list<std::thread> connections_;
};

std::string head(int status, const std::string& content_type, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nConnection: close\r\n" + extra;
}

std::string answer(int status, const std::string& content_type, const std::string& body,
                   const std::string& extra = "") {
  return head(status, content_type, extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string redirect(const std::string& to) {
  return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// `total` bytes of `unit` repeated, gzip-compressed (level 9) piece by piece.
std::string gzip_of_repeats(const std::string& prefix, const std::string& unit, std::size_t total) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string block;
  while (block.size() < (1u << 20)) block += unit;
  std::string out;
  char buf[1 << 16];
  auto pump = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof(buf);
      deflate(&z, flush);
      out.append(buf, sizeof(buf) - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(prefix, Z_NO_FLUSH);
  for (std::size_t done = 0; done < total; done += block.size()) pump(block, Z_NO_FLUSH);
  pump(std::string(), Z_FINISH);
  deflateEnd(&z);
  return out;
}

// `total` zero bytes, brotli-compressed.
std::string brotli_of_zeros(std::size_t total) {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 5);
  const std::string block(1u << 20, '\0');
  std::string out;
  auto pump = [&](const std::string& in, BrotliEncoderOperation op) {
    std::size_t avail_in = in.size();
    const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    do {
      std::uint8_t buf[1 << 16];
      std::size_t avail_out = sizeof(buf);
      std::uint8_t* next_out = buf;
      BrotliEncoderCompressStream(s, op, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<char*>(buf), sizeof(buf) - avail_out);
    } while (avail_in > 0 || BrotliEncoderHasMoreOutput(s) ||
             (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(s)));
  };
  for (std::size_t done = 0; done < total; done += block.size()) pump(block, BROTLI_OPERATION_PROCESS);
  pump(std::string(), BROTLI_OPERATION_FINISH);
  BrotliEncoderDestroyInstance(s);
  return out;
}

constexpr std::size_t kMiB = 1u << 20;
constexpr std::uint64_t kMaxBodyBytes = 4 * kMiB;
constexpr std::uint64_t kConcurrency = 4;
constexpr std::uint64_t kMaxUrls = 300;
constexpr int kChainHops = 50;
constexpr int kManyLinks = 20000;

class HostileSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gzip_bomb_ = gzip_of_repeats("", std::string(1024, '\0'), 64 * kMiB);
    brotli_bomb_ = brotli_of_zeros(64 * kMiB);
    // A sitemap that decodes to far more than the reader keeps.
    sitemap_bomb_ = gzip_of_repeats("<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">",
                                    "<url><loc>" + server_.url("/many/1") + "</loc></url>", 80 * kMiB);
    long_path_ = "/long/" + std::string(100 * 1024, 'a');
    robots_ = "User-agent: *\nAllow: /\nSitemap: " + server_.url("/sitemap-index.xml") + "\n";
    // 10 MB of rules that match nothing on the site.
    for (int i = 0; robots_.size() < 10 * 1000 * 1000; ++i) robots_ += "Disallow: /nothing-here/" + std::to_string(i) + "\n";
  }

  void serve(HostileServer& server, int fd, const std::string& target) {
    auto send = [&](const std::string& bytes) { server.send_all(fd, bytes); };
    const auto html = [](const std::string& body) { return answer(200, "text/html; charset=utf-8", body); };
    if (target == "/") {
      std::string body = "<html><head><title>Hostile</title></head><body>";
      for (const char* path : kHostilePaths) {
        // The page of many links is linked from the end of the chain, so
        // that its links cannot use up the URL limit before the chain is
        // followed to its end.
        if (std::string_view(path) != "/many-links") body += std::string("<a href=\"") + path + "\">x</a>\n";
      }
      body += "<a href=\"" + long_path_ + "\">long</a></body></html>";
      send(html(body));
    } else if (target == "/robots.txt") {
      send(answer(200, "text/plain", robots_));
    } else if (target == "/sitemap-index.xml") {
      send(answer(200, "application/xml",
                  "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\"><sitemap><loc>" +
                      server.url("/sitemap-index.xml") + "</loc></sitemap><sitemap><loc>" +
                      server.url("/sitemap-bomb.xml.gz") + "</loc></sitemap></sitemapindex>"));
    } else if (target == "/sitemap-bomb.xml.gz") {
      send(answer(200, "application/gzip", sitemap_bomb_));
    } else if (target == "/gzip-bomb") {
      send(answer(200, "text/html", gzip_bomb_, "Content-Encoding: gzip\r\n"));
    } else if (target == "/brotli-bomb") {
      send(answer(200, "text/html", brotli_bomb_, "Content-Encoding: br\r\n"));
    } else if (target == "/loop/a") {
      send(redirect("/loop/b"));
    } else if (target == "/loop/b") {
      send(redirect("/loop/a"));
    } else if (target.rfind("/chain/", 0) == 0) {
      const std::string rest = target.substr(7);
      if (rest == "end") {
        send(html("<title>End of the chain</title><a href=\"/many-links\">many</a>"));
      } else {
        const int hop = std::atoi(rest.c_str());
        send(redirect(hop >= kChainHops ? "/chain/end" : "/chain/" + std::to_string(hop + 1)));
      }
    } else if (target == "/drip") {
      if (!server.send_all(fd, head(200, "text/html", "Content-Length: 100000\r\n\r\n"))) return;
      while (server.send_all(fd, "x") && !server.client_gone(fd, 1000)) {
      }
    } else if (target == "/silent") {
      while (!server.client_gone(fd, 200)) {
      }
    } else if (target == "/huge-headers") {
      std::string extra;
      for (int i = 0; extra.size() < kMiB; ++i) extra += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
      send(answer(200, "text/html", "<title>never read</title>", extra));
    } else if (target == "/bad-chunked") {
      send(head(200, "text/html", "Transfer-Encoding: chunked\r\n\r\n") + "5\r\nhello\r\nzz-not-hex\r\nworld\r\n");
    } else if (target == "/huge-page") {
      const std::size_t total = 50 * 1000 * 1000;
      if (!server.send_all(fd, head(200, "text/html", "Content-Length: " + std::to_string(total) + "\r\n\r\n") +
                                   "<html><head><title>Huge</title></head><body>")) {
        return;
      }
      std::string block;
      while (block.size() < 65536) block += "<p>All work and no play makes a big page.</p>\n";
      for (std::size_t sent = 0; sent < total; sent += block.size()) {
        if (!server.send_all(fd, block)) return;
      }
    } else if (target == "/deep") {
      std::string body = "<html><head><title>Deep</title></head><body>";
      for (int i = 0; i < 100000; ++i) body += "<div>";
      send(html(body + "bottom</body></html>"));
    } else if (target == "/many-links") {
      std::string body = "<html><head><title>Many links</title></head><body>";
      for (int i = 0; i < kManyLinks; ++i) body += "<a href=\"/many/" + std::to_string(i) + "\">" + std::to_string(i) + "</a>\n";
      send(html(body + "</body></html>"));
    } else if (target.rfind("/many/", 0) == 0) {
      send(html("<title>One of many</title>"));
    } else if (target == "/binary") {
      std::string bytes(64 * 1024, '\0');
      std::uint32_t x = 2463534242u;
      for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x & 0xff);
      }
      send(answer(200, "text/html", bytes));
    } else if (target == "/cp1252") {
      send(answer(200, "text/html", "<html><head><title>Caf\xe9 \x93quoted\x94 \x80</title></head><body>na\xefve</body></html>"));
    } else if (target == "/utf16") {
      const std::string text = "<html><head><title>Sixteen</title></head><body><a href=\"/many/2\">x</a></body></html>";
      std::string bytes = "\xff\xfe";
      for (char c : text) bytes += std::string{c, '\0'};
      send(answer(200, "text/html", bytes));
    } else {
      send(answer(404, "text/html", "not here"));
    }
  }

  static constexpr const char* kHostilePaths[] = {
      "/gzip-bomb", "/brotli-bomb", "/loop/a", "/chain/1", "/drip", "/silent", "/huge-headers",
      "/bad-chunked", "/huge-page", "/deep", "/many-links", "/binary", "/cp1252", "/utf16"};

  std::string gzip_bomb_;
  std::string brotli_bomb_;
  std::string sitemap_bomb_;
  std::string long_path_;
  std::string robots_;
  testing::TempDir dir_{"mlk-hostile"};
  HostileServer server_{[this](HostileServer& s, int fd, const std::string& target) { serve(s, fd, target); }};
};

TEST_F(HostileSiteTest, CrawlCompletesWithinItsCapsAndRecordsEveryUrl) {
  CrawlConfig c = default_crawl_config(*parse_url(server_.url("/")));
  c.scope = ScopeMode::subdomain;
  c.max_urls = kMaxUrls;
  c.max_depth = 100;  // the redirect chain is 50 hops deep
  c.concurrency = kConcurrency;
  c.max_rps = 100;
  c.timeout_secs = 4;
  c.max_body_bytes = kMaxBodyBytes;
  c.use_sitemaps = true;
  c.check_external = false;
  const auto config = dir_.file("settings.json");
  std::ofstream(config) << crawl_config_to_json(c);
  const auto db = dir_.file("crawl.duckdb");

  // Under AddressSanitizer freed memory is held back for a while; a small
  // quarantine keeps the measured peak close to what the program itself holds.
  testing::ChildProcess crawl({MLK_CRAWL_BENCH, "--config", config.string(), "--db", db.string()},
                              dir_.file("out.txt"), dir_.file("err.txt"), {"ASAN_OPTIONS=quarantine_size_mb=16"});
  const testing::ChildEnd end = crawl.wait();
  ASSERT_EQ(end.status, 0) << testing::read_file(dir_.file("err.txt")).substr(0, 4000);
  const auto summary = nlohmann::json::parse(testing::read_file(dir_.file("out.txt")));
  EXPECT_EQ(summary["outcome"], "completed");

  // The bound: a fixed base (the program, DuckDB, the parser, sanitizer
  // shadow), a few copies of one capped body per parallel request (the body,
  // its text, the parse tree), and the sitemap reader's decoded document.
  const std::uint64_t bound_kb = (320 * kMiB + kConcurrency * 8 * kMaxBodyBytes + 3 * MAX_SITEMAP_BYTES) / 1024;
  const std::uint64_t peak_kb = summary["peak_rss_kb"].get<std::uint64_t>();
  EXPECT_LE(peak_kb, bound_kb) << "peak memory " << peak_kb / 1024 << " MiB";
  std::printf("hostile crawl: %.1f s wall, peak %llu MiB (bound %llu MiB)\n", summary["wall_seconds"].get<double>(),
              static_cast<unsigned long long>(peak_kb / 1024), static_cast<unsigned long long>(bound_kb / 1024));

  // The first row of `sql`, padded with "<no row>" to 6 columns.
  auto one = [&](const std::string& sql) {
    testing::Rows r = testing::query_file(db, sql);
    std::vector<std::string> first = r.empty() ? std::vector<std::string>() : r[0];
    first.resize(std::max<std::size_t>(first.size(), 6), "<no row>");
    return first;
  };
  auto row = [&](const std::string& path) {
    return one("SELECT outcome, status, error, size_bytes, redirect_to, title FROM resources WHERE url = '" +
               server_.url(path) + "'");
  };
  // No URL is stored twice.
  EXPECT_EQ(one("SELECT count(*) FROM (SELECT url FROM resources GROUP BY url HAVING count(*) > 1)")[0], "0");
  // No body without a declared length is larger than the cap (a declared
  // length larger than the cap is reported as the size).
  EXPECT_EQ(one("SELECT count(*) FROM resources WHERE size_bytes > " + std::to_string(kMaxBodyBytes) +
                " AND url NOT LIKE '%/huge-page'")[0],
            "0");
  EXPECT_LE(std::stoull(one("SELECT count(*) FROM resources WHERE internal")[0]), kMaxUrls);

  for (const char* path : kHostilePaths) {
    EXPECT_NE(row(path)[0], "<no row>") << path;
  }
  // Bombs: the decoded body stops at the cap.
  for (const char* path : {"/gzip-bomb", "/brotli-bomb"}) {
    const auto r = row(path);
    EXPECT_EQ(r[1], "200") << path;
    EXPECT_LE(std::strtoull(r[3].c_str(), nullptr, 10), kMaxBodyBytes) << path;
  }
  // Redirects are resources of their own: the loop ends at the seen set, the
  // chain is followed hop by hop.
  EXPECT_EQ(row("/loop/a")[1], "302");
  EXPECT_EQ(row("/loop/b")[1], "302");
  EXPECT_EQ(row("/loop/b")[4], server_.url("/loop/a"));
  EXPECT_EQ(one("SELECT count(*) FROM resources WHERE url LIKE '%/chain/%' AND status = 302")[0],
            std::to_string(kChainHops));
  EXPECT_EQ(row("/chain/end")[1], "200");
  // Stalls end at the time-out; broken heads and bodies are errors.
  for (const char* path : {"/drip", "/silent", "/huge-headers", "/bad-chunked"}) {
    EXPECT_NE(row(path)[2], "NULL") << path << ": " << ::testing::PrintToString(row(path));
  }
  // The 50 MB page is read up to the cap (the memory bound shows it) and
  // reports its declared size.
  EXPECT_EQ(row("/huge-page")[1], "200");
  EXPECT_EQ(row("/huge-page")[3], "50000000");
  EXPECT_EQ(row("/huge-page")[5], "Huge");
  // Pages the parser cannot take whole are still rows with a status.
  for (const char* path : {"/deep", "/binary", "/cp1252", "/utf16", "/many-links"}) {
    EXPECT_EQ(row(path)[1], "200") << path;
  }
  EXPECT_EQ(row("/deep")[5], "Deep");
  // Every link of the page with 20,000 is stored, but the queue stops at
  // the URL limit.
  EXPECT_EQ(one("SELECT count(*) FROM links WHERE from_url = '" + server_.url("/many-links") + "'")[0],
            std::to_string(kManyLinks));
  EXPECT_EQ(one("SELECT value FROM crawl_meta WHERE key = 'url_limit_reached'")[0], "true");
  // The 100 KB URL is a trap, not a fetch.
  EXPECT_EQ(one("SELECT count(*) FROM traps WHERE url = '" + server_.url(long_path_) + "'")[0], "1");
  EXPECT_EQ(one("SELECT count(*) FROM resources WHERE length(url) > 10000")[0], "0");
  // robots.txt is kept up to its cap.
  EXPECT_LE(std::strtoull(one("SELECT max(strlen(body)) FROM robots_files")[0].c_str(), nullptr, 10),
            ROBOTS_MAX_BYTES + 4);
  // The index that lists itself is read once; the bomb is cut at the
  // reader's cap.
  EXPECT_EQ(one("SELECT count(*) FROM sitemaps WHERE url = '" + server_.url("/sitemap-index.xml") + "'")[0], "1");
  const auto bomb = one("SELECT status, kind, error, url_count FROM sitemaps WHERE url = '" +
                        server_.url("/sitemap-bomb.xml.gz") + "'");
  EXPECT_NE(bomb[0], "<no row>");
  std::printf("sitemap bomb: status %s, kind %s, error %s, %s URLs\n", bomb[0].c_str(), bomb[1].c_str(),
              bomb[2].c_str(), bomb[3].c_str());
  EXPECT_LE(std::stoull(one("SELECT count(*) FROM sitemap_urls")[0]), MAX_SITEMAP_URLS);

  if (HasFailure()) {
    for (const char* sql : {"SELECT left(url, 60), outcome, status, left(error, 100), size_bytes, title FROM resources "
                            "WHERE url NOT LIKE '%/many/%' ORDER BY url",
                            "SELECT url, status, kind, error, url_count FROM sitemaps"}) {
      for (const auto& r : testing::query_file(db, sql)) std::printf("  %s\n", ::testing::PrintToString(r).c_str());
    }
  }
}

}  // namespace
}  // namespace mlk
