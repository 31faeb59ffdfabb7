#include "store/db_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "store/duckdb.h"

namespace mlk {

namespace {

std::string take_duckdb_message(char* message, std::string_view fallback) {
  std::string out = message ? std::string(message) : std::string(fallback);
  if (message) duckdb_free(message);
  return out;
}

struct ConfigHolder {
  duckdb_config config = nullptr;
  ~ConfigHolder() {
    if (config) duckdb_destroy_config(&config);
  }
};

Status make_config(const DatabaseOptions& options, ConfigHolder& holder) {
  if (duckdb_create_config(&holder.config) != DuckDBSuccess)
    return Error("could not create a DuckDB configuration");
  auto set = [&](const std::string& name, const std::string& value) -> Status {
    if (duckdb_set_config(holder.config, name.c_str(), value.c_str()) != DuckDBSuccess) {
      return Error("invalid DuckDB setting " + name + " = " + value);
    }
    return ok();
  };
  MLK_TRY(set("autoinstall_known_extensions", "false"));
  MLK_TRY(set("autoload_known_extensions", "false"));
  if (options.access == DbAccess::read_only) MLK_TRY(set("access_mode", "READ_ONLY"));
  for (const auto& [name, value] : options.settings) MLK_TRY(set(name, value));
  return ok();
}

const char* access_word(DbAccess a) {
  return a == DbAccess::read_write ? "read-write" : "read-only";
}

// Symbolic links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;

DatabaseFileStamp::File file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

Result<std::shared_ptr<Database>> Database::open_private(
    const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& settings) {
  MLK_TRY_ASSIGN(detail::DbFile file, detail::resolve_db_file(path));
  const std::filesystem::path& key = file.path;
  // Held as an ATTACH is: refused while the file is held read-write here, and
  // keeps a read-write open of the file away while this instance lives.
  MLK_TRY_ASSIGN(AttachLease lease, lease_attach(key, DbAccess::read_only));
  if (!file.exists) return Error("database file does not exist: " + key.string());
  ConfigHolder config;
  if (duckdb_create_config(&config.config) != DuckDBSuccess) return Error("failed to create config");
  std::vector<std::pair<std::string, std::string>> all;
  bool access_named = false;
  for (const auto& [name, value] : settings) {
    if (name != "access_mode") continue;
    if (value != "READ_ONLY") return Error("set " + name + ":" + value + " error");
    access_named = true;
  }
  if (!access_named) all.emplace_back("access_mode", "READ_ONLY");
  all.insert(all.end(), settings.begin(), settings.end());
  for (const auto& [name, value] : all) {
    if (duckdb_set_config(config.config, name.c_str(), value.c_str()) != DuckDBSuccess) {
      return Error("set " + name + ":" + value + " error");
    }
  }
  const std::string k = key.string();
  duckdb_database raw = nullptr;
  char* err = nullptr;
  if (duckdb_open_ext(k.c_str(), &raw, config.config, &err) != DuckDBSuccess) {
    if (raw) duckdb_close(&raw);
    return Error(take_duckdb_message(err, "could not open database " + k));
  }
  if (err) duckdb_free(err);
  std::shared_ptr<Database> db(new Database());
  db->db_ = raw;
  db->path_ = key;
  db->access_ = DbAccess::read_only;
  auto held = std::make_shared<AttachLease>(std::move(lease));
  db->on_close_ = [held] { *held = AttachLease(); };
  return db;
}


namespace detail {

Result<DbFile> resolve_db_file(const std::filesystem::path& path) {
  auto failed = [&](const std::string& why) {
    return Error("cannot resolve database path " + path.string() + ": " + why);
  };
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return failed(ec.message());
  for (int links = 0;; ++links) {
    // Resolves every link that leads somewhere; a dangling last component is
    // left as it is.
    p = std::filesystem::weakly_canonical(p, ec);
    if (ec) return failed(ec.message());
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return DbFile{p, false, 0, 0};
      return failed(std::strerror(err));
    }
    if (!S_ISLNK(st.st_mode)) return DbFile{p, true, st.st_dev, st.st_ino};
    // A dangling link: the file belongs at its target, where DuckDB creates it.
    if (links == kMaxLinks) return failed("too many levels of symbolic links");
    const std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) return failed(ec.message());
    p = p.parent_path() / target;  // an absolute target replaces the folder
  }
}

}  // namespace detail

// ---- registry -------------------------------------------------------------

class DatabaseRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  static DatabaseRegistry& instance() {
    // Never destroyed: it lives past static teardown.
    static DatabaseRegistry* registry = new DatabaseRegistry();
    return *registry;
  }

  Result<std::shared_ptr<Database>> open(const std::filesystem::path& path,
                                         const DatabaseOptions& options) {
    MLK_TRY_ASSIGN(detail::DbFile file, detail::resolve_db_file(path));
    const std::string name = file.path.string();
    // Declared before the lock: if this turns out to be the last reference,
    // the instance closes (and re-enters the registry) after the lock is gone.
    std::shared_ptr<Database> existing;
    std::unique_lock lock(mu_);
    Entry* e = nullptr;
    for (;;) {
      e = find(file);
      if (!e || e->state == State::idle) break;
      // A kept instance gives way to a read-write open and to a file that
      // changed since: the registry lets go of it (it closes unless others
      // hold it) and looks again.
      if (e->state == State::open && e->kept &&
          (options.access == DbAccess::read_write || !(database_file_stamp(e->file.path) == e->kept_stamp))) {
        release_kept(lock, *e);
        continue;
      }
      if (e->state == State::open) {
        existing = e->db.lock();
        if (existing) {
          if (existing->access() == DbAccess::read_write && options.access == DbAccess::read_only) {
            return Error(e->file.path.string()).context(std::string(kHeldReadWriteMessage));
          }
          if (existing->access() != options.access) {
            return Error("database file is already open " +
                         std::string(access_word(existing->access())) +
                         " in this process: " + e->file.path.string());
          }
          if (e->kept) e->kept_until = Clock::now() + e->keep_for;
          return existing;
        }
      }
      // Another thread is opening the file, or its last holder is closing it
      // right now: wait until that is settled. Entries may go meanwhile, so
      // look the file up again afterwards.
      changed_.wait(lock);
    }
    if (e && e->attach_rw > 0) return Error(e->file.path.string()).context(std::string(kHeldReadWriteMessage));
    if (e && e->attach_ro > 0 && options.access == DbAccess::read_write) {
      return Error("database file is attached elsewhere in this process: " + e->file.path.string());
    }
    if (options.access == DbAccess::read_only && !file.exists) {
      return Error("database file does not exist: " + name);
    }
    if (!e) e = &add(file);
    // An opening entry is never dropped, so `e` stays valid while unlocked.
    e->state = State::opening;
    e->access = options.access;
    const bool keep = options.access == DbAccess::read_only && options.keep_open.count() > 0;
    // Stamped before DuckDB reads it: a change made during the open shows.
    const DatabaseFileStamp stamp = keep ? database_file_stamp(name) : DatabaseFileStamp{};
    lock.unlock();

    duckdb_database raw = nullptr;
    Status opened = open_file(name, options, raw);

    lock.lock();
    if (!opened) {
      e->state = State::idle;
      drop_if_unused(e);
      changed_.notify_all();
      return std::move(opened).error();
    }
    if (!e->file.exists) {
      // DuckDB created it: from now on it is also known by device and inode.
      struct stat st {};
      if (::stat(name.c_str(), &st) == 0) {
        e->file.exists = true;
        e->file.device = st.st_dev;
        e->file.inode = st.st_ino;
      }
    }
    std::shared_ptr<Database> db(new Database());
    db->db_ = raw;
    db->path_ = file.path;
    db->access_ = options.access;
    // The entry stays until this runs: it is open, so never dropped before.
    db->on_close_ = [this, e] {
      std::lock_guard g(mu_);
      e->state = State::idle;
      drop_if_unused(e);
      changed_.notify_all();
    };
    e->db = db;
    e->state = State::open;
    if (keep) start_keeping(lock, *e, db, stamp, options.keep_open);
    changed_.notify_all();
    return db;
  }

  void close_kept() {
    std::vector<Kept> dropped;
    {
      std::lock_guard lock(mu_);
      for (Entry& e : entries_) {
        if (e.kept) dropped.push_back(std::move(e.kept));
      }
    }
    // Closed here, outside the lock their closing takes.
  }

  // Stops every warm-up still running and leaves its connection, like the
  // kept instances, to the end of the process: DuckDB must not close an
  // instance once the exiting thread's own storage is gone.
  void stop_warm_ups_at_exit() {
    std::vector<WarmUp*> running;
    {
      std::lock_guard lock(mu_);
      for (Entry& e : entries_) {
        if (!e.kept.warm_up) continue;
        running.push_back(e.kept.warm_up.get());
        left_at_exit_.push_back(std::move(e.kept.warm_up));
      }
    }
    for (WarmUp* w : running) w->stop();
  }

  void warm_up(const std::shared_ptr<Database>& db, std::function<void(Connection&)> fn) {
    if (!db || !fn) return;
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.kept.db != db) continue;
      if (e.kept.warmed) return;
      e.kept.warmed = true;
      // Without a connection the instance stays cold.
      auto con = db->connect();
      if (!con) return;
      e.kept.warm_up = std::make_unique<WarmUp>(*this, std::move(con).value(), std::move(fn));
      // A warm-up must not be left running in DuckDB while the process
      // tears it down.
      if (!exit_hook_set_) {
        exit_hook_set_ = true;
        std::atexit([] { DatabaseRegistry::instance().stop_warm_ups_at_exit(); });
      }
      return;
    }
  }

  void wait_for_warm_ups() {
    std::unique_lock lock(warm_mu_);
    warm_changed_.wait(lock, [this] { return warm_ups_ == 0; });
  }

  Result<AttachLease> lease(const std::filesystem::path& path, DbAccess access) {
    MLK_TRY_ASSIGN(detail::DbFile file, detail::resolve_db_file(path));
    std::unique_lock lock(mu_);
    Entry* e = find(file);
    // A kept instance gives way to a read-write ATTACH; the registry waits
    // until it has closed (unless others still hold it).
    while (e && access == DbAccess::read_write && e->state == State::open && e->kept) {
      release_kept(lock, *e);
      e = find(file);
      while (e && e->state == State::open && e->db.expired()) {
        changed_.wait(lock);
        e = find(file);
      }
    }
    if (e) {
      // An instance being opened counts as open.
      const bool open = e->state != State::idle;
      if ((open && e->access == DbAccess::read_write) || e->attach_rw > 0) {
        return Error(e->file.path.string()).context(std::string(kHeldReadWriteMessage));
      }
      if (access == DbAccess::read_write && (open || e->attach_ro > 0)) {
        return Error("database file is already in use in this process: " + e->file.path.string());
      }
    } else {
      e = &add(file);
    }
    (access == DbAccess::read_write ? e->attach_rw : e->attach_ro)++;
    AttachLease lease;
    // A leased entry is never dropped, so `e` stays valid until this runs.
    lease.release_ = [this, e, access] {
      std::lock_guard g(mu_);
      (access == DbAccess::read_write ? e->attach_rw : e->attach_ro)--;
      drop_if_unused(e);
    };
    return lease;
  }

 private:
  // A kept instance's warm-up (warm_up_kept_database) on a thread of its
  // own; destroying it interrupts the warm-up and waits for it.
  class WarmUp {
   public:
    WarmUp(DatabaseRegistry& registry, Connection con, std::function<void(Connection&)> warm_up)
        : registry_(registry), con_(std::move(con)) {
      registry_.warm_up_started();
      thread_ = std::thread([this, warm_up = std::move(warm_up)] { run(warm_up); });
    }
    WarmUp(const WarmUp&) = delete;
    WarmUp& operator=(const WarmUp&) = delete;
    ~WarmUp() { stop(); }

    // Interrupts the warm-up and waits until it has returned.
    void stop() {
      std::unique_lock lock(mu_);
      // A statement about to start when an interrupt came would not see it:
      // interrupt again until the warm-up has returned.
      while (!done_) {
        con_.interrupt();
        done_changed_.wait_for(lock, std::chrono::milliseconds(10));
      }
      lock.unlock();
      if (thread_.joinable()) thread_.join();
    }

   private:
    void run(const std::function<void(Connection&)>& warm_up) {
      // A warm-up only reads ahead: whatever becomes of it, the instance
      // serves its holders as it would have without it.
      try {
        warm_up(con_);
      } catch (...) {
      }
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      done_changed_.notify_all();
      registry_.warm_up_ended();
    }

    DatabaseRegistry& registry_;
    Connection con_;
    std::mutex mu_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
  };

  // The registry's hold on a kept instance, with its warm-up: letting go
  // ends the warm-up first.
  struct Kept {
    std::shared_ptr<Database> db;
    std::unique_ptr<WarmUp> warm_up;  // destroyed before `db`
    bool warmed = false;              // a warm-up has started
    explicit operator bool() const { return db != nullptr; }
  };

  enum class State {
    idle,     // not open here (the entry exists for ATTACH leases)
    opening,  // DuckDB is opening it, outside the lock
    open,     // published; `db` expired means its last holder is closing it
  };
  struct Entry {
    detail::DbFile file;  // as first reached
    State state = State::idle;
    DbAccess access = DbAccess::read_write;  // while opening or open
    std::weak_ptr<Database> db;
    int attach_ro = 0;
    int attach_rw = 0;
    // While the registry keeps the open instance: its hold, the files as
    // they were when it was opened, and until when it is kept.
    Kept kept;
    DatabaseFileStamp kept_stamp;
    std::chrono::milliseconds keep_for{0};
    Clock::time_point kept_until;
  };

  DatabaseRegistry() : cache_(duckdb_create_instance_cache()) {}

  static constexpr std::size_t kKeptFiles = 2;

  // Lets go of `e`'s kept instance with `lock` released, so that its closing
  // (which takes the lock) can run; `e` may be gone when this returns.
  void release_kept(std::unique_lock<std::mutex>& lock, Entry& e) {
    {
      Kept dropped = std::move(e.kept);
      lock.unlock();
    }
    lock.lock();
  }

  void start_keeping(std::unique_lock<std::mutex>& lock, Entry& e, const std::shared_ptr<Database>& db,
                     const DatabaseFileStamp& stamp, std::chrono::milliseconds keep_for) {
    e.kept.db = db;
    e.kept.warmed = false;
    e.kept_stamp = stamp;
    e.keep_for = keep_for;
    e.kept_until = Clock::now() + keep_for;
    // The file kept longest ago makes room. Entries are never erased while
    // their instance is open, so `e` stays valid across the unlock.
    std::vector<Kept> dropped;
    for (;;) {
      std::size_t kept = 0;
      Entry* oldest = nullptr;
      for (Entry& x : entries_) {
        if (!x.kept) continue;
        ++kept;
        if (&x != &e && (!oldest || x.kept_until < oldest->kept_until)) oldest = &x;
      }
      if (kept <= kKeptFiles || !oldest) break;
      dropped.push_back(std::move(oldest->kept));
    }
    if (!dropped.empty()) {
      lock.unlock();
      dropped.clear();
      lock.lock();
    }
    if (!reaper_started_) {
      reaper_started_ = true;
      std::thread([this] { reap(); }).detach();
    }
    reap_changed_.notify_all();
  }

  // Lets go of kept instances whose time is up, for as long as the process
  // runs (the registry is never destroyed).
  [[noreturn]] void reap() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::vector<Kept> dropped;
      std::optional<Clock::time_point> next;
      const auto now = Clock::now();
      for (Entry& e : entries_) {
        if (!e.kept) continue;
        if (e.kept_until <= now) {
          dropped.push_back(std::move(e.kept));
        } else if (!next || e.kept_until < *next) {
          next = e.kept_until;
        }
      }
      if (!dropped.empty()) {
        lock.unlock();
        dropped.clear();
        lock.lock();
        continue;
      }
      if (next) {
        reap_changed_.wait_until(lock, *next);
      } else {
        reap_changed_.wait(lock);
      }
    }
  }

  Entry& add(const detail::DbFile& file) {
    Entry& e = entries_.emplace_back();
    e.file = file;
    return e;
  }

  // The entry of the file: same resolved path, or same device and inode.
  Entry* find(const detail::DbFile& file) {
    for (Entry& e : entries_) {
      if (e.file.path == file.path) return &e;
      if (file.exists && e.file.exists && e.file.device == file.device &&
          e.file.inode == file.inode) {
        return &e;
      }
    }
    return nullptr;
  }

  void drop_if_unused(Entry* e) {
    if (e->state != State::idle || e->attach_ro > 0 || e->attach_rw > 0) return;
    entries_.remove_if([e](const Entry& x) { return &x == e; });
  }

  // Opens the instance through DuckDB's own cache (a second guard against two
  // instances of one path).
  Status open_file(const std::string& name, const DatabaseOptions& options, duckdb_database& raw) {
    ConfigHolder config;
    MLK_TRY(make_config(options, config));
    char* err = nullptr;
    if (duckdb_get_or_create_from_cache(cache_, name.c_str(), &raw, config.config, &err) !=
        DuckDBSuccess) {
      if (raw) duckdb_close(&raw);
      return Error(take_duckdb_message(err, "could not open database " + name));
    }
    if (err) duckdb_free(err);
    return ok();
  }

  std::mutex mu_;
  std::condition_variable changed_;  // an entry left the opening state or closed
  std::list<Entry> entries_;         // the files open or attached now: a handful
  duckdb_instance_cache cache_;
  std::condition_variable reap_changed_;  // a file was kept
  bool reaper_started_ = false;
  bool exit_hook_set_ = false;
  std::vector<std::unique_ptr<WarmUp>> left_at_exit_;  // stopped, never destroyed

  void warm_up_started() {
    std::lock_guard lock(warm_mu_);
    ++warm_ups_;
  }
  void warm_up_ended() {
    std::lock_guard lock(warm_mu_);
    --warm_ups_;
    warm_changed_.notify_all();
  }

  std::mutex warm_mu_;  // taken alone or inside mu_, never the other way
  std::condition_variable warm_changed_;
  int warm_ups_ = 0;  // running now
};

Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path,
                                                const DatabaseOptions& options) {
  return DatabaseRegistry::instance().open(path, options);
}

void close_kept_databases() { DatabaseRegistry::instance().close_kept(); }

void warm_up_kept_database(const std::shared_ptr<Database>& db, std::function<void(Connection&)> warm_up) {
  DatabaseRegistry::instance().warm_up(db, std::move(warm_up));
}

void wait_for_warm_ups() { DatabaseRegistry::instance().wait_for_warm_ups(); }

DatabaseFileStamp database_file_stamp(const std::filesystem::path& path) {
  const std::string name = path.string();
  return {file_stamp(name), file_stamp(name + ".wal")};
}

Result<AttachLease> lease_attach(const std::filesystem::path& path, DbAccess access) {
  return DatabaseRegistry::instance().lease(path, access);
}

AttachLease::~AttachLease() {
  if (release_) release_();
}

AttachLease& AttachLease::operator=(AttachLease&& other) noexcept {
  if (this != &other) {
    if (release_) release_();
    release_ = std::move(other.release_);
    other.release_ = nullptr;
  }
  return *this;
}

// ---- Database -------------------------------------------------------------

Database::~Database() {
  if (db_) duckdb_close(&db_);
  if (on_close_) on_close_();
}

Result<std::shared_ptr<Database>> Database::open_in_memory(const DatabaseOptions& options) {
  ConfigHolder config;
  MLK_TRY(make_config(options, config));
  duckdb_database raw = nullptr;
  char* err = nullptr;
  if (duckdb_open_ext(nullptr, &raw, config.config, &err) != DuckDBSuccess) {
    if (raw) duckdb_close(&raw);
    return Error(take_duckdb_message(err, "could not open an in-memory database"));
  }
  if (err) duckdb_free(err);
  std::shared_ptr<Database> db(new Database());
  db->db_ = raw;
  db->access_ = options.access;
  return db;
}

}  // namespace mlk
