#include "views/sql_console.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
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

// The console's workers: their server, the count of queries running, every
// query under way by the crawl file it reads, so that a writer or deleter of
// that file can stop them (stop_sql_queries), and the files whose queries
// are stopped as they come.
class WorkerPool {
 public:
  void set_command(std::vector<std::string> argv) {
    std::lock_guard g(mu_);
    command_set_ = !argv.empty();
    server_.set_command(std::move(argv));
  }

  Result<Json> run(const SqlJob& job, const std::function<Status()>& admit) {
    {
      std::lock_guard g(mu_);
      if (!command_set_) return Error(std::string(kSqlNoWorkerMessage));
    }
    // Registered before anything reads the file: a writer or deleter that
    // stops the file's queries after this has found this one; one that
    // stopped them before and still holds the stop has stopped this one as
    // well, and one that let go of it has made `admit` refuse (the crawl
    // runs by then) or removed the file.
    Registration query(*this, job.path);
    if (query.stopped()) return query.stopped_error();
    if (admit) MLK_TRY(admit());
    MLK_TRY(check_file(job.path));
    // What the console refuses by reading the text needs no worker.
    MLK_TRY(admit_sql_text(trim_sql(job.sql)));
    Turn turn(*this, query);
    if (query.stopped()) return query.stopped_error();
    // The file is held in this process (as an ATTACH holds it) only while
    // a worker reads it: a read-write open of it here is refused meanwhile.
    MLK_TRY_ASSIGN(AttachLease held, lease_crawl_db(job.path));
    auto worker = server_.start_worker();
    if (!worker) return Error(std::string(kSqlWorkerStartMessage) + worker.error().to_string());
    if (!query.watch(*worker)) return query.stopped_error();
    Result<Json> answer = answer_of(*worker, job, query);
    if (!answer && query.stopped()) return query.stopped_error();
    return answer;
  }

  // Stops every query on `file` with `reason`, and those that come until
  // release(file), and returns once none of them holds it.
  void stop_queries(const std::filesystem::path& file, std::string_view reason) {
    const std::filesystem::path key = file.lexically_normal();
    std::unique_lock lock(mu_);
    Hold& hold = held_[key];
    ++hold.count;
    hold.reason = reason;
    for (Query& q : queries_) {
      if (q.file != key || q.stopped) continue;
      q.stopped = true;
      q.reason = reason;
      if (q.worker) q.worker->kill();
    }
    cv_.notify_all();
    cv_.wait(lock, [&] {
      return std::none_of(queries_.begin(), queries_.end(), [&](const Query& q) { return q.file == key; });
    });
  }

  // open_crawl_db's refusals, from an instance closed again at once: only a
  // worker holds the file beyond this. A file checked before and unchanged
  // since (by its stamp, taken before that check) is not opened again: the
  // open costs tens of milliseconds on a large crawl, at every query.
  Status check_file(const std::filesystem::path& file) {
    MLK_TRY(crawl_db_found(file));
    const std::filesystem::path key = file.lexically_normal();
    const DatabaseFileStamp stamp = database_file_stamp(file);
    {
      std::lock_guard g(mu_);
      if (auto it = checked_.find(key); it != checked_.end() && it->second == stamp) return ok();
    }
    {
      MLK_TRY_ASSIGN(Connection check, open_crawl_db(file, std::chrono::milliseconds(0)));
    }
    std::lock_guard g(mu_);
    if (checked_.size() >= kCheckedFiles) checked_.clear();
    checked_[key] = stamp;
    return ok();
  }

  std::size_t count_on(const std::filesystem::path& file) const {
    const std::filesystem::path key = file.lexically_normal();
    std::lock_guard g(mu_);
    return static_cast<std::size_t>(
        std::count_if(queries_.begin(), queries_.end(), [&](const Query& q) { return q.file == key; }));
  }

  void release(const std::filesystem::path& file) {
    std::lock_guard g(mu_);
    auto it = held_.find(file.lexically_normal());
    if (it != held_.end() && --it->second.count == 0) held_.erase(it);
  }

 private:
  struct Query {
    std::filesystem::path file;
    bool stopped = false;
    // What a stopped query answers.
    std::string reason;
    // The worker while it runs the query; killed when the query is stopped.
    platform::WorkerProcess* worker = nullptr;
  };

  // One query's entry in queries_, for its whole life; it goes last, once
  // the query holds nothing.
  class Registration {
   public:
    Registration(WorkerPool& pool, const std::filesystem::path& file) : pool_(pool) {
      std::lock_guard g(pool_.mu_);
      it_ = pool_.queries_.insert(pool_.queries_.end(), Query{file.lexically_normal(), false, {}, nullptr});
      if (auto held = pool_.held_.find(it_->file); held != pool_.held_.end()) {
        it_->stopped = true;
        it_->reason = held->second.reason;
      }
    }
    ~Registration() {
      {
        std::lock_guard g(pool_.mu_);
        pool_.queries_.erase(it_);
      }
      pool_.cv_.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    bool stopped() const {
      std::lock_guard g(pool_.mu_);
      return it_->stopped;
    }
    Error stopped_error() const {
      std::lock_guard g(pool_.mu_);
      return Error(it_->reason);
    }
    // Puts the worker where a stop can kill it; false when the query was
    // stopped already.
    bool watch(platform::WorkerProcess& worker) {
      std::lock_guard g(pool_.mu_);
      if (it_->stopped) return false;
      it_->worker = &worker;
      return true;
    }
    void unwatch() {
      std::lock_guard g(pool_.mu_);
      it_->worker = nullptr;
    }
    bool stopped_locked() const { return it_->stopped; }

   private:
    WorkerPool& pool_;
    std::list<Query>::iterator it_;
  };

  // One of the kSqlWorkersAtOnce places, for the life of one query; a query
  // stopped while it waits for one takes none.
  class Turn {
   public:
    Turn(WorkerPool& pool, const Registration& query) : pool_(pool) {
      std::unique_lock lock(pool_.mu_);
      pool_.cv_.wait(lock, [&] { return pool_.running_ < kSqlWorkersAtOnce || query.stopped_locked(); });
      if (query.stopped_locked()) return;
      ++pool_.running_;
      taken_ = true;
    }
    ~Turn() {
      if (!taken_) return;
      {
        std::lock_guard g(pool_.mu_);
        --pool_.running_;
      }
      pool_.cv_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    WorkerPool& pool_;
    bool taken_ = false;
  };

  // Hands the job over and reads the worker's answer until the deadline;
  // the worker is ended in every case.
  static Result<Json> answer_of(platform::WorkerProcess& worker, const SqlJob& job, Registration& query) {
    Result<platform::WorkerProcess::Received> got = [&]() -> Result<platform::WorkerProcess::Received> {
      if (!worker.send(kSqlJobKind, encode_sql_job(job))) {
        // It ended before it could take the job: say how, when it can be
        // told.
        auto r = worker.receive(Clock::now() + kWorkerEndWait, 4096);
        return platform::WorkerProcess::Received{std::nullopt, r && r->ended ? *r->ended : std::string("ended")};
      }
      const Clock::time_point deadline = Clock::now() + job.limits.deadline;
      // An error text can quote the statement; anything longer is no
      // answer.
      const std::size_t max_bytes = job.limits.answer_bytes + 2 * job.sql.size() + (1u << 20);
      return worker.receive(deadline, max_bytes);
    }();
    query.unwatch();
    worker.stop();
    if (!got) return std::move(got).error();
    if (got->ended) return stopped_error(*got->ended);
    if (!got->message) return Error(std::string(kSqlDeadlineMessage));
    if (got->message->kind == kSqlErrorKind) return Error(std::move(got->message->payload));
    if (got->message->kind == kSqlAnswerKind) {
      Json answer = Json::parse(got->message->payload, nullptr, false);
      if (!answer.is_discarded() && answer.is_object()) return answer;
    }
    return stopped_error("an unreadable answer");
  }

  // A file whose queries are stopped as they come, by how many callers of
  // stop_queries still hold it, with the latest reason.
  struct Hold {
    unsigned count = 0;
    std::string reason;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  unsigned running_ = 0;
  bool command_set_ = false;
  std::list<Query> queries_;
  std::map<std::filesystem::path, Hold> held_;
  // Files that passed check_file, with their stamps then.
  static constexpr std::size_t kCheckedFiles = 256;
  std::map<std::filesystem::path, DatabaseFileStamp> checked_;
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

SqlQueriesStopped::~SqlQueriesStopped() {
  if (file_) workers().release(*file_);
}

SqlQueriesStopped stop_sql_queries(const std::filesystem::path& file, std::string_view reason) {
  workers().stop_queries(file, reason);
  return SqlQueriesStopped(file);
}

std::size_t sql_queries_on(const std::filesystem::path& file) { return workers().count_on(file); }

Result<Json> run_sql_blocking(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits) {
  return workers().run(SqlJob{path, std::string(sql), limits}, nullptr);
}

Result<Json> run_sql(const AppState& state, std::int64_t crawl_id, std::string_view sql) {
  MLK_TRY_ASSIGN(std::filesystem::path path, ensure_not_running(state, crawl_id));
  try {
    return workers().run(SqlJob{path, std::string(sql), {}}, [&state, crawl_id]() -> Status {
      MLK_TRY(ensure_not_running(state, crawl_id));
      return ok();
    });
  } catch (const std::exception& e) {
    return Error(std::string(kSqlTaskFailedMessage) + ": " + e.what());
  }
}

}  // namespace mlk::desktop_lib
