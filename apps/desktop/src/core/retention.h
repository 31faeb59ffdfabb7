// Crawl retention: which crawls of a project keep their data folder.
//
// apply_retention holds the application database lock from start to end and,
// for one project:
// - keeps the baseline (the smallest id among the completed or stopped
//   crawls), every pinned crawl, the newest `keep_crawls` completed crawls
//   (a count below 1 counts as 1), stopped and failed crawls until they are
//   more than 7 days (604800000 ms, strictly) past `finished_at` (one without
//   `finished_at` is kept), and every crawl of any other outcome (running,
//   paused; a NULL outcome reads as running);
// - deletes the folder of every other crawl whose data still exists, in
//   ascending id order, and marks its row `data_deleted` right after its
//   folder is gone (also when the folder was missing already). The first
//   error ends the run: crawls handled before it stay deleted and marked,
//   the rest is left to the next run.
//
// A crawl's folder is always derived from its integer id (the parent of
// crawl_db_path); removing it removes a symbolic link standing there, never
// what the link points to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "util/clock.h"
#include "util/error.h"

namespace mlk::desktop_lib {

class AppState;

// 7 days in milliseconds.
inline constexpr std::int64_t kRetentionAgeMs = 604800000;

// The current time as Unix milliseconds.
using RetentionClock = std::function<std::int64_t()>;

Status apply_retention(AppState& state, std::int64_t project_id, const RetentionClock& now = unix_millis);

// <data_dir>/crawls/<crawl id>: the parent of crawl_db_path.
std::filesystem::path crawl_folder(const std::filesystem::path& data_dir, std::int64_t crawl_id);

// Removes the crawl's folder with everything in it; a folder that does not
// exist is no error. The SQL console's queries on the crawl are stopped
// first (they answer kSqlDeletedMessage), and so are those that come until
// the folder is gone. The error names the folder.
Status remove_crawl_folder(const std::filesystem::path& data_dir, std::int64_t crawl_id);

}  // namespace mlk::desktop_lib
