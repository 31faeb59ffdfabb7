#include "analysis/rules.h"

#include <string>

#include "store/crawl_store.h"
#include "store/duckdb.h"

namespace mlk {

namespace {

// The views and macros the rule queries share: `html`, the internal HTML pages
// that answered 200; `inlinks`, per URL the number of distinct other pages
// linking to it with an anchor; `origin(u)`, scheme "://" authority of an
// http(s) URL ('' otherwise); `response(...)`, "status" or the outcome,
// followed by " → target" when there is a redirect target.
constexpr std::string_view kPrelude =
    "CREATE OR REPLACE TEMP VIEW html AS\n"
    "  SELECT * FROM resources\n"
    "  WHERE internal AND outcome = 'fetched' AND status = 200 AND content_type LIKE 'text/html%';\n"
    "CREATE OR REPLACE TEMP VIEW inlinks AS\n"
    "  SELECT to_url AS url, count(DISTINCT from_url) AS n FROM links\n"
    "  WHERE kind = 'a' AND from_url <> to_url GROUP BY 1;\n"
    "CREATE OR REPLACE TEMP MACRO origin(u) AS regexp_extract(u, '^https?://[^/]+');\n"
    "CREATE OR REPLACE TEMP MACRO response(status, outcome, redirect_to) AS\n"
    "  coalesce(CAST(status AS VARCHAR), outcome) || coalesce(' → ' || redirect_to, '');";

}  // namespace

std::string_view rules_prelude() { return kPrelude; }

Status run_rules(Connection& connection, std::span<const Rule> rules) {
  MLK_TRY(connection.execute(kPrelude));
  MLK_TRY(connection.execute("DELETE FROM issues"));
  std::string statement;
  for (const Rule& rule : rules) {
    if (!rule.sql) continue;
    statement.assign("INSERT INTO issues SELECT DISTINCT ?, ?, q.* FROM (");
    statement.append(*rule.sql);
    statement.append(") AS q(url, element, detail)");
    MLK_TRY_ASSIGN(PreparedStatement prepared, connection.prepare(statement));
    MLK_TRY(prepared.execute(rule.id, severity_text(rule.severity)));
  }
  return ok();
}

Status run_rules(CrawlStore& store) { return run_rules(store.connection()); }

}  // namespace mlk
