// A crawl killed with SIGKILL at chosen moments resumes to the same result as
// one uninterrupted crawl. The crawls run in a child process
// (crawl_crash_child) against a site served here on 127.0.0.1: a chain and a
// tree of linked pages, each with structured data and an extracted value, and
// pages listed only in the sitemap.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "engine/test_server.h"
#include "store/duckdb.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mlk {
namespace {

constexpr int kLinkedPages = 1200;
constexpr int kSitemapOnlyPages = 300;

struct ChildExit {
  bool killed = false;  // ended by SIGKILL
  int status = -1;      // exit status otherwise
};

ChildExit run_child(const std::vector<std::string>& args) {
  std::vector<std::string> all = {MLK_CRASH_CHILD};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {};
  ChildExit out;
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

class CrawlCrashTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto page = [](int i) {
      std::string body = "<html><head><title>Page " + std::to_string(i) +
                         "</title><script type=\"application/ld+json\">{\"@type\":\"WebPage\"}</script></head>"
                         "<body><h1>Heading " +
                         std::to_string(i) + "</h1>";
      for (int to : {i + 1, 2 * i + 1, 2 * i + 2}) {
        if (to < kLinkedPages) body += "<a href=\"/p/" + std::to_string(to) + "\">next</a>";
      }
      return body + "</body></html>";
    };
    auto& s = server_.server;
    s.Get(R"(/p/(\d+))", [page](const httplib::Request& req, httplib::Response& res) {
      const int i = std::stoi(req.matches[1]);
      if (i >= kLinkedPages) {
        res.status = 404;
        return;
      }
      res.set_content(page(i), "text/html");
    });
    s.Get(R"(/s/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><head><title>Listed " + std::string(req.matches[1]) +
                          "</title></head><body><h1>Listed</h1><a href=\"/p/0\">home</a></body></html>",
                      "text/html");
    });
    s.Get("/robots.txt", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("User-agent: *\nAllow: /\nSitemap: " + server_.url("/sitemap.xml") + "\n", "text/plain");
    });
    s.Get("/sitemap.xml", [this](const httplib::Request&, httplib::Response& res) {
      std::string xml = "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
      for (int i = 0; i < kSitemapOnlyPages; ++i) xml += "<url><loc>" + server_.url("/s/" + std::to_string(i)) + "</loc></url>";
      xml += "<url><loc>" + server_.url("/p/5") + "</loc></url></urlset>";
      res.set_content(xml, "application/xml");
    });
    server_.start();

    CrawlConfig c = default_crawl_config(*parse_url(server_.url("/p/0")));
    c.scope = ScopeMode::subdomain;
    c.max_rps = 100;
    c.concurrency = 8;
    c.timeout_secs = 10;
    c.use_sitemaps = true;
    c.max_urls = 100000;
    c.extractors.push_back(Extractor{"heading", ExtractorKind::css, "h1", std::nullopt});
    std::ofstream(config_path()) << crawl_config_to_json(c);
  }
  void TearDown() override { server_.stop(); }

  std::filesystem::path config_path() const { return dir_.file("settings.json"); }

  ChildExit crawl(const std::filesystem::path& db, bool resume, const std::string& kill = "") {
    std::vector<std::string> args = {"--config", config_path().string(), "--db", db.string()};
    if (resume) args.emplace_back("--resume");
    if (!kill.empty()) {
      args.emplace_back("--kill");
      args.push_back(kill);
    }
    return run_child(args);
  }

  // Runs `sql` on the crawl file (opened after its writer is gone, closed
  // before the next child starts).
  static testing::Rows rows(const std::filesystem::path& db, const std::string& sql) {
    return testing::query_file(db, sql);
  }
  static std::string scalar(const std::filesystem::path& db, const std::string& sql) {
    testing::Rows r = rows(db, sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

  testing::TempDir dir_{"mlk-crawl-crash"};
  testing::TestServer server_;
};

// What one crawl wrote, as comparable row sets: every stored URL, and for each
// table the rows per key with their multiplicity (a duplicate shows as a
// count of 2).
const char* const kSnapshotQueries[] = {
    "SELECT url, count(*) FROM resources GROUP BY url ORDER BY url",
    "SELECT from_url, to_url, kind, count(*) FROM links GROUP BY ALL ORDER BY ALL",
    "SELECT url, format, types, count(*) FROM structured_data GROUP BY ALL ORDER BY ALL",
    "SELECT url, name, value, count(*) FROM extractions GROUP BY ALL ORDER BY ALL",
    // Pages are reached by paths of different lengths: each stored depth is
    // the shortest, however the runs were cut.
    "SELECT url, depth FROM resources ORDER BY ALL",
    // How each URL was found, and with it its importance: the start URL and
    // the sitemap URLs still queued at the kill keep theirs.
    "SELECT url, found_via FROM resources ORDER BY ALL",
    "SELECT url, round(pagerank, 12), round(importance, 12) FROM url_importance ORDER BY ALL",
    "SELECT origin, status, body FROM robots_files ORDER BY ALL",
    "SELECT origin, bot, allowed FROM ai_bot_access ORDER BY ALL",
    // Response times vary from run to run, and with them slow-response.
    "SELECT rule, url, coalesce(element, ''), severity FROM issues WHERE rule <> 'slow-response' ORDER BY ALL",
};

// What the file holds at the moment of the kill proves the moment was hit.
void expect_killed_state(const char* kill, const std::function<std::string(const std::string&)>& scalar) {
  const std::string k = kill;
  if (k == "results:50") {
    // Before the first flush of the loop: only the seed is in the file.
    EXPECT_EQ(scalar("SELECT count(*) FROM resources"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM frontier"), "1");
    EXPECT_EQ(scalar("SELECT value FROM crawl_meta WHERE key = 'schema_version'"), "5");
    EXPECT_EQ(scalar("SELECT count(*) FROM sitemap_urls"), std::to_string(kSitemapOnlyPages + 1));
  } else if (k == "flush:committed:2") {
    // Right after the first flush of the loop: each stored page came with
    // its values, links and the frontier rows of what it found.
    EXPECT_NE(scalar("SELECT count(*) FROM resources"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM resources WHERE url LIKE '%/p/%'"),
              scalar("SELECT count(DISTINCT url) FROM structured_data"));
    EXPECT_EQ(scalar("SELECT count(*) FROM resources WHERE url LIKE '%/p/%'"),
              scalar("SELECT count(DISTINCT url) FROM extractions"));
    EXPECT_EQ(scalar("SELECT count(*) FROM resources r WHERE NOT EXISTS "
                     "(SELECT 1 FROM links l WHERE l.from_url = r.url)"),
              "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM links l WHERE kind = 'a' AND NOT EXISTS "
                     "(SELECT 1 FROM frontier f WHERE f.url = l.to_url)"),
              "0");
  } else if (k == "flush:resources:2") {
    // Inside the first flush of the loop, after some tables were appended:
    // nothing of that flush is in the file.
    EXPECT_EQ(scalar("SELECT count(*) FROM resources"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM structured_data"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM frontier"), "1");
  } else if (k == "sitemap") {
    // The sitemap URLs were queued and marked as queued together.
    EXPECT_EQ(scalar("SELECT value FROM crawl_meta WHERE key = 'sitemaps_injected'"), "true");
    EXPECT_EQ(scalar("SELECT count(*) FROM frontier WHERE url LIKE '%/s/%'"), std::to_string(kSitemapOnlyPages));
  }
}

TEST_P(CrawlCrashTest, KilledCrawlResumesToTheSameResult) {
  const std::filesystem::path whole = dir_.file("whole.duckdb");
  const std::filesystem::path killed = dir_.file("killed.duckdb");

  ChildExit once = crawl(whole, false);
  ASSERT_EQ(once.status, 0);
  ASSERT_EQ(scalar(whole, "SELECT count(*) FROM resources"), std::to_string(kLinkedPages + kSitemapOnlyPages));

  ChildExit died = crawl(killed, false, GetParam());
  ASSERT_TRUE(died.killed) << "the child was not killed (exit " << died.status << ")";
  expect_killed_state(GetParam(), [&](const std::string& sql) { return scalar(killed, sql); });

  ChildExit resumed = crawl(killed, true);
  ASSERT_EQ(resumed.status, 0);
  EXPECT_EQ(scalar(killed, "SELECT value FROM crawl_meta WHERE key = 'outcome'"), "completed");
  EXPECT_EQ(scalar(killed, "SELECT count(*) FROM frontier"), "0");
  for (const char* sql : kSnapshotQueries) {
    EXPECT_EQ(rows(killed, sql), rows(whole, sql)) << sql;
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, CrawlCrashTest,
                         ::testing::Values("results:50", "flush:committed:2", "flush:resources:2", "sitemap"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// A run killed before its seed committed leaves a file with empty tables; the
// resume seeds it as a new run and ends as one uninterrupted crawl does.
TEST_F(CrawlCrashTest, KilledBeforeTheSeedStartsOver) {
  const std::filesystem::path whole = dir_.file("whole.duckdb");
  const std::filesystem::path killed = dir_.file("killed.duckdb");
  ASSERT_EQ(crawl(whole, false).status, 0);
  ChildExit died = crawl(killed, false, "flush:frontier:1");
  ASSERT_TRUE(died.killed);
  EXPECT_EQ(scalar(killed, "SELECT count(*) FROM crawl_meta"), "0");
  ChildExit resumed = crawl(killed, true);
  ASSERT_EQ(resumed.status, 0);
  EXPECT_EQ(scalar(killed, "SELECT value FROM crawl_meta WHERE key = 'outcome'"), "completed");
  EXPECT_EQ(scalar(killed, "SELECT count(*) FROM resources"), std::to_string(kLinkedPages + kSitemapOnlyPages));
  for (const char* sql : kSnapshotQueries) {
    EXPECT_EQ(rows(killed, sql), rows(whole, sql)) << sql;
  }
}

}  // namespace
}  // namespace mlk
