#include "core/setup.h"

#include <time.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/retention.h"
#include "util/clock.h"
#include "util/log.h"

namespace mlk::desktop_lib {

namespace {

namespace fs = std::filesystem;

// What start-up reads from the application database before it registers the
// state.
struct OpenedDb {
  SqliteDb db;
  std::vector<Project> projects;
};

Result<OpenedDb> open_and_read(const fs::path& dir) {
  MLK_TRY_ASSIGN(SqliteDb db, open_app_db(dir));
  // Crawls no task of this process runs: a crawl with no outcome could
  // otherwise never be resumed, finished or cleaned up.
  MLK_TRY(db.execute("UPDATE crawls SET outcome = 'paused' WHERE outcome = 'running' OR outcome IS NULL"));
  MLK_TRY_ASSIGN(std::vector<Project> projects, load_projects(db));
  return OpenedDb{std::move(db), std::move(projects)};
}

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += std::string(suffix);
  return out;
}

// The size of a file, or none when there is nothing there (or it cannot be
// read).
std::optional<std::uintmax_t> file_size_of(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return size;
}

// "20261217T213345Z": the current UTC time, to the second.
std::string utc_stamp() {
  const time_t now = static_cast<time_t>(unix_millis() / 1000);
  tm parts{};
  gmtime_r(&now, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

constexpr std::array<std::string_view, 3> kDbCompanions = {"-wal", "-shm", ""};

// Where the database and its companions were moved.
struct KeptAside {
  fs::path file;
  bool with_log = false;  // a write-ahead log with content went with it
};

// Moves app.sqlite, with its write-ahead log and shared-memory index, to
// app.sqlite.damaged-<UTC time> (the log and index under the same name with
// "-wal" and "-shm", so SQLite opens the kept copy with its log), never over
// an existing file. The log and index go first: a database file left behind
// by a failure is never opened with a log that is not its own, and SQLite
// drops the log of an empty database when it opens it.
Result<KeptAside> keep_aside(const fs::path& file) {
  const std::string stem = file.filename().string() + ".damaged-" + utc_stamp();
  KeptAside kept;
  for (int n = 1;; ++n) {
    if (n > 100) return Error("cannot find a free name to keep " + file.string() + " aside");
    kept.file = file.parent_path() / (n == 1 ? stem : stem + "-" + std::to_string(n));
    bool taken = false;
    for (std::string_view suffix : kDbCompanions) {
      std::error_code ec;
      const auto status = fs::symlink_status(with_suffix(kept.file, suffix), ec);
      taken = taken || status.type() != fs::file_type::not_found;
    }
    if (!taken) break;
  }
  for (std::string_view suffix : kDbCompanions) {
    const fs::path from = with_suffix(file, suffix);
    std::error_code ec;
    if (fs::symlink_status(from, ec).type() == fs::file_type::not_found) continue;
    // An empty log (the failed open may leave one) holds nothing to mention.
    if (suffix == "-wal") kept.with_log = file_size_of(from).value_or(0) > 0;
    fs::rename(from, with_suffix(kept.file, suffix), ec);
    if (ec) return Error("cannot keep " + from.string() + " aside: " + ec.message());
  }
  return kept;
}

std::string kept_text(const KeptAside& kept) {
  std::string out = kept.file.string();
  if (kept.with_log) out += " (its write-ahead log as " + with_suffix(kept.file, "-wal").string() + ")";
  return out;
}

// The sentence on the crawl folders the new database does not know; empty
// when there are none.
std::string earlier_crawls_text(const fs::path& dir, std::size_t count) {
  if (count == 0) return "";
  const std::string crawls = count == 1 ? "1 earlier crawl" : std::to_string(count) + " earlier crawls";
  return " The data of " + crawls + " is still in " + (dir / "crawls").string() +
         ", left untouched; new crawls get folders of their own.";
}

// Opens the application database for start-up. A database that is lost or
// cannot be read is never started over silently, and nothing of it is
// overwritten:
// - missing, while crawl folders exist: a new database, and a notice;
// - empty (0 bytes), while crawl folders or a write-ahead log exist: the file
//   is kept aside, a new database, and a notice; without them it is simply a
//   new database;
// - not a database or corrupt (SQLite says so, or its quick check fails):
//   kept aside, a new database, and a notice, whatever else exists;
// - any other failure (the file cannot be opened, is locked, a migration
//   fails) is start-up's error, and the file stays where it is.
Result<OpenedDb> open_for_start(const fs::path& dir, std::optional<std::string>& notice) {
  const fs::path file = dir / "app.sqlite";
  std::size_t folders = 0;
  if (auto scan = scan_crawl_folders(dir)) {
    folders = scan->count;
  } else {
    log_error("start-up", scan.error());
  }
  const std::optional<std::uintmax_t> size = file_size_of(file);
  std::error_code ec;
  const bool missing = fs::symlink_status(file, ec).type() == fs::file_type::not_found;
  if (size == 0u) {
    const bool log_left = file_size_of(with_suffix(file, "-wal")).value_or(0) > 0;
    if (folders > 0 || log_left) {
      MLK_TRY_ASSIGN(KeptAside kept, keep_aside(file));
      notice = "Marrowlark's database of projects and crawls was empty, so a new one was started. The empty file "
               "was kept as " + kept_text(kept) + "." + earlier_crawls_text(dir, folders);
    }
  } else if (missing && folders > 0) {
    notice = "Marrowlark's database of projects and crawls (" + file.string() +
             ") was missing, so a new one was started." + earlier_crawls_text(dir, folders);
  }
  auto opened = open_and_read(dir);
  if (opened || !is_damaged_database(file)) return opened;
  MLK_TRY_ASSIGN(KeptAside kept, keep_aside(file));
  notice = "Marrowlark couldn't read its database of projects and crawls (" + opened.error().to_string() +
           "), so a new, empty one was started. The unreadable file was kept as " + kept_text(kept) + "." +
           earlier_crawls_text(dir, folders);
  return open_and_read(dir);
}

}  // namespace

Status setup_app(AppHandle& app, platform::InstanceLock lock) {
  MLK_TRY_ASSIGN(std::filesystem::path dir, app.resolve_data_dir());
  MLK_TRY(platform::create_private_dirs(dir));
  // One process per data folder: a second one would take the first one's
  // live crawls for leftovers of a dead process and mark them paused.
  if (!lock.held()) {
    MLK_TRY_ASSIGN(lock, platform::lock_instance(dir));
  }
  std::optional<std::string> notice;
  MLK_TRY_ASSIGN(OpenedDb opened, open_for_start(dir, notice));
  auto state = std::make_shared<AppState>(dir, std::move(opened.db), std::move(lock));
  if (notice) {
    log_line(*notice);
    state->set_startup_notice(std::move(*notice));
  }
  app.manage(state);
  for (const Project& p : opened.projects) {
    Status st = apply_retention(*state, p.id);
    if (!st) {
      log_line("retention for project " + std::to_string(p.id) + " failed: " + st.error().to_string());
    }
  }
  return ok();
}

}  // namespace mlk::desktop_lib
