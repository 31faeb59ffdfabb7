// The SQL console: the user's own SQL over one finished crawl database, run
// in a worker process (sql_worker.h), so that nothing the engine does with
// a statement (a crash, a stall while binding, a runaway allocation) reaches
// the program, its crawls or its window.
//
// - run_sql(state, id, sql): refuses a running crawl at once
//   (kCrawlRunningMessage), then runs the query as run_sql_blocking does and
//   refuses it again if the crawl started running meanwhile. It waits on the
//   command's own task; no thread of the blocking pool is held while a
//   worker runs.
// - run_sql_blocking(path, sql, limits): checks the file with open_crawl_db
//   (its refusals; that instance is closed again at once, and a file that
//   passed the check before and has not changed since, by its stamp, is not
//   opened again), refuses what admit_sql_text refuses (sql_statements.h)
//   without starting a worker, waits for a worker's turn, then hands the
//   query to a worker and waits for its answer, which it returns as the
//   worker gave it. While the worker runs (and only then) the file is held
//   in this process's registry as an ATTACH holds it: a file held read-write
//   here is refused (kCrawlRunningMessage), and a read-write open of it here
//   is refused meanwhile.
// - stop_sql_queries(file, reason): a writer of a crawl file (a resumed
//   crawl) or its deleter stops the console's queries on it first: each
//   query running or waiting for a worker answers `reason` (its worker
//   killed), and the call returns once none of them holds the file. While
//   the returned value lives, a query on the file that comes meanwhile
//   answers `reason` at once, without reading the file: a deleter keeps it
//   until the file is gone, after which a query finds no file
//   (kCrawlDataNotFoundMessage). A resumed crawl lets go at once: the
//   console does not read a running crawl, so a query on it that comes
//   later is refused anyway.
// - sql_queries_on(file): how many of the console's queries on the file are
//   under way (checking it, waiting for a worker or running in one).
// - Workers: each query runs in a worker process of its own, forked by the
//   console's worker server (started with the first query and kept: a
//   worker starts in about a millisecond, already loaded) and ended once it
//   has answered. Each worker confines itself first (platform/sandbox.h): it
//   can read files but not change any, nor reach the network. At most
//   kSqlWorkersAtOnce run at once, each capped at limits.process_limit, so
//   all of them together stay within their sum; later queries wait their
//   turn.
// - Deadline: `limits.deadline` after the query is handed to its worker, the
//   worker is killed, whatever the engine is doing; the answer is
//   kSqlDeadlineMessage.
// - A worker that ends without an answer (a crash inside the engine, the
//   operating system ending it, a kill from outside) answers
//   kSqlWorkerStoppedMessage with how it ended, e.g. "The SQL engine stopped
//   while running this query (SIGSEGV); nothing was changed.". The next query
//   gets a new worker.
// - set_sql_worker_command(argv): how the worker server is started (the
//   program names itself with kSqlWorkerArgument at start-up). Until it is
//   set, a query answers kSqlNoWorkerMessage. A worker that cannot be
//   started answers kSqlWorkerStartMessage followed by the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "views/crawl_db.h"
#include "views/sql_worker.h"

namespace mlk::desktop_lib {

inline constexpr unsigned kSqlWorkersAtOnce = 2;

inline constexpr std::string_view kSqlDeadlineMessage = "The query ran longer than 60 seconds and was stopped.";
// The worker's end goes between the two.
inline constexpr std::string_view kSqlWorkerStoppedMessage = "The SQL engine stopped while running this query (";
inline constexpr std::string_view kSqlWorkerStoppedEnd = "); nothing was changed.";
inline constexpr std::string_view kSqlNoWorkerMessage = "The SQL console cannot run queries: no worker program is set.";
// Followed by the reason.
inline constexpr std::string_view kSqlWorkerStartMessage = "The SQL console could not start its worker: ";
inline constexpr std::string_view kSqlResumedMessage = "The crawl was resumed, so this query was stopped.";
inline constexpr std::string_view kSqlDeletedMessage = "The crawl was deleted, so this query was stopped.";

void set_sql_worker_command(std::vector<std::string> argv);

// What stop_sql_queries returns: while it lives, queries on its file answer
// its reason at once.
class SqlQueriesStopped {
 public:
  SqlQueriesStopped(SqlQueriesStopped&& other) noexcept : file_(std::exchange(other.file_, std::nullopt)) {}
  SqlQueriesStopped& operator=(SqlQueriesStopped&&) = delete;
  SqlQueriesStopped(const SqlQueriesStopped&) = delete;
  SqlQueriesStopped& operator=(const SqlQueriesStopped&) = delete;
  ~SqlQueriesStopped();

 private:
  friend SqlQueriesStopped stop_sql_queries(const std::filesystem::path& file, std::string_view reason);

  explicit SqlQueriesStopped(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::filesystem::path> file_;
};

SqlQueriesStopped stop_sql_queries(const std::filesystem::path& file, std::string_view reason);

std::size_t sql_queries_on(const std::filesystem::path& file);

Result<Json> run_sql_blocking(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits = {});

Result<Json> run_sql(const AppState& state, std::int64_t crawl_id, std::string_view sql);

}  // namespace mlk::desktop_lib
