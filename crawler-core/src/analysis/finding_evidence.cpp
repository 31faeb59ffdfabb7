#include "analysis/finding_evidence.h"

#include <array>
#include <cstdint>
#include <string>

#include "store/duckdb.h"

namespace mlk {

namespace {

// The findings to judge: their position in the caller's list, their rule's
// evidence, URL and element.
constexpr std::string_view kCreate =
    "CREATE OR REPLACE TEMP TABLE absent_findings (i BIGINT, evidence INTEGER, url VARCHAR, element VARCHAR)";
constexpr std::string_view kDrop = "DROP TABLE IF EXISTS temp.main.absent_findings";
constexpr std::string_view kFrom = "SELECT c.i FROM temp.main.absent_findings c WHERE c.evidence = ";

// The finding's page was fetched: it has an internal resources row `r`,
// whatever its outcome. The conditions below that need the page go on inside
// this EXISTS, where they can read `r`.
constexpr std::string_view kPageFetched = "EXISTS (SELECT 1 FROM resources r WHERE r.url = c.url AND r.internal";

struct Condition {
  Evidence evidence;
  bool page;             // inside kPageFetched
  std::string_view sql;  // over c, a row of absent_findings
};

// A robots.txt answer (a robots_files row `f`) was read when it holds the
// file's body, or is a 4xx other than 429: there is no file. Always true or
// false: a fetch that failed outright stores neither status nor body, and the
// comparisons alone would give NULL there, which NOT keeps NULL.
#define MLK_ROBOTS_READ "coalesce(f.body IS NOT NULL OR (f.status BETWEEN 400 AND 499 AND f.status <> 429), false)"

constexpr std::array<Condition, 8> kConditions = {{
    {Evidence::page, true, ""},
    {Evidence::inlinks, true, ""},
    {Evidence::target, true,
     " AND (EXISTS (SELECT 1 FROM resources t WHERE t.url = c.element)"
     " OR (r.canonical IS DISTINCT FROM c.element AND r.redirect_to IS DISTINCT FROM c.element"
     " AND NOT EXISTS (SELECT 1 FROM links l WHERE l.from_url = c.url AND l.to_url = c.element)))"},
    {Evidence::robots_target, true,
     " AND (EXISTS (SELECT 1 FROM resources t WHERE t.url = c.element AND (t.outcome = 'blocked_by_robots'"
     " OR NOT EXISTS (SELECT 1 FROM robots_files f WHERE starts_with(t.url, f.origin || '/')"
     " AND NOT " MLK_ROBOTS_READ ")))"
     " OR (r.canonical IS DISTINCT FROM c.element AND r.redirect_to IS DISTINCT FROM c.element"
     " AND NOT EXISTS (SELECT 1 FROM links l WHERE l.from_url = c.url AND l.to_url = c.element)))"},
    {Evidence::next_hop, true,
     " AND (r.redirect_to IS NULL OR EXISTS (SELECT 1 FROM resources t WHERE t.url = r.redirect_to))"},
    {Evidence::peers, true,
     " AND NOT coalesce(r.outcome = 'fetched' AND r.status = 200 AND r.content_type LIKE 'text/html%'"
     " AND r.indexable, false)"},
    {Evidence::sitemaps, false, "EXISTS (SELECT 1 FROM sitemaps)"},
    // A serialised http(s) URL starts with its origin followed by "/".
    {Evidence::robots, false,
     "EXISTS (SELECT 1 FROM robots_files f WHERE starts_with(c.url, f.origin || '/')"
     " AND " MLK_ROBOTS_READ ")"},
}};

#undef MLK_ROBOTS_READ

Status fill_table(Connection& con, std::span<const FindingKeyView> absent) {
  MLK_TRY(con.execute(kCreate));
  // No schema: the temporary table is found on the search path.
  MLK_TRY_ASSIGN(Appender app, con.appender("absent_findings", ""));
  for (std::size_t i = 0; i < absent.size(); ++i) {
    const Rule* rule = find_rule(absent[i].rule);
    if (rule == nullptr) continue;
    app.append_int64(static_cast<std::int64_t>(i))
        .append_int32(static_cast<std::int32_t>(rule->evidence))
        .append_text(absent[i].url)
        .append_text(absent[i].element);
    MLK_TRY(app.end_row());
  }
  return app.close();
}

Status judge(Connection& con, std::span<const FindingKeyView> absent, std::string_view crawl,
             std::vector<bool>& gone) {
  MLK_TRY(fill_table(con, absent));
  if (!crawl.empty()) MLK_TRY(con.execute("USE " + quote_identifier(crawl)));
  std::string sql;
  for (const Condition& condition : kConditions) {
    sql = kFrom;
    sql += std::to_string(static_cast<int>(condition.evidence));
    sql += " AND ";
    if (condition.page) {
      sql += kPageFetched;
      sql += condition.sql;
      sql += ')';
    } else {
      sql += condition.sql;
    }
    MLK_TRY(con.stream(sql, [&](const QueryResult& row) -> Status {
      MLK_TRY_ASSIGN(std::uint64_t i, row.get_uint64(0));
      if (i < gone.size()) gone[i] = true;
      return ok();
    }));
  }
  return ok();
}

}  // namespace

Result<std::vector<bool>> proven_gone(Connection& con, std::span<const FindingKeyView> absent,
                                      std::string_view crawl) {
  std::vector<bool> gone(absent.size(), false);
  if (absent.empty()) return gone;
  Status judged = judge(con, absent, crawl, gone);
  // Also after a failure: the connection may serve on.
  (void)con.execute(kDrop);
  if (!judged) return std::move(judged).error();
  return gone;
}

bool found_issue_holds_when_partial(std::string_view rule) {
  const Rule* r = find_rule(rule);
  return r == nullptr || r->evidence != Evidence::inlinks;
}

}  // namespace mlk
