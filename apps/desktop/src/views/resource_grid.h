// The URL grid of a finished crawl: one page of its URLs (crawl_resources)
// and the number of URLs per resource kind (crawl_resource_kinds).
//
// crawl_resources answers {total, rows}: the resources of a view ("all",
// "external", anything else internal), of one kind (empty: any), whose URL or
// title holds the search text (empty: any), sorted by one of the sixteen grid
// columns or an extraction column x0..x19 (anything else: url), nulls last in
// both directions, then by URL ascending, paged by LIMIT/OFFSET. A row is a
// JSON object keyed by column name (byte order): the sixteen GRID_COLUMNS and
// x0.. for the first 20 names of `extract` (that extractor's values on the
// URL joined with " | ", or null). `total` counts every matching URL.
//
// The search matches its text literally, ignoring case (its % and _ are
// ordinary characters); it is not trimmed, so one space filters too.
//
// Statements are built from fixed fragments only: the view, the sort column
// and the direction pick texts from closed lists; search, kind, extractor
// names and the page's URLs are bound parameters. For speed the statements
// differ from the plain one-statement form (every URL joined to the whole
// link and extraction aggregates) while answering the same rows: the total
// counts resources alone (each joined side has at most one row per URL) and
// runs beside the page on a second connection; the page's rows are picked
// first (row id and URL), joined beforehand only with what the sort needs
// (importance, the one extraction column, or, for an inlinks sort, the whole
// inlink aggregate); a second statement then reads the shown columns of those
// rows alone, in the picked order, with the importance and extraction values
// of the page's URLs only, while a third, on another connection, counts the
// inlinks of the page's URLs only; the kind filter is the kind expression's branches,
// each guarded by a test of the bound kind, so a row runs only the asked
// kind's tests. Importance sorts pick an early page among the first
// importance rows alone when that fills it. Inlink counts of many linking
// pages are kept in memory per crawl file opened read-only, for as long as
// the file is unchanged (size, change times, identity, and its write-ahead
// log's), so a URL such as the home page is counted once.
//
// crawl_resource_kinds answers [[kind, count], ...] for the kinds present in
// the view, by kind name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "store/duckdb.h"
#include "util/error.h"
#include "views/crawl_db.h"

namespace mlk::desktop_lib {

inline constexpr std::size_t kMaxExtractColumns = 20;

// The kind of a URL from r.content_type: html, js, css, image, pdf, font or
// other, the first matching branch winning.
extern const std::string_view kResourceKindSql;

// The WHERE condition over `r` of a view: "TRUE" for "all", "NOT r.internal"
// for "external", "r.internal" for any other text.
std::string_view view_condition(std::string_view view);

// One grid column: its name in the answer and its value over resources `r`,
// the inlink aggregate `i` and url_importance `u`.
struct GridColumn {
  std::string_view name;
  std::string_view sql;
};
// The sixteen columns in answer order.
std::span<const GridColumn> grid_columns();

struct ResourcesQuery {
  std::string view;
  std::string kind;
  std::vector<std::string> extract;
  std::string search;
  std::string sort;
  bool desc = false;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
};

Result<Json> crawl_resources(const AppState& state, std::int64_t crawl_id, const ResourcesQuery& query);
Result<Json> crawl_resources(Connection& con, const ResourcesQuery& query);

Result<Json> crawl_resource_kinds(const AppState& state, std::int64_t crawl_id, std::string_view view);
Result<Json> crawl_resource_kinds(Connection& con, std::string_view view);

// Reads ahead what the grid's first page reads, on a crawl file's kept
// instance once its first command has answered (warm_up_crawl_db): every
// block of the columns it reads, and the inlink counts of the URLs a sample
// of the links shows many pages link to, kept as a page keeps them. Stops
// at the first failed statement.
void warm_up_grid(Connection& con);

namespace testing {
// Inlink counts of at least `count` linking pages are kept in memory per
// crawl file opened read-only (1,000 unless set); what is kept is dropped.
void keep_inlinks_from(std::int64_t count);
// The inlink count kept for `url` in the file of `con`, if any.
std::optional<std::int64_t> kept_inlinks_of(Connection& con, const std::string& url);
}  // namespace testing

}  // namespace mlk::desktop_lib
