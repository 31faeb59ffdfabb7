// The comparison of two crawls: a base crawl (the "before" side) and a
// target crawl (the "after" side), read by DuckDB over both crawl databases.
//
// - open_comparison(base, target): for one command call, a fresh in-memory
//   database with both files ATTACHed read-only (through the registry) as
//   `base` and `target`, the layout version of both checked, and three
//   temporary views:
//     diff: one row per internal URL of either crawl: url, change ('added',
//       'removed', 'changed'), fields (the compared fields that differ, in
//       kComparedFields order; empty unless 'changed'), then before_<name>
//       and after_<name> for each compared field (NULL throughout on the side
//       that has no row);
//     differences: the rows of diff that show a change;
//     issue_diff: rule, severity, url, element ('' for none), change
//       ('fixed', 'new', 'same'), detail: one row per issue key (rule, url,
//       element) of either crawl, severity and detail the target's when it
//       has them.
//   Failures, in order: a file whose metadata cannot be read: "crawl data not
//   found: <path>" (base first); both paths naming one file:
//   kSameCrawlMessage; DuckDB's message (kCrawlRunningMessage when this
//   process writes one of the files); a version missing or below 3 in either:
//   kOlderComparedCrawlMessage. Nothing is ever written to a crawl file.
// - compare_page_counts / compare_issue_summary: the figures of the summary;
//   rule deltas sorted by severity rank (critical, warning, other), then
//   fixed + new descending, then name by bytes, stable.
// - compare_settings(db, id): one crawl's stored settings read and written
//   back as the settings writer writes them (all keys, defaults filled in).
// - compare_page_rows / compare_issue_page: {total, rows} pages of
//   differences / issue_diff. The search text matches literally ("%" and "_"
//   are not wildcards), ignoring case.
// - compare_summary, compare_page, compare_issue_rows: the commands: the
//   running check for base then target (ensure_not_running), the comparison
//   opened, the work, the comparison closed on every path. compare_summary
//   reads both crawls' settings under the application-database lock, taken
//   after the comparison is open and released before any comparison query.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/app_state.h"
#include "store/duckdb.h"
#include "util/error.h"
#include "views/crawl_db.h"

namespace mlk::desktop_lib {

inline constexpr std::string_view kOlderComparedCrawlMessage =
    "One of these crawls was made with an older version of Marrowlark. Run a new crawl to compare.";
inline constexpr std::string_view kSameCrawlMessage = "Choose two different crawls to compare.";
inline constexpr std::string_view kIssueChangeMessage = "change must be 'fixed' or 'new'";

// One compared page field: `compare` decides whether it changed, `show` is
// the value shown; "{t}" stands for the table alias (b or t).
struct CompareField {
  std::string_view name;
  std::string_view compare;
  std::string_view show;
};
extern const std::array<CompareField, 9> kComparedFields;

// The in-memory connection and the registry's holds on both files; members
// close in reverse order: the connection first.
struct Comparison {
  AttachLease base_lease;
  AttachLease target_lease;
  Connection connection;
};
Result<Comparison> open_comparison(const std::filesystem::path& base, const std::filesystem::path& target);

struct PageCounts {
  std::int64_t added = 0;
  std::int64_t removed = 0;
  std::int64_t changed = 0;
  std::int64_t unchanged = 0;
  std::vector<std::pair<std::string, std::int64_t>> fields;  // kComparedFields order
};
Result<PageCounts> compare_page_counts(Connection& con);

struct RuleDelta {
  std::string rule;
  std::string name;
  std::string severity;
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::int64_t fixed = 0;
  std::int64_t added = 0;  // "new"
};
Result<std::vector<RuleDelta>> compare_issue_summary(Connection& con);

Result<Json> compare_settings(SqliteDb& db, std::int64_t crawl_id);

struct PageFilters {
  std::string change;                // "added", "removed", "changed"; anything else: all
  std::optional<std::string> field;  // none: any
  std::string search;                // empty: any
};
Result<Json> compare_page_rows(Connection& con, const PageFilters& filters, std::uint32_t offset,
                               std::uint32_t limit);
Result<Json> compare_issue_page(Connection& con, std::string_view rule, std::string_view change,
                                std::string_view search, std::uint32_t offset, std::uint32_t limit);

// The "%text%" pattern of a literal, case-insensitive search (ILIKE ... ESCAPE '\').
std::string contains_pattern(std::string_view search);

Result<Json> compare_summary(AppState& state, std::int64_t base, std::int64_t target);
Result<Json> compare_page(const AppState& state, std::int64_t base, std::int64_t target, const PageFilters& filters,
                          std::uint32_t offset, std::uint32_t limit);
Result<Json> compare_issue_rows(const AppState& state, std::int64_t base, std::int64_t target, std::string_view rule,
                                std::string_view change, std::string_view search, std::uint32_t offset,
                                std::uint32_t limit);

}  // namespace mlk::desktop_lib
