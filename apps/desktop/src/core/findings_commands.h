// The findings commands: finding_rules, list_findings and set_finding_status,
// each on the application database under its lock; every value reaches SQL
// as a bound parameter.
//
// - The filter text names a set of statuses, exact and case-sensitive:
//   "open" open and regressed, "fixed" fixed, "dismissed" ignored and
//   accepted, "all" all five; any other text as "open".
// - finding_rules: one row per catalogue rule that has findings in the
//   filter, keys id, name and severity (from the catalogue), findings, urls
//   (distinct), new (first seen in the project's latest crawl with a
//   finished_at, whatever its outcome; 0 when there is none) and top_priority
//   (the highest priority); findings of ids the catalogue lacks give no row.
//   Rows are in sort_rule_rows order.
// - list_findings (query_findings): {total, rows}, total the number of
//   findings in the filter (of one rule when given), rows one page of
//   findings ordered by group (rule and path pattern, the group's highest
//   priority first), then priority, URL and element. group_size and
//   group_priority are counted over every finding of the condition, not the
//   page.
// - set_finding_status: only "open", "ignored" and "accepted" may be set by
//   hand ("status can't be set by hand: {text}", nothing written). One
//   transaction, one time for all rows; each id is updated on its own when it
//   belongs to the project and is not in that status already, and the answer
//   counts the rows changed. status_crawl is left alone. Any failure rolls the
//   whole request back and answers the error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/rule_catalogue.h"
#include "core/router.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::desktop_lib {

// One row of finding_rules.
struct RuleRow {
  std::string_view id;
  std::string_view name;
  Severity severity = Severity::notice;
  std::int64_t findings = 0;
  std::int64_t urls = 0;
  std::int64_t new_findings = 0;  // sent as "new"
  double top_priority = 0;
};

// Keys id, name, severity, findings, urls, new, top_priority.
Json rule_row_to_json(const RuleRow& row);

// Stable: top_priority descending under IEEE 754 totalOrder (+NaN first,
// +0 before -0, -NaN last), then findings descending; rows equal in both keep
// their order. The same order for any number of rows.
void sort_rule_rows(std::span<RuleRow> rows);

// The statuses a filter text names, as stored.
std::span<const std::string_view> filter_statuses(std::string_view filter);

Result<std::vector<RuleRow>> finding_rules(AppState& state, std::int64_t project_id, std::string_view filter);
// {total, rows}; the Finding keys: id, rule, severity, url, element, status,
// first_seen_crawl, last_seen_crawl, status_crawl, note, importance,
// priority, path_pattern, group_size, group_priority.
Result<Json> query_findings(AppState& state, std::int64_t project_id, const std::optional<std::string>& rule,
                            std::string_view filter, std::uint32_t offset, std::uint32_t limit);
Result<std::int64_t> set_finding_status(AppState& state, std::int64_t project_id, std::span<const std::int64_t> ids,
                                        std::string_view status);

// Sets the handlers of the three commands.
void register_findings_commands(Router& router);

}  // namespace mlk::desktop_lib
