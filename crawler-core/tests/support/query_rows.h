// Reading a query's rows as texts, for comparing whole tables in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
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

}  // namespace mlk::testing
