// Reading a query's rows as texts, for comparing whole tables in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store/duckdb.h"

namespace mlk::testing {

using Rows = std::vector<std::vector<std::string>>;

// A connection to a fresh in-memory database.
inline Connection memory_connection() {
  auto db = Database::open_in_memory();
  EXPECT_TRUE(db) << db.error().to_string();
  auto con = (*db)->connect();
  EXPECT_TRUE(con) << con.error().to_string();
  return std::move(con).value();
}

// Every row of `sql` as texts ("NULL" for NULL); a failed query is a test
// failure and no rows.
inline Rows query_rows(Connection& con, const std::string& sql) {
  auto result = con.query(sql);
  EXPECT_TRUE(result) << sql << ": " << result.error().to_string();
  Rows out;
  if (!result) return out;
  while (result->next()) {
    std::vector<std::string> row;
    for (std::size_t c = 0; c < result->column_count(); ++c) {
      row.push_back(result->is_null(c) ? "NULL" : result->text(c));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Every row of `sql` on the crawl file at `db`, opened for this query alone.
inline Rows query_file(const std::filesystem::path& db, const std::string& sql) {
  auto database = open_database(db);
  EXPECT_TRUE(database) << database.error().to_string();
  if (!database) return {};
  auto con = (*database)->connect();
  EXPECT_TRUE(con) << con.error().to_string();
  if (!con) return {};
  return query_rows(*con, sql);
}

}  // namespace mlk::testing
