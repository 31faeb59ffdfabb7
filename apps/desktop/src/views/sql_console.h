// The SQL console: the user's own SQL over one finished crawl database.
//
// - run_sql(state, id, sql): refuses a running crawl at once
//   (kCrawlRunningMessage), then runs run_sql_blocking on the blocking pool
//   and waits for it; a job that ends by an exception answers
//   kSqlTaskFailedMessage, ": " and the exception's text.
// - run_sql_blocking(path, sql, limits): checks the file with open_crawl_db
//   (closed again at once), then opens a private read-only DuckDB instance
//   (Database::open_private, never shared with the views) with these
//   settings in this order: temp_directory "" (no spill files beside the
//   crawl), access_mode READ_ONLY, enable_external_access false,
//   autoinstall_known_extensions 0, autoload_known_extensions 0,
//   memory_limit, threads min(4, cores) and last lock_configuration true, so
//   the user's statements can read and compute but neither write, reach
//   files, the network or extensions, nor change a setting (DuckDB's own
//   refusal text is the answer). A PRAGMA that acts (enable_profiling ...)
//   gets past the lock, so it is refused with kSqlPragmaRefusedMessage; the
//   PRAGMAs that read (table_info ...) run as the SELECTs they are. The text is trimmed (White_Space at both
//   ends, then every trailing ";"), split with DuckDB's statement
//   extraction (none: kNoSqlStatementMessage), every statement but the last
//   is run in order and its result dropped, the last is refused when it has
//   placeholders ("Wrong number of parameters passed to query. Got 0, needed
//   N") and otherwise streamed: at most kSqlRowCap rows are read, a further
//   row sets `truncated` and stops reading without computing the rest.
//   Answer: {columns, rows, truncated, elapsed_ms} (SqlResult), cells
//   converted by value_to_json; elapsed_ms covers extraction to the last row
//   read, not the opens. A watchdog interrupts the connection once
//   `deadline` has passed since the timer started; the answer is then
//   kSqlDeadlineMessage. A query past the memory limit fails with DuckDB's
//   out-of-memory text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "views/crawl_db.h"

namespace mlk::desktop_lib {

inline constexpr std::size_t kSqlRowCap = 1000;
inline constexpr std::string_view kNoSqlStatementMessage = "No SQL statement to run.";
inline constexpr std::string_view kSqlDeadlineMessage = "The query ran longer than 60 seconds and was stopped.";
inline constexpr std::string_view kSqlTaskFailedMessage = "the SQL query task failed";
inline constexpr std::string_view kSqlPragmaRefusedMessage =
    "PRAGMA statements that change a setting cannot run in the SQL console.";

struct SqlLimits {
  std::chrono::milliseconds deadline{60'000};
  std::string memory_limit = "1GB";
};

// Removes White_Space from both ends, then every trailing ";" one after the
// other (white space between two of them stops the removal).
std::string_view trim_sql(std::string_view sql);

Result<Json> run_sql_blocking(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits = {});

Result<Json> run_sql(const AppState& state, std::int64_t crawl_id, std::string_view sql);

}  // namespace mlk::desktop_lib
