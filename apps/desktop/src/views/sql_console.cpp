#include "views/sql_console.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/worker_processes.h"

namespace mlk::desktop_lib {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that could not take its job gets to tell why.
constexpr std::chrono::milliseconds kWorkerEndWait{2'000};

Error stopped_error(const std::string& how) {
  return Error(std::string(kSqlWorkerStoppedMessage) + how + std::string(kSqlWorkerStoppedEnd));
}

// The console's workers: their server, and the count of queries running.
class WorkerPool {
 public:
  void set_command(std::vector<std::string> argv) {
    std::lock_guard g(mu_);
    command_set_ = !argv.empty();
    server_.set_command(std::move(argv));
  }

  Result<Json> run(const SqlJob& job) {
    {
      std::lock_guard g(mu_);
      if (!command_set_) return Error(std::string(kSqlNoWorkerMessage));
    }
    Turn turn(*this);
    auto worker = server_.start_worker();
    if (!worker) return Error(std::string(kSqlWorkerStartMessage) + worker.error().to_string());
    if (!worker->send(kSqlJobKind, encode_sql_job(job))) {
      // It ended before it could take the job: say how, when it can be told.
      auto r = worker->receive(Clock::now() + kWorkerEndWait, 4096);
      return stopped_error(r && r->ended ? *r->ended : std::string("ended"));
    }
    return answer_of(*worker, job);
  }

 private:
  // One of the kSqlWorkersAtOnce places, for the life of one query.
  class Turn {
   public:
    explicit Turn(WorkerPool& pool) : pool_(pool) {
      std::unique_lock lock(pool_.mu_);
      pool_.cv_.wait(lock, [this] { return pool_.running_ < kSqlWorkersAtOnce; });
      ++pool_.running_;
    }
    ~Turn() {
      {
        std::lock_guard g(pool_.mu_);
        --pool_.running_;
      }
      pool_.cv_.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    WorkerPool& pool_;
  };

  // Reads the worker's answer until the deadline; the worker is ended in
  // every case.
  static Result<Json> answer_of(platform::WorkerProcess& worker, const SqlJob& job) {
    const Clock::time_point deadline = Clock::now() + job.limits.deadline;
    // An error text can quote the statement; anything longer is no answer.
    const std::size_t max_bytes = job.limits.answer_bytes + 2 * job.sql.size() + (1u << 20);
    MLK_TRY_ASSIGN(platform::WorkerProcess::Received got, worker.receive(deadline, max_bytes));
    worker.stop();
    if (got.ended) return stopped_error(*got.ended);
    if (!got.message) return Error(std::string(kSqlDeadlineMessage));
    if (got.message->kind == kSqlErrorKind) return Error(std::move(got.message->payload));
    if (got.message->kind == kSqlAnswerKind) {
      Json answer = Json::parse(got.message->payload, nullptr, false);
      if (!answer.is_discarded() && answer.is_object()) return answer;
    }
    return stopped_error("an unreadable answer");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  unsigned running_ = 0;
  bool command_set_ = false;
  platform::WorkerServer server_;
};

// Never destroyed: queries may still be running while the program ends; the
// server sees its channel close when the process ends, and ends too.
WorkerPool& workers() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

}  // namespace

void set_sql_worker_command(std::vector<std::string> argv) { workers().set_command(std::move(argv)); }

Result<Json> run_sql_blocking(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits) {
  {
    MLK_TRY_ASSIGN(Connection check, open_crawl_db(path));
  }
  // What the console refuses by reading the text needs no worker.
  MLK_TRY(admit_sql_text(trim_sql(sql)));
  MLK_TRY_ASSIGN(AttachLease held, lease_attach(path, DbAccess::read_only));
  return workers().run(SqlJob{path, std::string(sql), limits});
}

Result<Json> run_sql(const AppState& state, std::int64_t crawl_id, std::string_view sql) {
  MLK_TRY_ASSIGN(std::filesystem::path path, ensure_not_running(state, crawl_id));
  try {
    return run_sql_blocking(path, sql);
  } catch (const std::exception& e) {
    return Error(std::string(kSqlTaskFailedMessage) + ": " + e.what());
  }
}

}  // namespace mlk::desktop_lib
