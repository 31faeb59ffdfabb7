// run_sql through the router: the answer of a query, the console's refusal
// of a write and the argument check.
#include "core/sql_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/commands.h"
#include "views/sql_console.h"
#include "support/temp_dir.h"
#include "views/crawl_fixture.h"

namespace mlk::desktop_lib {
namespace {

TEST(SqlCommands, RunSqlAnswersThroughTheRouter) {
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
  EXPECT_EQ(refused.body, kSqlStatementRefusedMessage);
  EXPECT_EQ(call(R"({"crawlId":1})").body, "command run_sql: missing argument sql");
}

}  // namespace
}  // namespace mlk::desktop_lib
