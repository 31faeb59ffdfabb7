#include "analysis/importance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/crawl_store.h"
#include "store/duckdb.h"

namespace mlk {

namespace {

constexpr double kDamping = 0.85;
// 1 - 0.85 in double precision is 0.15000000000000002, not 0.15; the ranks
// are computed with exactly this value.
constexpr double kTeleport = 1.0 - kDamping;
static_assert(kTeleport == 0.15000000000000002);
constexpr int kIterations = 40;
constexpr double kTieEpsilon = 1e-12;

// A key whose signed integer order is the IEEE-754 total order of doubles.
std::int64_t total_order_key(double x) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits ^ ((bits >> 63) & INT64_MAX);
}

constexpr std::string_view kNodeQuery =
    "SELECT url, depth, coalesce(indexable, false), coalesce(found_via = 'sitemap', false) "
    "FROM resources WHERE internal";
// The edges are the distinct (from, to) pairs of followed anchors and
// redirects between two different URLs, kept when both URLs are nodes: the
// pairs of
//   SELECT DISTINCT from_url, to_url FROM links
//   WHERE to_internal AND from_url <> to_url
//   AND ((kind = 'a' AND NOT nofollow) OR kind = 'redirect')
// with both ends looked up in the node index. The link rows are streamed and
// looked up here, and the index pairs sorted and made distinct here, so no
// join or aggregate over a crawl's URL texts is held in the database.
constexpr std::string_view kLinkQuery =
    "SELECT from_url, to_url FROM links\n"
    "WHERE to_internal AND from_url <> to_url\n"
    "AND ((kind = 'a' AND NOT nofollow) OR kind = 'redirect')";

// Lets the node index be searched with the text of a result cell.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace

std::vector<double> compute_pagerank(std::size_t node_count, std::span<const Edge> edges) {
  if (node_count == 0) return {};

  // Edges naming a node that does not exist are left out rather than read
  // out of bounds.
  std::vector<Edge> valid;
  const bool all_valid = std::all_of(edges.begin(), edges.end(), [&](const Edge& e) {
    return e.from < node_count && e.to < node_count;
  });
  if (!all_valid) {
    valid.reserve(edges.size());
    for (const Edge& e : edges) {
      if (e.from < node_count && e.to < node_count) valid.push_back(e);
    }
    edges = valid;
  }

  std::vector<std::uint32_t> out_degree(node_count, 0);
  for (const Edge& e : edges) ++out_degree[e.from];

  const double n = static_cast<double>(node_count);
  std::vector<double> rank(node_count, 1.0 / n);
  // Per iteration, what one edge from u passes on: rank[u] * 0.85 / outdeg(u).
  // Computed once per node; the value is the same double the per-edge
  // expression would give.
  std::vector<double> share(node_count, 0.0);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    double dangling = 0.0;
    for (std::size_t i = 0; i < node_count; ++i) {
      if (out_degree[i] == 0) {
        dangling += rank[i];
        share[i] = 0.0;
      } else {
        share[i] = rank[i] * kDamping / static_cast<double>(out_degree[i]);
      }
    }
    const double base = dangling * kDamping / n + kTeleport / n;
    std::vector<double> next(node_count, base);
    for (const Edge& e : edges) next[e.to] += share[e.from];
    rank = std::move(next);
  }
  return rank;
}

std::vector<double> rank_percentiles(std::span<const double> ranks) {
  const std::size_t n = ranks.size();
  std::vector<double> percentile(n, 0.0);
  if (n == 0) return percentile;

  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::vector<std::int64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(ranks[i]);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });

  const double denominator = static_cast<double>(std::max<std::size_t>(1, n - 1));
  std::size_t start = 0;
  while (start < n) {
    const double first = ranks[order[start]];
    const double value = static_cast<double>(start) / denominator;
    percentile[order[start]] = value;
    // The group's first position always belongs to it, so a NaN rank cannot
    // stall the walk.
    std::size_t pos = start + 1;
    while (pos < n && std::fabs(ranks[order[pos]] - first) < kTieEpsilon) {
      percentile[order[pos]] = value;
      ++pos;
    }
    start = pos;
  }
  return percentile;
}

double importance_score(double percentile, std::uint32_t depth, bool indexable, bool via_sitemap) {
  const double depth_term = via_sitemap ? 0.0 : 0.25 * (1.0 / (static_cast<double>(depth) + 1.0));
  double raw = percentile * 0.75 + depth_term;
  if (!indexable) raw *= 0.5;
  return std::min(1.0, std::max(0.0, raw));
}

void sort_edges(std::vector<Edge>& edges) {
  if (edges.size() < 2) return;
  // Two stable counting-sort passes (least significant key first): by `to`,
  // then by `from`, over the range of indices that occur.
  std::uint32_t largest = 0;
  for (const Edge& e : edges) largest = std::max({largest, e.from, e.to});
  std::vector<Edge> buffer(edges.size());
  std::vector<std::size_t> start(static_cast<std::size_t>(largest) + 2);
  auto pass = [&](auto key, std::vector<Edge>& from, std::vector<Edge>& to) {
    std::fill(start.begin(), start.end(), 0);
    for (const Edge& e : from) ++start[key(e) + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    for (const Edge& e : from) to[start[key(e)]++] = e;
  };
  pass([](const Edge& e) { return e.to; }, edges, buffer);
  pass([](const Edge& e) { return e.from; }, buffer, edges);
}

Status compute_importance(Connection& connection) {
  // Nodes: the first row of each internal URL.
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> index;
  std::vector<const std::string*> urls;
  std::vector<std::uint32_t> depths;
  std::vector<bool> indexable;
  std::vector<bool> via_sitemap;
  {
    // Streamed, as is the edge query, so the whole result is never held
    // beside the node index.
    MLK_TRY(connection.stream(kNodeQuery, [&](const QueryResult& row) -> Status {
      MLK_TRY_ASSIGN(std::string url, row.get_text(0));
      MLK_TRY_ASSIGN(std::uint32_t depth, row.get_uint32(1));
      MLK_TRY_ASSIGN(bool is_indexable, row.get_bool(2));
      MLK_TRY_ASSIGN(bool is_via_sitemap, row.get_bool(3));
      if (urls.size() >= UINT32_MAX) return Error("too many internal URLs to rank");
      auto [it, inserted] = index.try_emplace(std::move(url), static_cast<std::uint32_t>(urls.size()));
      if (!inserted) return ok();
      urls.push_back(&it->first);
      depths.push_back(depth);
      indexable.push_back(is_indexable);
      via_sitemap.push_back(is_via_sitemap);
      return ok();
    }));
  }
  const std::size_t node_count = urls.size();
  // The nodes in the order of their URLs, not in the order the crawl stored
  // them: the sums of the ranking then run in the same order, and give the
  // same bits, for every crawl of the same site.
  {
    std::vector<std::uint32_t> order(node_count);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return *urls[a] < *urls[b]; });
    std::vector<const std::string*> sorted_urls(node_count);
    std::vector<std::uint32_t> sorted_depths(node_count);
    std::vector<bool> sorted_indexable(node_count);
    std::vector<bool> sorted_via_sitemap(node_count);
    for (std::uint32_t i = 0; i < node_count; ++i) {
      const std::uint32_t old = order[i];
      sorted_urls[i] = urls[old];
      sorted_depths[i] = depths[old];
      sorted_indexable[i] = indexable[old];
      sorted_via_sitemap[i] = via_sitemap[old];
    }
    urls = std::move(sorted_urls);
    depths = std::move(sorted_depths);
    indexable = std::move(sorted_indexable);
    via_sitemap = std::move(sorted_via_sitemap);
    std::vector<std::uint32_t> position(node_count);
    for (std::uint32_t i = 0; i < node_count; ++i) position[order[i]] = i;
    for (auto& entry : index) entry.second = position[entry.second];
  }

  // Edges between two nodes.
  std::vector<Edge> edges;
  if (node_count > 0) {
    MLK_TRY(connection.stream(kLinkQuery, [&](const QueryResult& row) -> Status {
      const auto from = index.find(row.text_view(0));
      if (from == index.end()) return ok();
      const auto to = index.find(row.text_view(1));
      if (to == index.end()) return ok();
      edges.push_back(Edge{from->second, to->second});
      return ok();
    }));
  }
  sort_edges(edges);
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  const std::vector<double> ranks = compute_pagerank(node_count, edges);
  edges = {};
  const std::vector<double> percentiles = rank_percentiles(ranks);

  MLK_TRY(connection.execute("DELETE FROM url_importance"));
  MLK_TRY_ASSIGN(Appender appender, connection.appender("url_importance"));
  for (std::size_t i = 0; i < node_count; ++i) {
    appender.append_text(*urls[i])
        .append_double(ranks[i])
        .append_double(importance_score(percentiles[i], depths[i], indexable[i], via_sitemap[i]));
    MLK_TRY(appender.end_row());
  }
  return appender.close();
}

Status compute_importance(CrawlStore& store) { return compute_importance(store.connection()); }

}  // namespace mlk
