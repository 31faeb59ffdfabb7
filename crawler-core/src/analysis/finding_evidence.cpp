#include "analysis/finding_evidence.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "store/duckdb.h"

namespace mlk {

namespace {

// The findings to judge: their position in the caller's list, their rule's
// evidence, URL and element.
constexpr std::string_view kCreate =
    "CREATE OR REPLACE TEMP TABLE absent_findings (i BIGINT, evidence INTEGER, url VARCHAR, element VARCHAR)";
constexpr std::string_view kDrop = "DROP TABLE IF EXISTS temp.main.absent_findings";

// The finding's page was fetched: it has an internal resources row `r`,
// whatever its outcome. The conditions below that need the page go on inside
// this EXISTS, where they can read `r`.
constexpr std::string_view kPageFetched = "EXISTS (SELECT 1 FROM resources r WHERE r.url = c.url AND r.internal";

struct Condition {
  Evidence evidence;
  bool page;             // inside kPageFetched
  std::string_view sql;  // over c, a row of absent_findings
};

constexpr std::array<Condition, 7> kConditions = {{
    {Evidence::page, true, ""},
    {Evidence::inlinks, true, ""},
    {Evidence::target, true,
     " AND (EXISTS (SELECT 1 FROM resources t WHERE t.url = c.element)"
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
     "EXISTS (SELECT 1 FROM robots_files f WHERE f.status IS NOT NULL AND starts_with(c.url, f.origin || '/'))"},
}};

// Rows per INSERT: the table is filled with bound parameters, since an
// appender refuses a read-only database even for a temporary table.
constexpr std::size_t kInsertBatch = 256;

std::string insert_sql(std::size_t rows) {
  std::string sql = "INSERT INTO absent_findings VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
  return sql;
}

Status fill_table(Connection& con, std::span<const FindingKeyView> absent) {
  MLK_TRY(con.execute(kCreate));
  // Position and evidence of each finding of a known rule.
  std::vector<std::pair<std::size_t, Evidence>> known;
  known.reserve(absent.size());
  for (std::size_t i = 0; i < absent.size(); ++i) {
    if (const Rule* rule = find_rule(absent[i].rule)) known.emplace_back(i, rule->evidence);
  }
  std::optional<PreparedStatement> full;
  for (std::size_t begin = 0; begin < known.size(); begin += kInsertBatch) {
    const std::size_t rows = std::min(kInsertBatch, known.size() - begin);
    std::optional<PreparedStatement> partial;
    if (rows == kInsertBatch && !full) {
      MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(insert_sql(rows)));
      full.emplace(std::move(statement));
    } else if (rows < kInsertBatch) {
      MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(insert_sql(rows)));
      partial.emplace(std::move(statement));
    }
    PreparedStatement& insert = partial ? *partial : *full;
    std::size_t param = 1;
    for (std::size_t r = 0; r < rows; ++r) {
      const auto [i, evidence] = known[begin + r];
      const FindingKeyView& f = absent[i];
      MLK_TRY(insert.bind_int64(param++, static_cast<std::int64_t>(i)));
      MLK_TRY(insert.bind_int64(param++, static_cast<std::int64_t>(evidence)));
      MLK_TRY(insert.bind_text(param++, f.url));
      MLK_TRY(insert.bind_text(param++, f.element));
    }
    MLK_TRY_ASSIGN(QueryResult done, insert.run());
    (void)done;
  }
  return ok();
}

Status judge(Connection& con, std::span<const FindingKeyView> absent, std::vector<bool>& gone) {
  MLK_TRY(fill_table(con, absent));
  std::string sql;
  for (const Condition& condition : kConditions) {
    sql = "SELECT c.i FROM absent_findings c WHERE c.evidence = ";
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

Result<std::vector<bool>> proven_gone(Connection& con, std::span<const FindingKeyView> absent) {
  std::vector<bool> gone(absent.size(), false);
  if (absent.empty()) return gone;
  Status judged = judge(con, absent, gone);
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
