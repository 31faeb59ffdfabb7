// Read-only crawl database access: the running check, opening and its
// refusals (files left untouched), the layout version, rows as JSON and
// value conversion, table tests, attaching.
#include "views/crawl_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "views/crawl_fixture.h"

// The tests open crawl databases for reading, through open_crawl_db, read_crawl_db and
// attach_crawl_db, and check which files are refused, with which message, and that refused files
// keep their bytes. Files are written with write_store into a temporary folder for each test.
// Where a second process is needed, spawn_child starts this binary again with a mode in its
// environment, and kChildMode acts on it while static objects are initialised, so main is never
// reached there. The remaining tests run SQL in memory to check how rows and values become JSON
// and how tables are found.
extern char** environ;

namespace mlk::desktop_lib {
namespace {

using testing::snapshot;
using testing::write_store;

// ---- child processes ---------------------------------------------------------
// The test binary started again with MLK_VIEWS_CHILD set does one thing to a
// crawl database before any test runs, then ends without closing it:
//   "wal <path>": adds three resources rows and dies, leaving its WAL;
//   "hold <path> <ready file>": holds the file read-write until killed.
[[maybe_unused]] const int kChildMode = [] {
  // In the normal test run the variable is not set and the initialiser does nothing. In a child
  // each path below ends in _exit.
  const char* mode = std::getenv("MLK_VIEWS_CHILD");
  if (!mode) return 0;
  const std::string m(mode);
  // Splits at spaces, so the paths must not contain any: "hold /t/c.duckdb /t/ready" gives "hold",
  // "/t/c.duckdb" and "/t/ready". For "wal" there is no second space, and substr with npos takes
  // the whole rest.
  const auto first = m.find(' ');
  const std::string what = m.substr(0, first);
  const std::string rest = m.substr(first + 1);
  const auto second = rest.find(' ');
  const std::string path = rest.substr(0, second);
  auto db = open_database(path);
  // Separate exit codes tell the parent which step failed: 2 for opening, 3 for connecting, 4 for
  // the insert.
  if (!db) _exit(2);
  auto con = (*db)->connect();
  if (!con) _exit(3);
  if (what == "wal") {
    if (!con->execute("INSERT INTO resources (url, internal) VALUES ('w1', true), ('w2', true), ('w3', false)")) {
      _exit(4);
    }
    // _exit runs no destructors, so DuckDB gets no chance to fold the WAL into the file as a
    // normal close would.
    _exit(0);
  }
  // Written only after the file is open, so its existence tells the parent that the lock is held.
  // The temporary stream is closed at the end of this statement.
  std::ofstream(rest.substr(second + 1)) << "ready";
  // An upper limit: a child that nobody kills still ends by itself.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  _exit(0);
}();

// Passes the parent's environment on with the mode added. The child gets no arguments besides the
// program name.
pid_t spawn_child(const std::string& mode) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("MLK_VIEWS_CHILD=" + mode);
  // The pointers are taken only once env_text is complete; adding another string could move the
  // earlier ones and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  // posix_spawn finds the end of the environment by this null pointer.
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

// Returns the raw status, to be read with WIFEXITED and WEXITSTATUS, and reaps the child so that
// no zombie stays behind.
int wait_child(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Turns either outcome into text. The connection is given up on return, so callers hold nothing
// open afterwards.
std::string open_error(const std::filesystem::path& path) {
  auto con = open_crawl_db(path);
  if (con) return "<opened>";
  return con.error().to_string();
}

// ---- running check and opening ----------------------------------------------

class CrawlDbFiles : public ::testing::Test {
 protected:
  // Each test gets an application database of its own; if this fails, the test body is not run.
  void SetUp() override {
    auto db = open_app_db(dir_.path());
    ASSERT_TRUE(db);
    state_ = std::make_shared<AppState>(dir_.path(), std::move(db).value(), platform::InstanceLock());
  }
  std::filesystem::path crawl_path(std::int64_t id) const { return crawl_db_path(dir_.path(), id); }

  // Declared before state_, so it is destroyed after it: the test lets go of the application state
  // before its folder.
  mlk::testing::TempDir dir_{"mlk-crawl-db"};
  std::shared_ptr<AppState> state_;
};

TEST_F(CrawlDbFiles, LayoutVersionsAcceptedAndRefused) {
  struct Case {
    const char* name;
    std::string sql;  // run after the current layout was written
    bool accepted;
  };
  // The value is put into the SQL as it stands, so callers bring their own quotes and can also
  // pass a bare NULL.
  auto version = [](const std::string& v) {
    return "INSERT OR REPLACE INTO crawl_meta VALUES ('schema_version', " + v + ")";
  };
  // Accepted is one optional plus sign followed by digits, with a value from 3 to 4294967295, the
  // largest unsigned 32-bit number. Blanks, a minus sign, a fraction or one more than that limit
  // are refused. A missing key or table gets the same message as an old version, not a database
  // error.
  const std::vector<Case> cases = {
      {"3", version("'3'"), true},
      {"5", version("'5'"), true},
      {"03", version("'03'"), true},
      {"+5", version("'+5'"), true},
      {"4294967295", version("'4294967295'"), true},
      {"2", version("'2'"), false},
      {"-5", version("'-5'"), false},
      {"blank before", version("' 5'"), false},
      {"blank after", version("'5 '"), false},
      {"5.0", version("'5.0'"), false},
      {"empty", version("''"), false},
      {"+", version("'+'"), false},
      {"++5", version("'++5'"), false},
      {"4294967296", version("'4294967296'"), false},
      {"NULL", version("NULL"), false},
      {"no key", "DELETE FROM crawl_meta WHERE key = 'schema_version'", false},
      {"no crawl_meta", "DROP TABLE crawl_meta", false},
  };
  // Each case writes a file of its own, so no case meets the layout or an open instance of
  // another.
  int id = 100;
  for (const Case& c : cases) {
    const auto path = crawl_path(id++);
    write_store(path, c.sql);
    auto con = open_crawl_db(path);
    if (c.accepted) {
      EXPECT_TRUE(con) << c.name << ": " << con.error().to_string();
    } else {
      ASSERT_FALSE(con) << c.name;
      EXPECT_EQ(con.error().to_string(), kOlderCrawlMessage) << c.name;
    }
  }
}

TEST_F(CrawlDbFiles, MissingEmptyAndGarbageFilesAreRefusedUntouched) {
  // A crawl whose folder is gone: nothing is created.
  EXPECT_EQ(open_error(crawl_path(7)), kCrawlDataNotFoundMessage);
  // The callback would succeed, so an error here shows that opening failed before it was called.
  auto missing = read_crawl_db(*state_, 7, [](Connection&) -> Result<int> { return 1; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), kCrawlDataNotFoundMessage);
  // The folder must not appear either; a read must leave no trace of a crawl that has no data.
  EXPECT_FALSE(std::filesystem::exists(crawl_path(7).parent_path()));

  std::filesystem::create_directories(crawl_path(8).parent_path());
  // An empty file must be refused like garbage, not set up as a new database.
  std::ofstream(crawl_path(8)).flush();  // empty
  std::filesystem::create_directories(crawl_path(9).parent_path());
  std::ofstream(crawl_path(9)) << "this is not a database file, not even close to one";
  const auto before = snapshot(dir_.path() / "crawls");
  for (int id : {8, 9}) {
    const std::string e = open_error(crawl_path(id));
    EXPECT_NE(e.find("is not a valid DuckDB database file"), std::string::npos) << e;
    // rfind with position 0 tests for a prefix: nothing may stand in front of DuckDB's own text.
    EXPECT_EQ(e.rfind("IO Error: ", 0), 0u) << "DuckDB's message alone: " << e;
  }
  EXPECT_EQ(snapshot(dir_.path() / "crawls"), before);
}

// Damage in the middle of a file is no older layout: a copy with one block
// damaged either opens (no read touches that block) or answers DuckDB's own
// message, also where the damage is met only when the version is read (the
// blocks of the table data).
TEST_F(CrawlDbFiles, ADamagedFileAnswersDuckDbsMessageNotTheOlderOne) {
  const auto pristine = crawl_path(20);
  // Enough rows to spread the table over several blocks, so that some damage falls into table
  // data.
  write_store(pristine,
              "INSERT INTO resources (url, internal, title) SELECT 'http://x/' || i, true, repeat('t', 40) "
              "FROM range(30000) t(i)");
  const std::string bytes = testing::file_bytes(pristine);
  // DuckDB's file: three 4 KiB headers, then blocks of 256 KiB, each
  // checked against its checksum when read.
  constexpr std::size_t kHeaders = 3 * 4096;
  constexpr std::size_t kBlock = 256 * 1024;
  int refused = 0;
  // Each round damages one block, 100 bytes after its start. The first offset is 12288 + 100 =
  // 12388, which lies in the first block after the headers.
  for (std::size_t at = kHeaders + 100; at < bytes.size(); at += kBlock) {
    std::string damaged = bytes;
    // Overwrites 16 bytes with 16 others, so the file keeps its length and the other blocks their
    // places.
    damaged.replace(at, 16, 16, '\x5a');
    // Gives every copy its own id: 12388 / 262144 is 0, hence 100, and the next offset 274532
    // gives 101.
    const auto path = crawl_path(static_cast<std::int64_t>(100 + at / kBlock));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << damaged;
    const std::string e = open_error(path);
    EXPECT_NE(e, kOlderCrawlMessage) << "damage at " << at;
    if (e != "<opened>") {
      ++refused;
      EXPECT_EQ(e.rfind("IO Error: Corrupt database file", 0), 0u) << e;
    }
  }
  // Guards against a loop that proves nothing: if hardly any copy were refused, the checks above
  // would pass without meeting damage.
  EXPECT_GE(refused, 3);
}

TEST_F(CrawlDbFiles, ARunningCrawlIsRefusedBeforeItsFileIsTouched) {
  auto control = std::make_shared<CrawlControl>(kControlRun);
  state_->set_running(3, control);
  // No folder exists: the refusal is the running check's, not the file's.
  auto path = ensure_not_running(*state_, 3);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().to_string(), kCrawlRunningMessage);
  // Shows that the callback was not run, which the error alone would not prove.
  bool read = false;
  auto r = read_crawl_db(*state_, 3, [&](Connection&) -> Result<int> {
    read = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kCrawlRunningMessage);
  EXPECT_FALSE(read);
  EXPECT_FALSE(std::filesystem::exists(crawl_path(3).parent_path()));
  state_->end_running(3, control);
  // After end_running the path is returned although no such file exists: this check looks at the
  // running state only, not at the disk.
  auto free = ensure_not_running(*state_, 3);
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, crawl_path(3));
}

TEST_F(CrawlDbFiles, AFileThisProcessWritesCountsAsRunning) {
  const auto path = crawl_path(4);
  std::filesystem::create_directories(path.parent_path());
  // Must stay alive through both calls below, since it is what holds the file open read-write.
  auto writer = open_crawl_store(path);
  ASSERT_TRUE(writer) << writer.error().to_string();
  // No crawl was registered with set_running here; the message comes from the file being open for
  // writing in this process.
  EXPECT_EQ(open_error(path), kCrawlRunningMessage);
  auto attached = attach_crawl_db(path);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().to_string(), kCrawlRunningMessage);
}

// The instance a view opened is kept for the next view, yet a crawl that
// resumes the file (this process opening it read-write) gets it, and the
// next view reads what the crawl wrote.
TEST_F(CrawlDbFiles, AKeptFileGivesWayToACrawlThatResumesIt) {
  const auto path = crawl_path(11);
  write_store(path, "INSERT INTO resources (url, internal) VALUES ('a', true)");
  // Returns errors as text too, so the same helper checks both a readable file and a refused one.
  // Its connection is gone when it returns.
  auto count = [&]() -> std::string {
    auto con = open_crawl_db(path);
    if (!con) return con.error().to_string();
    auto rows = query_rows(*con, "SELECT count(*) AS n FROM resources");
    if (!rows) return rows.error().to_string();
    return Json(*rows).dump();
  };
  EXPECT_EQ(count(), R"([{"n":1}])");
  // A weak pointer watches the instance without keeping it alive, so expired() tells whether
  // anyone else still holds it.
  std::weak_ptr<Database> kept;
  {
    auto con = open_crawl_db(path);
    ASSERT_TRUE(con);
    kept = con->database();
  }
  // The connection has ended with its block, so something other than this test keeps the instance.
  EXPECT_FALSE(kept.expired());
  {
    auto writer = open_crawl_store(path, StoreOpen::resume);
    ASSERT_TRUE(writer) << writer.error().to_string();
    // Opening for writing has to drop the kept read-only instance first.
    EXPECT_TRUE(kept.expired());
    EXPECT_EQ(count(), std::string(kCrawlRunningMessage));
    // Adds the second row through another handle of this process while the writer is still open.
    // Both are closed at the end of the block.
    auto con = open_database(path);
    ASSERT_TRUE(con);
    ASSERT_TRUE((*con)->connect()->execute("INSERT INTO resources (url, internal) VALUES ('b', true)"));
  }
  // A count of 1 would mean that the next view was served from a stale instance.
  EXPECT_EQ(count(), R"([{"n":2}])");
}

TEST_F(CrawlDbFiles, AFileAnotherProcessWritesGivesDuckDbsLockMessage) {
  const auto path = crawl_path(5);
  write_store(path, "");
  const auto ready = dir_.file("ready");
  // A second process is needed because a writer in this process gives the running message instead
  // of DuckDB's lock error.
  const pid_t child = spawn_child("hold " + path.string() + " " + ready.string());
  // Waits at most 3000 times 10 ms, about 30 seconds, for the child to open the file.
  for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(ready));
  const auto before = snapshot(path.parent_path());
  // The message is fetched before the child is killed, as the lock ends with the process. It is
  // checked afterwards, so a failed check leaves no child behind.
  const std::string e = open_error(path);
  kill(child, SIGKILL);
  wait_child(child);
  EXPECT_NE(e.find("Could not set lock on file"), std::string::npos) << e;
  EXPECT_EQ(snapshot(path.parent_path()), before);
}

TEST_F(CrawlDbFiles, AWalLeftByAKilledWriterIsReadAndKept) {
  const auto path = crawl_path(6);
  write_store(path, "INSERT INTO resources (url, internal) VALUES ('before', true)");
  // write_store comes first, so that the child can open the file for writing; waiting for the
  // child ensures that its lock is gone before the read.
  const int status = wait_child(spawn_child("wal " + path.string()));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto wal = std::filesystem::path(path.string() + ".wal");
  // Without a WAL the rest would pass without testing anything.
  ASSERT_TRUE(std::filesystem::exists(wal));
  const auto before = snapshot(path.parent_path());
  {
    auto con = open_crawl_db(path);
    ASSERT_TRUE(con) << con.error().to_string();
    auto rows = query_rows(*con, "SELECT url FROM resources ORDER BY url");
    ASSERT_TRUE(rows) << rows.error().to_string();
    // One row comes from the file and three from the WAL, so the read includes what was committed
    // but not yet merged.
    EXPECT_EQ(Json(*rows).dump(), R"([{"url":"before"},{"url":"w1"},{"url":"w2"},{"url":"w3"}])");
  }
  // Reading must neither merge the WAL into the file nor delete it.
  EXPECT_EQ(snapshot(path.parent_path()), before);
}

// ---- rows and values ----------------------------------------------------------

Connection memory() {
  auto con = memory_db();
  EXPECT_TRUE(con) << con.error().to_string();
  return std::move(con).value();
}

TEST(QueryRows, ObjectsKeyedInByteOrderWithTheLaterOfTwoNamesAndBoundParameters) {
  Connection con = memory();
  // 4000000000 is above the signed 32-bit maximum of 2147483647, so a parameter narrowed to that
  // type would come back wrong.
  const std::vector<QueryParam> params = {std::string("it's"), std::uint32_t{4000000000u}};
  auto rows = query_rows(con,
                         "SELECT 1 AS url, ? AS zeta, 'b' AS Beta, ? AS alpha, 2 AS url "
                         "UNION ALL SELECT 3, 'x', 'y', 7, 4",
                         params);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  // Upper case sorts before lower case by byte, so "Beta" precedes "alpha". The column url occurs
  // twice, with 1 and then 2, and the later value stays.
  EXPECT_EQ((*rows)[0].dump(), R"({"Beta":"b","alpha":4000000000,"url":2,"zeta":"it's"})");
  // The second SELECT names no columns; a UNION takes the names from the first.
  EXPECT_EQ((*rows)[1].dump(), R"({"Beta":"y","alpha":7,"url":4,"zeta":"x"})");

  // Aggregates without GROUP BY give one row even for no input: the count is 0, and the NULLs stay
  // in the object as null members.
  auto agg = query_rows(con, "SELECT count(*) AS n, avg(x) AS a, sum(x) AS s FROM (SELECT 1 AS x) WHERE false");
  ASSERT_TRUE(agg);
  EXPECT_EQ(Json(*agg).dump(), R"([{"a":null,"n":0,"s":null}])");

  auto bad = query_rows(con, "SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind("Catalog Error", 0), 0u) << bad.error().to_string();
}

TEST(ValueToJson, EveryTypeByTheTable) {
  Connection con = memory();
  // The type must exist before the cast to mood among the cases below can be parsed.
  ASSERT_TRUE(con.execute("CREATE TYPE mood AS ENUM ('sad', 'happy')"));
  struct Case {
    std::string sql;
    // The expected text is dumped JSON, so a value given as a string carries its own quotes, and
    // quotes within it are escaped once more.
    std::string json;
  };
  // Integers stay exact: 9007199254740993 is 2^53 + 1 and would be rounded if it passed through a
  // double. Beyond 64 bits the digits become a string. NaN and the infinities become null, as JSON
  // has no such numbers. Times count units from midnight or 1970: 01:00:00.5 is 3600.5 seconds,
  // hence 3600500000 microseconds. A NULL value is null, but inside a list it is written as Null.
  const std::vector<Case> cases = {
      {"NULL::INTEGER", "null"},
      {"NULL::DATE", "null"},
      {"true", "true"},
      {"-5::TINYINT", "-5"},
      {"-300::SMALLINT", "-300"},
      {"70000::INTEGER", "70000"},
      {"(-9223372036854775807::BIGINT - 1)", "-9223372036854775808"},
      {"255::UTINYINT", "255"},
      {"65535::USMALLINT", "65535"},
      {"4294967295::UINTEGER", "4294967295"},
      {"18446744073709551615::UBIGINT", "18446744073709551615"},
      // HUGEINT: exact inside the signed 64-bit range, exact digits outside.
      {"9223372036854775807::HUGEINT", "9223372036854775807"},
      {"(-9223372036854775807::HUGEINT - 1)", "-9223372036854775808"},
      {"9223372036854775808::HUGEINT", "\"9223372036854775808\""},
      {"18446744073709551621::HUGEINT", "\"18446744073709551621\""},
      {"-18446744073709551621::HUGEINT", "\"-18446744073709551621\""},
      {"(SELECT sum(x) FROM (VALUES (9007199254740993::BIGINT), (0::BIGINT)) t(x))", "9007199254740993"},
      {"1.5::FLOAT", "1.5"},
      {"0.1::DOUBLE", "0.1"},
      {"'nan'::DOUBLE", "null"},
      {"'inf'::DOUBLE", "null"},
      {"'-inf'::FLOAT", "null"},
      {"'héllo \"q\"'", "\"héllo \\\"q\\\"\""},
      {"340282366920938463463374607431768211455::UHUGEINT", "\"UHugeInt(340282366920938463463374607431768211455)\""},
      {"12.50::DECIMAL(10,2)", "\"Decimal(12.50)\""},
      {"-0.05::DECIMAL(4,3)", "\"Decimal(-0.050)\""},
      {"DATE '2024-01-02'", "\"Date32(19724)\""},
      {"DATE '1969-12-31'", "\"Date32(-1)\""},
      {"TIME '01:00:00.5'", "\"Time64(Microsecond, 3600500000)\""},
      {"TIMESTAMP '1970-01-01 00:00:01'", "\"Timestamp(Microsecond, 1000000)\""},
      {"TIMESTAMP_S '1970-01-02 00:00:00'", "\"Timestamp(Second, 86400)\""},
      {"TIMESTAMP_MS '1970-01-01 00:00:01'", "\"Timestamp(Millisecond, 1000)\""},
      {"TIMESTAMP_NS '1970-01-01 00:00:01'", "\"Timestamp(Nanosecond, 1000000000)\""},
      {"TIMESTAMPTZ '1970-01-01 00:00:02+00'", "\"Timestamp(Microsecond, 2000000)\""},
      {"INTERVAL '1 month 2 days'", "\"Interval { months: 1, days: 2, nanos: 0 }\""},
      {"INTERVAL '1.5 seconds'", "\"Interval { months: 0, days: 0, nanos: 1500000000 }\""},
      {"'\\x01\\xFF'::BLOB", "\"Blob([1, 255])\""},
      {"''::BLOB", "\"Blob([])\""},
      {"'happy'::mood", "\"Enum(\\\"happy\\\")\""},
      {"[1, 2]", "\"List([Int(1), Int(2)])\""},
      {"['a\"b', NULL]", "\"List([Text(\\\"a\\\\\\\"b\\\"), Null])\""},
      {"[[1], [], NULL]", "\"List([List([Int(1)]), List([]), Null])\""},
      {"[DATE '1970-01-02']", "\"List([Date32(1)])\""},
      {"[1.5::DOUBLE, 2]", "\"List([Double(1.5), Double(2.0)])\""},
      {"NULL::INTEGER[]", "null"},
      {"[1, 2]::INTEGER[2]", "\"Array([Int(1), Int(2)])\""},
      {"{'a': 1}", "\"Struct(<STRUCT>)\""},
  };
  for (const Case& c : cases) {
    auto q = con.query("SELECT " + c.sql);
    ASSERT_TRUE(q) << c.sql << ": " << q.error().to_string();
    // A row has to be fetched first, because value_to_json reads column 0 of the current row.
    ASSERT_TRUE(q->next()) << c.sql;
    EXPECT_EQ(value_to_json(*q, 0).dump(), c.json) << c.sql;
  }
}

TEST(TableExists, TablesAndViewsOfSchemaMainOnly) {
  Connection con = memory();
  // The table render_diff is created only in another schema, so finding it would mean that the
  // schema is not checked.
  ASSERT_TRUE(
      con.execute("CREATE TABLE links (x INTEGER); CREATE VIEW v AS SELECT 1; CREATE SCHEMA other; "
                  "CREATE TABLE other.render_diff (x INTEGER)"));
  struct Case {
    const char* name;
    bool exists;
  };
  // "LINKS" is expected to be absent: the name is compared with case, although DuckDB itself would
  // resolve it in a query.
  for (const Case& c : {Case{"links", true}, Case{"v", true}, Case{"render_diff", false}, Case{"missing", false},
                        Case{"LINKS", false}}) {
    auto r = table_exists(con, c.name);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.exists) << c.name;
  }
}

TEST(AttachCrawlDb, AttachesReadOnlyAsCAndQuotesThePath) {
  // Every single quote inside is doubled and the whole is put in quotes, so the text ends in three
  // of them.
  EXPECT_EQ(sql_quote("it's 'x'"), "'it''s ''x'''");
  mlk::testing::TempDir dir("mlk-attach");
  // The quote in the folder name would end the SQL string early if the path were not quoted for
  // the attach statement.
  const auto path = dir.path() / "o'brien" / "crawl.duckdb";
  write_store(path, "INSERT INTO resources (url) VALUES ('u1')");
  {
    auto attached = attach_crawl_db(path);
    ASSERT_TRUE(attached) << attached.error().to_string();
    auto rows = query_rows(attached->connection, "SELECT url FROM c.resources");
    ASSERT_TRUE(rows);
    EXPECT_EQ(Json(*rows).dump(), R"([{"url":"u1"}])");
    // The attached database must reject writes even though the connection itself accepts SQL.
    auto write = attached->connection.execute("INSERT INTO c.resources (url) VALUES ('u2')");
    EXPECT_FALSE(write);
  }
  // Released: the file opens read-write again.
  EXPECT_TRUE(open_crawl_store(path));

  auto missing = attach_crawl_db(dir.path() / "missing" / "crawl.duckdb");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Error"), std::string::npos) << missing.error().to_string();
  // A failed attach must not create the folder either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace mlk::desktop_lib
