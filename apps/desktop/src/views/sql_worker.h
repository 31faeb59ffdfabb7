// The SQL console's worker: the process that runs one console query.
//
// A crash, a stall or a runaway allocation inside DuckDB ends only the
// worker (sql_console.h starts it, bounds it and reads its answer). Workers
// are worker processes (platform/worker_processes.h) forked by this program
// started with kSqlWorkerArgument, whose main is run_sql_worker(). A worker
// serves one query over its channel:
//   'J' (program -> worker): the job (encode_sql_job): u64 path length,
//       path bytes, u64 SQL length, SQL bytes, u64 deadline ms, u64
//       memory_limit, u64 process_limit, u64 answer_bytes (little-endian);
//   'A' (worker -> program): the SqlResult as JSON text, or
//   'E': an error text.
// The worker confines itself (platform/sandbox.h) before it reads the job,
// runs the query on a thread with a stack of kSqlEngineStack (DuckDB's own
// threads get kSqlEngineThreadStack), answers as run_console_query does and
// exits at once, closing nothing, not even the database. Its resident
// memory may grow by process_limit: past that it answers
// kSqlOutOfMemoryMessage and ends. At the latest it ends a little after
// the deadline, by an alarm.
//
// run_console_query(path, sql, limits), the console query itself:
// - a private read-only DuckDB instance of the file (Database::open_private)
//   with these settings in this order: temp_directory "" (no spill files
//   beside the crawl), access_mode READ_ONLY, enable_external_access false,
//   autoinstall_known_extensions 0, autoload_known_extensions 0,
//   memory_limit, threads min(4, cores), and last lock_configuration true,
//   so the statements can read and compute (temporary tables, views and
//   macros, variables, prepared statements and transactions included: they
//   live and die with this instance) but neither write the file, reach
//   files, the network or extensions, nor change a setting; DuckDB's own
//   refusal text is the answer;
// - the text is trimmed (trim_sql) and split with DuckDB's statement
//   extraction (none: kNoSqlStatementMessage; a text that does not parse:
//   DuckDB's parse error); admit_sql_text (sql_statements.h) and, for each
//   statement DuckDB parses as a SELECT, the function names of its parse tree
//   (json_serialize_sql) refuse what reaches past the connection before
//   anything runs;
// - every statement but the last is run in order and its result dropped;
//   the last is refused when it has placeholders ("Wrong number of
//   parameters passed to query. Got 0, needed N") and otherwise streamed: at
//   most kSqlRowCap rows are read, a further row sets `truncated` and stops
//   reading. A statement DuckDB prepares as a PRAGMA that acts is refused
//   (kSqlPragmaRefusedMessage).
// - Answer: {columns, rows, truncated, elapsed_ms} (SqlResult), cells by
//   value_to_json; elapsed_ms covers extraction to the last row read. Before
//   a value is converted an upper bound of its JSON text is read from it
//   (text bytes and their escapes, list elements walked without recursion);
//   when the answer's JSON would pass answer_bytes the call fails with
//   kSqlAnswerTooLargeMessage, so a large value is never copied and no
//   partial answer is sent. An allocation that fails in the console's own
//   code answers kSqlOutOfMemoryMessage; DuckDB's own out-of-memory error
//   keeps its first line and gets kSqlOutOfMemoryAdvice instead of DuckDB's
//   advice, whose settings the console refuses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "views/crawl_db.h"
#include "views/sql_statements.h"

namespace mlk::desktop_lib {

inline constexpr std::string_view kSqlWorkerArgument = "--sql-worker";

inline constexpr std::size_t kSqlRowCap = 1000;
// Stacks deep enough for the nesting DuckDB accepts: expressions up to its
// depth limit (1,000) and JSON values some 50,000 levels deep on the engine's
// thread, some 25,000 on DuckDB's own threads. Deeper input still ends the
// worker.
inline constexpr std::size_t kSqlEngineStack = 64 * 1024 * 1024;
inline constexpr std::size_t kSqlEngineThreadStack = 32 * 1024 * 1024;
// Bytes of the answer's JSON text (counted by an upper bound).
inline constexpr std::size_t kSqlAnswerByteCap = 64 * 1024 * 1024;
inline constexpr std::string_view kSqlAnswerTooLargeMessage =
    "The result is too large to show in the SQL console: select fewer or shorter values, or add a LIMIT.";
inline constexpr std::string_view kNoSqlStatementMessage = "No SQL statement to run.";
inline constexpr std::string_view kSqlOutOfMemoryMessage =
    "Out of Memory Error: the query needs more memory than the SQL console allows.";
// DuckDB's out-of-memory errors keep their first line and get this advice
// in place of DuckDB's, which names settings the console refuses.
inline constexpr std::string_view kSqlOutOfMemoryPrefix = "Out of Memory Error:";
inline constexpr std::string_view kSqlOutOfMemoryAdvice =
    "\nThe SQL console runs each query within a fixed memory budget and without temporary files: "
    "select fewer rows or columns, filter or aggregate earlier, or add a LIMIT.";
inline constexpr std::string_view kSqlTaskFailedMessage = "the SQL query task failed";

struct SqlLimits {
  std::chrono::milliseconds deadline{60'000};
  // Bytes: DuckDB's memory_limit in the worker.
  std::uint64_t memory_limit = 512ull * 1024 * 1024;
  // Bytes: how much the worker's resident memory may grow while it runs
  // the query, which DuckDB's memory_limit does not cover alone: strings and
  // lists DuckDB builds outside its buffer pool, constants the binder
  // copies, the answer. Resident, not reserved: DuckDB's allocator keeps
  // address space it no longer uses (many times what it uses, after deeply
  // nested values), and fails badly when it cannot get more.
  std::uint64_t process_limit = 768ull * 1024 * 1024;
  // Bytes of the answer's JSON text.
  std::size_t answer_bytes = kSqlAnswerByteCap;
};

struct SqlJob {
  std::filesystem::path path;
  std::string sql;
  SqlLimits limits;
};

inline constexpr char kSqlJobKind = 'J';
inline constexpr char kSqlAnswerKind = 'A';
inline constexpr char kSqlErrorKind = 'E';

std::string encode_sql_job(const SqlJob& job);
// None for a payload that is not a whole job.
std::optional<SqlJob> decode_sql_job(std::string_view payload);

Result<Json> run_console_query(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits);

// The worker server's main (marrowlark --sql-worker): its exit status.
int run_sql_worker();

}  // namespace mlk::desktop_lib
