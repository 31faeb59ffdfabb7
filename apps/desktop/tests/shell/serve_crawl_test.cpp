// Crawls driven through the running program: its events over the event
// stream, and a crawl that survives the program: a stop pauses it, a kill
// leaves it to be resumed at the next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_server.h"
#include "state/sqlite.h"
#include "support/marrowlark_process.h"
#include "support/sse_client.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kPages = 40;

class ServeCrawlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A chain of pages; while `slow_` is set each page waits a while, so a
    // crawl is still running when the test acts on it.
    server_.server.Get(R"(/p/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int i = std::stoi(req.matches[1]);
      if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string body = "<html><head><title>Page " + std::to_string(i) + "</title></head><body>";
      if (i + 1 < kPages) body += "<a href=\"/p/" + std::to_string(i + 1) + "\">next</a>";
      res.set_content(body + "</body></html>", "text/html");
    });
    server_.start();
  }
  void TearDown() override { server_.stop(); }

  // A project of the test site with a fast rate; returns its id.
  static std::int64_t create_project(testing::MarrowlarkProcess& app, const std::string& start) {
    auto created = app.invoke("create_project", {{"startUrl", start}});
    EXPECT_EQ(created.status, 200) << created.body;
    Json project = Json::parse(created.body);
    Json config = Json::parse(project["config_json"].get<std::string>());
    config["max_rps"] = 100;
    config["use_sitemaps"] = false;
    config["max_depth"] = 1000;
    auto updated = app.invoke("update_project", {{"projectId", project["id"]},
                                                 {"name", project["name"]},
                                                 {"config", config},
                                                 {"keepCrawls", 10}});
    EXPECT_EQ(updated.status, 200) << updated.body;
    return project["id"].get<std::int64_t>();
  }

  // The event frames up to and including the first crawl-finished.
  static std::vector<std::string> events_until_finished(testing::SseClient& events) {
    for (std::size_t n = 1;; ++n) {
      const auto& frames = events.frames(n);
      if (frames.size() < n) return frames;
      if (frames.back().rfind("event: crawl-finished\n", 0) == 0) return frames;
    }
  }

  static Json list_crawls(testing::MarrowlarkProcess& app, std::int64_t project) {
    auto listed = app.invoke("list_crawls", {{"projectId", project}});
    EXPECT_EQ(listed.status, 200) << listed.body;
    return Json::parse(listed.body);
  }

  testing::TempDir home_{"mlk-serve-crawl"};
  testing::TestServer server_;
  std::atomic<bool> slow_{false};
};

// The processes below `root`, by walking /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid: comm may hold anything, up to the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t p = ppid; p > 1; p = parent.count(p) != 0 ? parent[p] : 0) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// "Seccomp" and "NoNewPrivs" of /proc/<pid>/status.
std::map<std::string, std::string> confinement(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"Seccomp", "NoNewPrivs"}) {
      const std::string prefix = std::string(key) + ":";
      if (line.rfind(prefix, 0) == 0) out[key] = line.substr(line.find_first_not_of(" \t", prefix.size()));
    }
  }
  return out;
}

// The descriptors of `pid` open for writing: "fd -> target" each.
std::vector<std::string> written_descriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
    const std::string fd = entry.path().filename();
    std::ifstream info(proc / "fdinfo" / fd);
    unsigned flags = 0;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) flags = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    }
    if ((flags & O_ACCMODE) == O_RDONLY) continue;
    out.push_back(fd + " -> " + std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return out;
}

// A console query's worker in the real program, whose standard error is a
// file (a session's log): while the query runs, the worker is under its
// seccomp filter with no_new_privs, and the only descriptors it holds for
// writing are its channel (a socket) and /dev/null, so nothing it does can
// write into the log or any other file.
TEST_F(ServeCrawlTest, AConsoleWorkerIsConfinedAndHoldsNoFileForWriting) {
  testing::MarrowlarkProcess app(home_.path());
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  testing::SseClient events(app.port(), "/events?token=" + app.token());
  const std::int64_t project = create_project(app, server_.url("/p/0"));
  auto started = app.invoke("start_crawl", {{"projectId", project}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::int64_t crawl = std::stoll(started.body);
  events_until_finished(events);

  // Long enough to be looked at; its worker is then ended from here.
  testing::MarrowlarkProcess::Answer answer;
  std::thread query([&] {
    answer = app.invoke("run_sql", {{"crawlId", crawl}, {"sql", "SELECT count(*) FROM range(1000000000000)"}});
  });
  pid_t worker = -1;
  for (int i = 0; i < 3000 && worker < 0; ++i) {
    for (const pid_t pid : descendants(app.pid())) {
      if (confinement(pid)["Seccomp"] == "2") worker = pid;
    }
    if (worker < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(worker, 0) << "no confined worker appeared";
  const auto status = confinement(worker);
  EXPECT_EQ(status.at("Seccomp"), "2");
  EXPECT_EQ(status.at("NoNewPrivs"), "1");
  for (const std::string& fd : written_descriptors(worker)) {
    const std::string target = fd.substr(fd.find(" -> ") + 4);
    EXPECT_TRUE(target == "/dev/null" || target.rfind("socket:[", 0) == 0) << fd;
  }
  // The program's own standard error is the log file, as the test meant.
  const std::string program_stderr =
      std::filesystem::read_symlink("/proc/" + std::to_string(app.pid()) + "/fd/2").string();
  EXPECT_NE(program_stderr.find(home_.path().string()), std::string::npos) << program_stderr;
  ::kill(worker, SIGKILL);
  query.join();
  EXPECT_EQ(answer.status, 422);
  EXPECT_NE(answer.body.find("SIGKILL"), std::string::npos) << answer.body;
  EXPECT_EQ(app.stop().code, 0) << app.stderr_text();
}

TEST_F(ServeCrawlTest, ACrawlsEventsReachTheEventStream) {
  testing::MarrowlarkProcess app(home_.path());
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  testing::SseClient events(app.port(), "/events?token=" + app.token());
  ASSERT_EQ(events.frames(1).at(0), ": subscribed");
  const std::int64_t project = create_project(app, server_.url("/p/0"));

  auto started = app.invoke("start_crawl", {{"projectId", project}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::int64_t crawl = std::stoll(started.body);
  const auto frames = events_until_finished(events);
  ASSERT_GE(frames.size(), 3u);  // subscribed, at least one progress, finished
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    if (frames[i] == ": keep-alive") continue;
    ASSERT_EQ(frames[i].rfind("event: crawl-progress\ndata: ", 0), 0u) << frames[i];
    Json progress = Json::parse(frames[i].substr(frames[i].find("data: ") + 6));
    EXPECT_EQ(progress["crawl_id"], crawl);
  }
  Json finished = Json::parse(frames.back().substr(frames.back().find("data: ") + 6));
  EXPECT_EQ(finished, Json::parse(R"({"crawl_id":)" + std::to_string(crawl) + R"(,"project_id":)" +
                                  std::to_string(project) + R"(,"outcome":"completed"})"));
  EXPECT_EQ(list_crawls(app, project)[0]["crawled"], kPages);
}

// Stopping the program pauses a live crawl; killing it leaves the crawl
// to the next start, which shows it paused; either way resuming completes it
// with every page exactly once.
TEST_F(ServeCrawlTest, ACrawlOutlivesTheProgram) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    testing::TempDir home("mlk-serve-crawl-run");
    std::int64_t project = 0;
    std::int64_t crawl = 0;
    slow_ = true;
    {
      testing::MarrowlarkProcess app(home.path());
      ASSERT_TRUE(app.ready()) << app.stderr_text();
      testing::SseClient events(app.port(), "/events?token=" + app.token());
      project = create_project(app, server_.url("/p/0"));
      auto started = app.invoke("start_crawl", {{"projectId", project}});
      ASSERT_EQ(started.status, 200) << started.body;
      crawl = std::stoll(started.body);
      // Some pages in, well before the end.
      events.frames(4);
      if (kill) {
        ::kill(app.pid(), SIGKILL);
        EXPECT_EQ(app.stop().signal, SIGKILL);
      } else {
        EXPECT_EQ(app.stop().code, 0) << app.stderr_text();
      }
    }
    {
      // What the first program left: a stop records the pause itself; after a
      // kill the row still says running (the next start marks it paused).
      auto db = desktop_lib::SqliteDb::open(home.path() / "app.marrowlark.desktop" / "app.sqlite");
      ASSERT_TRUE(db);
      auto q = db->prepare("SELECT outcome FROM crawls WHERE id = ?");
      ASSERT_TRUE(q && q->bind_all(crawl) && *q->step());
      EXPECT_EQ(*q->get_text(0), kill ? "running" : "paused");
    }
    slow_ = false;
    testing::MarrowlarkProcess app(home.path());
    ASSERT_TRUE(app.ready()) << app.stderr_text();
    Json before = list_crawls(app, project);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["outcome"], "paused");
    EXPECT_LT(before[0]["crawled"].get<int>(), kPages);

    testing::SseClient events(app.port(), "/events?token=" + app.token());
    events.frames(1);
    auto resumed = app.invoke("resume_crawl", {{"crawlId", crawl}, {"finish", false}});
    ASSERT_EQ(resumed.status, 200) << resumed.body;
    const auto frames = events_until_finished(events);
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.back().find(R"("outcome":"completed")"), std::string::npos) << frames.back();
    Json after = list_crawls(app, project);
    EXPECT_EQ(after[0]["outcome"], "completed");
    EXPECT_EQ(after[0]["crawled"], kPages);
    EXPECT_EQ(after[0]["summary"]["internal_urls"], kPages);
  }
}

}  // namespace
}  // namespace mlk
