// The DuckDB library links and works through its C API: a file database is
// created, rows are appended and read back.
#include <duckdb.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace {

// Drives the raw C API through one round trip on a file database: config, open, connect, append,
// query, then reading the result's column vectors directly. Each handle is made from an earlier
// one, so the last ones are released in reverse, from chunk to database.
TEST(DuckDbSmoke, AppendAndReadBackFromFile) {
  const mlk::testing::TempDir dir("mlk-duckdb-smoke");
  const std::string path = dir.file("smoke.duckdb").string();

  duckdb_database db;
  duckdb_config config;
  ASSERT_EQ(duckdb_create_config(&config), DuckDBSuccess);
  // With this off, DuckDB does not download a missing extension by itself.
  ASSERT_EQ(duckdb_set_config(config, "autoinstall_known_extensions", "false"), DuckDBSuccess);
  char* open_error = nullptr;
  ASSERT_EQ(duckdb_open_ext(path.c_str(), &db, config, &open_error), DuckDBSuccess)
      << (open_error ? open_error : "");
  // The open has already read the config, so it can go before the database does.
  duckdb_destroy_config(&config);

  duckdb_connection con;
  ASSERT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
  ASSERT_EQ(duckdb_query(con, "CREATE TABLE t (id BIGINT, name VARCHAR)", nullptr), DuckDBSuccess);

  duckdb_appender appender;
  ASSERT_EQ(duckdb_appender_create(con, nullptr, "t", &appender), DuckDBSuccess);
  for (int i = 0; i < 3; ++i) {
    duckdb_appender_begin_row(appender);
    duckdb_append_int64(appender, i);
    duckdb_append_varchar(appender, ("row-" + std::to_string(i)).c_str());
    ASSERT_EQ(duckdb_appender_end_row(appender), DuckDBSuccess);
  }
  // Destroying the appender also flushes its buffered rows, so it must come before the query that
  // counts them.
  ASSERT_EQ(duckdb_appender_destroy(&appender), DuckDBSuccess);

  duckdb_result result;
  ASSERT_EQ(duckdb_query(con, "SELECT count(*), string_agg(name, ',' ORDER BY id) FROM t", &result),
            DuckDBSuccess);
  duckdb_data_chunk chunk = duckdb_fetch_chunk(result);
  ASSERT_NE(chunk, nullptr);
  auto* counts = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
  EXPECT_EQ(counts[0], 3);
  auto* names = static_cast<duckdb_string_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1)));
  // A duckdb_string_t carries a length and no promised terminator, so the length is passed along.
  EXPECT_EQ(std::string(duckdb_string_t_data(&names[0]), duckdb_string_t_length(names[0])), "row-0,row-1,row-2");
  duckdb_destroy_data_chunk(&chunk);
  duckdb_destroy_result(&result);
  duckdb_disconnect(&con);
  duckdb_close(&db);
}

}  // namespace
