// The console's reading of the user's text: statement ends and what it
// refuses, under DuckDB's lexical rules (strings, identifiers, comments, the
// Unicode spaces DuckDB reads as white space).
#include "views/sql_statements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mlk::desktop_lib {
namespace {

// Table-driven checks of three functions over raw SQL text. Each row pairs an input with its exact
// expected output: the pieces from split_statements, or the refusal text from admit_sql_text,
// where an empty string means admitted. The text is only read as text here, so no database is
// opened and the tables and files it names need not exist.
TEST(SqlStatements, SplitsAtTopLevelSemicolons) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"SELECT 1; SELECT 2", {"SELECT 1", " SELECT 2"}},
      {"SELECT ';' ; -- x;\n /* ; /* ; */ ; */ ;", {"SELECT ';' "}},
      {"SELECT $t$;$t$, E'\\';', \"a;b\"; VALUES (1)", {"SELECT $t$;$t$, E'\\';', \"a;b\"", " VALUES (1)"}},
      {"SELECT 1 -- c\r; SELECT 2", {"SELECT 1 -- c\r", " SELECT 2"}},
      {" ;; ", {}},
  };
  for (const auto& [sql, parts] : cases) {
    std::vector<std::string> got;
    for (std::string_view p : split_statements(sql)) got.emplace_back(p);
    EXPECT_EQ(got, parts) << sql;
  }
  // Trailing white space goes first, here U+3000, then one unbroken run of semicolons. The space
  // before that run stays, and in the next check the space between the semicolons stops the trim,
  // leaving the first one in place.
  EXPECT_EQ(trim_sql(" \n SELECT 2 ;;\u3000"), "SELECT 2 ");
  EXPECT_EQ(trim_sql("SELECT 2; ;"), "SELECT 2; ");
}

TEST(SqlStatements, RefusesOnlyWhatReachesPastTheConnection) {
  // The name that follows this prefix is expected in lower case, without quotes or schema, however
  // the input spells it.
  const std::string fn(kSqlFunctionRefusedMessage);
  auto writes = [](std::string_view what) {
    return std::string(kSqlFileWriteRefusedMessage) + std::string(what) + std::string(kSqlFileWriteRefusedEnd);
  };
  // A function name counts only as a whole name followed by an opening parenthesis, so
  // write_log_x(1) and a column called query pass. Later statements and those behind EXPLAIN or
  // PREPARE are checked too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Admitted: everything the connection itself answers.
      {"SELECT 1", ""},
      {"DELETE FROM resources", ""},
      {"CREATE TEMP TABLE t AS SELECT 1; SET VARIABLE v = 1; PREPARE p AS SELECT 1; EXECUTE p", ""},
      {"SELECT 1 AS checkpoint, 'query(' AS q, \"query\" FROM (SELECT 1 AS query)", ""},
      {"SELECT write_log_x(1), my_query(2)", ""},
      {"PRAGMA table_info('resources')", ""},
      {"EXPLAIN ANALYZE SELECT 1", ""},
      // Refused functions, however they are written.
      {"CALL enable_logging()", fn + "enable_logging"},
      {"SELECT * FROM ENABLE_LOGGING ()", fn + "enable_logging"},
      {"SELECT * FROM \"Enable_Logging\"()", fn + "enable_logging"},
      {"SELECT * FROM system.main.query_table('t')", fn + "query_table"},
      {"SELECT 'x'.write_log()", fn + "write_log"},
      {"SELECT * FROM query /* c */ ('SELECT 1')", fn + "query"},
      {"SELECT * FROM enable_logging\u00a0()", fn + "enable_logging"},
      {"SELECT * FROM enable_logging\u200b()", fn + "enable_logging"},
      {"SELECT * FROM\ufeffdisable_logging()", fn + "disable_logging"},
      {"SELECT 1 -- c\r, (SELECT * FROM truncate_duckdb_logs())", fn + "truncate_duckdb_logs"},
      {"CREATE TEMP MACRO m() AS TABLE SELECT * FROM json_execute_serialized_sql('{}')",
       fn + "json_execute_serialized_sql"},
      {"SELECT 1; SELECT * FROM arrow_scan(0, 0, 0)", fn + "arrow_scan"},
      // Checkpoints and pragmas that act.
      {"checkpoint", std::string(kSqlCheckpointRefusedMessage)},
      {"FORCE CHECKPOINT", std::string(kSqlCheckpointRefusedMessage)},
      {"EXPLAIN ANALYZE (FORMAT json) CHECKPOINT", std::string(kSqlCheckpointRefusedMessage)},
      {"PRAGMA enable_profiling", std::string(kSqlPragmaRefusedMessage)},
      {"EXPLAIN PRAGMA threads = 1", std::string(kSqlPragmaRefusedMessage)},
      // Statements that write files, whatever the target; COPY FROM is the
      // connection's to refuse.
      {"COPY (SELECT 42 AS x) TO '/data/crawl.duckdb' (FORMAT csv, USE_TMP_FILE false)", writes("COPY ... TO")},
      {"copy resources(url, \"status\") to 'out.csv'", writes("COPY ... TO")},
      {"COPY (SELECT 'a' AS \"to\" FROM t) TO $$x.parquet$$", writes("COPY ... TO")},
      {"EXPLAIN ANALYZE COPY resources TO 'x.csv'", writes("COPY ... TO")},
      {"PREPARE p(INTEGER) AS COPY (SELECT $1) TO 'x.csv'; EXECUTE p(1)", writes("COPY ... TO")},
      {"SELECT 1; /* c */ Export Database 'folder'", writes("EXPORT DATABASE")},
      {"COPY resources FROM 'in.csv'", ""},
      {"SELECT 'COPY x TO y' AS copy, 1 AS \"to\"", ""},
  };
  for (const auto& [sql, refusal] : cases) {
    // A success has no error to read, so it is mapped to the empty string before comparing.
    const Status st = admit_sql_text(sql);
    EXPECT_EQ(st ? std::string() : st.error().to_string(), refusal) << sql;
  }
}

}  // namespace
}  // namespace mlk::desktop_lib
