/*
 * Keeps the desktop app's SQLite database of projects, crawls and findings, and ties crawl ids to
 * the crawl folders on disk. Opening the database sets up the connection and runs the pending
 * migrations, so the loaders can rely on the newest columns. The loaders pass each row through a
 * mapping function that reads columns by position, and the JSON functions turn the resulting
 * structs into objects. A new crawl's id is chosen from both the database and the folder names,
 * because either may know of an id that the other has lost.
 */
#include "state/app_db.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace mlk::desktop_lib {

// Entry n - 1 takes the schema from version n - 1 to n, so new steps go at the end; editing an old
// one does nothing for databases already past it. Step 1 tolerates tables that exist, while later
// steps would fail if run twice. Step 5 numbers crawls within their project: ids 3, 8 and 9 of one
// project become 1, 2 and 3.
const std::array<std::string_view, 6> APP_DB_MIGRATIONS = {
    // 1
    "CREATE TABLE IF NOT EXISTS projects (id INTEGER PRIMARY KEY, workspace_id INTEGER NOT NULL DEFAULT 1, "
    "name TEXT NOT NULL, start_url TEXT NOT NULL, config_json TEXT NOT NULL, created_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS crawls (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL REFERENCES "
    "projects(id) ON DELETE CASCADE, config_json TEXT NOT NULL, started_at INTEGER NOT NULL, finished_at INTEGER, "
    "outcome TEXT, crawled INTEGER NOT NULL DEFAULT 0, errors INTEGER NOT NULL DEFAULT 0);\n",
    // 2
    "CREATE TABLE findings (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE "
    "CASCADE, rule TEXT NOT NULL, url TEXT NOT NULL, element TEXT NOT NULL DEFAULT '', severity TEXT NOT NULL, "
    "status TEXT NOT NULL, first_seen_crawl INTEGER NOT NULL, last_seen_crawl INTEGER NOT NULL, status_crawl "
    "INTEGER NOT NULL, status_changed_at INTEGER NOT NULL, note TEXT, UNIQUE (project_id, rule, url, element));\n"
    "CREATE INDEX findings_project_status ON findings (project_id, status, rule);\n"
    "ALTER TABLE crawls ADD COLUMN url_limit_reached INTEGER;\n"
    "ALTER TABLE crawls ADD COLUMN internal_urls INTEGER;\n"
    "ALTER TABLE crawls ADD COLUMN critical INTEGER;\n"
    "ALTER TABLE crawls ADD COLUMN warning INTEGER;\n"
    "ALTER TABLE crawls ADD COLUMN notice INTEGER;\n"
    "ALTER TABLE crawls ADD COLUMN findings_new INTEGER;\n"
    "ALTER TABLE crawls ADD COLUMN findings_fixed INTEGER;\n"
    "ALTER TABLE crawls ADD COLUMN findings_regressed INTEGER;\n",
    // 3
    "ALTER TABLE findings ADD COLUMN importance REAL NOT NULL DEFAULT 0;\n"
    "ALTER TABLE findings ADD COLUMN priority REAL NOT NULL DEFAULT 0;\n"
    "ALTER TABLE findings ADD COLUMN path_pattern TEXT NOT NULL DEFAULT '/';\n"
    "CREATE INDEX findings_project_priority ON findings (project_id, status, priority DESC);\n",
    // 4
    "ALTER TABLE crawls ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE crawls ADD COLUMN data_deleted INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE projects ADD COLUMN keep_crawls INTEGER NOT NULL DEFAULT 10;\n",
    // 5
    "ALTER TABLE crawls ADD COLUMN number INTEGER NOT NULL DEFAULT 0;\n"
    "UPDATE crawls SET number = (SELECT count(*) FROM crawls c2 WHERE c2.project_id = crawls.project_id AND "
    "c2.id <= crawls.id);\n",
    // 6: the highest crawl id ever given out, which deleting crawls does not
    // lower; the trigger keeps it in the transaction of every insert.
    "CREATE TABLE crawl_ids (slot INTEGER PRIMARY KEY CHECK (slot = 1), highest INTEGER NOT NULL);\n"
    "INSERT INTO crawl_ids (slot, highest) SELECT 1, coalesce(max(id), 0) FROM crawls;\n"
    "CREATE TRIGGER crawl_ids_given AFTER INSERT ON crawls BEGIN "
    "INSERT INTO crawl_ids (slot, highest) VALUES (1, NEW.id) "
    "ON CONFLICT (slot) DO UPDATE SET highest = max(highest, excluded.highest); END;\n",
};

// Brings the schema up to APP_DB_VERSION, one transaction per step. If step 5 fails on a database
// at version 3, step 4 stays committed and the next call resumes at 5.
Status migrate_app_db(SqliteDb& db) {
  std::int64_t version = 0;
  {
    MLK_TRY_ASSIGN(Statement q, db.prepare("PRAGMA user_version"));
    MLK_TRY_ASSIGN(version, q.one_row([](const Statement& r) { return r.get_int64(0); }));
  }
  // A database already at or beyond this version is left untouched. Compared as unsigned, a
  // negative version becomes a huge number and also returns here, so the loop never computes a
  // negative index.
  if (static_cast<std::uint64_t>(version) >= static_cast<std::uint64_t>(APP_DB_VERSION)) return ok();
  for (std::int64_t n = version + 1; n <= APP_DB_VERSION; ++n) {
    bool open = false;
    Status st = [&]() -> Status {
      MLK_TRY(db.execute("BEGIN DEFERRED"));
      open = true;
      MLK_TRY(db.execute(APP_DB_MIGRATIONS[static_cast<std::size_t>(n - 1)]));
      MLK_TRY(db.execute("PRAGMA user_version = " + std::to_string(n)));
      MLK_TRY(db.execute("COMMIT"));
      open = false;
      return ok();
    }();
    if (!st) {
      // Reached with a transaction open when the step or its COMMIT failed; a failed BEGIN leaves
      // nothing to undo. The rollback's own result is dropped so that the caller gets the first
      // error.
      if (open) (void)db.execute("ROLLBACK");
      return st;
    }
  }
  return ok();
}

Result<SqliteDb> open_app_db(const std::filesystem::path& data_dir) {
  MLK_TRY_ASSIGN(SqliteDb db, SqliteDb::open(data_dir / "app.sqlite"));
  // Set first, so that the statements below, the migrations included, wait up to five seconds for
  // another connection's lock.
  MLK_TRY(db.busy_timeout(5000));
  // SQLite keeps foreign_keys per connection and ignores the setting inside a transaction, so it
  // is set on every open, before the migrations. Without it, deleting a project would leave its
  // crawls and findings behind.
  MLK_TRY(db.execute("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"));
  // A larger page cache keeps retention and the findings pages fast on
  // projects with many crawls and findings.
  MLK_TRY(db.execute("PRAGMA cache_size = -65536;"));
  MLK_TRY(migrate_app_db(db));
  return db;
}

// Positions follow the column list of both project SELECTs below; a column added there must be
// added at the same place here.
Result<Project> map_project_row(const Statement& row) {
  Project p;
  MLK_TRY_ASSIGN(p.id, row.get_int64(0));
  MLK_TRY_ASSIGN(p.name, row.get_text(1));
  MLK_TRY_ASSIGN(p.start_url, row.get_text(2));
  MLK_TRY_ASSIGN(p.config_json, row.get_text(3));
  MLK_TRY_ASSIGN(p.keep_crawls, row.get_int64(4));
  return p;
}

// Names sort by SQLite's default byte order, so "Zoo" comes before "apple".
Result<std::vector<Project>> load_projects(SqliteDb& db) {
  MLK_TRY_ASSIGN(Statement q,
                 db.prepare("SELECT id, name, start_url, config_json, keep_crawls FROM projects ORDER BY name"));
  return q.collect(map_project_row);
}

Result<Project> load_project(SqliteDb& db, std::int64_t project_id) {
  MLK_TRY_ASSIGN(Statement q,
                 db.prepare("SELECT id, name, start_url, config_json, keep_crawls FROM projects WHERE id = ?"));
  MLK_TRY(q.bind_all(project_id));
  return q.one_row(map_project_row);
}

// Positions follow kCrawlColumns, so that list and these numbers must change together.
Result<Crawl> map_crawl_row(const Statement& row) {
  Crawl c;
  MLK_TRY_ASSIGN(c.id, row.get_int64(0));
  MLK_TRY_ASSIGN(c.project_id, row.get_int64(1));
  MLK_TRY_ASSIGN(c.started_at, row.get_int64(2));
  MLK_TRY_ASSIGN(c.finished_at, row.get_opt_int64(3));
  MLK_TRY_ASSIGN(auto outcome, row.get_opt_text(4));
  // A crawl with no outcome stored is reported as "running".
  c.outcome = outcome ? std::move(*outcome) : std::string("running");
  MLK_TRY_ASSIGN(c.crawled, row.get_int64(5));
  MLK_TRY_ASSIGN(c.errors, row.get_int64(6));
  MLK_TRY_ASSIGN(auto internal_urls, row.get_opt_int64(8));
  // Column 8 decides whether there is a summary at all: the summary columns came with migration 2
  // without a default, so they are NULL until written.
  if (internal_urls) {
    CrawlSummary s;
    s.internal_urls = *internal_urls;
    MLK_TRY_ASSIGN(s.url_limit_reached, row.get_opt_bool(7));
    MLK_TRY_ASSIGN(s.critical, row.get_int64(9));
    MLK_TRY_ASSIGN(s.warning, row.get_int64(10));
    MLK_TRY_ASSIGN(s.notice, row.get_int64(11));
    MLK_TRY_ASSIGN(s.findings_new, row.get_int64(12));
    MLK_TRY_ASSIGN(s.findings_fixed, row.get_int64(13));
    MLK_TRY_ASSIGN(s.findings_regressed, row.get_int64(14));
    c.summary = s;
  }
  MLK_TRY_ASSIGN(c.pinned, row.get_bool(15));
  MLK_TRY_ASSIGN(c.data_deleted, row.get_bool(16));
  MLK_TRY_ASSIGN(c.number, row.get_int64(17));
  return c;
}

Result<std::vector<Crawl>> load_crawls(SqliteDb& db, std::int64_t project_id) {
  MLK_TRY_ASSIGN(Statement q, db.prepare("SELECT " + std::string(kCrawlColumns) +
                                         " FROM crawls WHERE project_id = ? ORDER BY id DESC"));
  MLK_TRY(q.bind_all(project_id));
  return q.collect(map_crawl_row);
}

namespace {
// The order must match the FindingStatus enumerators, since both functions below convert between
// index and enum value by a cast.
constexpr std::string_view kFindingStatusTexts[] = {"open", "fixed", "regressed", "ignored", "accepted"};
}  // namespace

// The match is exact and case-sensitive; unknown text gives nullopt.
std::optional<FindingStatus> parse_finding_status(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kFindingStatusTexts); ++i) {
    if (kFindingStatusTexts[i] == text) return static_cast<FindingStatus>(i);
  }
  return std::nullopt;
}

std::string_view finding_status_text(FindingStatus status) {
  return kFindingStatusTexts[static_cast<std::size_t>(status)];
}

// Reads the configuration from the crawl's own row, so later edits to the project's config_json do
// not show here.
Result<std::string> crawl_config_json(SqliteDb& db, std::int64_t crawl_id) {
  MLK_TRY_ASSIGN(Statement q, db.prepare("SELECT config_json FROM crawls WHERE id = ?"));
  MLK_TRY(q.bind_all(crawl_id));
  return q.one_row([](const Statement& r) { return r.get_text(0); });
}

// Only builds the path, such as crawls/7/crawl.duckdb; nothing is created or checked. The folder
// name is the form crawl_id_of_name accepts.
std::filesystem::path crawl_db_path(const std::filesystem::path& data_dir, std::int64_t crawl_id) {
  return data_dir / "crawls" / std::to_string(crawl_id) / "crawl.duckdb";
}

namespace {

// The id a crawl folder's name stands for: only the exact text
// std::to_string gives ("7", "-2"; not "07", "+7" or "7.tmp").
std::optional<std::int64_t> crawl_id_of_name(const std::string& name) {
  std::int64_t id = 0;
  const char* end = name.data() + name.size();
  auto [p, ec] = std::from_chars(name.data(), end, id);
  // "7.tmp" stops the parse before the end, a number too large sets ec, and "07" parses as 7 but
  // does not print back the same.
  if (name.empty() || ec != std::errc() || p != end || std::to_string(id) != name) return std::nullopt;
  return id;
}

}  // namespace

Result<CrawlFolders> scan_crawl_folders(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path crawls = data_dir / "crawls";
  CrawlFolders out;
  std::error_code ec;
  fs::directory_iterator it(crawls, ec);
  // Nothing stands under a crawl's name when there is no crawls folder.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
  if (ec) return Error("cannot list the crawls folder " + crawls.string() + ": " + ec.message());
  // A failed increment sets ec and makes the iterator equal to end, so the check after the loop is
  // what tells a broken listing from a finished one.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // Entries count by name alone, plain files included, since either would stand in the way of a
    // new crawl folder.
    if (auto id = crawl_id_of_name(it->path().filename().string())) {
      ++out.count;
      out.highest = std::max(out.highest, *id);
    }
  }
  if (ec) return Error("cannot list the crawls folder " + crawls.string() + ": " + ec.message());
  return out;
}

// One above the highest id found in the crawls table, in crawl_ids or among the folder names: with
// 4, 9 and 12 the result is 13. Nothing is reserved, so a second call before the row is inserted
// or the folder made returns the same id.
Result<std::int64_t> next_crawl_id(SqliteDb& db, const std::filesystem::path& data_dir) {
  std::int64_t highest = 0;
  {
    MLK_TRY_ASSIGN(Statement q, db.prepare("SELECT max(coalesce((SELECT max(id) FROM crawls), 0), "
                                           "coalesce((SELECT max(highest) FROM crawl_ids), 0))"));
    MLK_TRY_ASSIGN(auto recorded, q.one_row([](const Statement& r) { return r.get_opt_int64(0); }));
    if (recorded) highest = std::max(highest, *recorded);
  }
  // A failed scan fails the call, since an id picked without it might belong to a folder already
  // on disk.
  MLK_TRY_ASSIGN(CrawlFolders folders, scan_crawl_folders(data_dir));
  highest = std::max(highest, folders.highest);
  // Adding one to the largest value would overflow a signed integer.
  if (highest == std::numeric_limits<std::int64_t>::max()) {
    return Error("no crawl id is left above " + std::to_string(highest));
  }
  return highest + 1;
}

nlohmann::ordered_json project_to_json(const Project& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["start_url"] = p.start_url;
  // Goes out as a string holding JSON text, not as a nested object.
  j["config_json"] = p.config_json;
  j["keep_crawls"] = p.keep_crawls;
  return j;
}

nlohmann::ordered_json crawl_to_json(const Crawl& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["project_id"] = c.project_id;
  j["number"] = c.number;
  j["started_at"] = c.started_at;
  // Both branches must have one type, hence the wrapped nullptr; an unfinished crawl gives null.
  j["finished_at"] = c.finished_at ? nlohmann::ordered_json(*c.finished_at) : nlohmann::ordered_json(nullptr);
  j["outcome"] = c.outcome;
  j["crawled"] = c.crawled;
  j["errors"] = c.errors;
  j["pinned"] = c.pinned;
  j["data_deleted"] = c.data_deleted;
  if (c.summary) {
    const CrawlSummary& s = *c.summary;
    nlohmann::ordered_json o;
    o["url_limit_reached"] = s.url_limit_reached;
    o["internal_urls"] = s.internal_urls;
    o["critical"] = s.critical;
    o["warning"] = s.warning;
    o["notice"] = s.notice;
    o["findings_new"] = s.findings_new;
    o["findings_fixed"] = s.findings_fixed;
    o["findings_regressed"] = s.findings_regressed;
    j["summary"] = std::move(o);
  } else {
    // The key is present even without a summary, so readers test for null, not for a missing key.
    j["summary"] = nullptr;
  }
  return j;
}

}  // namespace mlk::desktop_lib
