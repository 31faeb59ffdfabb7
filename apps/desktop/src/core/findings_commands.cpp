/*
 * Serves a project's findings from the application database: a summary per rule, a sorted page of
 * single findings, and status changes made by hand. A filter word becomes a set of statuses
 * through filter_statuses, and FindingsCondition turns that set into the WHERE text and its
 * bindings, so the summary and the page select by the same condition. The statements bind by
 * position, which ties the order of the SQL text to the order of the bind calls. Status changes
 * run in one transaction and take effect together or not at all.
 */
#include "core/findings_commands.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_map>
#include <utility>

#include "util/clock.h"

namespace mlk::desktop_lib {

namespace {

constexpr std::array<std::string_view, 2> kOpenStatuses = {"open", "regressed"};
constexpr std::array<std::string_view, 1> kFixedStatuses = {"fixed"};
constexpr std::array<std::string_view, 2> kDismissedStatuses = {"ignored", "accepted"};
// "all" means these five: a finding whose stored status is some other text matches no filter.
constexpr std::array<std::string_view, 5> kAllStatuses = {"open", "regressed", "fixed", "ignored", "accepted"};

// "?, ?, ?" for n parameters.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The condition shared by a filter's statements, bound from parameter
// `first` on; returns the next free index.
struct FindingsCondition {
  // The condition borrows its statuses and rule, so both must outlive it. The statuses come from
  // the constants above; the rule belongs to the caller.
  std::int64_t project_id;
  std::span<const std::string_view> statuses;
  const std::string* rule;  // null for all rules

  // For two statuses and a rule this gives "project_id = ? AND status IN (?, ?) AND rule = ?". A
  // condition added here needs its value bound at the same place in bind().
  std::string sql() const {
    std::string out = "project_id = ? AND status IN (" + placeholders(statuses.size()) + ")";
    if (rule) out += " AND rule = ?";
    return out;
  }

  // With two statuses and a rule, binding from 1 fills parameters 1 to 4 and returns 5, where the
  // caller goes on with its own.
  Result<int> bind(Statement& q, int first) const {
    int index = first;
    MLK_TRY(q.bind_int64(index++, project_id));
    for (std::string_view s : statuses) MLK_TRY(q.bind_text(index++, s));
    if (rule) MLK_TRY(q.bind_text(index++, *rule));
    return index;
  }
};

// A key whose unsigned order is the IEEE 754 totalOrder of the double.
std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  // Flipping all bits of a negative value makes a larger magnitude sort lower; setting the sign
  // bit of the others puts them above every negative. So -0.0 lands just below +0.0, and a NaN
  // gets a fixed place too, where a plain < on doubles would break the ordering the sort relies
  // on.
  return (bits & kSign) ? ~bits : bits | kSign;
}

struct RuleCounts {
  std::int64_t findings = 0;
  std::int64_t urls = 0;
  std::int64_t new_findings = 0;
  double top_priority = 0;
};

// The column numbers follow the SELECT list in query_findings, so the two change together. A
// missing note is sent as null, not left out, and the two group values repeat on each row of a
// group.
Result<Json> map_finding_row(const Statement& r) {
  Json j;
  MLK_TRY_ASSIGN(j["id"], r.get_int64(0));
  MLK_TRY_ASSIGN(j["rule"], r.get_text(1));
  MLK_TRY_ASSIGN(j["severity"], r.get_text(2));
  MLK_TRY_ASSIGN(j["url"], r.get_text(3));
  MLK_TRY_ASSIGN(j["element"], r.get_text(4));
  MLK_TRY_ASSIGN(j["status"], r.get_text(5));
  MLK_TRY_ASSIGN(j["first_seen_crawl"], r.get_int64(6));
  MLK_TRY_ASSIGN(j["last_seen_crawl"], r.get_int64(7));
  MLK_TRY_ASSIGN(j["status_crawl"], r.get_int64(8));
  MLK_TRY_ASSIGN(auto note, r.get_opt_text(9));
  j["note"] = note ? Json(std::move(*note)) : Json(nullptr);
  MLK_TRY_ASSIGN(j["importance"], r.get_double(10));
  MLK_TRY_ASSIGN(j["priority"], r.get_double(11));
  MLK_TRY_ASSIGN(j["path_pattern"], r.get_text(12));
  MLK_TRY_ASSIGN(j["group_size"], r.get_int64(13));
  MLK_TRY_ASSIGN(j["group_priority"], r.get_double(14));
  return j;
}

}  // namespace

// Any other word, the empty text included, falls back to the open set. The spans point at
// constants and stay valid after the call.
std::span<const std::string_view> filter_statuses(std::string_view filter) {
  if (filter == "fixed") return kFixedStatuses;
  if (filter == "dismissed") return kDismissedStatuses;
  if (filter == "all") return kAllStatuses;
  return kOpenStatuses;
}

void sort_rule_rows(std::span<RuleRow> rows) {
  // Highest priority first, then the larger number of findings. The sort is stable, so rows equal
  // in both keep the order they came in, which for finding_rules is that of the catalogue.
  std::stable_sort(rows.begin(), rows.end(), [](const RuleRow& a, const RuleRow& b) {
    const std::uint64_t ka = total_order_key(a.top_priority);
    const std::uint64_t kb = total_order_key(b.top_priority);
    if (ka != kb) return ka > kb;
    return a.findings > b.findings;
  });
}

Json rule_row_to_json(const RuleRow& row) {
  Json j;
  j["id"] = row.id;
  j["name"] = row.name;
  j["severity"] = severity_text(row.severity);
  j["findings"] = row.findings;
  j["urls"] = row.urls;
  j["new"] = row.new_findings;
  j["top_priority"] = row.top_priority;
  return j;
}

Result<std::vector<RuleRow>> finding_rules(AppState& state, std::int64_t project_id, std::string_view filter) {
  auto db = state.db();
  // A finding is new when the project's latest finished crawl was the first to see it: with latest
  // 7 and findings first seen in crawls 5, 7 and 7, the rule has 2 new ones. max() over no rows
  // yields NULL, and latest then stays -1 to stand for no crawl.
  std::int64_t latest = -1;
  {
    MLK_TRY_ASSIGN(Statement q, db->prepare("SELECT max(id) FROM crawls WHERE project_id = ? AND finished_at IS NOT NULL"));
    MLK_TRY(q.bind_all(project_id));
    MLK_TRY_ASSIGN(auto max_id, q.one_row([](const Statement& r) { return r.get_opt_int64(0); }));
    if (max_id) latest = *max_id;
  }
  const FindingsCondition cond{project_id, filter_statuses(filter), nullptr};
  MLK_TRY_ASSIGN(Statement q, db->prepare("SELECT rule, count(*), count(DISTINCT url), count(*) FILTER (WHERE "
                                          "first_seen_crawl = ?), max(priority) FROM findings WHERE " +
                                          cond.sql() + " GROUP BY rule"));
  // The FILTER clause stands ahead of the WHERE text, so its parameter is number 1 and the shared
  // condition starts at 2.
  MLK_TRY(q.bind_int64(1, latest));
  MLK_TRY(cond.bind(q, 2));
  std::unordered_map<std::string, RuleCounts> counts;
  for (;;) {
    MLK_TRY_ASSIGN(bool row, q.step());
    if (!row) break;
    MLK_TRY_ASSIGN(std::string rule, q.get_text(0));
    RuleCounts c;
    MLK_TRY_ASSIGN(c.findings, q.get_int64(1));
    MLK_TRY_ASSIGN(c.urls, q.get_int64(2));
    MLK_TRY_ASSIGN(c.new_findings, q.get_int64(3));
    MLK_TRY_ASSIGN(c.top_priority, q.get_double(4));
    counts.emplace(std::move(rule), c);
  }
  std::vector<RuleRow> rows;
  // Walking the catalogue supplies title and severity and sets the order for ties. Rules without a
  // matching finding are skipped, and a stored rule id the catalogue lacks gets no row.
  for (const Rule& rule : rule_catalogue()) {
    auto it = counts.find(std::string(rule.id));
    if (it == counts.end()) continue;
    const RuleCounts& c = it->second;
    rows.push_back(RuleRow{rule.id, rule.title, rule.severity, c.findings, c.urls, c.new_findings, c.top_priority});
  }
  sort_rule_rows(rows);
  return rows;
}

Result<Json> query_findings(AppState& state, std::int64_t project_id, const std::optional<std::string>& rule,
                            std::string_view filter, std::uint32_t offset, std::uint32_t limit) {
  auto db = state.db();
  const FindingsCondition cond{project_id, filter_statuses(filter), rule ? &*rule : nullptr};
  const std::string where = cond.sql();
  Json out;
  {
    // The total ignores limit and offset, so it counts the matches of all pages.
    MLK_TRY_ASSIGN(Statement q, db->prepare("SELECT count(*) FROM findings WHERE " + where));
    MLK_TRY(cond.bind(q, 1));
    MLK_TRY_ASSIGN(out["total"], q.one_row([](const Statement& r) { return r.get_int64(0); }));
  }
  // Groups stay together and rank by their best finding: priorities 90 and 10 in one group, 50 and
  // 40 in another, come out as 90, 10, 50, 40. The window is computed after WHERE but before
  // LIMIT, so group_size counts the filtered group even when a page cuts it. Ending on url and
  // element settles ties, which keeps the order steady from page to page.
  MLK_TRY_ASSIGN(Statement q,
                 db->prepare("SELECT id, rule, severity, url, element, status, first_seen_crawl, last_seen_crawl, "
                             "status_crawl, note, importance, priority, path_pattern, count(*) OVER g AS group_size, "
                             "max(priority) OVER g AS group_priority FROM findings WHERE " +
                             where +
                             " WINDOW g AS (PARTITION BY rule, path_pattern) ORDER BY group_priority DESC, rule, "
                             "path_pattern, priority DESC, url, element LIMIT ? OFFSET ?"));
  MLK_TRY_ASSIGN(int next, cond.bind(q, 1));
  MLK_TRY(q.bind_int64(next, limit));
  MLK_TRY(q.bind_int64(next + 1, offset));
  MLK_TRY_ASSIGN(std::vector<Json> rows, q.collect(map_finding_row));
  // Set first so that an empty page is sent as [] and not as null.
  out["rows"] = Json::array();
  for (Json& r : rows) out["rows"].push_back(std::move(r));
  return out;
}

Result<std::int64_t> set_finding_status(AppState& state, std::int64_t project_id, std::span<const std::int64_t> ids,
                                        std::string_view status) {
  auto db = state.db();
  const auto parsed = parse_finding_status(status);
  // Fixed and regressed are refused because the reconciliation after a crawl assigns them.
  if (!parsed || (*parsed != FindingStatus::open && *parsed != FindingStatus::ignored &&
                  *parsed != FindingStatus::accepted)) {
    return Error("status can't be set by hand: " + std::string(status));
  }
  MLK_TRY(db->execute("BEGIN"));
  // The lambda confines the early returns of MLK_TRY, so a failure in the loop still reaches the
  // rollback below.
  auto changed = [&]() -> Result<std::int64_t> {
    MLK_TRY_ASSIGN(Statement update, db->prepare("UPDATE findings SET status = ?, status_changed_at = ? WHERE "
                                                 "project_id = ? AND id = ? AND status <> ?"));
    // Only parameter 4 changes per id; the others are bound once and must survive reset(). The
    // status comparison leaves a finding already in that status, and its change time, alone. For
    // "ignored" and ids 4, 4, 9, with 4 open and 9 already ignored, the count is 1. Ids of another
    // project match nothing.
    MLK_TRY(update.bind_text(1, status));
    MLK_TRY(update.bind_int64(2, unix_millis()));
    MLK_TRY(update.bind_int64(3, project_id));
    MLK_TRY(update.bind_text(5, status));
    std::int64_t count = 0;
    for (std::int64_t id : ids) {
      MLK_TRY(update.bind_int64(4, id));
      MLK_TRY(update.execute());
      update.reset();
      count += db->changes();
    }
    return count;
  }();
  if (changed) {
    if (Status st = db->execute("COMMIT"); !st) changed = std::move(st).error();
  }
  // SQLite may have ended the transaction itself on an error, so ROLLBACK runs only while one is
  // open. Its own result is dropped to keep the first error for the caller.
  if (!changed && !sqlite3_get_autocommit(db->raw())) (void)db->execute("ROLLBACK");
  return changed;
}

void register_findings_commands(Router& router) {
  router.set_handler("finding_rules", [](CommandContext& ctx) -> Result<Json> {
    MLK_TRY_ASSIGN(std::vector<RuleRow> rows,
                   finding_rules(*ctx.state, ctx.args.integer("projectId"), ctx.args.text("filter")));
    Json out = Json::array();
    for (const RuleRow& r : rows) out.push_back(rule_row_to_json(r));
    return out;
  });
  router.set_handler("list_findings", [](CommandContext& ctx) -> Result<Json> {
    const CommandArgs& a = ctx.args;
    // Without a `rule` argument the page covers all rules.
    return query_findings(*ctx.state, a.integer("projectId"), a.optional_text("rule"), a.text("filter"),
                          a.count("offset"), a.count("limit"));
  });
  router.set_handler("set_finding_status", [](CommandContext& ctx) -> Result<Json> {
    const CommandArgs& a = ctx.args;
    MLK_TRY_ASSIGN(std::int64_t n, set_finding_status(*ctx.state, a.integer("projectId"), a.integers("ids"),
                                                      a.text("status")));
    return Json(n);
  });
}

}  // namespace mlk::desktop_lib
