// The SQL console over real crawl files: answers and refusals of the
// Part's cases, hostile statements that must change and reach nothing (also
// while a view holds the file open), the deadline and the memory limit, and
// the run_sql command through the router.
#include "views/sql_console.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "views/crawl_fixture.h"

namespace mlk::desktop_lib {
namespace {

using testing::snapshot;
using testing::write_store;

std::string answer_text(const Result<Json>& r) {
  if (!r) return "error: " + r.error().to_string();
  return r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every entry (files and folders) below `dir`.
std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

class SqlConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_app_db(dir_.path());
    ASSERT_TRUE(db);
    state_ = std::make_shared<AppState>(dir_.path(), std::move(db).value(), platform::InstanceLock());
    path_ = crawl_db_path(dir_.path(), 1);
    write_store(path_, "INSERT INTO resources (url, internal) VALUES ('a', true), ('b', true), ('c', false)");
  }

  mlk::testing::TempDir dir_{"mlk-sql-console"};
  std::shared_ptr<AppState> state_;
  std::filesystem::path path_;
};

TEST_F(SqlConsole, AnswersAndRefusals) {
  auto rows_of = [](int n) {
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) rows.push_back(Json::array({i}));
    return rows.dump();
  };
  struct Case {
    std::string sql;
    std::string answer;  // without elapsed_ms; "error: ..." for a refusal
  };
  const std::vector<Case> cases = {
      {"SELECT count(*) AS n FROM resources", R"({"columns":["n"],"rows":[[3]],"truncated":false})"},
      {"SELECT range::INTEGER AS i FROM range(1000)",
       R"({"columns":["i"],"rows":)" + rows_of(1000) + R"(,"truncated":false})"},
      {"SELECT range::INTEGER AS i FROM range(1001)",
       R"({"columns":["i"],"rows":)" + rows_of(1000) + R"(,"truncated":true})"},
      {"SELECT 1 AS a; SELECT url FROM resources WHERE NOT internal",
       R"({"columns":["url"],"rows":[["c"]],"truncated":false})"},
      {" \n SELECT 2 AS b ;;\u3000", R"({"columns":["b"],"rows":[[2]],"truncated":false})"},
      {"SELECT 2 AS b; ;", R"({"columns":["b"],"rows":[[2]],"truncated":false})"},
      {"SELECT ? AS p", "error: Wrong number of parameters passed to query. Got 0, needed 1"},
      {"SELECT $1, $2", "error: Wrong number of parameters passed to query. Got 0, needed 2"},
      {"SELECT url FROM resources WHERE false", R"({"columns":["url"],"rows":[],"truncated":false})"},
      {"SELECT 'nan'::DOUBLE AS x, 'inf'::DOUBLE AS y, DATE '1970-01-11' AS d, 1.5::DOUBLE AS z",
       R"j({"columns":["x","y","d","z"],"rows":[[null,null,"Date32(10)",1.5]],"truncated":false})j"},
      {"SELECT 1 AS a, 'x' AS a", R"({"columns":["a","a"],"rows":[[1,"x"]],"truncated":false})"},
      // No spill folder beside the crawl; settings locked.
      {"SELECT current_setting('temp_directory') AS t, current_setting('enable_external_access') AS e, "
       "current_setting('lock_configuration') AS l, current_setting('autoload_known_extensions') AS a",
       R"({"columns":["t","e","l","a"],"rows":[["",false,true,false]],"truncated":false})"},
      {"PRAGMA table_info('crawl_meta')",
       R"({"columns":["cid","name","type","notnull","dflt_value","pk"],"rows":[[0,"key","VARCHAR",true,null,true],)"
       R"([1,"value","VARCHAR",false,null,false]],"truncated":false})"},
      {"", "error: No SQL statement to run."},
      {" ;; ", "error: No SQL statement to run."},
      {"-- only a comment\n;", "error: No SQL statement to run."},
  };
  for (const Case& c : cases) {
    auto r = run_sql_blocking(path_, c.sql);
    if (r) {
      ASSERT_TRUE(r->at("elapsed_ms").is_number_unsigned()) << c.sql;
      r->erase("elapsed_ms");
    }
    EXPECT_EQ(answer_text(r), c.answer) << c.sql;
  }
  // DuckDB's own texts for a parse error and a failing earlier statement.
  for (const char* sql : {"SELEC 1", "SELECT * FROM nowhere; SELECT 1"}) {
    auto r = run_sql_blocking(path_, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_TRUE(r.error().to_string().rfind("Parser Error: ", 0) == 0 ||
                r.error().to_string().rfind("Catalog Error: ", 0) == 0)
        << r.error().to_string();
  }
}

TEST_F(SqlConsole, MissingOlderAndRunningCrawls) {
  EXPECT_EQ(answer_text(run_sql_blocking(dir_.path() / "none.duckdb", "SELECT 1")),
            "error: " + std::string(kCrawlDataNotFoundMessage));
  const auto older = crawl_db_path(dir_.path(), 2);
  write_store(older, "INSERT OR REPLACE INTO crawl_meta VALUES ('schema_version', '2')");
  EXPECT_EQ(answer_text(run_sql(*state_, 2, "SELECT 1")), "error: " + std::string(kOlderCrawlMessage));

  auto control = std::make_shared<CrawlControl>(kControlRun);
  state_->set_running(1, control);
  EXPECT_EQ(answer_text(run_sql(*state_, 1, "SELECT 1")), "error: " + std::string(kCrawlRunningMessage));
  state_->end_running(1, control);
  EXPECT_EQ(answer_text(run_sql(*state_, 1, "SELECT 1 AS one")).substr(0, 52),
            R"({"columns":["one"],"rows":[[1]],"truncated":false,"e)");

  // A file this process holds read-write is refused, and the console's
  // instance keeps a read-write open away while it runs.
  {
    auto rw = open_database(path_);
    ASSERT_TRUE(rw);
    auto r = run_sql_blocking(path_, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kCrawlRunningMessage);
  }
  {
    auto con = Database::open_private(path_, {});
    ASSERT_TRUE(con) << con.error().to_string();
    EXPECT_FALSE(open_database(path_));
  }
}

TEST_F(SqlConsole, HostileStatementsChangeAndReachNothing) {
  const std::string d = dir_.path().string();
  const std::vector<std::string> hostile = {
      "DELETE FROM resources",
      "CREATE TABLE t (a INTEGER)",
      "COPY resources TO " + sql_quote(d + "/out.csv") + " (FORMAT csv)",
      "ATTACH " + sql_quote(d + "/other.duckdb") + " AS other",
      "SELECT * FROM read_csv('/etc/passwd')",
      "SELECT * FROM read_text('/etc/passwd')",
      "SELECT * FROM glob('/etc/*')",
      "INSTALL spatial",
      "LOAD spatial",
      "LOAD " + sql_quote(d + "/evil.duckdb_extension"),
      "EXPORT DATABASE " + sql_quote(d + "/export"),
      "SET memory_limit = '20GB'",
      "SET threads = 64",
      "SET enable_external_access = true",
      "SET temp_directory = " + sql_quote(d + "/spill"),
      "SET log_query_path = " + sql_quote(d + "/queries.log"),
      "SET profiling_output = " + sql_quote(d + "/profile.json"),
      "PRAGMA enable_profiling",
      "PRAGMA enable_progress_bar",
      "PRAGMA threads = 64",
  };
  const auto files_before = snapshot(dir_.path());
  const auto entries_before = entries(dir_.path());
  auto run_all = [&](const char* round) {
    for (const std::string& sql : hostile) {
      for (const std::string& text : {sql, sql + "; SELECT count(*) FROM resources"}) {
        auto r = run_sql_blocking(path_, text);
        ASSERT_FALSE(r) << round << ": " << text << " answered " << answer_text(r);
        const std::string e = r.error().to_string();
        EXPECT_TRUE(e.find(" Error: ") != std::string::npos || e == kSqlPragmaRefusedMessage)
            << round << ": " << text << ": " << e;
      }
    }
    EXPECT_EQ(entries(dir_.path()), entries_before) << round;
    EXPECT_TRUE(snapshot(dir_.path()) == files_before) << round;
  };
  run_all("alone");
  auto view = open_crawl_db(path_);
  ASSERT_TRUE(view) << view.error().to_string();
  run_all("beside a view");
  // The view's own instance keeps its ordinary settings.
  auto r = view->query("SELECT current_setting('lock_configuration')");
  ASSERT_TRUE(r && r->next());
  EXPECT_EQ(r->text(0), "false");
}

TEST_F(SqlConsole, DeadlineAndMemoryLimitStopAQuery) {
  const auto entries_before = entries(dir_.path());
  SqlLimits quick;
  quick.deadline = std::chrono::seconds(1);
  EXPECT_EQ(answer_text(run_sql_blocking(
                path_, "SELECT sum(a.range * b.range) FROM range(100000) a, range(1000000) b", quick)),
            "error: " + std::string(kSqlDeadlineMessage));
  // Also when the runaway statement is an earlier one.
  EXPECT_EQ(answer_text(run_sql_blocking(
                path_, "SELECT sum(a.range * b.range) FROM range(100000) a, range(1000000) b; SELECT 1", quick)),
            "error: " + std::string(kSqlDeadlineMessage));

  SqlLimits small;
  small.memory_limit = "64MB";
  auto oom = run_sql_blocking(
      path_, "SELECT count(DISTINCT 'text number ' || range::VARCHAR) FROM range(100000000)", small);
  ASSERT_FALSE(oom);
  EXPECT_EQ(oom.error().to_string().rfind("Out of Memory Error: ", 0), 0u) << oom.error().to_string();
  // Nothing spilled beside the crawl file.
  EXPECT_EQ(entries(dir_.path()), entries_before);

  auto next = run_sql_blocking(path_, "SELECT count(*) AS n FROM resources", small);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->at("rows").dump(), "[[3]]");
}

}  // namespace
}  // namespace mlk::desktop_lib
