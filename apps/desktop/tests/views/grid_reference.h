// The URL grid's statements in their plain one-statement form: every URL
// joined to the whole inlink and extraction aggregates, for the count and
// for the page, sorted by the select list's names. The search matches its
// text literally (ILIKE with \, % and _ escaped). The tests hold
// crawl_resources to it row for row; the benchmark times it beside it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "views/crawl_db.h"
#include "views/resource_grid.h"

namespace mlk::desktop_lib::testing {

inline std::string like_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// An answer of crawl_resources with its extraction cells (x0 ...) as sorted
// value lists: a cell holds its values in no particular order.
inline Json normalized_extractions(Json answer) {
  for (Json& row : answer["rows"]) {
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (it.key().front() != 'x' || !it.value().is_string()) continue;
      std::vector<std::string> values;
      const std::string cell = it.value().get<std::string>();
      for (std::size_t pos = 0;;) {
        const std::size_t bar = cell.find(" | ", pos);
        values.push_back(cell.substr(pos, bar - pos));
        if (bar == std::string::npos) break;
        pos = bar + 3;
      }
      std::sort(values.begin(), values.end());
      it.value() = values;
    }
  }
  return answer;
}

inline Result<Json> reference_resources(Connection& con, const ResourcesQuery& q) {
  std::vector<QueryParam> params;
  const std::size_t n = std::min(q.extract.size(), kMaxExtractColumns);
  std::string join;
  std::string suffix;
  if (n > 0) {
    join = "LEFT JOIN (SELECT url, ";
    for (std::size_t k = 0; k < n; ++k) {
      const std::string alias = "x" + std::to_string(k);
      if (k > 0) join += ", ";
      join += "string_agg(value, ' | ') FILTER (WHERE name = ?) AS " + alias;
      suffix += ", e." + alias;
      params.emplace_back(q.extract[k]);
    }
    join += " FROM extractions GROUP BY url) e ON e.url = r.url";
  }
  std::string condition(view_condition(q.view));
  if (!q.search.empty()) {
    condition += " AND (r.url ILIKE ? ESCAPE '\\' OR r.title ILIKE ? ESCAPE '\\')";
    const std::string pattern = "%" + like_escape(q.search) + "%";
    params.emplace_back(pattern);
    params.emplace_back(pattern);
  }
  if (!q.kind.empty()) {
    condition += " AND " + std::string(kResourceKindSql) + " = ?";
    params.emplace_back(q.kind);
  }
  const std::string from =
      "FROM resources r LEFT JOIN (\n            SELECT to_url, count(DISTINCT from_url) AS inlinks FROM links\n"
      "            WHERE kind = 'a' AND from_url <> to_url GROUP BY 1\n         ) i ON i.to_url = r.url\n"
      "         LEFT JOIN url_importance u ON u.url = r.url\n         " +
      join + "\n         WHERE " + condition;
  std::string sort = "url";
  for (const GridColumn& c : grid_columns()) {
    if (q.sort == c.name) sort = std::string(c.name);
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (q.sort == "x" + std::to_string(k)) sort = "e.x" + std::to_string(k);
  }

  MLK_TRY_ASSIGN(std::vector<Json> count, query_rows(con, "SELECT count(*) AS n " + from, params));
  params.emplace_back(q.limit);
  params.emplace_back(q.offset);
  const std::string page =
      "SELECT r.url, r.status, coalesce(r.indexability, 'indexable') AS indexability, r.title,\n"
      "                    r.meta_description, r.h1, r.word_count, r.depth, coalesce(i.inlinks, 0) AS inlinks,\n"
      "                    round(u.importance * 100) AS importance,\n"
      "                    r.ttfb_ms, r.size_bytes, r.content_type, r.canonical, r.redirect_to, r.outcome" +
      suffix + "\n             " + from + " ORDER BY " + sort + (q.desc ? " DESC" : " ASC") +
      " NULLS LAST, r.url LIMIT ? OFFSET ?";
  MLK_TRY_ASSIGN(std::vector<Json> rows, query_rows(con, page, params));
  Json out = Json::object();
  out["total"] = count.at(0).at("n");
  out["rows"] = std::move(rows);
  return out;
}

}  // namespace mlk::desktop_lib::testing
