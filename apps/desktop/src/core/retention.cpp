#include "core/retention.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "state/app_state.h"
#include "store/duckdb.h"
#include "views/sql_console.h"

namespace mlk::desktop_lib {

namespace {

struct RetentionRow {
  std::int64_t id = 0;
  std::string outcome;
  std::optional<std::int64_t> finished_at;
  bool pinned = false;
};

Result<RetentionRow> map_retention_row(const Statement& row) {
  RetentionRow r;
  MLK_TRY_ASSIGN(r.id, row.get_int64(0));
  MLK_TRY_ASSIGN(r.outcome, row.get_text(1));
  MLK_TRY_ASSIGN(r.finished_at, row.get_opt_int64(2));
  MLK_TRY_ASSIGN(r.pinned, row.get_bool(3));
  return r;
}

// Whether more than the age limit has passed since `finished_at`, without
// overflow for any pair of stored values.
bool older_than_limit(std::int64_t now, std::int64_t finished_at) {
  return static_cast<__int128>(now) - static_cast<__int128>(finished_at) > kRetentionAgeMs;
}

// The ids whose data goes, ascending.
std::vector<std::int64_t> crawls_to_delete(const std::vector<RetentionRow>& rows, std::int64_t keep,
                                           std::int64_t now) {
  std::optional<std::int64_t> baseline;
  for (const RetentionRow& r : rows) {
    if ((r.outcome == "completed" || r.outcome == "stopped") && (!baseline || r.id < *baseline)) baseline = r.id;
  }
  const auto protected_row = [&](const RetentionRow& r) { return r.pinned || (baseline && r.id == *baseline); };

  std::vector<std::int64_t> completed;
  std::vector<std::int64_t> doomed;
  for (const RetentionRow& r : rows) {
    if (protected_row(r)) continue;
    if (r.outcome == "completed") {
      completed.push_back(r.id);
    } else if ((r.outcome == "stopped" || r.outcome == "failed") && r.finished_at &&
               older_than_limit(now, *r.finished_at)) {
      doomed.push_back(r.id);
    }
  }
  std::sort(completed.begin(), completed.end(), std::greater<>());
  for (std::size_t i = static_cast<std::size_t>(keep); i < completed.size(); ++i) doomed.push_back(completed[i]);
  std::sort(doomed.begin(), doomed.end());
  return doomed;
}

}  // namespace

std::filesystem::path crawl_folder(const std::filesystem::path& data_dir, std::int64_t crawl_id) {
  return crawl_db_path(data_dir, crawl_id).parent_path();
}

Status remove_crawl_folder(const std::filesystem::path& data_dir, std::int64_t crawl_id) {
  const std::filesystem::path folder = crawl_folder(data_dir, crawl_id);
  // The console's queries on the crawl end first, and those that come until
  // the folder is gone answer at once, so that none reads a file half
  // removed or tells of it by its path.
  const SqlQueriesStopped stopped = stop_sql_queries(crawl_db_path(data_dir, crawl_id), kSqlDeletedMessage);
  std::error_code ec;
  // symlink_status: a link standing as the folder is the thing removed.
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (status.type() == std::filesystem::file_type::not_found) return ok();
  if (ec) return Error("remove " + folder.string() + ": " + ec.message());
  // Views keep a crawl file open for a while between commands; let go of
  // it, so that its space is freed with the folder.
  close_kept_databases();
  std::filesystem::remove_all(folder, ec);
  if (ec) return Error("remove " + folder.string() + ": " + ec.message());
  return ok();
}

Status apply_retention(AppState& state, std::int64_t project_id, const RetentionClock& now) {
  auto db = state.db();
  MLK_TRY_ASSIGN(Project project, load_project(*db, project_id));
  std::vector<RetentionRow> rows;
  {
    MLK_TRY_ASSIGN(Statement q, db->prepare("SELECT id, coalesce(outcome, 'running'), finished_at, pinned FROM crawls "
                                            "WHERE project_id = ? AND NOT data_deleted"));
    MLK_TRY(q.bind_all(project_id));
    MLK_TRY_ASSIGN(rows, q.collect(map_retention_row));
  }
  // Never more than the rows there are, so the count fits any size type.
  const std::int64_t keep =
      std::clamp<std::int64_t>(project.keep_crawls, 1, static_cast<std::int64_t>(rows.size()) + 1);
  const std::vector<std::int64_t> doomed = crawls_to_delete(rows, keep, now());
  for (std::int64_t id : doomed) {
    MLK_TRY(remove_crawl_folder(state.data_dir(), id));
    MLK_TRY_ASSIGN(Statement mark, db->prepare("UPDATE crawls SET data_deleted = 1 WHERE id = ?"));
    MLK_TRY(mark.execute(id));
  }
  return ok();
}

}  // namespace mlk::desktop_lib
