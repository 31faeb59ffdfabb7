// Importance ranking of the internal URLs of a crawl.
//
// compute_importance reads the internal resources (the nodes) and the followed
// anchors and redirects between two different internal URLs (the edges), runs
// compute_pagerank over that graph, turns each PageRank into a percentile
// (ties within 1e-12 of a group's first value share it) and blends it with the
// click depth and indexability into an importance in [0, 1]. Both numbers
// replace the whole content of the table url_importance. Database failures
// are returned with DuckDB's text and no added context.
//
// The link rows are streamed from the database and mapped to node indices
// through the node index; the index pairs are sorted by (from, to) and made
// distinct before the iteration, so the floating-point sums, and with them
// the ranks, do not depend on the order in which the database returns the
// rows: identical crawls give identical ranks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace mlk {

class Connection;
class CrawlStore;

// One directed edge between node indices (0-based).
struct Edge {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// PageRank with damping 0.85 and exactly 40 iterations, the rank of nodes
// without outgoing edges spread evenly over all nodes. Edges are taken in the
// order given (every index must be < node_count). Returns node_count ranks
// (empty for 0) that sum to 1 apart from rounding.
std::vector<double> compute_pagerank(std::size_t node_count, std::span<const Edge> edges);

// The percentile of each node: nodes sorted by rank (stable, IEEE total
// order) and walked in groups of values within 1e-12 of the group's first;
// every member gets the group's first sorted position / max(1, N - 1).
std::vector<double> rank_percentiles(std::span<const double> ranks);

// The blend of one node: percentile x 0.75 plus, unless found via a sitemap,
// 0.25 / (depth + 1); halved when not indexable; clamped to [0, 1].
double importance_score(double percentile, std::uint32_t depth, bool indexable, bool via_sitemap);

// Sorts edges by (from, to) in time linear in the edges and the largest index.
void sort_edges(std::vector<Edge>& edges);

// Ranks the crawl's internal URLs into url_importance (see above).
Status compute_importance(Connection& connection);
Status compute_importance(CrawlStore& store);  // on store.connection()

}  // namespace mlk
