// The set-up of the crawl command tests: a real app.sqlite in a temporary
// data folder, the router with every registered command, a loopback site and
// one ordered log of the answers and events the front end would see.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/crawl_task.h"
#include "core/router.h"
#include "engine/test_server.h"
#include "state/app_state.h"
#include "support/sql_worker.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace mlk::desktop_lib::crawl_test {

// One line of the log: an answer ("answer", ok or error) or an event (its
// name), with the body.
struct LogEntry {
  std::string kind;  // "answer" or "event"
  std::string name;  // the command, or the event's name
  bool ok = true;
  std::string body;
};

inline void html(httplib::Response& res, const std::string& body) {
  res.set_content(body, "text/html; charset=utf-8");
}

class CrawlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mlk::testing::use_built_sql_worker();
    auto db = open_app_db(dir_.path());
    ASSERT_TRUE(db) << db.error().to_string();
    state_ = std::make_shared<AppState>(dir_.path(), std::move(db).value(), platform::InstanceLock());
    app_.manage(state_);
    app_.listen([this](std::string_view name, const std::string& payload) {
      push(LogEntry{"event", std::string(name), true, payload});
    });
    register_commands(router_);
  }

  void TearDown() override {
    // Whatever a failed test left running ends now.
    server_.open_gate();
    for (std::int64_t id : ids("SELECT id FROM crawls")) {
      if (auto control = state_->running(id)) control->store(kControlStop);
    }
    wait_for_crawl_tasks();
    if (capturing_) (void)::testing::internal::GetCapturedStderr();
  }

  // Calls a command and waits for its answer. With `logged`, the answer goes
  // into the log the moment the transport gets it; callers whose answers are
  // many leave it out.
  CommandAnswer invoke(const std::string& command, const std::string& args = "{}", bool logged = false) {
    auto parsed = read_json(args);
    EXPECT_TRUE(parsed) << args;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    CommandAnswer answer;
    const bool handled = router_.invoke_handler(CommandCall{
        command, parsed ? std::move(parsed).value() : JsonValue(), [&](CommandAnswer a) {
          // A slow transport: work the command started must still wait.
          if (answer_delay_.count() > 0) std::this_thread::sleep_for(answer_delay_);
          if (logged) push(LogEntry{"answer", command, a.ok, a.body});
          std::lock_guard lock(mu);
          answer = std::move(a);
          done = true;
          cv.notify_all();
        }});
    EXPECT_TRUE(handled) << command;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || !handled; });
    return answer;
  }

  // Calls a command and waits for its answer, which is logged.
  LogEntry call(const std::string& command, const std::string& args = "{}") {
    CommandAnswer a = invoke(command, args, true);
    return LogEntry{"answer", command, a.ok, std::move(a.body)};
  }

  // Starts a crawl of `project_id`; its id (0 when refused).
  std::int64_t start(std::int64_t project_id) {
    LogEntry a = call("start_crawl", "{\"projectId\":" + std::to_string(project_id) + "}");
    EXPECT_TRUE(a.ok) << a.body;
    return a.ok ? std::stoll(a.body) : 0;
  }

  // Waits (bounded, as a safety net) until the log satisfies `pred`.
  bool wait_log(const std::function<bool(const std::vector<LogEntry>&)>& pred) {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(log_); });
  }

  // Waits for the crawl's crawl-finished event and for its task to end.
  void wait_finished(std::int64_t crawl_id) {
    const std::string needle = "\"crawl_id\":" + std::to_string(crawl_id) + ",";
    EXPECT_TRUE(wait_log([&](const std::vector<LogEntry>& log) {
      for (const LogEntry& e : log) {
        if (e.name == "crawl-finished" && e.body.find(needle) != std::string::npos) return true;
      }
      return false;
    })) << "crawl " << crawl_id << " did not finish";
    wait_for_crawl_tasks();
  }

  // Runs one crawl of the project to its end; checks its log and returns
  // its id.
  std::int64_t crawl_to_end(std::int64_t project_id, const std::string& outcome = "completed") {
    clear_log();
    const std::int64_t id = start(project_id);
    wait_finished(id);
    expect_crawl_log(log(), outcome);
    return id;
  }

  // Waits until the server saw a request for `path`.
  bool wait_hit(const std::string& path) {
    for (int i = 0; i < 60000 && server_.hits(path) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server_.hits(path) > 0;
  }

  std::vector<LogEntry> log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(log_mu_);
    log_.clear();
  }

  // Checks the shape every crawl's log has: the answer that started it
  // first, at least one progress report, then one crawl-finished as the last
  // entry. Answers of control commands sent meanwhile are passed over.
  void expect_crawl_log(const std::vector<LogEntry>& log, const std::string& outcome) {
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front().kind, "answer");
    EXPECT_TRUE(log.front().ok) << log.front().body;
    std::size_t progress = 0;
    for (std::size_t i = 1; i + 1 < log.size(); ++i) {
      if (log[i].kind == "answer") continue;
      EXPECT_EQ(log[i].name, "crawl-progress") << i;
      ++progress;
    }
    EXPECT_GE(progress, 1u);
    EXPECT_EQ(log.back().name, "crawl-finished");
    EXPECT_NE(log.back().body.find("\"outcome\":\"" + outcome + "\""), std::string::npos) << log.back().body;
  }

  // ---- the application database ------------------------------------------

  void sql(const std::string& text) {
    auto db = state_->db();
    Status st = db->execute(text);
    ASSERT_TRUE(st) << text << ": " << st.error().to_string();
  }
  std::vector<std::int64_t> ids(const std::string& query) {
    auto db = state_->db();
    auto q = db->prepare(query);
    EXPECT_TRUE(q) << query;
    if (!q) return {};
    auto rows = q->collect([](const Statement& r) { return r.get_int64(0); });
    EXPECT_TRUE(rows) << query;
    return rows ? std::move(rows).value() : std::vector<std::int64_t>{};
  }
  // The first column of each row as text ("NULL" for NULL).
  std::vector<std::string> texts(const std::string& query) {
    auto db = state_->db();
    auto q = db->prepare(query);
    EXPECT_TRUE(q) << query;
    if (!q) return {};
    auto rows = q->collect([](const Statement& r) -> Result<std::string> {
      if (r.is_null(0)) return std::string("NULL");
      auto t = r.get_text(0);
      if (t) return t;
      auto i = r.get_int64(0);
      if (i) return std::to_string(*i);
      auto d = r.get_double(0);
      if (d) return std::to_string(*d);
      return d.error();
    });
    EXPECT_TRUE(rows) << query;
    return rows ? std::move(rows).value() : std::vector<std::string>{};
  }
  std::string one(const std::string& query) {
    auto rows = texts(query);
    return rows.empty() ? "<none>" : rows.front();
  }

  struct FindingRow {
    std::int64_t id = 0;
    std::string rule, url, element, severity, status;
    std::int64_t first_seen = 0, last_seen = 0, status_crawl = 0;
    double importance = 0, priority = 0;
    std::string path_pattern;
  };
  // The project's findings by id.
  std::vector<FindingRow> findings(std::int64_t project_id) {
    auto db = state_->db();
    auto q = db->prepare(
        "SELECT id, rule, url, element, severity, status, first_seen_crawl, last_seen_crawl, status_crawl, "
        "importance, priority, path_pattern FROM findings WHERE project_id = ? ORDER BY id");
    EXPECT_TRUE(q);
    EXPECT_TRUE(q->bind_all(project_id));
    auto rows = q->collect([](const Statement& r) -> Result<FindingRow> {
      FindingRow f;
      MLK_TRY_ASSIGN(f.id, r.get_int64(0));
      MLK_TRY_ASSIGN(f.rule, r.get_text(1));
      MLK_TRY_ASSIGN(f.url, r.get_text(2));
      MLK_TRY_ASSIGN(f.element, r.get_text(3));
      MLK_TRY_ASSIGN(f.severity, r.get_text(4));
      MLK_TRY_ASSIGN(f.status, r.get_text(5));
      MLK_TRY_ASSIGN(f.first_seen, r.get_int64(6));
      MLK_TRY_ASSIGN(f.last_seen, r.get_int64(7));
      MLK_TRY_ASSIGN(f.status_crawl, r.get_int64(8));
      MLK_TRY_ASSIGN(f.importance, r.get_double(9));
      MLK_TRY_ASSIGN(f.priority, r.get_double(10));
      MLK_TRY_ASSIGN(f.path_pattern, r.get_text(11));
      return f;
    });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().to_string());
    return rows ? std::move(rows).value() : std::vector<FindingRow>{};
  }
  // The finding with this key, or an empty row.
  FindingRow finding(std::int64_t project_id, const std::string& rule, const std::string& url,
                     const std::string& element = "") {
    for (FindingRow& f : findings(project_id)) {
      if (f.rule == rule && f.url == url && f.element == element) return f;
    }
    ADD_FAILURE() << "no finding " << rule << " " << url << " " << element;
    return {};
  }
  void add_finding(std::int64_t project_id, const std::string& rule, const std::string& url,
                   const std::string& status, std::int64_t crawl = 0, const std::string& element = "") {
    auto db = state_->db();
    auto q = db->prepare(
        "INSERT INTO findings (project_id, rule, url, element, severity, status, first_seen_crawl, "
        "last_seen_crawl, status_crawl, status_changed_at) VALUES (?, ?, ?, ?, 'critical', ?, ?, ?, ?, 0)");
    ASSERT_TRUE(q);
    Status st = q->execute(project_id, rule, url, element, status, crawl, crawl, crawl);
    ASSERT_TRUE(st) << st.error().to_string();
  }

  // The settings of a small polite crawl of the loopback site.
  std::string config_json(const std::string& extra = "", int concurrency = 2, int max_urls = 100) const {
    std::string json = R"({"start_url":")" + server_.url("/") + R"(","scope":"subdomain","max_urls":)" +
                       std::to_string(max_urls) + R"(,"max_depth":10,"concurrency":)" + std::to_string(concurrency) +
                       R"(,"max_rps":100,)"
                       R"("user_agent":"test","robots_agent":"test","respect_robots":true,"check_external":false,)"
                       R"("timeout_secs":10,"max_body_bytes":1000000,"use_sitemaps":false)";
    if (!extra.empty()) json += "," + extra;
    return json + "}";
  }
  std::int64_t add_project(const std::string& config, const std::string& name = "site") {
    auto db = state_->db();
    auto q = db->prepare("INSERT INTO projects (name, start_url, config_json, created_at) VALUES (?, ?, ?, 0)");
    EXPECT_TRUE(q);
    EXPECT_TRUE(q->execute(name, server_.url("/"), config));
    return db->last_insert_rowid();
  }

  void capture_stderr() {
    ::testing::internal::CaptureStderr();
    capturing_ = true;
  }
  std::string captured_stderr() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
  }

  std::chrono::milliseconds answer_delay_{0};
  mlk::testing::TempDir dir_{"mlk-crawl-cmd"};
  mlk::testing::TestServer server_;
  AppHandle app_;
  std::shared_ptr<AppState> state_;
  Router router_{app_};

 private:
  void push(LogEntry e) {
    {
      std::lock_guard lock(log_mu_);
      log_.push_back(std::move(e));
    }
    log_cv_.notify_all();
  }

  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<LogEntry> log_;
  bool capturing_ = false;
};

}  // namespace mlk::desktop_lib::crawl_test
