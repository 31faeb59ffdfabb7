#include "analysis/rules.h"

#include <optional>
#include <string>

#include "analysis/rule_queries.h"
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

// ---- How the catalogue's rules are run ----
//
// On a large crawl the links table holds tens of millions of rows, and most
// of the run's time went into the same work done again by several rules:
// joining every link to the resource it points to, and counting the distinct
// pages linking to each URL. The catalogue's own rules are therefore run in
// forms that give exactly the same rows but share that work through
// temporary tables made once per run (and dropped when it ends):
//
// mlk_link_targets: the anchors, images and hreflang links joined to their
//   target resource, kept only when link and target meet the condition of
//   at least one rule that reads them (every such rule's condition is one of
//   the terms of the filter, so each rule finds all its rows there). The
//   resources joined are narrowed first by a condition that each term
//   implies, so the join's table stays small on a healthy site.
// mlk_link_sources: per URL linked by an anchor from another page, 1 when
//   exactly one distinct page links to it and 2 when more do. The rules only
//   tell 0, 1 and "2 or more" apart, and min = max of the linking URLs says
//   exactly whether there is one of them; this needs no distinct count.
//
// A rule whose rows are one per row of resources (each row naming that
// row's URL) cannot give two equal rows when the internal URLs of resources
// are unique, which is checked once per run; those rules then skip the
// de-duplication, which costs as much as the query itself when a rule
// reports most pages. A rule passed in with a query other than the
// catalogue's runs as given.
constexpr std::string_view kLinkTargets =
    "CREATE OR REPLACE TEMP TABLE mlk_link_targets AS\n"
    "SELECT l.from_url, l.to_url, l.kind, l.nofollow, r.url AS target_url, r.internal, r.status,\n"
    "       r.outcome, r.error, r.redirect_to, r.indexability, r.size_bytes, r.canonical\n"
    "FROM links l JOIN (\n"
    "  SELECT * FROM resources\n"
    "  WHERE status IS DISTINCT FROM 200 OR outcome IN ('error', 'blocked_by_robots')\n"
    "     OR indexability = 'noindex' OR size_bytes > 200 * 1024\n"
    "     OR (canonical IS NOT NULL AND canonical <> url)\n"
    ") r ON r.url = l.to_url\n"
    "WHERE (l.kind = 'a' AND (\n"
    "         (r.internal AND r.status BETWEEN 400 AND 499)\n"
    "      OR (r.internal AND r.status BETWEEN 300 AND 399)\n"
    "      OR (NOT r.internal AND (r.status >= 400 OR r.outcome = 'error'))\n"
    "      OR (NOT l.nofollow AND r.indexability = 'noindex')\n"
    "      OR (NOT l.nofollow AND r.internal AND r.outcome = 'blocked_by_robots')))\n"
    "   OR (l.kind = 'img' AND (r.status >= 400 OR r.outcome = 'error' OR r.size_bytes > 200 * 1024))\n"
    "   OR (l.kind = 'hreflang'\n"
    "       AND (r.status IS DISTINCT FROM 200 OR (r.canonical IS NOT NULL AND r.canonical <> r.url)))";
constexpr std::string_view kLinkSources =
    "CREATE OR REPLACE TEMP TABLE mlk_link_sources AS\n"
    "SELECT to_url AS url, CASE WHEN min(from_url) = max(from_url) THEN 1 ELSE 2 END AS n FROM links\n"
    "WHERE kind = 'a' AND from_url <> to_url GROUP BY 1";
constexpr std::string_view kUniqueInternalUrls =
    "SELECT count(*) = count(DISTINCT url) FROM resources WHERE internal";

enum Needs : unsigned { kNone = 0, kTargets = 1, kSources = 2 };

struct RulePlan {
  std::string_view id;
  // The equal-answer form to run; empty: the catalogue's query.
  std::string_view sql;
  unsigned needs = kNone;
  // One row per row of resources, naming its URL.
  bool per_resource = false;
};

constexpr RulePlan kPlans[] = {
    {"broken-internal-link", R"sql(
SELECT from_url, to_url, CAST(status AS VARCHAR)
FROM mlk_link_targets
WHERE kind = 'a' AND internal AND status BETWEEN 400 AND 499)sql", kTargets},
    {"internal-server-error", "", kNone, true},
    {"temporary-host-redirect", "", kNone, true},
    {"link-to-redirect", R"sql(
SELECT from_url, to_url, response(status, outcome, redirect_to)
FROM mlk_link_targets
WHERE kind = 'a' AND internal AND status BETWEEN 300 AND 399)sql", kTargets},
    {"broken-external-link", R"sql(
SELECT from_url, to_url, coalesce(CAST(status AS VARCHAR), error)
FROM mlk_link_targets
WHERE kind = 'a' AND NOT internal AND (status >= 400 OR outcome = 'error'))sql", kTargets},
    {"noindex-linked", R"sql(
SELECT from_url, to_url, NULL
FROM mlk_link_targets
WHERE kind = 'a' AND NOT nofollow AND indexability = 'noindex')sql", kTargets},
    {"robots-blocked-linked", R"sql(
SELECT from_url, to_url, NULL
FROM mlk_link_targets
WHERE kind = 'a' AND NOT nofollow AND internal AND outcome = 'blocked_by_robots')sql", kTargets},
    {"orphan-page", R"sql(
SELECT p.url, NULL, 'only found through the sitemap'
FROM html p
WHERE p.indexable
  AND EXISTS (SELECT 1 FROM sitemap_urls s WHERE s.url = p.url)
  AND NOT EXISTS (SELECT 1 FROM mlk_link_sources i WHERE i.url = p.url))sql", kSources, true},
    {"indexable-not-in-sitemap", "", kNone, true},
    {"canonicalised", "", kNone, true},
    {"missing-canonical", "", kNone, true},
    {"missing-title", "", kNone, true},
    {"duplicate-title", "", kNone, true},
    {"title-length", "", kNone, true},
    {"missing-meta-description", "", kNone, true},
    {"duplicate-meta-description", "", kNone, true},
    {"meta-description-length", "", kNone, true},
    {"missing-h1", "", kNone, true},
    {"multiple-h1", "", kNone, true},
    {"duplicate-content", "", kNone, true},
    {"thin-content", "", kNone, true},
    {"broken-image", R"sql(
SELECT from_url, to_url, coalesce(CAST(status AS VARCHAR), error)
FROM mlk_link_targets
WHERE kind = 'img' AND (status >= 400 OR outcome = 'error'))sql", kTargets},
    {"large-image", R"sql(
SELECT from_url, to_url, round(size_bytes / 1024) || ' KB'
FROM mlk_link_targets
WHERE kind = 'img' AND size_bytes > 200 * 1024)sql", kTargets},
    {"deep-page", "", kNone, true},
    {"few-inlinks", R"sql(
SELECT p.url, NULL, coalesce(i.n, 0) || ' inlinks'
FROM html p LEFT JOIN mlk_link_sources i ON i.url = p.url
WHERE p.indexable AND p.depth > 0 AND coalesce(i.n, 0) < 2)sql", kSources, true},
    {"slow-response", "", kNone, true},
    {"large-html", "", kNone, true},
    {"hreflang-bad-target", R"sql(
SELECT from_url, to_url,
       CASE WHEN status = 200 THEN 'canonical: ' || canonical
            ELSE response(status, outcome, redirect_to) END
FROM mlk_link_targets
WHERE kind = 'hreflang'
  AND (status IS DISTINCT FROM 200 OR (canonical IS NOT NULL AND canonical <> target_url)))sql", kTargets},
};

// The plan of a catalogue rule run with the catalogue's own query.
const RulePlan* plan_of(const Rule& rule) {
  if (!rule.sql || rule_query(rule.id) != rule.sql) return nullptr;
  for (const RulePlan& plan : kPlans) {
    if (plan.id == rule.id) return &plan;
  }
  return nullptr;
}

// The temporary tables and facts shared by the rules of one run, made when
// the first rule needs them and dropped when the run ends, also on failure.
class SharedWork {
 public:
  explicit SharedWork(Connection& connection) : connection_(connection) {}
  ~SharedWork() {
    if (targets_) (void)connection_.execute("DROP TABLE IF EXISTS temp.mlk_link_targets");
    if (sources_) (void)connection_.execute("DROP TABLE IF EXISTS temp.mlk_link_sources");
  }
  SharedWork(const SharedWork&) = delete;
  SharedWork& operator=(const SharedWork&) = delete;

  Status prepare(unsigned needs) {
    if ((needs & kTargets) && !targets_) {
      targets_ = true;
      MLK_TRY(connection_.execute(kLinkTargets));
    }
    if ((needs & kSources) && !sources_) {
      sources_ = true;
      MLK_TRY(connection_.execute(kLinkSources));
    }
    return ok();
  }

  Result<bool> unique_internal_urls() {
    if (!unique_) {
      MLK_TRY_ASSIGN(QueryResult rows, connection_.query(kUniqueInternalUrls));
      bool unique = false;
      if (rows.next()) {
        MLK_TRY_ASSIGN(unique, rows.get_bool(0));
      }
      unique_ = unique;
    }
    return *unique_;
  }

 private:
  Connection& connection_;
  bool targets_ = false;
  bool sources_ = false;
  std::optional<bool> unique_;
};

}  // namespace

std::string_view rules_prelude() { return kPrelude; }

Status run_rules(Connection& connection, std::span<const Rule> rules) {
  MLK_TRY(connection.execute(kPrelude));
  MLK_TRY(connection.execute("DELETE FROM issues"));
  SharedWork shared(connection);
  std::string statement;
  for (const Rule& rule : rules) {
    if (!rule.sql) continue;
    std::string_view sql = *rule.sql;
    bool distinct = true;
    if (const RulePlan* plan = plan_of(rule)) {
      MLK_TRY(shared.prepare(plan->needs));
      if (!plan->sql.empty()) sql = plan->sql;
      if (plan->per_resource) {
        MLK_TRY_ASSIGN(bool unique, shared.unique_internal_urls());
        distinct = !unique;
      }
    }
    statement.assign(distinct ? "INSERT INTO issues SELECT DISTINCT ?, ?, q.* FROM ("
                              : "INSERT INTO issues SELECT ?, ?, q.* FROM (");
    statement.append(sql);
    statement.append(") AS q(url, element, detail)");
    MLK_TRY_ASSIGN(PreparedStatement prepared, connection.prepare(statement));
    MLK_TRY(prepared.execute(rule.id, severity_text(rule.severity)));
  }
  return ok();
}

Status run_rules(CrawlStore& store) { return run_rules(store.connection()); }

}  // namespace mlk
