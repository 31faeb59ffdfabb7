/*
 * Builds the JSON answers of the crawl result views from fixed SQL statements. The overloads
 * taking a crawl id hand a lambda to read_crawl_db, which opens and closes the database around the
 * connection overload of the same name, where the work is done; crawl_extractors reads stored
 * settings from the application database instead. Rows that arrive through query_rows are already
 * JSON objects and are then sorted, merged or wrapped here. Json keeps insertion order, so the
 * order of assignments is the key order of the answer. Reads started with run_beside are collected
 * before any error is returned.
 */
#include "views/crawl_views.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "analysis/rule_catalogue.h"
#include "engine/settings.h"
#include "state/app_db.h"
#include "util/text.h"

namespace mlk::desktop_lib {

namespace {

constexpr std::string_view kMetaSql = "SELECT key, value FROM crawl_meta";

// Aggregates without GROUP BY answer one row even for an empty table: the counts are then 0 and
// avg_ttfb_ms is NULL. The columns overlap: an internal, indexable HTML page with status 200
// counts in internal, html, indexable and s2xx. A NULL condition counts as not met, so a row with
// a NULL status falls in none of the status classes.
constexpr std::string_view kCountsSql =
    "SELECT\n"
    "            count(*) FILTER (WHERE internal) AS internal,\n"
    "            count(*) FILTER (WHERE NOT internal) AS external,\n"
    "            count(*) FILTER (WHERE internal AND content_type LIKE 'text/html%' AND status = 200) AS html,\n"
    "            count(*) FILTER (WHERE internal AND indexable) AS indexable,\n"
    "            count(*) FILTER (WHERE internal AND status BETWEEN 200 AND 299) AS s2xx,\n"
    "            count(*) FILTER (WHERE internal AND status BETWEEN 300 AND 399) AS s3xx,\n"
    "            count(*) FILTER (WHERE internal AND status BETWEEN 400 AND 499) AS s4xx,\n"
    "            count(*) FILTER (WHERE internal AND status >= 500) AS s5xx,\n"
    "            count(*) FILTER (WHERE internal AND outcome = 'error') AS no_response,\n"
    "            count(*) FILTER (WHERE internal AND outcome = 'blocked_by_robots') AS blocked,\n"
    "            avg(ttfb_ms) FILTER (WHERE internal) AS avg_ttfb_ms\n"
    "         FROM resources";

// An issue whose severity is none of these three texts is counted in no column.
constexpr std::string_view kSeveritiesSql =
    "SELECT\n"
    "            count(*) FILTER (WHERE severity = 'critical') AS critical,\n"
    "            count(*) FILTER (WHERE severity = 'warning') AS warning,\n"
    "            count(*) FILTER (WHERE severity = 'notice') AS notice\n"
    "         FROM issues";

// Per rule: its issues and the distinct URLs they are on. Grouped by rule and
// URL first (one row per pair, parallel), then by rule: the same counts as
// count(DISTINCT url), which handles a rule with hundreds of thousands of
// URLs in one slow group. NULL URLs count as issues, not as URLs.
constexpr std::string_view kIssueCountsSql =
    "SELECT rule, CAST(sum(c) AS BIGINT) AS n, count(url) AS u "
    "FROM (SELECT rule, url, count(*) AS c FROM issues GROUP BY rule, url) GROUP BY rule";

constexpr std::string_view kIssueTotalSql = "SELECT count(*) FROM issues WHERE rule = ?";
// The placeholders are rule, limit, offset in that order; crawl_issue_rows must fill its parameter
// array to match.
constexpr std::string_view kIssuePageSql =
    "SELECT url, element, detail FROM issues WHERE rule = ? "
    "ORDER BY url NULLS LAST, element NULLS LAST, detail NULLS LAST LIMIT ? OFFSET ?";

// The ordering by table_name is required, not cosmetic: crawl_schema groups columns by comparing
// each row with the table before it. ordinal_position keeps the columns in their declared order.
constexpr std::string_view kSchemaSql =
    "SELECT table_name, column_name, data_type FROM information_schema.columns\n"
    "         WHERE table_schema = 'main' ORDER BY table_name, ordinal_position";

constexpr std::string_view kDetailResourceSql = "SELECT * FROM resources WHERE url = ?";
// Severity sorts as text here, so notice comes before warning, unlike the ranking severity_rank
// gives to crawl_issues.
constexpr std::string_view kDetailIssuesSql =
    "SELECT rule, severity, element, detail FROM issues WHERE url = ? "
    "ORDER BY severity, rule, element NULLS LAST, detail NULLS LAST";
// The limit cuts the list without a sign in the answer that more links exist; the full ordering
// decides which 500 remain.
constexpr std::string_view kDetailInlinksSql =
    "SELECT from_url, kind, text FROM links WHERE to_url = ? "
    "ORDER BY from_url, kind, text NULLS LAST LIMIT 500";
constexpr std::string_view kDetailOutlinksSql =
    "SELECT to_url, kind, text, nofollow, to_internal FROM links WHERE from_url = ? "
    "ORDER BY kind, to_url, text NULLS LAST, nofollow, to_internal LIMIT 1000";
constexpr std::string_view kDetailStructuredSql =
    "SELECT format, types, error FROM structured_data WHERE url = ? "
    "ORDER BY format, types NULLS LAST, error NULLS LAST";
constexpr std::string_view kDetailRenderSql = "SELECT * FROM render_diff WHERE url = ?";

// The last row of a statement without parameters, or null.
Result<Json> last_row(Connection& con, std::string_view sql, std::span<const QueryParam> params = {}) {
  MLK_TRY_ASSIGN(std::vector<Json> rows, query_rows(con, sql, params));
  if (rows.empty()) return Json(nullptr);
  return std::move(rows.back());
}

// A JSON row member as an unsigned count; 0 when it is not one.
std::uint64_t count_member(const Json& row, const char* key) {
  // The JSON library stores signed and unsigned integers as different kinds, so both are accepted.
  // A missing key, null, a fraction or a negative number gives 0.
  auto it = row.find(key);
  if (it == row.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Lower ranks sort first; notice and any further severity share rank 2.
int severity_rank(Severity s) {
  switch (s) {
    case Severity::critical:
      return 0;
    case Severity::warning:
      return 1;
    default:
      return 2;
  }
}

// Position in the fixed list, e.g. links gives 2. Unlisted tables all get 99, which leaves their
// order to the comparison by name in crawl_schema. The loop bound must follow the length of the
// list.
int table_rank(std::string_view name) {
  constexpr std::string_view kFirst[] = {"resources", "issues", "links", "url_importance", "sitemap_urls"};
  for (int i = 0; i < 5; ++i) {
    if (name == kFirst[i]) return i;
  }
  return 99;
}

}  // namespace

// ---- overview --------------------------------------------------------------

Result<Json> crawl_overview(Connection& con) {
  // The counts of resources and of issues scan two tables: side by side.
  auto severities_read = run_beside(con, [](Connection& c) { return last_row(c, kSeveritiesSql); });
  Result<std::vector<Json>> meta_read = query_rows(con, kMetaSql);
  // Skipped when the first read failed. The null is only a placeholder: the metadata error is
  // returned before it could reach the answer.
  Result<Json> counts_read = meta_read ? last_row(con, kCountsSql) : Json(nullptr);
  // Waits for the other thread before the first possible return. Errors are then reported in a
  // fixed order, metadata, counts, severities, whichever read finished first.
  Result<Json> severities_done = severities_read.get();
  MLK_TRY_ASSIGN(std::vector<Json> meta_rows, std::move(meta_read));
  std::vector<std::pair<std::string, Json>> pairs;
  for (Json& row : meta_rows) {
    auto key = row.find("key");
    if (key == row.end() || !key->is_string()) continue;
    auto value = row.find("value");
    pairs.emplace_back(key->get<std::string>(), value == row.end() ? Json(nullptr) : std::move(*value));
  }
  // The sort is stable, so rows with the same key keep their result order and the assignment below
  // lets the last one win.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json meta = Json::object();
  for (auto& [key, value] : pairs) meta[key] = std::move(value);

  MLK_TRY_ASSIGN(Json counts, std::move(counts_read));
  MLK_TRY_ASSIGN(Json severities, std::move(severities_done));
  Json out = Json::object();
  out["meta"] = std::move(meta);
  out["counts"] = std::move(counts);
  out["severities"] = std::move(severities);
  return out;
}

Result<Json> crawl_overview(const AppState& state, std::int64_t crawl_id) {
  return read_crawl_db(state, crawl_id, [](Connection& con) { return crawl_overview(con); });
}

// ---- issues ----------------------------------------------------------------

Result<Json> crawl_issues(Connection& con) {
  MLK_TRY_ASSIGN(std::vector<Json> rows, query_rows(con, kIssueCountsSql));
  struct Entry {
    const Rule* rule;
    std::uint64_t issues = 0;
    std::uint64_t urls = 0;
  };
  std::vector<Entry> entries;
  // Starting from the catalogue rather than the rows gives rules without issues an entry with
  // zeros, and leaves out stored rule ids the catalogue does not know.
  for (const Rule& rule : rule_catalogue()) {
    // The entry points at the catalogue's rule instead of copying it, so the catalogue must stay
    // in place until the answer is built.
    Entry e{&rule};
    for (const Json& row : rows) {
      auto id = row.find("rule");
      if (id == row.end() || !id->is_string() || id->get_ref<const std::string&>() != rule.id) continue;
      e.issues = count_member(row, "n");
      e.urls = count_member(row, "u");
      // The statement groups by rule, so there is at most one row per id.
      break;
    }
    entries.push_back(e);
  }
  // A notice with 1 issue precedes a critical rule with 0, but a critical rule with 2 issues
  // precedes a warning with 500. Rules without issues are still ordered by severity among
  // themselves.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if ((a.issues > 0) != (b.issues > 0)) return a.issues > 0;
    const int ra = severity_rank(a.rule->severity);
    const int rb = severity_rank(b.rule->severity);
    if (ra != rb) return ra < rb;
    return a.issues > b.issues;
  });
  Json out = Json::array();
  for (const Entry& e : entries) {
    Json j = Json::object();
    j["id"] = e.rule->id;
    j["name"] = e.rule->title;
    j["severity"] = severity_text(e.rule->severity);
    j["issues"] = e.issues;
    j["urls"] = e.urls;
    j["implemented"] = true;
    out.push_back(std::move(j));
  }
  return out;
}

Result<Json> crawl_issues(const AppState& state, std::int64_t crawl_id) {
  return read_crawl_db(state, crawl_id, [](Connection& con) { return crawl_issues(con); });
}

Result<Json> crawl_issue_rows(Connection& con, std::string_view rule, std::uint32_t offset, std::uint32_t limit) {
  // The total covers the whole rule, independent of the page: an offset past the end gives empty
  // rows with the same total.
  MLK_TRY_ASSIGN(PreparedStatement count, con.prepare(kIssueTotalSql));
  MLK_TRY_ASSIGN(QueryResult total, count.query(rule));
  if (!total.next()) return Error("Query returned no rows");
  MLK_TRY_ASSIGN(std::int64_t n, total.get_int64(0));
  // Limit goes before offset, the reverse of this function's arguments. With offset 100 and limit
  // 50, the page holds the 101st to 150th rows.
  const QueryParam params[] = {std::string(rule), limit, offset};
  MLK_TRY_ASSIGN(std::vector<Json> rows, query_rows(con, kIssuePageSql, params));
  Json out = Json::object();
  out["total"] = n;
  out["rows"] = std::move(rows);
  return out;
}

Result<Json> crawl_issue_rows(const AppState& state, std::int64_t crawl_id, std::string_view rule, std::uint32_t offset,
                              std::uint32_t limit) {
  // Capturing by reference is sound because read_crawl_db runs the lambda before it returns, while
  // the caller's rule text still exists.
  return read_crawl_db(state, crawl_id, [&](Connection& con) { return crawl_issue_rows(con, rule, offset, limit); });
}

// ---- schema and extractors -------------------------------------------------

Result<Json> crawl_schema(Connection& con) {
  MLK_TRY_ASSIGN(QueryResult result, con.query(kSchemaSql));
  struct Table {
    std::string name;
    Json columns = Json::array();
  };
  std::vector<Table> tables;
  while (result.next()) {
    MLK_TRY_ASSIGN(std::string table, result.get_text(0));
    MLK_TRY_ASSIGN(std::string column, result.get_text(1));
    MLK_TRY_ASSIGN(std::string type, result.get_text(2));
    // Opens a new group when the name changes. Looking only at the last group suffices because the
    // rows arrive sorted by table name.
    if (tables.empty() || tables.back().name != table) tables.push_back(Table{std::move(table)});
    tables.back().columns.push_back(Json::array({std::move(column), std::move(type)}));
  }
  std::stable_sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) {
    const int ra = table_rank(a.name);
    const int rb = table_rank(b.name);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
  });
  Json out = Json::array();
  for (Table& t : tables) {
    Json j = Json::object();
    j["name"] = std::move(t.name);
    j["columns"] = std::move(t.columns);
    out.push_back(std::move(j));
  }
  return out;
}

Result<Json> crawl_schema(const AppState& state, std::int64_t crawl_id) {
  return read_crawl_db(state, crawl_id, [](Connection& con) { return crawl_schema(con); });
}

Result<Json> crawl_extractors(AppState& state, std::int64_t crawl_id) {
  std::string settings;
  {
    // The block bounds the lifetime of the database handle, so the settings are parsed after it is
    // released.
    auto db = state.db();
    MLK_TRY_ASSIGN(settings, crawl_config_json(*db, crawl_id));
  }
  MLK_TRY_ASSIGN(CrawlConfig config, crawl_config_from_json(settings));
  Json out = Json::array();
  for (const Extractor& e : config.extractors) out.push_back(std::string(trim_white_space(e.name)));
  return out;
}

// ---- URL detail ------------------------------------------------------------

Result<Json> crawl_resource_detail(Connection& con, std::string_view url) {
  // The two link lists each scan the links table; they run beside the other
  // reads, and the failures are answered in the order the reads are listed.
  const std::string target(url);
  // Each lambda owns a copy of the URL, since it may run on another thread. Without a second
  // connection run_beside runs it right here on con, before the reads below.
  auto inlinks_read = run_beside(con, [target](Connection& c) {
    const QueryParam p[] = {target};
    return query_rows(c, kDetailInlinksSql, p);
  });
  auto outlinks_read = run_beside(con, [target](Connection& c) {
    const QueryParam p[] = {target};
    return query_rows(c, kDetailOutlinksSql, p);
  });
  const QueryParam param[] = {target};
  // An unknown URL is not an error: resource becomes null and the rest of the answer is still
  // built.
  Result<Json> resource = last_row(con, kDetailResourceSql, param);
  // After a failed resource read the empty list only fills the variable; the resource error is
  // returned first.
  Result<std::vector<Json>> issues = resource ? query_rows(con, kDetailIssuesSql, param) : std::vector<Json>{};
  // Both futures are collected before the error checks, so no read is still running on a second
  // connection when an error is returned.
  Result<std::vector<Json>> inlinks = inlinks_read.get();
  Result<std::vector<Json>> outlinks = outlinks_read.get();
  MLK_TRY(resource);
  MLK_TRY(issues);
  MLK_TRY(inlinks);
  MLK_TRY(outlinks);
  std::vector<Json> structured;
  // Checking first turns an absent table into an empty list, where running the statement would
  // fail the whole view.
  MLK_TRY_ASSIGN(bool has_structured, table_exists(con, "structured_data"));
  if (has_structured) {
    MLK_TRY_ASSIGN(structured, query_rows(con, kDetailStructuredSql, param));
  }
  // Stays null when the table is absent, the same answer as a table without a row for this URL.
  Json render = nullptr;
  MLK_TRY_ASSIGN(bool has_render, table_exists(con, "render_diff"));
  if (has_render) {
    MLK_TRY_ASSIGN(render, last_row(con, kDetailRenderSql, param));
  }

  // The keys are assigned in byte order, matching the order query_rows gives to the rows inside.
  Json out = Json::object();
  out["inlinks"] = std::move(inlinks).value();
  out["issues"] = std::move(issues).value();
  out["outlinks"] = std::move(outlinks).value();
  out["render"] = std::move(render);
  out["resource"] = std::move(resource).value();
  out["structured"] = std::move(structured);
  return out;
}

Result<Json> crawl_resource_detail(const AppState& state, std::int64_t crawl_id, std::string_view url) {
  return read_crawl_db(state, crawl_id, [&](Connection& con) { return crawl_resource_detail(con, url); });
}

}  // namespace mlk::desktop_lib
