// run_sql through the router: the answer of a query, the connection's
// refusal of a write and the argument check; a query that crashes the engine
// while a crawl runs ends only that query.
#include "core/sql_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <string>

#include "core/commands.h"
#include "core/crawl_fixture.h"
#include "support/sql_worker.h"
#include "support/temp_dir.h"
#include "views/crawl_fixture.h"
#include "views/sql_console.h"

namespace mlk::desktop_lib {
namespace {

TEST(SqlCommands, RunSqlAnswersThroughTheRouter) {
  mlk::testing::use_built_sql_worker();
  mlk::testing::TempDir dir("mlk-sql-command");
  auto db = open_app_db(dir.path());
  ASSERT_TRUE(db);
  auto state = std::make_shared<AppState>(dir.path(), std::move(db).value(), platform::InstanceLock());
  testing::write_store(crawl_db_path(dir.path(), 1), "INSERT INTO resources (url, internal) VALUES ('a', true), ('b', true)");
  AppHandle app;
  app.manage(state);
  Router router(app);
  register_commands(router);
  auto call = [&](const std::string& args) {
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    auto parsed = read_json(args);
    EXPECT_TRUE(parsed);
    EXPECT_TRUE(router.invoke_handler(CommandCall{
        "run_sql", std::move(parsed).value(), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); }}));
    return future.get();
  };
  const CommandAnswer a = call(R"({"crawlId":1,"sql":"SELECT url FROM resources ORDER BY url LIMIT 2"})");
  EXPECT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body.rfind(R"({"columns":["url"],"rows":[["a"],["b"]],"truncated":false,"elapsed_ms":)", 0), 0u)
      << a.body;
  const CommandAnswer refused = call(R"({"crawlId":1,"sql":"DELETE FROM resources"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body.rfind(R"(Invalid Input Error: Cannot execute statement of type "DELETE")", 0), 0u)
      << refused.body;
  EXPECT_EQ(call(R"({"crawlId":1})").body, "command run_sql: missing argument sql");
}

class SqlBesideACrawl : public crawl_test::CrawlFixture {};

TEST_F(SqlBesideACrawl, AnEngineCrashLeavesTheCrawlRunning) {
  // 60 pages linked from the start page; while `stall` is set, pages from
  // p10 on wait (at most two minutes), so the second crawl is still running
  // when the console's query ends, however busy the machine.
  auto stall = std::make_shared<std::atomic<bool>>(false);
  server_.server.Get(R"(/p(\d+))", [stall](const httplib::Request& req, httplib::Response& res) {
    for (int waited = 0; stall->load() && std::stoi(req.matches[1]) >= 10 && waited < 12'000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    crawl_test::html(res, "<title>p" + std::string(req.matches[1]) + "</title>");
  });
  // However the test ends, no request is left waiting.
  struct Release {
    std::shared_ptr<std::atomic<bool>> stall;
    ~Release() { stall->store(false); }
  } release{stall};
  server_.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    std::string body = "<title>home</title>";
    for (int i = 1; i <= 60; ++i) body += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
    crawl_test::html(res, body);
  });
  server_.start();
  // Requests may wait up to two minutes.
  std::string config = config_json();
  config.replace(config.find("\"timeout_secs\":10"), 17, "\"timeout_secs\":120");
  const std::int64_t project = add_project(config);
  const std::int64_t first = crawl_to_end(project);

  stall->store(true);
  clear_log();
  const std::int64_t second = start(project);
  ASSERT_TRUE(wait_hit("/p5"));
  const std::string crawl = R"({"crawlId":)" + std::to_string(first) + R"(,"sql":)";
  const crawl_test::LogEntry crashed =
      call("run_sql", crawl + R"j("SELECT json_structure(repeat('[', 1000000) || repeat(']', 1000000))"})j");
  EXPECT_FALSE(crashed.ok);
  EXPECT_EQ(crashed.body.rfind(kSqlWorkerStoppedMessage, 0), 0u) << crashed.body;
  EXPECT_EQ(one("SELECT coalesce(outcome, 'running') FROM crawls WHERE id = " + std::to_string(second)), "running");

  stall->store(false);
  wait_finished(second);
  EXPECT_EQ(one("SELECT outcome FROM crawls WHERE id = " + std::to_string(second)), "completed");
  EXPECT_EQ(one("SELECT crawled FROM crawls WHERE id = " + std::to_string(second)), "61");
  const crawl_test::LogEntry counted = call("run_sql", crawl + R"j("SELECT count(*) AS n FROM resources"})j");
  EXPECT_TRUE(counted.ok) << counted.body;
  EXPECT_EQ(counted.body.rfind(R"({"columns":["n"],"rows":[[61]])", 0), 0u) << counted.body;
}

}  // namespace
}  // namespace mlk::desktop_lib
