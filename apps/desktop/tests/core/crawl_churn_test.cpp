// Crawls starting, ending, pausing and being stopped while view commands read
// crawls and progress events go out: what the window does under a busy user,
// without the window. Bounded by counts (rounds of the live crawl), never by
// time; a machine under load only makes it slower. Meant to run under the
// sanitizers: ThreadSanitizer reports any unsynchronised use of what these
// threads share, AddressSanitizer any use of an object already gone.
//
// MLK_CHURN_ROUNDS=N runs N rounds of the live crawl instead of the default.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crawl_fixture.h"

namespace mlk::desktop_lib {
namespace {

using crawl_test::LogEntry;
using crawl_test::html;

constexpr int kDocsPages = 40;
constexpr int kReaders = 4;

class CrawlChurnTest : public crawl_test::CrawlFixture {
 protected:
  void SetUp() override {
    CrawlFixture::SetUp();
    server_.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      std::string body = "<html><head><title>Home</title></head><body><h1>Home</h1>";
      for (int i = 0; i < kDocsPages; ++i) body += "<a href=\"/p/" + std::to_string(i) + "\">page</a>";
      html(res, body + "</body></html>");
    });
    server_.server.Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string i = req.matches[1];
      html(res, "<html><head><title>Page " + i + "</title></head><body><h1>Page " + i +
                    "</h1><a href=\"/\">home</a><a href=\"/p/" + i + "0\">next</a></body></html>");
    });
    // An endless site: every page links three more.
    server_.server.Get(R"(/live/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const long long i = std::stoll(req.matches[1]);
      std::string body = "<html><head><title>Live " + std::to_string(i) + "</title></head><body>";
      for (long long j = 3 * i + 1; j <= 3 * i + 3; ++j) body += "<a href=\"/live/" + std::to_string(j) + "\">x</a>";
      html(res, body + "</body></html>");
    });
    server_.start();
  }

  // Waits for the crawl's crawl-finished event; its outcome.
  std::string wait_outcome(std::int64_t crawl_id) {
    const std::string needle = "{\"crawl_id\":" + std::to_string(crawl_id) + ",";
    std::string outcome;
    EXPECT_TRUE(wait_log([&](const std::vector<LogEntry>& log) {
      for (const LogEntry& e : log) {
        if (e.name == "crawl-finished" && e.body.rfind(needle, 0) == 0) {
          outcome = nlohmann::json::parse(e.body)["outcome"];
          return true;
        }
      }
      return false;
    })) << "crawl " << crawl_id << " did not finish";
    return outcome;
  }

  // Waits until the crawl has sent a progress report.
  void wait_progress(std::int64_t crawl_id) {
    const std::string needle = "{\"crawl_id\":" + std::to_string(crawl_id) + ",";
    EXPECT_TRUE(wait_log([&](const std::vector<LogEntry>& log) {
      for (const LogEntry& e : log) {
        if ((e.name == "crawl-progress" || e.name == "crawl-finished") && e.body.rfind(needle, 0) == 0) return true;
      }
      return false;
    })) << "crawl " << crawl_id << " sent no progress";
  }
};

TEST_F(CrawlChurnTest, ViewsAndEventsWhileCrawlsStartEndPauseAndStop) {
  const char* rounds_text = std::getenv("MLK_CHURN_ROUNDS");
  const int rounds = rounds_text ? std::atoi(rounds_text) : 5;

  const std::int64_t docs = add_project(config_json("", 4, 200), "docs");
  const std::int64_t previous = crawl_to_end(docs);
  const std::int64_t latest = crawl_to_end(docs);
  // The live project keeps one completed crawl besides its first: from the
  // fifth round on, retention deletes the older ones (and lets go of their
  // kept instances) while readers read.
  // 80 pages at 40 a second: long enough to be stopped or paused part-way.
  std::string live_config = config_json("", 8, 80);
  live_config.replace(live_config.find("\"max_rps\":100"), 13, "\"max_rps\":40");
  const std::string docs_start = "\"start_url\":\"" + server_.url("/") + "\"";
  live_config.replace(live_config.find(docs_start), docs_start.size(),
                      "\"start_url\":\"" + server_.url("/live/0") + "\"");
  const std::int64_t live = add_project(live_config, "live");
  sql("UPDATE projects SET keep_crawls = 1 WHERE id = " + std::to_string(live));

  // The crawls of the live project so far, newest last.
  std::mutex ids_mu;
  std::vector<std::int64_t> live_ids;
  auto live_crawl = [&](unsigned pick) -> std::int64_t {
    std::lock_guard lock(ids_mu);
    if (live_ids.empty()) return latest;
    return live_ids[live_ids.size() - 1 - pick % std::min<std::size_t>(live_ids.size(), 3)];
  };

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> live_read{0};  // answers read from a finished live crawl
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(failures_mu);
    if (failures.size() < 10) failures.push_back(what);
  };
  const std::string home = server_.url("/");
  const std::string grid_args = ",\"view\":\"all\",\"kind\":\"\",\"extract\":[],\"search\":\"\",\"sort\":\"url\","
                                "\"desc\":false,\"offset\":0,\"limit\":500}";
  auto reader = [&](unsigned seed) {
    for (unsigned step = seed; !done.load(); ++step) {
      const std::string docs_crawl = std::to_string(step % 2 ? latest : previous);
      const std::string other = std::to_string(live_crawl(step / 7));
      CommandAnswer a;
      bool must_succeed = true;
      switch (step % 10) {
        case 0:
          a = invoke("crawl_resources", "{\"crawlId\":" + docs_crawl + grid_args);
          break;
        case 1:
          a = invoke("crawl_overview", "{\"crawlId\":" + docs_crawl + "}");
          break;
        case 2:
          a = invoke("crawl_resource_detail", "{\"crawlId\":" + docs_crawl + ",\"url\":" +
                                                  nlohmann::json(home).dump() + "}");
          break;
        case 3:
          a = invoke("compare_summary", "{\"base\":" + std::to_string(previous) + ",\"target\":" +
                                            std::to_string(latest) + "}");
          break;
        // The live project's crawls: running, just ended, or deleted by
        // retention meanwhile; any clean answer will do.
        case 4:
          must_succeed = false;
          a = invoke("crawl_resources", "{\"crawlId\":" + other + grid_args);
          break;
        case 5:
          must_succeed = false;
          a = invoke("crawl_overview", "{\"crawlId\":" + other + "}");
          break;
        case 6:
          must_succeed = false;
          a = invoke("compare_summary", "{\"base\":" + std::to_string(live_crawl(step / 7 + 1)) +
                                            ",\"target\":" + other + "}");
          break;
        default: {
          // Four small calls at once, as the frame makes them.
          const std::pair<const char*, std::string> calls[] = {
              {"list_projects", "{}"},
              {"list_crawls", "{\"projectId\":" + std::to_string(step % 3 ? live : docs) + "}"},
              {"chromium_status", "{}"},
              {"storage_usage", "{}"}};
          std::vector<std::thread> at_once;
          for (const auto& [command, args] : calls) {
            at_once.emplace_back([&, command = command, args = args] {
              CommandAnswer small = invoke(command, args);
              if (!small.ok) fail(std::string(command) + ": " + small.body);
              answered.fetch_add(1);
            });
          }
          for (std::thread& t : at_once) t.join();
          continue;
        }
      }
      answered.fetch_add(1);
      if (!must_succeed && a.ok) live_read.fetch_add(1);
      if (must_succeed && !a.ok) fail("step " + std::to_string(step % 10) + ": " + a.body);
    }
  };
  // The readers stop and are joined however the rounds end.
  struct Readers {
    std::atomic<bool>& done;
    std::vector<std::thread> threads;
    ~Readers() {
      done.store(true);
      for (std::thread& t : threads) t.join();
    }
  } readers{done, {}};
  for (unsigned i = 0; i < kReaders; ++i) readers.threads.emplace_back(reader, i * 3);

  // The live crawl, round after round: run to its URL limit, stopped early,
  // paused and resumed, stopped by a resume that finishes.
  for (int round = 0; round < rounds; ++round) {
    const std::int64_t id = start(live);
    ASSERT_NE(id, 0);
    {
      std::lock_guard lock(ids_mu);
      live_ids.push_back(id);
    }
    const std::string crawl = "{\"crawlId\":" + std::to_string(id) + "}";
    switch (round % 4) {
      case 0:
        EXPECT_EQ(wait_outcome(id), "completed");
        break;
      case 1:
        wait_progress(id);
        EXPECT_TRUE(call("stop_crawl", crawl).ok);
        // Unless it reached its limit first.
        EXPECT_THAT(wait_outcome(id), ::testing::AnyOf("stopped", "completed"));
        break;
      case 2:
      case 3: {
        wait_progress(id);
        EXPECT_TRUE(call("pause_crawl", crawl).ok);
        const std::string paused = wait_outcome(id);
        if (paused != "paused") {
          // It reached its limit first.
          EXPECT_EQ(paused, "completed");
          break;
        }
        clear_log();
        const bool finish = round % 4 == 3;
        LogEntry resumed = call("resume_crawl", "{\"crawlId\":" + std::to_string(id) +
                                                    ",\"finish\":" + (finish ? "true" : "false") + "}");
        ASSERT_TRUE(resumed.ok) << resumed.body;
        EXPECT_EQ(wait_outcome(id), finish ? "stopped" : "completed");
        break;
      }
    }
    clear_log();
  }
  done.store(true);
  for (std::thread& t : readers.threads) t.join();
  readers.threads.clear();
  wait_for_crawl_tasks();

  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(live_read.load(), 0);
  if (rounds >= 5) {
    EXPECT_FALSE(ids("SELECT id FROM crawls WHERE data_deleted AND project_id = " + std::to_string(live)).empty())
        << "retention deleted no crawl while the views read";
  }
  std::lock_guard lock(failures_mu);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace mlk::desktop_lib
