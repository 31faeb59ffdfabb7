#include "views/sql_console.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "engine/runtime.h"
#include "util/text.h"

namespace mlk::desktop_lib {

namespace {

std::vector<std::pair<std::string, std::string>> console_settings(const SqlLimits& limits) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // temp_directory must come before enable_external_access: DuckDB ignores
  // it silently afterwards. The lock comes last, so that nothing the user
  // runs can change any of them.
  return {{"temp_directory", ""},
          {"access_mode", "READ_ONLY"},
          {"enable_external_access", "false"},
          {"autoinstall_known_extensions", "0"},
          {"autoload_known_extensions", "0"},
          {"memory_limit", limits.memory_limit},
          {"threads", std::to_string(std::min(4u, cores))},
          {"lock_configuration", "true"}};
}

// Interrupts `con` once `deadline` has passed, and again every 50 ms until
// stopped (an interrupt that lands between two statements is not kept by
// DuckDB). Stops and joins when destroyed.
class Watchdog {
 public:
  Watchdog(Connection& con, std::chrono::steady_clock::time_point deadline)
      : thread_([this, &con, deadline] {
          std::unique_lock lock(mu_);
          if (cv_.wait_until(lock, deadline, [this] { return stop_; })) return;
          fired_.store(true);
          do {
            con.interrupt();
          } while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; }));
        }) {}
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void stop() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: starts once the members above exist
};

struct Rows {
  Json columns = Json::array();
  Json rows = Json::array();
  bool truncated = false;
};

// Statement i prepared; an acting PRAGMA (enable_profiling and the like)
// sets a connection setting past lock_configuration, so it is refused.
Result<PreparedStatement> prepare_statement(const ExtractedStatements& statements, std::size_t i) {
  MLK_TRY_ASSIGN(PreparedStatement statement, statements.prepare(i));
  if (statement.statement_type() == DUCKDB_STATEMENT_TYPE_PRAGMA) return Error(std::string(kSqlPragmaRefusedMessage));
  return statement;
}

// Steps from extraction to the last row read.
Result<Rows> run_statements(Connection& con, std::string_view sql) {
  MLK_TRY_ASSIGN(ExtractedStatements statements, con.extract_statements(trim_sql(sql)));
  if (statements.size() == 0) return Error(std::string(kNoSqlStatementMessage));
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    MLK_TRY_ASSIGN(PreparedStatement earlier, prepare_statement(statements, i));
    auto ran = earlier.run();
    if (!ran) return std::move(ran).error();
  }
  MLK_TRY_ASSIGN(PreparedStatement last, prepare_statement(statements, statements.size() - 1));
  if (const std::size_t n = last.parameter_count(); n > 0) {
    return Error("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(n));
  }
  MLK_TRY_ASSIGN(QueryResult result, last.run_streaming());
  Rows out;
  for (const ColumnInfo& c : result.columns()) out.columns.push_back(c.name);
  while (result.next()) {
    if (out.rows.size() == kSqlRowCap) {
      out.truncated = true;
      break;
    }
    Json row = Json::array();
    for (std::size_t c = 0; c < result.column_count(); ++c) row.push_back(value_to_json(result, c));
    out.rows.push_back(std::move(row));
  }
  if (!out.truncated) MLK_TRY(result.status());
  return out;
}

}  // namespace

std::string_view trim_sql(std::string_view sql) {
  std::string_view t = trim_white_space(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  return t;
}

Result<Json> run_sql_blocking(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits) {
  {
    MLK_TRY_ASSIGN(Connection check, open_crawl_db(path));
  }
  MLK_TRY_ASSIGN(std::shared_ptr<Database> db, Database::open_private(path, console_settings(limits)));
  MLK_TRY_ASSIGN(Connection con, db->connect());
  const auto start = std::chrono::steady_clock::now();
  Result<Rows> rows = [&] {
    Watchdog watchdog(con, start + limits.deadline);
    Result<Rows> r = run_statements(con, sql);
    watchdog.stop();
    if (!r && watchdog.fired()) return Result<Rows>(Error(std::string(kSqlDeadlineMessage)));
    return r;
  }();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!rows) return std::move(rows).error();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  Json answer = Json::object();
  answer["columns"] = std::move(rows->columns);
  answer["rows"] = std::move(rows->rows);
  answer["truncated"] = rows->truncated;
  answer["elapsed_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms));
  return answer;
}

Result<Json> run_sql(const AppState& state, std::int64_t crawl_id, std::string_view sql) {
  MLK_TRY_ASSIGN(std::filesystem::path path, ensure_not_running(state, crawl_id));
  auto job = std::make_shared<std::packaged_task<Result<Json>()>>(
      [path = std::move(path), text = std::string(sql)] { return run_sql_blocking(path, text); });
  auto answer = job->get_future();
  asio::post(blocking_pool(), [job] { (*job)(); });
  try {
    return answer.get();
  } catch (const std::exception& e) {
    return Error(std::string(kSqlTaskFailedMessage) + ": " + e.what());
  } catch (...) {
    return Error(std::string(kSqlTaskFailedMessage));
  }
}

}  // namespace mlk::desktop_lib
