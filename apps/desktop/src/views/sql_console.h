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
//   memory_limit, threads and external_threads both min(4, cores) (DuckDB
//   starts no threads of its own: the calling thread and threads of the
//   console run its tasks) and last lock_configuration true, so the user's
//   statements can read and compute but neither write, reach files, the
//   network or extensions, nor change a setting (DuckDB's own refusal text
//   is the answer).
//   The text is trimmed (White_Space at both ends, then every trailing ";"),
//   split with DuckDB's statement extraction (none: kNoSqlStatementMessage)
//   and every statement is admitted before any runs (see "Admission"); every
//   statement but the last is run in order and its result dropped, the last
//   is refused when it has placeholders ("Wrong number of parameters passed
//   to query. Got 0, needed N") and otherwise streamed: at most kSqlRowCap
//   rows are read, a further row sets `truncated` and stops reading without
//   computing the rest. Answer: {columns, rows, truncated, elapsed_ms}
//   (SqlResult), cells converted by value_to_json (see "Answer" for its
//   size); elapsed_ms covers extraction to the last row read, not the opens. A watchdog interrupts
//   the connection once `deadline` has passed since the timer started; the
//   answer is then kSqlDeadlineMessage.
//
// Admission: DuckDB lets some statements change the instance past
// lock_configuration (CALL enable_logging(...) and the like, PRAGMA
// enable_profiling), and a changed instance can fail when the connection
// closes, inside a destructor, which ends the process. So a statement runs
// only when its parse tree (json_serialize_sql, read before anything is
// bound) is one of:
//   - a SELECT in any form DuckDB parses as one (WITH, FROM first, VALUES,
//     set operations, DESCRIBE, SHOW, SUMMARIZE, PIVOT with its values);
//   - EXPLAIN [ANALYZE] [(options)] of such a SELECT;
//   - CALL of a table function, checked as the SELECT * FROM it is;
//   - PRAGMA of one of the pragmas that DuckDB turns into a query that reads
//     (table_info, show_tables, database_size ...; kSqlPragmaRefusedMessage
//     for any other);
// and every table function in it is one of kSqlTableFunctions (generators,
// the catalog's and the database's descriptions, JSON walkers, and the file
// readers, which enable_external_access refuses with DuckDB's own text) and
// no function in it is one of the few scalar functions that write or run
// SQL text of their own (write_log, json_serialize_plan). Any other
// statement type is refused with kSqlStatementRefusedMessage, any other table
// function with kSqlFunctionRefusedMessage followed by its name. A text of
// several statements is split at its top-level semicolons for this; each
// part must be exactly one of DuckDB's statements (else
// kSqlSplitFailedMessage), and what runs is each part as checked.
//
// Memory: DuckDB's memory_limit covers its buffer manager only, not the
// values a function builds (repeat('x', 2000000000) makes a 2 GB string
// that it never counts). Every allocation DuckDB makes for the console, on
// any of its threads, comes from an arena of DuckDB's allocator that refuses
// to map more than memory_limit, so such a query fails with DuckDB's
// "Out of Memory Error: ..." instead of growing the process. DuckDB also
// copies values into the process heap: the binder evaluates a constant
// argument to see whether it is NULL (len(range(10000000)) makes ten million
// C++ values there, over 1 GB) and the optimizer folds constants. So where
// the process heap is jemalloc (the application's, not sanitizer builds)
// the same threads also allocate from an arena of it capped at heap_limit:
// a fold that runs out is dropped by DuckDB and the expression is computed
// while the query runs, in the first arena; any other failure there is
// DuckDB's out-of-memory error, or kSqlOutOfMemoryMessage when it reaches
// the console's own code. Arenas are kept for the next query.
//
// Answer: before a value is converted, an upper bound of its JSON text is
// read from it (text bytes and their escapes, list elements walked without
// recursion, stopping once past what is left); when the answer's JSON would
// pass answer_bytes (kSqlAnswerByteCap) the call fails with
// kSqlAnswerTooLargeMessage, so a large value is never copied and no
// partial answer is sent (`truncated` keeps its meaning: rows past the row
// cap).
//
// Closing: the console's connection answers one more statement before it is
// closed; when that fails the connection is in a state its destructor cannot
// clean up, so it is released while an exception is in flight (DuckDB then
// skips that cleanup) and the failure is answered.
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
// Bytes of the answer's JSON text (counted by an upper bound, see "Answer").
inline constexpr std::size_t kSqlAnswerByteCap = 64 * 1024 * 1024;
inline constexpr std::string_view kSqlAnswerTooLargeMessage =
    "The result is too large to show in the SQL console: select fewer or shorter values, or add a LIMIT.";
inline constexpr std::string_view kNoSqlStatementMessage = "No SQL statement to run.";
inline constexpr std::string_view kSqlDeadlineMessage = "The query ran longer than 60 seconds and was stopped.";
// When the console's own work (the answer) runs out of its heap arena.
inline constexpr std::string_view kSqlOutOfMemoryMessage =
    "Out of Memory Error: the query needs more memory than the SQL console allows.";
inline constexpr std::string_view kSqlTaskFailedMessage = "the SQL query task failed";
inline constexpr std::string_view kSqlPragmaRefusedMessage =
    "PRAGMA statements that change a setting cannot run in the SQL console.";
inline constexpr std::string_view kSqlStatementRefusedMessage =
    "The SQL console runs only statements that read: SELECT (also WITH, FROM, VALUES, DESCRIBE, SHOW, SUMMARIZE), "
    "EXPLAIN, and CALL or PRAGMA of a function that reads.";
// Followed by the function's name.
inline constexpr std::string_view kSqlFunctionRefusedMessage =
    "The SQL console runs only functions that read, not this one: ";
inline constexpr std::string_view kSqlSplitFailedMessage =
    "The SQL console could not split this text into its statements; run them one at a time.";

struct SqlLimits {
  std::chrono::milliseconds deadline{60'000};
  // Bytes: DuckDB's memory_limit and the cap of the console's allocator arena.
  std::uint64_t memory_limit = 1'000'000'000;
  // Bytes: the cap of the console's arena of the process heap (see "Memory").
  std::uint64_t heap_limit = 200'000'000;
  // Bytes of the answer's JSON text.
  std::size_t answer_bytes = kSqlAnswerByteCap;
};

// Removes White_Space from both ends, then every trailing ";" one after the
// other (white space between two of them stops the removal).
std::string_view trim_sql(std::string_view sql);

Result<Json> run_sql_blocking(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits = {});

Result<Json> run_sql(const AppState& state, std::int64_t crawl_id, std::string_view sql);

}  // namespace mlk::desktop_lib
