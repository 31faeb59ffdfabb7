// The result views of one finished crawl: overview, issues per rule and one
// rule's issue rows, the schema, the extractor names and one URL's details.
//
// Each command (the overloads taking the application state) refuses a
// running crawl and opens the crawl database read-only (crawl_db.h; their
// refusals are answered as they are), runs its statements, closes the
// connection and answers. Any failure of DuckDB is answered with DuckDB's
// message alone; no partial answer is built. The overloads taking a
// connection run the same statements on a crawl database opened by the
// caller.
//
// - crawl_overview: {meta, counts, severities}: every crawl_meta pair (keys
//   in byte order, NULL values as null), the URL counts of the crawl (JSON
//   row of the counts statement) and the issue rows per severity.
// - crawl_issues: the 45 rules of the catalogue as {id, name, severity,
//   issues, urls, implemented}, rules with issues first, then critical,
//   warning, other severities, then most issue rows first; ties keep
//   catalogue order.
// - crawl_issue_rows: {total, rows}: a rule's issue rows {detail, element,
//   url} ordered by url, element, detail (nulls last), a total order since a
//   rule's rows are distinct, so pages never overlap or skip a row.
// - crawl_schema: [{name, columns: [[column, type], ...]}] of schema main,
//   resources, issues, links, url_importance, sitemap_urls first, the rest
//   by name in byte order.
// - crawl_extractors: the trimmed names of the extractors the crawl ran with
//   (its settings in the application database, read under the database
//   lock); no running check and no crawl database needed.
// - crawl_resource_detail: {inlinks, issues, outlinks, render, resource,
//   structured} for one URL as stored (exact text): its resources row, its
//   issues (by severity text, rule, element, detail), the first 500 links to
//   it (by from_url, kind, text), the first 1000 links from it (by kind,
//   to_url, text, nofollow, to_internal), its structured-data items and its
//   render_diff row; the last two are empty / null when their table does not
//   exist. Tie-breaks make every answer repeat.
#pragma once

#include <cstdint>
#include <string_view>

#include "state/app_state.h"
#include "store/duckdb.h"
#include "util/error.h"
#include "views/crawl_db.h"

namespace mlk::desktop_lib {

Result<Json> crawl_overview(const AppState& state, std::int64_t crawl_id);
Result<Json> crawl_overview(Connection& con);

Result<Json> crawl_issues(const AppState& state, std::int64_t crawl_id);
Result<Json> crawl_issues(Connection& con);

Result<Json> crawl_issue_rows(const AppState& state, std::int64_t crawl_id, std::string_view rule, std::uint32_t offset,
                              std::uint32_t limit);
Result<Json> crawl_issue_rows(Connection& con, std::string_view rule, std::uint32_t offset, std::uint32_t limit);

Result<Json> crawl_schema(const AppState& state, std::int64_t crawl_id);
Result<Json> crawl_schema(Connection& con);

Result<Json> crawl_extractors(AppState& state, std::int64_t crawl_id);

Result<Json> crawl_resource_detail(const AppState& state, std::int64_t crawl_id, std::string_view url);
Result<Json> crawl_resource_detail(Connection& con, std::string_view url);

}  // namespace mlk::desktop_lib
