/*
 * Compares two crawls by letting DuckDB do the work: SQL text is assembled from the
 * kComparedFields table, run as temporary views over both attached files, and the views are then
 * counted and paged. The three commands at the end go through open_crawls, which yields a
 * Comparison, and hand its connection to the query functions; those rely on the views already
 * being there. The order and names in kComparedFields tie the pieces together: they become list
 * entries, column suffixes, bound parameters and result positions. Total and rows of a page come
 * from two queries sharing one condition and one parameter list.
 */
#include "views/comparison.h"

#include <algorithm>
#include <system_error>

#include "analysis/rule_catalogue.h"
#include "engine/settings.h"
#include "state/app_db.h"

namespace mlk::desktop_lib {

// Each name is pasted into the SQL as a string literal and as a column suffix, and later cut from
// a comma-joined text, so it must be a plain identifier without quotes or commas. A NULL
// indexability counts as 'indexable', so NULL against 'indexable' is no change. For content the
// hash decides but the word count is shown: a rewritten page can be listed as changed with "350
// words" on both sides.
const std::array<CompareField, 9> kComparedFields = {{
    {"status", "{t}.status", "{t}.status"},
    {"indexability", "coalesce({t}.indexability, 'indexable')", "coalesce({t}.indexability, 'indexable')"},
    {"title", "{t}.title", "{t}.title"},
    {"meta_description", "{t}.meta_description", "{t}.meta_description"},
    {"h1", "{t}.h1", "{t}.h1"},
    {"canonical", "{t}.canonical", "{t}.canonical"},
    {"meta_robots", "{t}.meta_robots", "{t}.meta_robots"},
    {"redirect_to", "{t}.redirect_to", "{t}.redirect_to"},
    {"content", "{t}.content_hash", "{t}.word_count || ' words'"},
}};

namespace {

// The first slot takes the per-field tests, the second the before_/after_ columns. The `internal`
// filter sits inside the subqueries because a condition after the outer join would drop rows with
// a missing side; as a result, a URL that is internal in just one crawl counts as added or
// removed. 'changed' here means "in both crawls": rows with an empty field list stay in diff,
// where they are counted as unchanged, and are left out of differences.
constexpr std::string_view kDiffSql =
    "CREATE TEMP VIEW diff AS\n"
    "             SELECT coalesce(t.url, b.url) AS url,\n"
    "                    CASE WHEN b.url IS NULL THEN 'added' WHEN t.url IS NULL THEN 'removed' ELSE 'changed' END "
    "AS change,\n"
    "                    CASE WHEN b.url IS NULL OR t.url IS NULL THEN []\n"
    "                         ELSE list_filter([{}], x -> x IS NOT NULL) END AS fields,\n"
    "                    {}\n"
    "             FROM (SELECT * FROM base.resources WHERE internal) b\n"
    "             FULL OUTER JOIN (SELECT * FROM target.resources WHERE internal) t ON t.url = b.url;\n"
    "             CREATE TEMP VIEW differences AS\n"
    "             SELECT * FROM diff WHERE change <> 'changed' OR len(fields) > 0;";

// Grouping leaves one row per key on each side, so repeated issues cannot multiply in the join. An
// absent element becomes '' because NULL = NULL does not match in a join; the same issue would
// otherwise appear once as fixed and once as new. Severity and detail are outside the key, so an
// issue whose detail alone differs is 'same'.
constexpr std::string_view kIssueDiffSql =
    "CREATE TEMP VIEW issue_diff AS\n"
    "             WITH b AS (SELECT rule, any_value(severity) AS severity, url, coalesce(element, '') AS element, "
    "any_value(detail) AS detail\n"
    "                        FROM base.issues GROUP BY rule, url, coalesce(element, '')),\n"
    "                  t AS (SELECT rule, any_value(severity) AS severity, url, coalesce(element, '') AS element, "
    "any_value(detail) AS detail\n"
    "                        FROM target.issues GROUP BY rule, url, coalesce(element, ''))\n"
    "             SELECT coalesce(t.rule, b.rule) AS rule, coalesce(t.severity, b.severity) AS severity,\n"
    "                    coalesce(t.url, b.url) AS url, coalesce(t.element, b.element) AS element,\n"
    "                    CASE WHEN t.rule IS NULL THEN 'fixed' WHEN b.rule IS NULL THEN 'new' ELSE 'same' END AS "
    "change,\n"
    "                    coalesce(t.detail, b.detail) AS detail\n"
    "             FROM b FULL OUTER JOIN t ON t.rule = b.rule AND t.url = b.url AND t.element = b.element;";

// One pass over diff: the four page counts, then one count per compared
// field (its name bound as a parameter, in kComparedFields order).
constexpr std::string_view kPageCountsSql =
    "SELECT count(*) FILTER (WHERE change = 'added'),\n"
    "       count(*) FILTER (WHERE change = 'removed'),\n"
    "       count(*) FILTER (WHERE change = 'changed' AND len(fields) > 0),\n"
    "       count(*) FILTER (WHERE change = 'changed' AND len(fields) = 0)";
// Starts with a comma because it is appended to the four counts of kPageCountsSql, once per
// compared field.
constexpr std::string_view kFieldCountSql = ",\n       count(*) FILTER (WHERE list_contains(fields, ?))";

// An issue that is 'same' counts on both sides. With 3 fixed, 5 same and 2 new, before is 8 and
// after is 7.
constexpr std::string_view kIssueSummarySql =
    "SELECT rule, any_value(severity),\n"
    "                    count(*) FILTER (WHERE change <> 'new'), count(*) FILTER (WHERE change <> 'fixed'),\n"
    "                    count(*) FILTER (WHERE change = 'fixed'), count(*) FILTER (WHERE change = 'new')\n"
    "             FROM issue_diff GROUP BY rule";

// REPLACE turns the list into text but keeps it as the third column, which the row reader and
// value_columns count on. Changed pages come first, then removed, then added; the url as second
// key keeps the order steady from one page request to the next.
constexpr std::string_view kPageSql =
    "SELECT * REPLACE (array_to_string(fields, ',') AS fields) FROM differences WHERE {}\n"
    "             ORDER BY CASE change WHEN 'changed' THEN 0 WHEN 'removed' THEN 1 ELSE 2 END, url\n"
    "             LIMIT ? OFFSET ?";

// Shared by the count and the row query so that the total fits the rows. The parameters must be
// bound in this order: rule, change, pattern.
constexpr std::string_view kIssueCondition = "rule = ? AND change = ? AND url ILIKE ? ESCAPE '\\'";

// `text` with each "{}" replaced by the next of `parts`.
std::string fill(std::string_view text, std::initializer_list<std::string_view> parts) {
  // Inserted parts are not scanned again, so a "{}" inside a part stays as it is. Once the parts
  // run out, any further "{}" is copied unchanged.
  std::string out;
  auto part = parts.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (part != parts.end() && text.compare(i, 2, "{}") == 0) {
      out += *part++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// `expr` with every "{t}" replaced by `alias`.
std::string for_side(std::string_view expr, std::string_view alias) {
  std::string out;
  for (std::size_t i = 0; i < expr.size(); ++i) {
    if (expr.compare(i, 3, "{t}") == 0) {
      out += alias;
      // Together with the loop's own step this skips the three characters of "{t}": "{t}.title"
      // with alias "b" gives "b.title".
      i += 2;
    } else {
      out += expr[i];
    }
  }
  return out;
}

// The shown value of one side: NULL when that side has no row (an expression
// such as coalesce(...) would otherwise invent a value for a missing page).
std::string shown(const CompareField& f, std::string_view alias) {
  // The url is the join key, so a NULL url on one side marks a side without a row.
  return "CASE WHEN " + std::string(alias) + ".url IS NOT NULL THEN " + for_side(f.show, alias) + " END";
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Each test yields the field's name or NULL, and list_filter in kDiffSql drops the NULLs; for the
// title it reads CASE WHEN b.title IS DISTINCT FROM t.title THEN 'title' END. IS DISTINCT FROM
// treats NULL as a value: NULL against NULL is equal, NULL against a text differs. With <> the
// second case would give NULL and the change would be lost.
std::string diff_sql() {
  std::vector<std::string> tests;
  std::vector<std::string> values;
  for (const CompareField& f : kComparedFields) {
    tests.push_back("CASE WHEN " + for_side(f.compare, "b") + " IS DISTINCT FROM " + for_side(f.compare, "t") +
                    " THEN '" + std::string(f.name) + "' END");
    // value_columns recognises these columns by the before_ and after_ prefixes; change both
    // places together.
    values.push_back(shown(f, "b") + " AS before_" + std::string(f.name));
    values.push_back(shown(f, "t") + " AS after_" + std::string(f.name));
  }
  // The joined strings are temporaries that live until this full expression ends, which is long
  // enough for the views that fill reads.
  return fill(kDiffSql, {join(tests), join(values)});
}

// A failure of the registry or DuckDB, as its outermost message; the
// registry's refusal of a file this process writes means a running crawl.
Error attach_failure(const Error& e) {
  // The match is on the exact text, so it works as long as the registry's refusal arrives with
  // this constant as its outermost message.
  if (e.message() == kHeldReadWriteMessage) return Error(std::string(kCrawlRunningMessage));
  return Error(e.message());
}

// Any failure counts as "not recent": no crawl_meta table, no row, a NULL or a text that does not
// parse. The caller then reports an older crawl rather than an SQL error. The schema is pasted
// into the text because a name cannot be bound as a parameter; the callers pass fixed names.
bool recent_enough(Connection& con, std::string_view schema) {
  auto statement = con.prepare(fill("SELECT value FROM {}.crawl_meta WHERE key = 'schema_version'", {schema}));
  if (!statement) return false;
  auto result = statement->run();
  if (!result || !result->next() || result->is_null(0)) return false;
  auto text = result->get_text(0);
  if (!text) return false;
  const auto version = parse_schema_version(*text);
  return version && *version >= kMinCrawlSchemaVersion;
}

Status file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A status error, such as a folder that may not be read, is reported with the same message as a
  // missing file.
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    return Error(std::string(kCrawlDataNotFoundMessage) + ": " + path.string());
  }
  return ok();
}

int severity_rank(std::string_view severity) {
  if (severity == "critical") return 0;
  if (severity == "warning") return 1;
  return 2;
}

// Field names cut from their ","-joined text, empty pieces dropped.
Json split_fields(std::string_view text) {
  // An empty text, as added and removed pages have, gives an empty array.
  Json out = Json::array();
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) out.push_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// One page row: url, change, fields, then before_/after_ columns by name.
struct ValueColumn {
  bool before;
  // The compared field's name without its prefix, used as the JSON key.
  std::string name;
  std::size_t col;
};

// Starts at column 3, after url, change and fields. The prefix is cut by its length:
// "before_title" becomes "title" with 7 characters removed, "after_title" with 6.
std::vector<ValueColumn> value_columns(const QueryResult& result) {
  std::vector<ValueColumn> out;
  for (std::size_t c = 3; c < result.column_count(); ++c) {
    const std::string& name = result.column_name(c);
    if (name.starts_with("before_")) {
      out.push_back({true, name.substr(7), c});
    } else if (name.starts_with("after_")) {
      out.push_back({false, name.substr(6), c});
    }
  }
  // Keys are written in ascending byte order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The running checks, then the comparison of the two crawls.
Result<Comparison> open_crawls(const AppState& state, std::int64_t base, std::int64_t target) {
  MLK_TRY_ASSIGN(std::filesystem::path base_path, ensure_not_running(state, base));
  MLK_TRY_ASSIGN(std::filesystem::path target_path, ensure_not_running(state, target));
  return open_comparison(base_path, target_path);
}

}  // namespace

// The backslash is escaped too, since it is the escape character itself: 50%_a becomes %50\%\_a%.
// An empty search gives "%%", which matches any text.
std::string contains_pattern(std::string_view search) {
  std::string out = "%";
  for (char c : search) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Result<Comparison> open_comparison(const std::filesystem::path& base, const std::filesystem::path& target) {
  MLK_TRY(file_exists(base));
  MLK_TRY(file_exists(target));
  std::error_code ec;
  // Compares the files, not the path texts, so a link to the same crawl is caught as well. If the
  // comparison itself fails, the result is false and the work goes on to the attach.
  if (std::filesystem::equivalent(base, target, ec)) return Error(std::string(kSameCrawlMessage));
  Comparison out;
  MLK_TRY_ASSIGN(out.connection, memory_db());
  auto base_lease = out.connection.attach(base, "base", DbAccess::read_only);
  if (!base_lease) return attach_failure(base_lease.error());
  // The lease moves into `out` at once. If a later step fails, destroying `out` closes the
  // connection before the registry's hold is given up.
  out.base_lease = std::move(base_lease).value();
  auto target_lease = out.connection.attach(target, "target", DbAccess::read_only);
  if (!target_lease) return attach_failure(target_lease.error());
  out.target_lease = std::move(target_lease).value();
  // Must come before the views: DuckDB resolves their columns on creation, so a file with a column
  // missing would otherwise fail there with a less helpful message.
  if (!recent_enough(out.connection, "base") || !recent_enough(out.connection, "target")) {
    return Error(std::string(kOlderComparedCrawlMessage));
  }
  // This text holds two statements, and differences selects from diff, so their order matters.
  if (auto st = out.connection.execute(diff_sql()); !st) return Error(st.error().message());
  if (auto st = out.connection.execute(kIssueDiffSql); !st) return Error(st.error().message());
  return out;
}

// Columns 0 to 3 are the page counts and column 4 + i belongs to field i; title, at index 2, is
// read from column 6. A page whose title and h1 both differ counts once as changed and once under
// each field, so the field counts can add up to more than `changed`.
Result<PageCounts> compare_page_counts(Connection& con) {
  std::string sql(kPageCountsSql);
  std::vector<QueryParam> params;
  for (const CompareField& f : kComparedFields) {
    sql += kFieldCountSql;
    params.emplace_back(std::string(f.name));
  }
  sql += "\nFROM diff";
  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(sql));
  MLK_TRY(bind_params(statement, params));
  MLK_TRY_ASSIGN(QueryResult result, statement.run());
  // An aggregate without GROUP BY gives one row even when diff is empty, so two crawls without
  // pages yield zeros, not this error.
  if (!result.next()) return Error("Query returned no rows");
  PageCounts counts;
  MLK_TRY_ASSIGN(counts.added, result.get_int64(0));
  MLK_TRY_ASSIGN(counts.removed, result.get_int64(1));
  MLK_TRY_ASSIGN(counts.changed, result.get_int64(2));
  MLK_TRY_ASSIGN(counts.unchanged, result.get_int64(3));
  for (std::size_t i = 0; i < kComparedFields.size(); ++i) {
    MLK_TRY_ASSIGN(std::int64_t n, result.get_int64(4 + i));
    counts.fields.emplace_back(std::string(kComparedFields[i].name), n);
  }
  return counts;
}

Result<std::vector<RuleDelta>> compare_issue_summary(Connection& con) {
  MLK_TRY_ASSIGN(QueryResult result, con.query(kIssueSummarySql));
  std::vector<RuleDelta> out;
  while (result.next()) {
    RuleDelta d;
    MLK_TRY_ASSIGN(d.rule, result.get_text(0));
    MLK_TRY_ASSIGN(d.severity, result.get_text(1));
    MLK_TRY_ASSIGN(d.before, result.get_int64(2));
    MLK_TRY_ASSIGN(d.after, result.get_int64(3));
    MLK_TRY_ASSIGN(d.fixed, result.get_int64(4));
    MLK_TRY_ASSIGN(d.added, result.get_int64(5));
    const Rule* rule = find_rule(d.rule);
    // A rule the catalogue does not know is shown under its identifier.
    d.name = rule ? std::string(rule->title) : d.rule;
    out.push_back(std::move(d));
  }
  // Severity outweighs the amount of change: a critical rule with one new issue comes before a
  // warning with forty.
  std::stable_sort(out.begin(), out.end(), [](const RuleDelta& a, const RuleDelta& b) {
    const int ra = severity_rank(a.severity);
    const int rb = severity_rank(b.severity);
    if (ra != rb) return ra < rb;
    if (a.fixed + a.added != b.fixed + b.added) return a.fixed + a.added > b.fixed + b.added;
    return a.name < b.name;
  });
  return out;
}

// Passing both texts through CrawlConfig makes them comparable: a key left out in one crawl and
// stored with its default value in the other comes out the same.
Result<Json> compare_settings(SqliteDb& db, std::int64_t crawl_id) {
  MLK_TRY_ASSIGN(std::string text, crawl_config_json(db, crawl_id));
  MLK_TRY_ASSIGN(CrawlConfig config, crawl_config_from_json(text));
  return crawl_config_to_value(config);
}

Result<Json> compare_page_rows(Connection& con, const PageFilters& filters, std::uint32_t offset,
                               std::uint32_t limit) {
  // TRUE lets every filter be appended with AND, whichever is first. Each filter adds its
  // parameter in the same step, which keeps the values in the order of the question marks.
  std::string condition = "TRUE";
  std::vector<QueryParam> params;
  // An unknown value adds no condition, so all differences are listed; compare_issue_page refuses
  // one instead.
  if (filters.change == "added" || filters.change == "removed" || filters.change == "changed") {
    condition += " AND change = ?";
    params.emplace_back(filters.change);
  }
  // Added and removed pages have an empty field list, so a field filter leaves just changed pages.
  if (filters.field) {
    condition += " AND list_contains(fields, ?)";
    params.emplace_back(*filters.field);
  }
  if (!filters.search.empty()) {
    condition += " AND url ILIKE ? ESCAPE '\\'";
    params.emplace_back(contains_pattern(filters.search));
  }
  // Counted before limit and offset join the parameters, because this query has no placeholders
  // for them.
  MLK_TRY_ASSIGN(std::int64_t total, count_of(con, "SELECT count(*) FROM differences WHERE " + condition, params));
  params.emplace_back(limit);
  params.emplace_back(offset);
  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(fill(kPageSql, {condition})));
  MLK_TRY(bind_params(statement, params));
  MLK_TRY_ASSIGN(QueryResult result, statement.run());
  const std::vector<ValueColumn> columns = value_columns(result);
  Json rows = Json::array();
  while (result.next()) {
    Json row = Json::object();
    MLK_TRY_ASSIGN(std::string url, result.get_text(0));
    MLK_TRY_ASSIGN(std::string change, result.get_text(1));
    MLK_TRY_ASSIGN(std::string fields, result.get_text(2));
    Json before = Json::object();
    Json after = Json::object();
    // A page missing from one side still gets every key there, with null values: for an added
    // page, `before` holds nulls throughout.
    for (const ValueColumn& c : columns) (c.before ? before : after)[c.name] = value_to_json(result, c.col);
    row["url"] = std::move(url);
    row["change"] = std::move(change);
    row["fields"] = split_fields(fields);
    row["before"] = std::move(before);
    row["after"] = std::move(after);
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["total"] = total;
  out["rows"] = std::move(rows);
  return out;
}

Result<Json> compare_issue_page(Connection& con, std::string_view rule, std::string_view change,
                                std::string_view search, std::uint32_t offset, std::uint32_t limit) {
  // 'same' is refused too, although issue_diff has such rows.
  if (change != "fixed" && change != "new") return Error(std::string(kIssueChangeMessage));
  std::vector<QueryParam> params = {std::string(rule), std::string(change), contains_pattern(search)};
  MLK_TRY_ASSIGN(std::int64_t total,
                 count_of(con, fill("SELECT count(*) FROM issue_diff WHERE {}", {kIssueCondition}), params));
  // Appended after the count has used the list; limit goes first, as in the SQL text.
  params.emplace_back(limit);
  params.emplace_back(offset);
  // Within one rule and change, url and element identify a row, so this order has no ties and
  // pages do not overlap.
  MLK_TRY_ASSIGN(PreparedStatement statement,
                 con.prepare(fill("SELECT url, element, detail FROM issue_diff WHERE {} ORDER BY url, element "
                                  "LIMIT ? OFFSET ?",
                                  {kIssueCondition})));
  MLK_TRY(bind_params(statement, params));
  MLK_TRY_ASSIGN(QueryResult result, statement.run());
  Json rows = Json::array();
  while (result.next()) {
    Json row = Json::object();
    MLK_TRY_ASSIGN(std::string url, result.get_text(0));
    MLK_TRY_ASSIGN(std::string element, result.get_text(1));
    MLK_TRY_ASSIGN(std::optional<std::string> detail, result.get_opt_text(2));
    row["url"] = std::move(url);
    row["element"] = std::move(element);
    // A missing detail is sent as null, while a missing element is already '' from the view.
    row["detail"] = detail ? Json(std::move(*detail)) : Json(nullptr);
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["total"] = total;
  out["rows"] = std::move(rows);
  return out;
}

Result<Json> compare_summary(AppState& state, std::int64_t base, std::int64_t target) {
  MLK_TRY_ASSIGN(Comparison cmp, open_crawls(state, base, target));
  // The inner block bounds the life of `db`, and with it the lock on the application database.
  bool config_changed = false;
  {
    auto db = state.db();
    MLK_TRY_ASSIGN(Json before, compare_settings(*db, base));
    MLK_TRY_ASSIGN(Json after, compare_settings(*db, target));
    // Equal whatever the key order of objects.
    config_changed = nlohmann::json::parse(before.dump()) != nlohmann::json::parse(after.dump());
  }
  MLK_TRY_ASSIGN(PageCounts counts, compare_page_counts(cmp.connection));
  MLK_TRY_ASSIGN(std::vector<RuleDelta> deltas, compare_issue_summary(cmp.connection));
  Json issues = Json::array();
  for (const RuleDelta& d : deltas) {
    Json row = Json::object();
    row["rule"] = d.rule;
    row["name"] = d.name;
    row["severity"] = d.severity;
    row["before"] = d.before;
    row["after"] = d.after;
    row["fixed"] = d.fixed;
    row["new"] = d.added;
    issues.push_back(std::move(row));
  }
  Json fields = Json::array();
  // Pairs in an array keep the kComparedFields order for the receiver, whatever it does with
  // object keys.
  for (const auto& [name, n] : counts.fields) fields.push_back(Json::array({name, n}));
  Json summary = Json::object();
  summary["added"] = counts.added;
  summary["removed"] = counts.removed;
  summary["changed"] = counts.changed;
  summary["unchanged"] = counts.unchanged;
  summary["fields"] = std::move(fields);
  Json out = Json::object();
  out["issues"] = std::move(issues);
  out["summary"] = std::move(summary);
  out["config_changed"] = config_changed;
  return out;
}

// Every page request attaches both files and creates the views anew; nothing stays open between
// requests, and `cmp` closes on return.
Result<Json> compare_page(const AppState& state, std::int64_t base, std::int64_t target, const PageFilters& filters,
                          std::uint32_t offset, std::uint32_t limit) {
  MLK_TRY_ASSIGN(Comparison cmp, open_crawls(state, base, target));
  return compare_page_rows(cmp.connection, filters, offset, limit);
}

// `change` is checked after the crawls are opened, so a running or missing crawl is reported
// before a wrong `change`.
Result<Json> compare_issue_rows(const AppState& state, std::int64_t base, std::int64_t target, std::string_view rule,
                                std::string_view change, std::string_view search, std::uint32_t offset,
                                std::uint32_t limit) {
  MLK_TRY_ASSIGN(Comparison cmp, open_crawls(state, base, target));
  return compare_issue_page(cmp.connection, rule, change, search, offset, limit);
}

}  // namespace mlk::desktop_lib
