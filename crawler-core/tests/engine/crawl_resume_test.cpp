// A crawl killed with SIGKILL from outside at random moments, and resumed
// with --resume after each kill, ends as an uninterrupted crawl of the same
// site does. The crawls run in the crawl benchmark's program (crawl_bench)
// against the site it generates itself (crawl_bench --serve-site).
//
// MLK_RESUME_KILLS sets the number of kills (default 3), MLK_RESUME_PAGES the
// site's size (default 300) and MLK_RESUME_SEED the random moments (default:
// a new seed, printed).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "engine/settings.h"
#include "support/child_process.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

class CrawlResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_ = env_number("MLK_RESUME_PAGES", 300);
    for (int attempt = 0; attempt < 5 && !site_; ++attempt) {
      port_ = free_port();
      site_ = std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{MLK_CRAWL_BENCH, "--serve-site", std::to_string(pages_), "--port",
                                   std::to_string(port_), "--hosts", "4", "--page-bytes", "4000"},
          dir_.file("site.out"), dir_.file("site.err"));
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!accepts(port_) && site_->running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!accepts(port_)) site_.reset();  // the port was taken meanwhile
    }
    ASSERT_TRUE(site_) << "the generated site did not start";

    CrawlConfig c = default_crawl_config(
        *parse_url("http://h1.site.localhost:" + std::to_string(port_) + "/p/0"));
    c.scope = ScopeMode::domain;
    c.concurrency = 8;
    c.max_rps = 100;
    c.timeout_secs = 10;
    c.use_sitemaps = false;
    c.max_urls = 100000;
    std::ofstream(dir_.file("settings.json")) << crawl_config_to_json(c);
  }

  std::unique_ptr<testing::ChildProcess> crawl(const std::filesystem::path& db, bool resume) {
    std::vector<std::string> args = {MLK_CRAWL_BENCH, "--config", dir_.file("settings.json").string(), "--db",
                                     db.string()};
    if (resume) args.emplace_back("--resume");
    return std::make_unique<testing::ChildProcess>(args, dir_.file("crawl.out"), dir_.file("crawl.err"));
  }

  static std::string scalar(const std::filesystem::path& db, const std::string& sql) {
    testing::Rows r = testing::query_file(db, sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

  // What a killed crawl's file holds, in words (the file is not created
  // when it is missing).
  static std::string stored(const std::filesystem::path& db) {
    if (!std::filesystem::exists(db)) return "no file yet";
    if (scalar(db, "SELECT count(*) FROM duckdb_tables() WHERE table_name IN ('resources', 'frontier')") != "2") {
      return "no tables yet";
    }
    return scalar(db, "SELECT count(*) FROM resources") + " URLs stored, " +
           scalar(db, "SELECT count(*) FROM frontier") + " in the frontier";
  }

  std::uint64_t pages_ = 0;
  int port_ = 0;
  testing::TempDir dir_{"mlk-crawl-resume"};
  std::unique_ptr<testing::ChildProcess> site_;
};

TEST_F(CrawlResumeTest, KilledAtRandomMomentsResumesToTheSameUrls) {
  const std::filesystem::path whole = dir_.file("whole.duckdb");
  const std::filesystem::path killed = dir_.file("killed.duckdb");

  const auto started = Clock::now();
  ASSERT_EQ(crawl(whole, false)->wait().status, 0) << testing::read_file(dir_.file("crawl.err")).substr(0, 2000);
  const auto uninterrupted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  ASSERT_EQ(scalar(whole, "SELECT count(*) FROM resources WHERE status = 200"), std::to_string(pages_));

  const std::uint64_t kills = env_number("MLK_RESUME_KILLS", 3);
  const std::uint64_t seed = env_number("MLK_RESUME_SEED", std::random_device{}());
  std::printf("uninterrupted crawl: %lld ms; %llu kills, MLK_RESUME_SEED=%llu\n",
              static_cast<long long>(uninterrupted.count()), static_cast<unsigned long long>(kills),
              static_cast<unsigned long long>(seed));
  std::mt19937_64 random(seed);
  // Each kill lands at a random moment within the time the rest of the
  // crawl would take (from the share of URLs not yet stored): early ones hit
  // the start-up or the time before the first flush, later ones a run that
  // has flushed (at least every 5 seconds). A run may still complete before
  // its kill.
  const double whole_ms = static_cast<double>(uninterrupted.count());
  double left = 1.0;
  auto moment = [&] {
    const auto upper = static_cast<long long>(std::max(20.0, whole_ms * left * 0.8));
    return std::uniform_int_distribution<long long>(std::max<long long>(10, upper / 10), upper)(random);
  };

  // A kill before the crawl wrote its first rows leaves nothing to resume:
  // the crawl starts over on a fresh file.
  auto next_run = [&] {
    const bool resumable =
        stored(killed).find("URLs stored") != std::string::npos &&
        scalar(killed, "SELECT (SELECT count(*) FROM resources) + (SELECT count(*) FROM frontier)") != "0";
    if (!resumable) {
      std::filesystem::remove(killed);
      std::filesystem::remove(killed.string() + ".wal");
    }
    return crawl(killed, resumable);
  };

  std::uint64_t done_kills = 0;
  bool finished_early = false;
  for (std::uint64_t k = 0; k < kills; ++k) {
    auto run = next_run();
    const auto run_started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment()));
    const testing::ChildEnd end = run->kill();
    const auto lived = Clock::now() - run_started;
    if (!end.killed) {
      // It ended before the kill: the crawl is complete.
      ASSERT_EQ(end.status, 0) << testing::read_file(dir_.file("crawl.err")).substr(0, 2000);
      finished_early = true;
      break;
    }
    ++done_kills;
    // The file opens after every kill; what it holds shows where the kill
    // landed.
    std::printf("kill %llu after %lld ms: %s\n", static_cast<unsigned long long>(done_kills),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(lived).count()),
                stored(killed).c_str());
    if (stored(killed).find("URLs stored") != std::string::npos) {
      const double urls = std::stod(scalar(killed, "SELECT count(*) FROM resources"));
      left = std::max(0.05, 1.0 - urls / static_cast<double>(pages_));
    }
  }
  std::printf("%llu kills landed%s\n", static_cast<unsigned long long>(done_kills),
              finished_early ? " (the crawl completed before the next one)" : "");
  if (!finished_early) {
    ASSERT_EQ(next_run()->wait().status, 0) << testing::read_file(dir_.file("crawl.err")).substr(0, 2000);
  }

  EXPECT_EQ(scalar(killed, "SELECT value FROM crawl_meta WHERE key = 'outcome'"), "completed");
  EXPECT_EQ(testing::query_file(killed, "SELECT DISTINCT url FROM resources ORDER BY url"),
            testing::query_file(whole, "SELECT DISTINCT url FROM resources ORDER BY url"));
  EXPECT_EQ(scalar(killed, "SELECT count(*) FROM (SELECT url FROM resources GROUP BY url HAVING count(*) > 1)"), "0");
  // Every link row as often as the uninterrupted crawl has it (a page may
  // hold the same link twice): none was stored twice by a resume.
  const char* links = "SELECT from_url, to_url, kind, text, nofollow, count(*) FROM links GROUP BY ALL ORDER BY ALL";
  EXPECT_EQ(testing::query_file(killed, links), testing::query_file(whole, links));
}

}  // namespace
}  // namespace mlk
