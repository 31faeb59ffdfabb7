// The application state every command and crawl task shares, and the handle
// through which the shell and the commands reach it.
//
// AppState: the application-data folder (read-only), the one application
// database connection, reachable only through a DbGuard that holds its mutex,
// and the running-crawls map (crawl id -> shared CrawlControl) behind a second
// mutex that is held for one map operation only. Lock order: the database,
// then the map; never the map and then the database (the map functions take
// its mutex themselves and never the database's). It also holds what
// start-up has to tell the user, until it is handed out once.
//
// AppHandle: the slot where setup_app registers the state, the resolver of
// the data folder, and the event emitter: emit(name, payload) hands a JSON
// payload to every registered listener (the command host, the window); it
// never blocks on a listener and ignores their failures, so listeners must
// only queue.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/app_db.h"
#include "engine/crawl.h"
#include "platform/app_data.h"
#include "util/error.h"

namespace mlk::desktop_lib {

class AppState {
 public:
  AppState(std::filesystem::path data_dir, SqliteDb db, platform::InstanceLock lock);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The database connection under its mutex.
  class DbGuard {
   public:
    SqliteDb& operator*() const { return *db_; }
    SqliteDb* operator->() const { return db_; }

   private:
    friend class AppState;
    DbGuard(std::mutex& mu, SqliteDb& db) : lock_(mu), db_(&db) {}
    std::unique_lock<std::mutex> lock_;
    SqliteDb* db_;
  };
  DbGuard db() { return DbGuard(db_mu_, db_); }

  // The running-crawls map, one operation per call.
  // Inserts or replaces the entry of `crawl_id`.
  void set_running(std::int64_t crawl_id, std::shared_ptr<CrawlControl> control);
  // The entry's control, or null.
  std::shared_ptr<CrawlControl> running(std::int64_t crawl_id) const;
  // Removes the entry when it still holds `control` (a newer launch of the
  // same crawl keeps its own entry).
  void end_running(std::int64_t crawl_id, const std::shared_ptr<CrawlControl>& control);
  std::size_t running_count() const;
  // The controls of every entry, in no particular order.
  std::vector<std::shared_ptr<CrawlControl>> running_controls() const;
  // Waits until the map is empty or `timeout` has passed; true when empty.
  bool wait_until_none_running(std::chrono::milliseconds timeout) const;
  // Tells every running crawl to pause (a crawl already told to stop keeps
  // stopping), again on every pass so crawls started meanwhile pause too,
  // until the map is empty (each task has recorded its outcome; a paused run
  // has flushed its rows and kept its frontier) or `limit` has passed; true
  // when empty.
  bool pause_all(std::chrono::milliseconds limit) const;

  // What start-up has to tell the user (the application database was found
  // empty, missing or unreadable and a new one was started); handed out
  // once: the first take gets it, later ones none.
  void set_startup_notice(std::string text);
  std::optional<std::string> take_startup_notice();

 private:
  const std::filesystem::path data_dir_;
  platform::InstanceLock lock_;
  std::mutex db_mu_;
  SqliteDb db_;
  mutable std::mutex running_mu_;
  mutable std::condition_variable running_cv_;  // an entry was removed
  std::unordered_map<std::int64_t, std::shared_ptr<CrawlControl>> running_;
  std::mutex notice_mu_;
  std::optional<std::string> startup_notice_;
};

class AppHandle {
 public:
  using Listener = std::function<void(std::string_view name, const std::string& payload)>;

  AppHandle();

  // Where the data folder is; app_data_dir_from_env by default.
  std::function<Result<std::filesystem::path>()> resolve_data_dir;

  // The registered state; null before setup_app succeeded.
  std::shared_ptr<AppState> state() const;
  void manage(std::shared_ptr<AppState> state);

  // Listeners get every event from the moment they are added; the id
  // removes one again.
  std::uint64_t listen(Listener listener);
  void unlisten(std::uint64_t id);
  // Hands the event to every listener; never throws.
  void emit(std::string_view name, const std::string& payload) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
  std::map<std::uint64_t, std::shared_ptr<const Listener>> listeners_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace mlk::desktop_lib
