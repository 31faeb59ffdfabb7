// The DuckDB layer: open errors, result reading from the vectors, prepared
// parameters, appenders. The per-file registry: db_registry_test.cpp.
#include "store/duckdb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/query_rows.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

using testing::memory_connection;

// Checks the C++ layer over DuckDB from opening a database down to reading single cells. Most
// tests take a connection from memory_connection(), run SQL and step through the result, where
// next() must succeed before a column of that row is read; the tests about opening work on files
// in a temporary directory. Calls that can fail return a value that tests as false, so a test
// asserts on it before using the result and compares the error text where it matters.
TEST(DuckDbLayer, OpenErrorsCarryDuckDbText) {
  testing::TempDir dir("mlk-duckdb-test");
  DatabaseOptions bad;
  bad.settings.push_back({"no_such_option_xyz", "1"});
  auto r = open_database(dir.file("a.duckdb"), bad);
  ASSERT_FALSE(r);
  // The message has to name the rejected option, so that a caller can tell which setting was
  // wrong.
  EXPECT_NE(r.error().to_string().find("no_such_option_xyz"), std::string::npos) << r.error().to_string();

  // A file that is not a database.
  const auto junk = dir.file("junk.duckdb");
  { FILE* f = std::fopen(junk.c_str(), "wb"); std::fputs("this is not a database file at all, not even close", f); std::fclose(f); }
  auto j = open_database(junk);
  ASSERT_FALSE(j);
  EXPECT_FALSE(j.error().to_string().empty());

  // Read-only open of a missing file.
  DatabaseOptions ro;
  ro.access = DbAccess::read_only;
  EXPECT_FALSE(open_database(dir.file("missing.duckdb"), ro));
  // The failed read-only open must not leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.duckdb")));
}

// Reads one row with a column per type, setting text(), which renders whatever the type is,
// against the typed getters, which come back empty when the value does not fit the type asked for.
TEST(DuckDbLayer, ReadsNullsStringsAndWideIntegers) {
  Connection con = memory_connection();
  const std::string long_text(100, 'x');
  auto q = con.query(
      "SELECT NULL::VARCHAR AS n, 'short' AS s, repeat('x', 100) AS l, 170141183460469231731687303715884105727::HUGEINT AS h, "
      "sum(v) AS total, 18446744073709551615::UBIGINT AS u, 12.50::DECIMAL(10,2) AS d, true AS b, 2.5::DOUBLE AS f, "
      "DATE '2024-02-29' AS dt, TIMESTAMP '2024-01-02 03:04:05.5' AS ts, [1, 2] AS lst "
      "FROM (VALUES (40), (2)) t(v)");
  ASSERT_TRUE(q) << q.error().to_string();
  ASSERT_EQ(q->column_count(), 12u);
  EXPECT_EQ(q->column_name(1), "s");
  EXPECT_EQ(q->column_type(3), DUCKDB_TYPE_HUGEINT);
  ASSERT_TRUE(q->next());
  EXPECT_TRUE(q->is_null(0));
  EXPECT_EQ(q->opt_text(0), std::nullopt);
  EXPECT_FALSE(q->get_text(0));  // NULL is not a text
  EXPECT_EQ(q->text_view(1), "short");
  EXPECT_EQ(q->text(2), long_text);
  EXPECT_EQ(q->text(3), "170141183460469231731687303715884105727");
  EXPECT_FALSE(q->get_int64(3));  // does not fit
  // DuckDB sums integers into a HUGEINT, so get_int64() has to narrow a 128-bit value: 40 + 2
  // gives 42, which fits.
  EXPECT_EQ(q->column_type(4), DUCKDB_TYPE_HUGEINT);
  EXPECT_EQ(*q->get_int64(4), 42);
  EXPECT_EQ(*q->get_uint64(5), 18446744073709551615ull);
  // 2^64 - 1 fits the unsigned read above but exceeds the signed maximum of 2^63 - 1.
  EXPECT_FALSE(q->get_int64(5));
  EXPECT_EQ(q->text(6), "12.50");
  EXPECT_DOUBLE_EQ(*q->get_double(6), 12.5);
  EXPECT_FALSE(q->get_int64(6));  // not integral
  EXPECT_EQ(*q->get_bool(7), true);
  // Column 8 is the DOUBLE 2.5; a number is not turned into a truth value.
  EXPECT_FALSE(q->get_bool(8));
  EXPECT_DOUBLE_EQ(*q->get_double(8), 2.5);
  EXPECT_EQ(q->text(9), "2024-02-29");
  EXPECT_EQ(q->text(10), "2024-01-02 03:04:05.5");
  EXPECT_EQ(q->text(11), "<LIST>");  // nested values stay opaque
  EXPECT_FALSE(q->next());
  // Calling next() again after the end must stay false.
  EXPECT_FALSE(q->next());
}

// The raw reads of cell(): each type's own value, none for NULL and for
// other types; LIST and ARRAY elements down to any depth.
TEST(DuckDbLayer, CellsGiveRawValues) {
  Connection con = memory_connection();
  ASSERT_TRUE(con.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')"));
  auto q = con.query(
      "SELECT 18446744073709551621::HUGEINT AS h, (-170141183460469231731687303715884105727::HUGEINT - 1) AS hmin, "
      "340282366920938463463374607431768211455::UHUGEINT AS uh, -12.345::DECIMAL(38,3) AS d, DATE '1969-12-31' AS dt, "
      "TIME '01:02:03.5' AS t, TIMESTAMP_S '1970-01-01 00:00:10' AS ts_s, TIMESTAMP_MS '1970-01-01 00:00:00.250' AS ts_ms, "
      "TIMESTAMP_NS '1970-01-01 00:00:00.000000007' AS ts_ns, TIMESTAMPTZ '1970-01-01 00:00:01+00' AS ts_tz, "
      "INTERVAL '1 month 2 days 3 seconds' AS iv, '\\x00\\xFFab'::BLOB AS bl, 'happy'::mood AS e, "
      "[[1, NULL], [], NULL, [4]] AS nested, ['a', NULL] AS texts, [1.5, 2.5]::DOUBLE[2] AS arr, "
      "NULL::INTEGER[] AS null_list, {'a': 1} AS st, 3::UTINYINT AS small");
  ASSERT_TRUE(q) << q.error().to_string();
  ASSERT_TRUE(q->next());
  // Looks a column up by name, so the checks do not depend on the order of the SELECT list. An
  // unknown name records a failure and falls back to column 0, because the lambda must return some
  // cell.
  auto col = [&](const char* name) {
    for (std::size_t c = 0; c < q->column_count(); ++c) {
      if (q->column_name(c) == name) return q->cell(c);
    }
    ADD_FAILURE() << name;
    return q->cell(0);
  };
  // C++ has no 128-bit literals, so 2^64 is built by a shift. The value of h is 2^64 + 5, which
  // comes out right only if both 64-bit halves are read.
  const __int128 two64 = static_cast<__int128>(1) << 64;
  EXPECT_TRUE(col("h").integer() == two64 + 5);
  // The smallest HUGEINT is -2^127. The bit is shifted as unsigned and then cast, which gives that
  // value without shifting into the sign bit of a signed number.
  EXPECT_TRUE(col("hmin").integer() == static_cast<__int128>(static_cast<unsigned __int128>(1) << 127));
  EXPECT_TRUE(col("uh").uhugeint() == ~static_cast<unsigned __int128>(0));
  // 2^128 - 1 has no signed 128-bit form, so integer() must be empty instead of wrapping to -1.
  EXPECT_FALSE(col("uh").integer());
  ASSERT_TRUE(col("d").decimal());
  // A decimal is its unscaled integer divided by 10^scale: -12345 with scale 3 is -12.345.
  EXPECT_TRUE(col("d").decimal()->unscaled == -12345);
  EXPECT_EQ(col("d").decimal()->scale, 3);
  EXPECT_FALSE(col("d").integer());
  // Days count from 1970-01-01 and are signed, so the day before is -1.
  EXPECT_EQ(col("dt").date_days(), -1);
  auto tod = col("t").time_of_day();
  ASSERT_TRUE(tod);
  EXPECT_EQ(tod->unit, TimeUnit::microsecond);
  // 01:02:03.5 is 3600 + 120 + 3.5 = 3723.5 seconds, or 3,723,500,000 microseconds.
  EXPECT_EQ(tod->count, 3723500000);
  struct Stamp {
    const char* name;
    TimeUnit unit;
    std::int64_t count;
  };
  // Each timestamp type keeps its own unit and is not converted to a common one: TIMESTAMP_S at
  // ten seconds gives 10, while TIMESTAMPTZ at one second gives 1,000,000 microseconds.
  for (const Stamp& s : {Stamp{"ts_s", TimeUnit::second, 10}, Stamp{"ts_ms", TimeUnit::millisecond, 250},
                         Stamp{"ts_ns", TimeUnit::nanosecond, 7}, Stamp{"ts_tz", TimeUnit::microsecond, 1000000}}) {
    auto ts = col(s.name).timestamp();
    ASSERT_TRUE(ts) << s.name;
    EXPECT_EQ(ts->unit, s.unit) << s.name;
    EXPECT_EQ(ts->count, s.count) << s.name;
  }
  auto iv = col("iv").interval();
  ASSERT_TRUE(iv);
  // The three parts stay apart, since a month has no fixed number of days; only the 3 seconds
  // become microseconds.
  EXPECT_EQ(iv->months, 1);
  EXPECT_EQ(iv->days, 2);
  EXPECT_EQ(iv->micros, 3000000);
  // The length is given because the blob starts with a zero byte, which would end a C string. The
  // literal is split so that the letters ab are not taken as more hex digits of \xFF.
  EXPECT_EQ(col("bl").bytes(), std::string_view("\0\xFF" "ab", 4));
  EXPECT_EQ(col("e").enum_label(), "happy");
  // The label is the only reading of an enum; integer() does not expose a number behind it.
  EXPECT_FALSE(col("e").integer());
  EXPECT_EQ(col("small").integer(), 3);

  // [[1, NULL], [], NULL, [4]]
  auto nested = col("nested");
  ASSERT_EQ(nested.list_size(), 4u);
  EXPECT_EQ(nested.element(0).list_size(), 2u);
  EXPECT_EQ(nested.element(0).element(0).integer(), 1);
  EXPECT_TRUE(nested.element(0).element(1).is_null());
  EXPECT_EQ(nested.element(1).list_size(), 0u);
  EXPECT_TRUE(nested.element(2).is_null());
  EXPECT_EQ(nested.element(3).element(0).integer(), 4);
  EXPECT_EQ(col("texts").element(0).bytes(), "a");
  EXPECT_TRUE(col("texts").element(1).is_null());
  ASSERT_EQ(col("arr").list_size(), 2u);
  EXPECT_EQ(col("arr").element(1).floating(), 2.5);
  EXPECT_TRUE(col("null_list").is_null());
  // A NULL list has size 0, just like the empty list in nested, so only is_null() tells the two
  // apart.
  EXPECT_EQ(col("null_list").list_size(), 0u);
  EXPECT_EQ(col("st").list_size(), 0u);  // STRUCT stays opaque
  EXPECT_EQ(col("st").text(), "<STRUCT>");
  EXPECT_EQ(q->text(q->column_count() - 1), "3");

  // Elements of later rows sit at their own offsets.
  auto rows = con.query("SELECT [i, i + 1] AS l FROM range(3000) t(i) ORDER BY i");
  ASSERT_TRUE(rows);
  std::int64_t i = 0;
  while (rows->next()) {
    // Row i holds [i, i + 1], so element 1 of row 1500 must be 1501. A read that ignored the row's
    // offset would give the values of another row.
    ASSERT_EQ(rows->cell(0).element(1).integer(), i + 1);
    ++i;
  }
  // Shows that the loop saw all the rows and did not end early.
  EXPECT_EQ(i, 3000);
}

// Uses 5000 rows, more than one of DuckDB's default 2048-row vectors holds, so next() has to move
// on to further chunks. The ORDER BY makes each value of i equal its row number, and every third
// string is NULL, so values and null flags must stay in step across chunk borders.
TEST(DuckDbLayer, ReadsEveryRowAcrossChunks) {
  Connection con = memory_connection();
  auto q = con.query(
      "SELECT i, CASE WHEN i % 3 = 0 THEN NULL ELSE 'value-number-' || i END AS s FROM range(5000) t(i) ORDER BY i");
  ASSERT_TRUE(q) << q.error().to_string();
  std::int64_t expected = 0;
  std::size_t nulls = 0;
  while (q->next()) {
    ASSERT_EQ(*q->get_int64(0), expected);
    if (expected % 3 == 0) {
      ++nulls;
      EXPECT_TRUE(q->is_null(1));
    } else {
      ASSERT_EQ(q->text(1), "value-number-" + std::to_string(expected));
    }
    ++expected;
  }
  EXPECT_EQ(expected, 5000);
  // The multiples of 3 from 0 to 4998 number 4998 / 3 + 1 = 1667, as row 0 counts too.
  EXPECT_EQ(nulls, 1667u);
}

TEST(DuckDbLayer, ExtractedStatementsAndStreamedResults) {
  Connection con = memory_connection();
  // Blanks, semicolons and comments alone are a success with no statements, not an error.
  auto none = con.extract_statements(" ; -- nothing\n;");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(none->size(), 0u);
  auto bad = con.extract_statements("SELECT 1; SELEC 2");
  ASSERT_FALSE(bad);
  // rfind() with position 0 tests for a prefix. One statement that does not parse fails the whole
  // text, although SELECT 1 before it is valid.
  EXPECT_EQ(bad.error().to_string().rfind("Parser Error: ", 0), 0u) << bad.error().to_string();

  auto two = con.extract_statements("CREATE TEMP TABLE t AS SELECT 7 AS x; SELECT x, $1 AS p FROM t");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  auto first = two->prepare(0);
  // The first statement must run before the second is prepared: preparing the SELECT looks up t,
  // which exists only once the CREATE has run.
  ASSERT_TRUE(first && first->run());
  auto second = two->prepare(1);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->parameter_count(), 1u);
  EXPECT_EQ(second->statement_type(), DUCKDB_STATEMENT_TYPE_SELECT);
  // There are two statements, so index 2 is past the end and must give an error.
  EXPECT_FALSE(two->prepare(2));

  // A streamed result computes rows as they are read: a trillion-row range
  // answers its first rows (materialised it would never finish).
  auto huge = con.prepare("SELECT range FROM range(1000000000000)");
  ASSERT_TRUE(huge);
  auto stream = huge->run_streaming();
  ASSERT_TRUE(stream) << stream.error().to_string();
  for (std::int64_t i = 0; i < 5000; ++i) {
    ASSERT_TRUE(stream->next());
    ASSERT_EQ(*stream->get_int64(0), i);
  }
  EXPECT_TRUE(stream->status());

  // A failure while reading ends next(); status() carries DuckDB's text.
  auto failing = con.prepare("SELECT CASE WHEN range < 3000 THEN range ELSE error('boom') END FROM range(100000)");
  ASSERT_TRUE(failing);
  auto broken = failing->run_streaming();
  std::size_t read = 0;
  // The error may surface when the run starts or only while rows are read. Both are accepted,
  // provided the text of the failure arrives.
  if (broken) {
    while (broken->next()) ++read;
    ASSERT_FALSE(broken->status());
    EXPECT_NE(broken->status().error().to_string().find("boom"), std::string::npos);
  } else {
    EXPECT_NE(broken.error().to_string().find("boom"), std::string::npos);
  }
  // Rows 0 to 2999 are good, so at most 3000 can be read; fewer if the failure takes the rest of
  // its chunk with it.
  EXPECT_LE(read, 3000u);
}

// Contrasts open_database(), which hands out the same instance again for the same file and
// options, with Database::open_private(), which makes its own read-only one.
TEST(DuckDbLayer, PrivateInstancesAreNotShared) {
  mlk::testing::TempDir dir("mlk-duckdb-private");
  const auto path = dir.file("p.duckdb");
  {
    auto rw = open_database(path);
    ASSERT_TRUE(rw);
    auto con = (*rw)->connect();
    ASSERT_TRUE(con && con->execute("CREATE TABLE t AS SELECT 1 AS x"));
    // The file is still open read-write in this block, so a private open is refused. The block
    // then ends to let go of that instance before the opens below.
    auto refused = Database::open_private(path, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kHeldReadWriteMessage);
  }
  EXPECT_FALSE(Database::open_private(path, {{"no_such_setting", "1"}}));
  // The settings cannot be used to make a private instance writable.
  auto bad_mode = Database::open_private(path, {{"access_mode", "READ_WRITE"}});
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(bad_mode.error().to_string(), "set access_mode:READ_WRITE error");

  DatabaseOptions ro;
  ro.access = DbAccess::read_only;
  auto shared = open_database(path, ro);
  ASSERT_TRUE(shared);
  auto mine = Database::open_private(path, {{"threads", "1"}});
  ASSERT_TRUE(mine) << mine.error().to_string();
  EXPECT_NE(mine->get(), shared->get());
  // Compares the DuckDB handles as well as the wrappers, so two wrappers around one handle would
  // not pass.
  EXPECT_NE((*mine)->raw(), (*shared)->raw());
  auto again = open_database(path, ro);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), shared->get());
  auto con = (*mine)->connect();
  ASSERT_TRUE(con);
  auto q = con->query("SELECT current_setting('threads'), x FROM t");
  ASSERT_TRUE(q && q->next());
  EXPECT_EQ(q->text(0), "1");
  // No access mode was asked for, yet the write fails, because private instances are read-only.
  EXPECT_FALSE(con->execute("INSERT INTO t VALUES (2)"));
  // A read-write open waits for the private instance to close.
  shared->reset();
  // shared and again hold the same instance, so both must let go before the private one alone
  // stands in the way.
  again->reset();
  EXPECT_FALSE(open_database(path));
}

TEST(DuckDbLayer, PreparedParametersAndErrors) {
  Connection con = memory_connection();
  ASSERT_TRUE(con.execute("CREATE TABLE kv (k VARCHAR, n BIGINT, d DOUBLE, b BOOLEAN)"));
  auto ins = con.prepare("INSERT INTO kv VALUES ($1, $2, $3, $4)");
  ASSERT_TRUE(ins) << ins.error().to_string();
  EXPECT_EQ(ins->parameter_count(), 4u);
  // The quote needs no escaping, since the value is bound as data and never becomes SQL text.
  ASSERT_TRUE(ins->execute("it's", 5, 1.5, true));
  // std::nullopt and an empty optional both bind as NULL.
  ASSERT_TRUE(ins->execute(std::string("bad\xff"), std::nullopt, std::optional<double>(), false));
  // NULLS LAST puts the row with n = 5 first, which fixes the indexes checked below.
  auto q = con.query("SELECT k, n, d, b FROM kv ORDER BY n NULLS LAST");
  ASSERT_TRUE(q);
  // The function runs for each row. text() gives an empty string for NULL, so the two NULL columns
  // of the second row leave three bars in a row.
  auto rows = q->collect([](const QueryResult& r) -> Result<std::string> {
    return r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.text(3);
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], "it's|5|1.5|true");
  EXPECT_EQ((*rows)[1], "bad\xEF\xBF\xBD|||false");  // invalid UTF-8 repaired

  auto bad = con.prepare("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("no_such_table"), std::string::npos);
  auto fail = con.query("SELECT 'abc'::INTEGER");
  ASSERT_FALSE(fail);
  EXPECT_NE(fail.error().to_string().find("Conversion Error"), std::string::npos) << fail.error().to_string();
}

// Appends are chained without a check after each one; a failure among them shows up at end_row().
// Each appender lives in its own block, so a failed one is gone before the next is made on the
// same table.
TEST(DuckDbLayer, AppenderWritesRowsAndReportsFailures) {
  Connection con = memory_connection();
  ASSERT_TRUE(con.execute("CREATE TABLE t (s VARCHAR, n INTEGER, b BOOLEAN)"));
  {
    auto app = con.appender("t");
    ASSERT_TRUE(app) << app.error().to_string();
    EXPECT_EQ(app->column_count(), 3u);
    app->append_text("a").append_int32(1).append_bool(true);
    ASSERT_TRUE(app->end_row());
    app->append_text("b\x80").append_null().append_bool(false);
    ASSERT_TRUE(app->end_row());
    ASSERT_TRUE(app->close());
  }
  {
    auto app = con.appender("t");
    ASSERT_TRUE(app);
    app->append_text("too").append_int32(1);  // one column short
    auto st = app->end_row();
    EXPECT_FALSE(st);
  }
  {
    auto app = con.appender("t");
    ASSERT_TRUE(app);
    // 1 << 40 is 1,099,511,627,776, far above the INTEGER maximum of 2,147,483,647.
    app->append_text("big").append_uint64(1ull << 40).append_bool(true);  // out of INTEGER range
    EXPECT_FALSE(app->end_row());
  }
  EXPECT_FALSE(con.appender("missing_table"));

  // Column types outside the fast path go through DuckDB's own casts.
  ASSERT_TRUE(con.execute("CREATE TABLE d (day DATE, n INTEGER)"));
  {
    auto app = con.appender("d");
    ASSERT_TRUE(app);
    app->append_text("2024-03-01").append_int64(3);
    ASSERT_TRUE(app->end_row());
    // The second row fails its cast to DATE, but the first, already ended, must still reach the
    // table: the query below reads it although this block has no close().
    app->append_text("not a date").append_int64(4);
    EXPECT_FALSE(app->end_row());
  }
  auto days = con.query("SELECT day, n FROM d");
  ASSERT_TRUE(days && days->next());
  EXPECT_EQ(days->text(0), "2024-03-01");
  // Without coalesce() the NULL in n would make the whole concatenation NULL, and string_agg()
  // would skip that row.
  auto q = con.query("SELECT string_agg(s || ':' || coalesce(n::VARCHAR, 'null'), ',' ORDER BY s) FROM t");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->next());
  // Only the two complete rows appear: neither the short row nor the out-of-range one left
  // anything behind. The stray byte \x80 was replaced by U+FFFD.
  EXPECT_EQ(q->text(0), "a:1,b\xEF\xBF\xBD:null");
}

}  // namespace
}  // namespace mlk
