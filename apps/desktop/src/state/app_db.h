// The application database `app.sqlite` in the application-data folder:
// projects, crawls (one row per crawl, its settings copy, outcome, counts and
// summary) and findings tracked across crawls.
//
// open_app_db opens the file (created when missing) with the connection
// settings in order: open flags (see SqliteDb::open), a 5,000 ms busy
// timeout, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;" in one
// batch, then a 64 MiB page cache; it then migrates: `user_version` n < 5 runs
// batches n+1 ... 5 of APP_DB_MIGRATIONS, each in its own transaction that
// also sets user_version; the first failure rolls its batch back and is
// returned (committed batches stay). A version above 4 as an unsigned number
// (5 or more, or negative) is taken as current.
//
// The reads below run on the one connection, which the caller holds under
// the application state's database lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/sqlite.h"
#include "util/error.h"

namespace mlk::desktop_lib {

inline constexpr std::int64_t APP_DB_VERSION = 6;
// Batch n brings the schema from version n - 1 to n.
extern const std::array<std::string_view, 6> APP_DB_MIGRATIONS;

struct Project {
  std::int64_t id = 0;
  std::string name;
  std::string start_url;
  std::string config_json;
  std::int64_t keep_crawls = 10;
};

struct CrawlSummary {
  bool url_limit_reached = false;
  std::int64_t internal_urls = 0;
  std::int64_t critical = 0;
  std::int64_t warning = 0;
  std::int64_t notice = 0;
  std::int64_t findings_new = 0;
  std::int64_t findings_fixed = 0;
  std::int64_t findings_regressed = 0;
};

// One crawls row without its settings.
struct Crawl {
  std::int64_t id = 0;
  std::int64_t project_id = 0;
  std::int64_t number = 0;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::string outcome;  // NULL reads as "running"
  std::int64_t crawled = 0;
  std::int64_t errors = 0;
  bool pinned = false;
  bool data_deleted = false;
  std::optional<CrawlSummary> summary;  // absent while internal_urls is NULL
};

// The status of a finding, stored as its text.
enum class FindingStatus : std::uint8_t { open = 0, fixed = 1, regressed = 2, ignored = 3, accepted = 4 };
// Exact, case-sensitive: "open", "fixed", "regressed", "ignored", "accepted";
// none for any other text.
std::optional<FindingStatus> parse_finding_status(std::string_view text);
std::string_view finding_status_text(FindingStatus status);

// The columns map_crawl_row reads, in its order.
inline constexpr std::string_view kCrawlColumns =
    "id, project_id, started_at, finished_at, outcome, crawled, errors, url_limit_reached, internal_urls, "
    "critical, warning, notice, findings_new, findings_fixed, findings_regressed, pinned, data_deleted, number";

Result<SqliteDb> open_app_db(const std::filesystem::path& data_dir);
// The migration step of open_app_db, on an open connection.
Status migrate_app_db(SqliteDb& db);

// "SELECT id, name, start_url, config_json, keep_crawls FROM projects ORDER BY
// name" (byte order: "Zeta" before "alpha").
Result<std::vector<Project>> load_projects(SqliteDb& db);
// The same for one id; no row is kNoRowsMessage.
Result<Project> load_project(SqliteDb& db, std::int64_t project_id);
Result<Project> map_project_row(const Statement& row);
// A row of "SELECT <kCrawlColumns> FROM crawls ...".
Result<Crawl> map_crawl_row(const Statement& row);
// A project's crawls, newest first: "SELECT <kCrawlColumns> FROM crawls WHERE
// project_id = ? ORDER BY id DESC".
Result<std::vector<Crawl>> load_crawls(SqliteDb& db, std::int64_t project_id);
// "SELECT config_json FROM crawls WHERE id = ?"; no row is kNoRowsMessage.
Result<std::string> crawl_config_json(SqliteDb& db, std::int64_t crawl_id);

// <data_dir>/crawls/<crawl id>/crawl.duckdb
std::filesystem::path crawl_db_path(const std::filesystem::path& data_dir, std::int64_t crawl_id);

// What stands in <data_dir>/crawls under a crawl's name (an id in decimal as
// crawl_db_path writes it; other names are not counted), whatever the
// database records: how many entries, and the highest id among them (0 when
// none is above 0). A missing crawls folder (or a file in its place) has
// none; one that cannot be listed is an error.
struct CrawlFolders {
  std::size_t count = 0;
  std::int64_t highest = 0;
};
Result<CrawlFolders> scan_crawl_folders(const std::filesystem::path& data_dir);

// The id of the next crawl: one above the highest id in `crawls`, the
// highest id ever given out (`crawl_ids`, which deletions do not lower) and
// the highest crawl folder on disk, and at least 1. A crawl therefore never
// gets the id of an earlier one, deleted or not, nor the folder of one the
// database has lost track of (an emptied or replaced app.sqlite, a folder a
// deletion left behind).
Result<std::int64_t> next_crawl_id(SqliteDb& db, const std::filesystem::path& data_dir);

// The answers' JSON forms, keys in the records' field order; a crawl's
// summary is null when absent.
nlohmann::ordered_json project_to_json(const Project& project);
nlohmann::ordered_json crawl_to_json(const Crawl& crawl);

}  // namespace mlk::desktop_lib
