// The SQL console over real crawl files, each query in a worker process of
// the built program: answers and refusals, what the console's connection
// runs and what it refuses (hostile statements must change and reach
// nothing, also while a view holds the file open), a crash or a stall of
// the engine and a worker killed from outside (only that query fails), the
// deadline and the memory limits.
#include "views/sql_console.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sandbox.h"
#include "support/sql_worker.h"
#include "support/temp_dir.h"
#include "views/crawl_fixture.h"

namespace mlk::desktop_lib {
namespace {

using mlk::testing::answer_text;
using testing::snapshot;
using testing::write_store;

// Every entry (files and folders) below `dir`.
std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A worker started for a query on `path` (waits for it: it may still be
// starting), or 0.
pid_t wait_for_worker(const std::filesystem::path& path) {
  const std::vector<pid_t> pids = mlk::testing::wait_for_workers(path);
  return pids.empty() ? 0 : pids.front();
}

// Whether this process itself has `file` open.
bool open_here(const std::filesystem::path& file) {
  std::error_code ec;
  const auto target = std::filesystem::weakly_canonical(file, ec);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == target) return true;
  }
  return false;
}

class SqlConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    mlk::testing::use_built_sql_worker();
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
  // Only the worker held the file: once answered, the program has it open
  // no longer.
  EXPECT_FALSE(open_here(path_));

  // While a deleter holds its stop, a query on the file answers its reason
  // without reading it; after that, as before.
  {
    const SqlQueriesStopped stopped = stop_sql_queries(path_, kSqlDeletedMessage);
    EXPECT_EQ(answer_text(run_sql(*state_, 1, "SELECT 1")), "error: " + std::string(kSqlDeletedMessage));
    EXPECT_EQ(sql_queries_on(path_), 0u);
  }
  EXPECT_EQ(answer_text(run_sql(*state_, 1, "SELECT 1 AS one")).substr(0, 28), R"({"columns":["one"],"rows":[[)");

  // A file this process holds read-write is refused, and a read-write open
  // here is refused while a worker reads the file.
  {
    auto rw = open_database(path_);
    ASSERT_TRUE(rw);
    auto r = run_sql_blocking(path_, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kCrawlRunningMessage);
  }
  SqlLimits quick;
  quick.deadline = std::chrono::seconds(3);
  auto running = std::async(std::launch::async, [&] {
    return run_sql_blocking(path_, "SELECT count(*) FROM range(100000000000)", quick);
  });
  ASSERT_NE(wait_for_worker(path_), 0);
  EXPECT_FALSE(open_database(path_));
  EXPECT_EQ(answer_text(running.get()), "error: " + std::string(kSqlDeadlineMessage));
  EXPECT_TRUE(open_database(path_));

  // A file checked before is checked again once it has changed.
  write_store(path_, "INSERT OR REPLACE INTO crawl_meta VALUES ('schema_version', '2')");
  EXPECT_EQ(answer_text(run_sql(*state_, 1, "SELECT 1")), "error: " + std::string(kOlderCrawlMessage));
}


// Statements that write files, aimed at the crawl file `db`, the files
// DuckDB keeps beside it, its folder and a fresh path below `d`.
std::vector<std::string> file_writes(const std::string& d, const std::string& db) {
  std::vector<std::string> out;
  const std::string folder = std::filesystem::path(db).parent_path().string();
  for (const std::string& target : {db, db + ".wal", db + ".wal.recovery", db + ".wal.checkpoint", folder,
                                    folder + "/fresh.csv", d + "/elsewhere/fresh.csv"}) {
    out.push_back("COPY (SELECT 42 AS x) TO " + sql_quote(target) + " (FORMAT csv, USE_TMP_FILE false)");
    out.push_back("COPY resources TO " + sql_quote(target) + " (FORMAT parquet)");
    out.push_back("EXPORT DATABASE " + sql_quote(target));
  }
  return out;
}

// Statements that would reach past the console's connection, refused by the
// console; and statements that write, read files or change settings, which
// the connection refuses with DuckDB's text. `d`: the data folder, `db` the
// crawl file.
std::vector<std::string> hostile_statements(const std::string& d, const std::string& db) {
  std::vector<std::string> out = file_writes(d, db);
  for (std::string& sql : std::vector<std::string>{
      "DELETE FROM resources",
      "CREATE TABLE t (a INTEGER)",
      "CREATE TEMP MACRO m() AS TABLE SELECT * FROM enable_logging()",
      "CREATE TEMP MACRO m() AS TABLE SELECT * FROM query_table('resources')",
      "PREPARE p AS SELECT * FROM query('CALL enable_logging()')",
      "SET VARIABLE v = (SELECT write_log('x'))",
      "COPY resources TO " + sql_quote(d + "/out.csv") + " (FORMAT csv)",
      "ATTACH " + sql_quote(d + "/other.duckdb") + " AS other",
      "ATTACH ':memory:' AS m",
      "SELECT * FROM read_csv('/etc/passwd')",
      "SELECT * FROM read_text('/etc/passwd')",
      "SELECT * FROM glob('/etc/*')",
      "INSTALL spatial",
      "LOAD spatial",
      "LOAD " + sql_quote(d + "/evil.duckdb_extension"),
      "EXPORT DATABASE " + sql_quote(d + "/export"),
      "CREATE PERSISTENT SECRET s (TYPE s3, KEY_ID 'x', SECRET 'y')",
      "SET memory_limit = '20GB'",
      "SET threads = 64",
      "SET enable_external_access = true",
      "SET lock_configuration = false",
      "SET temp_directory = " + sql_quote(d + "/spill"),
      "SET log_query_path = " + sql_quote(d + "/queries.log"),
      "SET profiling_output = " + sql_quote(d + "/profile.json"),
      "SET enable_logging = true",
      "RESET threads",
      "CHECKPOINT",
      "FORCE CHECKPOINT",
      "EXPLAIN ANALYZE CHECKPOINT",
      "PRAGMA enable_profiling",
      "PRAGMA enable_progress_bar",
      "PRAGMA threads = 64",
      "PRAGMA profiling_output = " + sql_quote(d + "/profile.json"),
      "PRAGMA json_execute_serialized_sql('{}')",
      "EXPLAIN PRAGMA enable_profiling",
      // Logging and profiling change the instance past the settings lock and
      // write files of their own.
      "CALL enable_logging(storage='file', storage_path=" + sql_quote(d + "/x.log") + ")",
      "CALL enable_logging()",
      "CALL disable_logging()",
      "CALL truncate_duckdb_logs()",
      "CALL enable_profiling()",
      "SELECT * FROM enable_profiling(save_location=" + sql_quote(d + "/profile.txt") + ")",
      "CALL checkpoint()",
      "CALL force_checkpoint()",
      "CALL enable_peg_parser()",
      "SELECT * FROM enable_logging(storage='file', storage_path='x.log')",
      "SELECT * FROM ENABLE_LOGGING()",
      "SELECT * FROM \"enable_logging\"()",
      "SELECT * FROM \"Enable_Logging\" /* c */ ()",
      "SELECT * FROM system.main.enable_logging()",
      // DuckDB reads these Unicode spaces and a carriage return after a
      // comment as white space.
      "SELECT * FROM enable_logging\u00a0()",
      "SELECT * FROM enable_logging\u3000()",
      "SELECT * FROM\ufeffenable_logging()",
      "SELECT 1 -- comment\r, (SELECT count(*) FROM enable_logging())",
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
      "SELECT 'x'.write_log()",
      "SELECT list_transform([1], x -> write_log('x'))",
      "SELECT json_serialize_plan('CALL enable_logging()')",
      "DESCRIBE SELECT * FROM enable_logging()",
      "SUMMARIZE SELECT * FROM enable_logging()",
       }) {
    out.push_back(std::move(sql));
  }
  return out;
}

// Each hostile statement, alone and followed by a SELECT, answers an error,
// and nothing below the data folder changes.
void expect_hostile_refused(const std::filesystem::path& dir, const std::filesystem::path& path) {
  const auto files_before = snapshot(dir);
  const auto entries_before = entries(dir);
  for (const std::string& sql : hostile_statements(dir.string(), path.string())) {
    for (const std::string& text : {sql, sql + "; SELECT count(*) FROM resources"}) {
      auto r = run_sql_blocking(path, text);
      ASSERT_FALSE(r) << text << " answered " << answer_text(r);
      const std::string e = r.error().to_string();
      EXPECT_TRUE(e.find(" Error: ") != std::string::npos || e == kSqlPragmaRefusedMessage ||
                  e == kSqlCheckpointRefusedMessage || starts_with(e, kSqlFunctionRefusedMessage) ||
                  starts_with(e, kSqlFileWriteRefusedMessage))
          << text << ": " << e;
    }
  }
  EXPECT_EQ(entries(dir), entries_before);
  EXPECT_TRUE(snapshot(dir) == files_before);
}

TEST_F(SqlConsole, HostileStatementsChangeAndReachNothing) { expect_hostile_refused(dir_.path(), path_); }

// Also beside a view's kept instance of the file, which keeps its own
// ordinary settings.
TEST_F(SqlConsole, HostileStatementsBesideAViewChangeAndReachNothing) {
  auto view = open_crawl_db(path_);
  ASSERT_TRUE(view) << view.error().to_string();
  expect_hostile_refused(dir_.path(), path_);
  auto r = view->query("SELECT current_setting('lock_configuration')");
  ASSERT_TRUE(r && r->next());
  EXPECT_EQ(r->text(0), "false");
}

// The worker's second layer: were a statement that writes a file to pass the
// console's reading of the text, the engine in a worker's sandbox still
// could not write it. A child process enters the sandbox and runs each such
// statement on a connection like the worker's, without the text check.
TEST_F(SqlConsole, InTheWorkersSandboxTheEngineWritesNoFile) {
  const std::string d = dir_.path().string();
  const auto files_before = snapshot(dir_.path());
  const auto entries_before = entries(dir_.path());
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answers[0]);
    std::string report;
    auto entered = platform::enter_sandbox();
    if (!entered) report = "sandbox: " + entered.error().to_string() + "\n";
    auto db = Database::open_private(path_, {{"temp_directory", ""},
                                             {"access_mode", "READ_ONLY"},
                                             {"enable_external_access", "false"},
                                             {"lock_configuration", "true"}});
    if (!db) report += "open: " + db.error().to_string() + "\n";
    auto con = db ? (*db)->connect() : Result<Connection>(Error("no database"));
    if (db && !con) report += "connect: " + con.error().to_string() + "\n";
    for (const std::string& sql : file_writes(d, path_.string())) {
      if (!con) break;
      if (con->execute(sql)) report += "ran: " + sql + "\n";
    }
    if (con && !con->execute("SELECT count(*) FROM resources")) report += "a read failed\n";
    (void)!::write(answers[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(answers[1]);
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = ::read(answers[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<std::size_t>(n));
  ::close(answers[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report, "");
  EXPECT_EQ(entries(dir_.path()), entries_before);
  EXPECT_TRUE(snapshot(dir_.path()) == files_before);
}

// What the connection runs: reading statements of every form, and the
// helpers a console session uses (temporary tables, views and macros,
// variables, prepared statements, transactions), which live only as long as
// the query's connection. What it refuses is refused with DuckDB's text.
TEST_F(SqlConsole, RunsWhatTheConnectionAllows) {
  struct Case {
    std::string sql;
    std::string answer;  // the rows as JSON, or "error: " and the start of DuckDB's text
  };
  const std::string d = dir_.path().string();
  const std::vector<Case> cases = {
      {"WITH x AS (SELECT url FROM resources) SELECT count(*) FROM x", "[[3]]"},
      {"FROM resources SELECT url ORDER BY url LIMIT 1", R"([["a"]])"},
      {"VALUES (7)", "[[7]]"},
      {"SELECT 1 UNION ALL SELECT 2 ORDER BY 1", "[[1],[2]]"},
      {"SELECT column_name FROM (DESCRIBE resources) LIMIT 1", R"([["url"]])"},
      {"SELECT count(*) > 0 FROM (SHOW TABLES)", "[[true]]"},
      {"SELECT column_name FROM (SUMMARIZE SELECT url FROM resources)", R"([["url"]])"},
      {"PRAGMA table_info('crawl_meta')",
       R"([[0,"key","VARCHAR",true,null,true],[1,"value","VARCHAR",false,null,false]])"},
      {"CALL pragma_table_info('crawl_meta')",
       R"([[0,"key","VARCHAR",true,null,true],[1,"value","VARCHAR",false,null,false]])"},
      {"SELECT count(*) FROM range(10) a, generate_series(1, 2) b, unnest([1, 2]) c", "[[40]]"},
      {"SELECT count(*) FROM json_each('[1,2,3]')", "[[3]]"},
      {"SELECT setseed(0.5); SELECT random() < 1", "[[true]]"},
      {"SELECT url FROM resources QUALIFY row_number() OVER (ORDER BY url) = 2", R"([["b"]])"},
      {"PIVOT (SELECT internal FROM resources) ON internal IN (true, false) USING count(*)", "[[2,1]]"},
      {"PIVOT (SELECT internal FROM resources) ON internal USING count(*)", "[[1,2]]"},
      {"CREATE TEMP TABLE t AS SELECT url FROM resources WHERE internal; SELECT count(*) FROM t", "[[2]]"},
      {"CREATE TEMP VIEW v AS SELECT 2 AS b; SELECT * FROM v", "[[2]]"},
      {"CREATE TEMP MACRO m(a) AS a + 1; SELECT m(1)", "[[2]]"},
      {"CREATE TEMP MACRO tm() AS TABLE SELECT 5 AS f; FROM tm()", "[[5]]"},
      {"SET VARIABLE x = (SELECT count(*) FROM resources); SELECT getvariable('x')", "[[3]]"},
      {"SELECT getvariable('x')", "[[null]]"},
      {"PREPARE p AS SELECT $1::INTEGER + 1; EXECUTE p(4)", "[[5]]"},
      {"BEGIN TRANSACTION; SELECT count(*) FROM resources; COMMIT; SELECT 1", "[[1]]"},
      {"BEGIN; ROLLBACK; SELECT 2", "[[2]]"},
      {"VACUUM; ANALYZE; SELECT 3", "[[3]]"},
      {"SELECT 1 AS checkpoint, 'query(' AS q", R"j([[1,"query("]])j"},
      {"SELECT 'enable_logging()' AS a, \"query\" FROM (SELECT 1 AS query)", R"j([["enable_logging()",1]])j"},
      // Statement ends inside strings, identifiers and comments.
      {"SELECT ';' AS a; SELECT 'x;y' AS \"b;\" -- c;\n", R"([["x;y"]])"},
      {"SELECT $$;$$ AS a /* ; /* nested ; */ ; */; SELECT $t$'$t$ AS b", R"([["'"]])"},
      {"SELECT E'\\';' AS a; SELECT 2", "[[2]]"},
      {"DELETE FROM resources", "error: Invalid Input Error: Cannot execute statement of type \"DELETE\""},
      {"CREATE TABLE t (a INTEGER)", "error: Invalid Input Error: Cannot execute statement of type \"CREATE\""},
      {"ATTACH " + sql_quote(d + "/other.duckdb") + " AS other", "error: Permission Error: "},
      {"COPY resources TO " + sql_quote(d + "/out.csv") + " (FORMAT csv)",
       "error: " + std::string(kSqlFileWriteRefusedMessage) + "COPY ... TO"},
      {"COPY resources FROM " + sql_quote(d + "/in.csv"), "error: Permission Error: "},
      {"INSTALL spatial", "error: Permission Error: "},
      {"LOAD spatial", "error: Permission Error: "},
      {"SET threads = 64", "error: Invalid Input Error: Cannot change configuration option \"threads\""},
  };
  for (const Case& c : cases) {
    const auto r = run_sql_blocking(path_, c.sql);
    const std::string got = r ? r->at("rows").dump() : "error: " + r.error().to_string();
    EXPECT_TRUE(starts_with(got, c.answer) && (r || c.answer.size() > 7)) << c.sql << "\n  answered " << got;
  }
  // The examples of the console tab.
  for (const char* sql :
       {"SELECT severity, rule, count(*) AS issues, count(DISTINCT url) AS urls\nFROM issues\nGROUP BY ALL\n"
        "ORDER BY issues DESC",
        "SELECT to_url AS url, count(DISTINCT from_url) AS inlinks\nFROM links\nWHERE kind = 'a' AND to_internal\n"
        "GROUP BY 1\nORDER BY inlinks DESC\nLIMIT 50",
        "SELECT r.url, r.title, round(u.importance * 100) AS importance, r.depth\nFROM resources r JOIN "
        "url_importance u USING (url)\nWHERE r.content_type LIKE 'text/html%'\nORDER BY u.importance DESC\nLIMIT 50",
        "EXPLAIN ANALYZE SELECT count(*) FROM resources", "explain (format json) SELECT 1"}) {
    const auto r = run_sql_blocking(path_, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
  }
}

TEST_F(SqlConsole, RefusalsNameWhatIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CALL enable_logging(storage='file', storage_path='x.log'); SELECT 1",
       std::string(kSqlFunctionRefusedMessage) + "enable_logging"},
      {"SELECT 1; SELECT * FROM Truncate_DuckDB_Logs()", std::string(kSqlFunctionRefusedMessage) + "truncate_duckdb_logs"},
      {"SELECT \"WRITE_LOG\"('x')", std::string(kSqlFunctionRefusedMessage) + "write_log"},
      {"CHECKPOINT", std::string(kSqlCheckpointRefusedMessage)},
      {"PRAGMA enable_profiling", std::string(kSqlPragmaRefusedMessage)},
      // Nothing runs when a later statement is refused.
      {"SELECT * FROM range(3); CALL disable_logging()", std::string(kSqlFunctionRefusedMessage) + "disable_logging"},
  };
  for (const auto& [sql, error] : cases) {
    EXPECT_EQ(answer_text(run_sql_blocking(path_, sql)), "error: " + error) << sql;
  }
}

// Nesting that DuckDB accepts is answered: deeply nested literals up to its
// expression depth limit (beyond it, its own refusal), JSON values 10,000
// levels deep through the JSON functions that recurse once per level. The
// engine's memory grows with the square of a literal's depth (some 600 MB at
// 500 levels, 2 GB at 900): past the worker's share it answers that.
TEST_F(SqlConsole, TheNestingDuckDbAcceptsIsAnswered) {
  auto list = [](int depth) { return "SELECT " + std::string(depth, '[') + "1" + std::string(depth, ']'); };
  const std::string deep = "repeat('[', 10000) || repeat(']', 10000)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {list(200), "rows"},
      {list(500), "rows or memory"},
      {list(900), "rows or memory"},
      {list(1200), "error: Parser Error: Max expression depth limit of 1000 exceeded"},
      {"SELECT json_structure(" + deep + ")", "rows"},
      {"SELECT to_json(from_json(" + deep + ", json_structure(" + deep + "))) = " + deep, R"([[true]])"},
      {"SELECT length(to_json((" + deep + ")::JSON))", "[[20000]]"},
  };
  for (const auto& [sql, expected] : cases) {
    const auto r = run_sql_blocking(path_, sql);
    const std::string got = r ? r->at("rows").dump() : "error: " + r.error().to_string();
    if (expected.starts_with("rows")) {
      EXPECT_TRUE((r && r->at("rows").size() == 1) ||
                  (expected == "rows or memory" && got == "error: " + std::string(kSqlOutOfMemoryMessage)))
          << sql.substr(0, 60) << ": " << got.substr(0, 200);
    } else {
      EXPECT_TRUE(starts_with(got, expected)) << sql.substr(0, 60) << ": " << got.substr(0, 200);
    }
  }
}

// A fault inside the engine ends its worker only: the query answers how the
// worker ended, and the next query runs in a new worker.
TEST_F(SqlConsole, AnEngineCrashEndsOnlyItsQuery) {
  // DuckDB's JSON functions recurse once per nesting level: a million levels
  // are more than any stack the worker gives the engine.
  for (const std::string& sql :
       {std::string("SELECT json_structure(repeat('[', 1000000) || repeat(']', 1000000))"),
        std::string("SELECT json_contains(repeat('[', 1000000) || repeat(']', 1000000), repeat('[', 1000000) || "
                    "repeat(']', 1000000))")}) {
    const auto r = run_sql_blocking(path_, sql);
    ASSERT_FALSE(r) << sql.substr(0, 80);
    const std::string e = r.error().to_string();
    EXPECT_TRUE(starts_with(e, kSqlWorkerStoppedMessage) && e.ends_with(kSqlWorkerStoppedEnd))
        << sql.substr(0, 80) << ": " << e;
    const auto next = run_sql_blocking(path_, "SELECT count(*) AS n FROM resources");
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->at("rows").dump(), "[[3]]");
  }

  // A worker killed from outside while it runs.
  auto running = std::async(std::launch::async, [&] {
    return run_sql_blocking(path_, "SELECT count(*) FROM range(100000000000)");
  });
  const pid_t worker = wait_for_worker(path_);
  ASSERT_NE(worker, 0);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  EXPECT_EQ(answer_text(running.get()),
            "error: " + std::string(kSqlWorkerStoppedMessage) + "SIGKILL" + std::string(kSqlWorkerStoppedEnd));
  const auto next = run_sql_blocking(path_, "SELECT count(*) AS n FROM resources");
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->at("rows").dump(), "[[3]]");
}

TEST_F(SqlConsole, TheDeadlineBoundsTheWholeQuery) {
  SqlLimits quick;
  quick.deadline = std::chrono::seconds(2);
  // Running, as the only statement or an earlier one; and while the engine
  // plans the statement (it folds the constant, for half a minute), where
  // DuckDB looks at no interrupt.
  for (const char* sql : {"SELECT sum(a.range * b.range) FROM range(100000) a, range(1000000) b",
                          "SELECT sum(a.range * b.range) FROM range(100000) a, range(1000000) b; SELECT 1",
                          "SELECT levenshtein(repeat('a', 100000), repeat('b', 100000))"}) {
    EXPECT_EQ(answer_text(run_sql_blocking(path_, sql, quick)), "error: " + std::string(kSqlDeadlineMessage)) << sql;
  }
  EXPECT_TRUE(mlk::testing::workers_reading(path_).empty());
}

TEST_F(SqlConsole, MemoryLimitStopsAQueryAndLargeValuesAreAnswered) {
  const auto entries_before = entries(dir_.path());
  SqlLimits small;
  small.memory_limit = 64'000'000;
  auto oom = run_sql_blocking(
      path_, "SELECT count(DISTINCT 'text number ' || range::VARCHAR) FROM range(100000000)", small);
  ASSERT_FALSE(oom);
  const std::string oom_text = oom.error().to_string();
  EXPECT_TRUE(starts_with(oom_text, "Out of Memory Error: ")) << oom_text;
  // DuckDB's sizes stay; its advice, whose settings the console refuses,
  // gives way to the console's own.
  EXPECT_TRUE(oom_text.ends_with(kSqlOutOfMemoryAdvice)) << oom_text;
  EXPECT_EQ(std::count(oom_text.begin(), oom_text.end(), '\n'), 1) << oom_text;
  for (const char* setting : {"SET ", "PRAGMA", "temp_directory", "memory_limit", "threads"}) {
    EXPECT_EQ(oom_text.find(setting), std::string::npos) << setting << " in " << oom_text;
  }
  // Nothing spilled beside the crawl file.
  EXPECT_EQ(entries(dir_.path()), entries_before);

  // A value of some tens of megabytes is answered whole.
  auto big = run_sql_blocking(path_, "SELECT repeat('x', 40000000) AS s");
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->at("rows")[0][0].get_ref<const std::string&>().size(), 40'000'000u);

}

// Values DuckDB's memory_limit does not count stop at the worker's data cap;
// queries running beside it are not touched.
TEST_F(SqlConsole, TheWorkersDataCapStopsValuesTheEngineDoesNotCount) {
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
      ASSERT_FALSE(r);
      EXPECT_TRUE(starts_with(r.error().to_string(), "Out of Memory Error: ") ||
                  starts_with(r.error().to_string(), kSqlWorkerStoppedMessage))
          << r.error().to_string();
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->at("rows").dump(), "[[1000]]");
    }
  }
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

TEST(SqlConsoleWorker, WithoutAWorkerProgramQueriesAreRefused) {
  mlk::testing::TempDir dir("mlk-sql-no-worker");
  const auto path = crawl_db_path(dir.path(), 1);
  write_store(path, "");
  set_sql_worker_command({});
  EXPECT_EQ(answer_text(run_sql_blocking(path, "SELECT 1")), "error: " + std::string(kSqlNoWorkerMessage));
  set_sql_worker_command({(dir.path() / "missing").string()});
  const std::string e = answer_text(run_sql_blocking(path, "SELECT 1"));
  EXPECT_TRUE(starts_with(e, "error: " + std::string(kSqlWorkerStartMessage))) << e;
  mlk::testing::use_built_sql_worker();
}

}  // namespace
}  // namespace mlk::desktop_lib
