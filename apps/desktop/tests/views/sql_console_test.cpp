// The SQL console over real crawl files: answers and refusals, the
// statements it admits and those it refuses (hostile ones must change and
// reach nothing, also while a view holds the file open, and the process must
// live through all of them), the deadline and the memory limit.
#include "views/sql_console.h"

#include <gtest/gtest.h>

#include <future>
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
      "CREATE TEMP TABLE t AS SELECT 1",
      "CREATE TEMP MACRO m() AS TABLE SELECT * FROM enable_logging()",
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
      "SET VARIABLE v = 1",
      "RESET threads",
      "BEGIN TRANSACTION",
      "PREPARE p AS SELECT 1",
      "CHECKPOINT",
      "VACUUM",
      "PRAGMA enable_profiling",
      "PRAGMA enable_progress_bar",
      "PRAGMA threads = 64",
      "PRAGMA json_execute_serialized_sql('{}')",
      // Logging and profiling change the instance past the settings lock; a
      // log file it cannot write used to end the process when the
      // connection closed.
      "CALL enable_logging(storage='file', storage_path=" + sql_quote(d + "/x.log") + ")",
      "CALL enable_logging()",
      "CALL disable_logging()",
      "CALL truncate_duckdb_logs()",
      "CALL enable_profiling()",
      "CALL checkpoint()",
      "CALL force_checkpoint()",
      "CALL enable_peg_parser()",
      "SELECT * FROM enable_logging(storage='file', storage_path='x.log')",
      "SELECT * FROM ENABLE_LOGGING()",
      "SELECT * FROM \"enable_logging\"()",
      "SELECT * FROM system.main.enable_logging()",
      "SELECT * FROM truncate_duckdb_logs()",
      "SELECT * FROM disable_profiling()",
      "FROM enable_logging()",
      "WITH x AS (SELECT * FROM enable_logging()) SELECT 1",
      "SELECT (SELECT count(*) FROM enable_logging())",
      "SELECT 1 WHERE 1 IN (SELECT 1 FROM range(3), LATERAL (SELECT * FROM enable_logging()))",
      "SELECT 1 UNION ALL SELECT * FROM enable_logging()",
      "EXPLAIN SELECT * FROM enable_logging()",
      "EXPLAIN ANALYZE SELECT * FROM enable_logging()",
      "EXPLAIN ANALYZE CALL enable_logging()",
      "CALL query('CALL enable_logging()')",
      "SELECT * FROM query('CALL enable_logging()')",
      "SELECT * FROM query_table('resources')",
      "SELECT * FROM json_execute_serialized_sql('{}')",
      "SELECT * FROM arrow_scan(0, 0, 0)",
      "SELECT write_log('x')",
      "SELECT list_transform([1], x -> write_log('x'))",
      "SELECT json_serialize_plan('CALL enable_logging()')",
      "DESCRIBE SELECT * FROM enable_logging()",
      "SUMMARIZE SELECT * FROM enable_logging()",
  };

  const auto files_before = snapshot(dir_.path());
  const auto entries_before = entries(dir_.path());
  auto run_all = [&](const char* round) {
    for (const std::string& sql : hostile) {
      for (const std::string& text : {sql, sql + "; SELECT count(*) FROM resources"}) {
        auto r = run_sql_blocking(path_, text);
        ASSERT_FALSE(r) << round << ": " << text << " answered " << answer_text(r);
        const std::string e = r.error().to_string();
        EXPECT_TRUE(e.find(" Error: ") != std::string::npos || e == kSqlPragmaRefusedMessage ||
                    e == kSqlStatementRefusedMessage || e.rfind(kSqlFunctionRefusedMessage, 0) == 0)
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

TEST_F(SqlConsole, AdmitsStatementsThatRead) {
  // Each answers without an error; the value is the first cell as text.
  struct Case {
    std::string sql;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"WITH x AS (SELECT url FROM resources) SELECT count(*) FROM x", "3"},
      {"FROM resources SELECT url ORDER BY url LIMIT 1", "\"a\""},
      {"VALUES (7)", "7"},
      {"SELECT 1 UNION ALL SELECT 2 ORDER BY 1", "1"},
      {"DESCRIBE resources", "\"url\""},
      {"DESCRIBE SELECT 1 AS one", "\"one\""},
      {"SHOW resources", "\"url\""},
      {"SHOW TABLES", ""},
      {"SUMMARIZE resources", "\"url\""},
      {"SUMMARIZE SELECT url FROM resources", "\"url\""},
      {"EXPLAIN SELECT count(*) FROM resources", ""},
      {"EXPLAIN ANALYZE SELECT count(*) FROM resources", ""},
      {"explain (format json) SELECT 1", ""},
      {"PRAGMA table_info('resources')", "0"},
      {"PRAGMA show_tables", ""},
      {"CALL pragma_table_info('resources')", "0"},
      {"SELECT count(*) FROM range(10) a, generate_series(1, 2) b, unnest([1, 2]) c", "40"},
      {"SELECT * FROM duckdb_tables() WHERE table_name = 'resources'", ""},
      {"SELECT count(*) FROM json_each('[1,2,3]')", "3"},
      {"SELECT list_transform([1, 2], x -> x * 2)[2]", "4"},
      {"SELECT setseed(0.5); SELECT random() < 1", "true"},
      {"SELECT url, row_number() OVER (ORDER BY url) FROM resources QUALIFY row_number() OVER (ORDER BY url) = 2",
       "\"b\""},
      {"PIVOT (SELECT internal FROM resources) ON internal IN (true, false) USING count(*)", "2"},
      // Statement ends inside strings, identifiers and comments.
      {"SELECT ';' AS a; SELECT 'x;y' AS \"b;\" -- c;\n", "\"x;y\""},
      {"SELECT $$;$$ AS a /* ; /* nested ; */ ; */; SELECT $t$'$t$ AS b", "\"'\""},
      {"SELECT E'\\';' AS a; SELECT 2", "2"},
      // The examples of the console tab.
      {"SELECT severity, rule, count(*) AS issues, count(DISTINCT url) AS urls\nFROM issues\nGROUP BY ALL\n"
       "ORDER BY issues DESC",
       ""},
      {"SELECT to_url AS url, count(DISTINCT from_url) AS inlinks\nFROM links\nWHERE kind = 'a' AND to_internal\n"
       "GROUP BY 1\nORDER BY inlinks DESC\nLIMIT 50",
       ""},
      {"SELECT r.url, r.title, round(u.importance * 100) AS importance, r.depth\nFROM resources r JOIN url_importance u "
       "USING (url)\nWHERE r.content_type LIKE 'text/html%'\nORDER BY u.importance DESC\nLIMIT 50",
       ""},
  };
  for (const Case& c : cases) {
    auto r = run_sql_blocking(path_, c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().to_string();
    if (c.first.empty()) continue;
    ASSERT_FALSE(r->at("rows").empty()) << c.sql;
    EXPECT_EQ(r->at("rows")[0][0].dump(), c.first) << c.sql;
  }
}

TEST_F(SqlConsole, RefusalsNameWhatIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CALL enable_logging(storage='file', storage_path='x.log'); SELECT 1",
       std::string(kSqlFunctionRefusedMessage) + "enable_logging"},
      {"SELECT 1; SELECT * FROM Truncate_DuckDB_Logs()", std::string(kSqlFunctionRefusedMessage) + "truncate_duckdb_logs"},
      {"SELECT write_log('x')", std::string(kSqlFunctionRefusedMessage) + "write_log"},
      {"SET VARIABLE v = 1", std::string(kSqlStatementRefusedMessage)},
      {"PRAGMA enable_profiling", std::string(kSqlPragmaRefusedMessage)},
      // Nothing runs when a later statement is refused.
      {"SELECT * FROM range(3); CALL disable_logging()", std::string(kSqlFunctionRefusedMessage) + "disable_logging"},
  };
  for (const auto& [sql, error] : cases) {
    EXPECT_EQ(answer_text(run_sql_blocking(path_, sql)), "error: " + error) << sql;
  }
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
  small.memory_limit = 64'000'000;
  auto oom = run_sql_blocking(
      path_, "SELECT count(DISTINCT 'text number ' || range::VARCHAR) FROM range(100000000)", small);
  ASSERT_FALSE(oom);
  EXPECT_EQ(oom.error().to_string().rfind("Out of Memory Error: ", 0), 0u) << oom.error().to_string();
  // Nothing spilled beside the crawl file.
  EXPECT_EQ(entries(dir_.path()), entries_before);

  // A value DuckDB's memory_limit does not count: the console's allocator
  // refuses it at once.
  for (const char* sql : {"SELECT length(repeat('x', 2000000000))",
                          "SELECT length(repeat(url, 2000000000)) FROM resources",
                          "SELECT len(range(2000000000))"}) {
    auto big = run_sql_blocking(path_, sql);
    ASSERT_FALSE(big) << sql;
    EXPECT_EQ(big.error().to_string().rfind("Out of Memory Error: ", 0), 0u) << sql << ": " << big.error().to_string();
  }

  // Queries at the same time each have their own arena: one that runs out
  // leaves the others alone.
  std::vector<std::future<Result<Json>>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::async(std::launch::async, [&, i] {
      return run_sql_blocking(path_, i == 0 ? "SELECT length(repeat('x', 2000000000))"
                                            : "SELECT count(DISTINCT range % 1000) AS n FROM range(3000000)");
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto r = running[i].get();
    if (i == 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->at("rows").dump(), "[[1000]]");
    }
  }

  auto next = run_sql_blocking(path_, "SELECT count(*) AS n FROM resources", small);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->at("rows").dump(), "[[3]]");
}

TEST_F(SqlConsole, AnswerTextIsCapped) {
  // Each makes more than 1 MB of JSON text, read before any value is copied:
  // a long text, a short one that escaping makes long, many rows of short
  // texts, a long list, a text in a list whose quotes are escaped twice.
  SqlLimits small;
  small.answer_bytes = 1'000'000;
  for (const char* sql : {"SELECT repeat('x', 1000000) AS s", "SELECT repeat(chr(1), 170000) AS s",
                          "SELECT 'a\"b' AS q, repeat('x', 1100) AS s FROM range(1000)",
                          "SELECT list(i) FROM range(80000) t(i)", "SELECT [repeat('\"', 300000)] AS l"}) {
    EXPECT_EQ(answer_text(run_sql_blocking(path_, sql, small)).substr(0, 200),
              "error: " + std::string(kSqlAnswerTooLargeMessage))
        << sql;
  }
  // Just under the cap answers whole, within it.
  auto r = run_sql_blocking(path_, "SELECT repeat('x', 900000) AS s, [1, 2] AS l, repeat(chr(1), 10) AS c", small);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("rows")[0][0].get_ref<const std::string&>().size(), 900000u);
  EXPECT_EQ(r->at("rows")[0][1], "List([Int(1), Int(2)])");
  EXPECT_LE(r->dump().size(), small.answer_bytes);
  // The default cap: 64 MiB.
  EXPECT_EQ(answer_text(run_sql_blocking(path_, "SELECT repeat('x', 70000000) AS s")),
            "error: " + std::string(kSqlAnswerTooLargeMessage));
}

}  // namespace
}  // namespace mlk::desktop_lib
