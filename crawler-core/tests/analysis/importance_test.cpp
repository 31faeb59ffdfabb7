// Importance ranking: PageRank over the internal link graph, percentiles with
// ties, the blend with depth and indexability, and the url_importance table.
#include "analysis/importance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "store/crawl_store.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

using testing::TempDir;

struct Ranked {
  double pagerank;
  double importance;
};

std::map<std::string, Ranked> read_importance(Connection& c) {
  std::map<std::string, Ranked> out;
  auto rows = c.query("SELECT url, pagerank, importance FROM url_importance");
  EXPECT_TRUE(rows) << rows.error().to_string();
  while (rows->next()) out[rows->text(0)] = {*rows->get_double(1), *rows->get_double(2)};
  return out;
}

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// ---- compute_pagerank -------------------------------------------------------

TEST(PageRank, EmptyGraphAndSingleNode) {
  EXPECT_TRUE(compute_pagerank(0, {}).empty());
  const auto one = compute_pagerank(1, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 1.0);
}

TEST(PageRank, TwoNodesLinkingEachOtherShareEqually) {
  const std::vector<Edge> edges = {{0, 1}, {1, 0}};
  const auto r = compute_pagerank(2, edges);
  EXPECT_DOUBLE_EQ(r[0], 0.5);
  EXPECT_DOUBLE_EQ(r[1], 0.5);
}

TEST(PageRank, DanglingRankIsSpreadOverAllNodes) {
  // a -> b, b has no outgoing edge. The fixed point solves
  // a = 0.075 + 0.425 b, a + b = 1, so a = 0.5 / 1.425.
  const std::vector<Edge> edges = {{0, 1}};
  const auto r = compute_pagerank(2, edges);
  EXPECT_NEAR(r[0], 0.5 / 1.425, 1e-12);
  EXPECT_NEAR(r[1], 1.0 - 0.5 / 1.425, 1e-12);
}

TEST(PageRank, HubCollectsRankAndSumIsOne) {
  // Nine pages link to page 0; page 0 links to page 1.
  std::vector<Edge> edges;
  for (std::uint32_t i = 1; i < 10; ++i) edges.push_back({i, 0});
  edges.push_back({0, 1});
  const auto r = compute_pagerank(10, edges);
  EXPECT_NEAR(std::accumulate(r.begin(), r.end(), 0.0), 1.0, 1e-12);
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_GT(r[0], r[i]);
  EXPECT_GT(r[1], r[2]);
  for (std::size_t i = 3; i < r.size(); ++i) EXPECT_EQ(r[i], r[2]);
}

TEST(PageRank, EdgesNamingMissingNodesAreIgnored) {
  const std::vector<Edge> edges = {{0, 1}, {1, 0}, {0, 7}, {9, 1}};
  const auto r = compute_pagerank(2, edges);
  EXPECT_DOUBLE_EQ(r[0], 0.5);
  EXPECT_DOUBLE_EQ(r[1], 0.5);
}

// ---- percentiles and the blend ----------------------------------------------

TEST(Percentiles, TiesShareTheGroupsFirstPosition) {
  struct Case {
    const char* name;
    std::vector<double> ranks;
    std::vector<double> expected;
  };
  const double a = 0.1;
  const double b = a + 0.6e-12;  // b - a and c - b below 1e-12, c - a not
  const double c = b + 0.6e-12;
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"single node", {0.7}, {0.0}},
      {"all equal", {0.5, 0.5}, {0.0, 0.0}},
      {"distinct, unsorted", {0.3, 0.1, 0.2}, {1.0, 0.0, 0.5}},
      {"chain within epsilon forms two groups", {c, a, b}, {1.0, 0.0, 0.0}},
      {"tie in the middle", {0.1, 0.2, 0.2, 0.3, 0.4}, {0.0, 0.25, 0.25, 0.75, 1.0}},
      {"NaN does not stall the walk", {std::nan(""), 0.2}, {1.0, 0.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rank_percentiles(c.ranks), c.expected) << c.name;
  }
}

TEST(ImportanceScore, BlendsPercentileDepthAndIndexability) {
  struct Case {
    double percentile;
    std::uint32_t depth;
    bool indexable;
    bool via_sitemap;
    double expected;
  };
  const Case cases[] = {
      {0.0, 0, true, false, 0.25},       // a lone start page
      {0.0, 1, true, false, 0.125},
      {1.0, 3, false, false, 0.40625},   // (0.75 + 0.25 / 4) / 2
      {1.0, 0, true, false, 1.0},        // 0.75 + 0.25
      {0.5, 0, true, true, 0.375},       // via a sitemap: no depth term
      {0.5, 9, false, true, 0.1875},
      {0.0, 4294967295u, true, false, 0.25 / 4294967296.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(importance_score(c.percentile, c.depth, c.indexable, c.via_sitemap), c.expected)
        << c.percentile << " " << c.depth << " " << c.indexable << " " << c.via_sitemap;
  }
}

TEST(SortEdges, OrdersByFromThenTo) {
  std::vector<Edge> edges = {{2, 0}, {0, 2}, {1, 1}, {0, 1}, {2, 1}, {1, 0}};
  sort_edges(edges);
  const std::vector<Edge> expected = {{0, 1}, {0, 2}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
  EXPECT_EQ(edges, expected);
}

// ---- compute_importance over a crawl database -------------------------------

class ComputeImportance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_crawl_store(dir_.path() / "crawl.duckdb");
    ASSERT_TRUE(s) << s.error().to_string();
    store_.emplace(std::move(s).value());
  }
  Connection& db() { return store_->connection(); }
  void exec(const std::string& sql) {
    auto st = db().execute(sql);
    ASSERT_TRUE(st) << st.error().to_string() << "\n" << sql;
  }
  // An internal page: url, depth, indexable, found_via.
  void page(const std::string& url, int depth, bool indexable = true, const char* via = "link") {
    exec("INSERT INTO resources (url, internal, depth, indexable, found_via) VALUES ('" + url + "', true, " +
         std::to_string(depth) + ", " + (indexable ? "true" : "false") + ", '" + via + "')");
  }
  void link(const std::string& from, const std::string& to, const char* kind = "a", bool nofollow = false,
            bool to_internal = true) {
    exec("INSERT INTO links (from_url, to_url, kind, nofollow, to_internal) VALUES ('" + from + "', '" + to +
         "', '" + kind + "', " + (nofollow ? "true" : "false") + ", " + (to_internal ? "true" : "false") + ")");
  }
  std::map<std::string, Ranked> run() {
    auto st = compute_importance(*store_);
    EXPECT_TRUE(st) << st.error().to_string();
    return read_importance(db());
  }

  TempDir dir_{"mlk-importance"};
  std::optional<CrawlStore> store_;
};

TEST_F(ComputeImportance, NoInternalUrlEmptiesTheTable) {
  exec("INSERT INTO url_importance VALUES ('https://old.test/', 1, 1)");
  exec("INSERT INTO resources (url, internal, depth) VALUES ('https://ext.test/', false, 1)");
  EXPECT_TRUE(run().empty());
}

TEST_F(ComputeImportance, SingleStartPage) {
  page("https://a.test/", 0);
  const auto r = run();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.at("https://a.test/").pagerank, 1.0);
  EXPECT_EQ(r.at("https://a.test/").importance, 0.25);
  // Nothing of the ranking's own is left on the connection.
  auto left = db().query("SELECT count(*) FROM duckdb_tables() WHERE table_name <> 'url_importance' AND temporary");
  ASSERT_TRUE(left && left->next());
  EXPECT_EQ(*left->get_int64(0), 0);
}

TEST_F(ComputeImportance, TwoPagesLinkingEachOther) {
  page("https://a.test/", 0);
  page("https://a.test/b", 1);
  link("https://a.test/", "https://a.test/b");
  link("https://a.test/b", "https://a.test/");
  const auto r = run();
  EXPECT_DOUBLE_EQ(r.at("https://a.test/").pagerank, 0.5);
  EXPECT_DOUBLE_EQ(r.at("https://a.test/b").pagerank, 0.5);
  EXPECT_EQ(r.at("https://a.test/").importance, 0.25);
  EXPECT_EQ(r.at("https://a.test/b").importance, 0.125);
}

TEST_F(ComputeImportance, HighestOfElevenNotIndexableAtDepthThree) {
  page("https://a.test/hub", 3, /*indexable=*/false);
  for (int i = 0; i < 10; ++i) {
    const std::string u = "https://a.test/p" + std::to_string(i);
    page(u, 1, true, "sitemap");
    link(u, "https://a.test/hub");
  }
  const auto r = run();
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r.at("https://a.test/hub").importance, 0.40625);
  // The ten others tie at the lowest rank; found via the sitemap they get no
  // depth term.
  EXPECT_EQ(r.at("https://a.test/p3").importance, 0.0);
}

TEST_F(ComputeImportance, OnlyFollowedAnchorsAndRedirectsBetweenInternalUrlsCount) {
  page("https://a.test/", 0);
  page("https://a.test/x", 1);
  page("https://a.test/y", 1);
  // None of these is an edge: nofollow, other kinds, a self-link, a target
  // that is no internal resource, a target flagged external.
  link("https://a.test/", "https://a.test/x", "a", /*nofollow=*/true);
  link("https://a.test/", "https://a.test/x", "img");
  link("https://a.test/", "https://a.test/x", "canonical");
  link("https://a.test/", "https://a.test/x", "hreflang");
  link("https://a.test/", "https://a.test/", "a");
  link("https://a.test/", "https://a.test/missing", "a");
  link("https://a.test/", "https://a.test/y", "a", false, /*to_internal=*/false);
  link("https://elsewhere.test/", "https://a.test/x", "a");
  auto r = run();
  EXPECT_NEAR(r.at("https://a.test/").pagerank, 1.0 / 3, 1e-15);
  EXPECT_NEAR(r.at("https://a.test/x").pagerank, 1.0 / 3, 1e-15);
  EXPECT_NEAR(r.at("https://a.test/y").pagerank, 1.0 / 3, 1e-15);

  // A followed anchor and a redirect do count (each pair once).
  link("https://a.test/", "https://a.test/x", "a");
  link("https://a.test/", "https://a.test/x", "a");
  link("https://a.test/y", "https://a.test/x", "redirect");
  r = run();
  EXPECT_GT(r.at("https://a.test/x").pagerank, r.at("https://a.test/").pagerank);
  EXPECT_EQ(r.at("https://a.test/").pagerank, r.at("https://a.test/y").pagerank);
  ASSERT_EQ(r.size(), 3u);  // rerunning replaces the rows
}

TEST_F(ComputeImportance, RepeatedPairsCountAsOneEdge) {
  // The page links to x three times (twice as an anchor, once as a redirect)
  // and to y once: one edge each, so x and y get the same share.
  page("https://a.test/", 0);
  page("https://a.test/x", 1);
  page("https://a.test/y", 1);
  link("https://a.test/", "https://a.test/x");
  link("https://a.test/", "https://a.test/x");
  link("https://a.test/", "https://a.test/x", "redirect");
  link("https://a.test/", "https://a.test/y");
  const auto r = run();
  EXPECT_EQ(r.at("https://a.test/x").pagerank, r.at("https://a.test/y").pagerank);
  EXPECT_LT(r.at("https://a.test/").pagerank, r.at("https://a.test/x").pagerank);
}

TEST_F(ComputeImportance, FirstRowOfADuplicatedUrlWins) {
  page("https://a.test/", 0);
  page("https://a.test/", 5, /*indexable=*/false);
  const auto r = run();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.at("https://a.test/").importance, 0.25);
}

TEST_F(ComputeImportance, NullDepthIsAnError) {
  exec("INSERT INTO resources (url, internal, depth) VALUES ('https://a.test/', true, NULL)");
  EXPECT_FALSE(compute_importance(*store_));
}

// Two databases with the same pages and links, pages and links inserted in
// opposite orders, give bit-identical ranks.
TEST(ComputeImportanceDeterminism, SameCrawlGivesIdenticalRanks) {
  constexpr int kPages = 60;
  std::vector<std::pair<int, int>> links;
  for (int i = 0; i < kPages; ++i) {
    for (int k = 1; k <= 7; ++k) links.emplace_back(i, (i * k * 7 + k * 13) % kPages);
  }
  auto build = [&](bool reversed) {
    TempDir dir("mlk-importance");
    auto store = open_crawl_store(dir.path() / "crawl.duckdb");
    EXPECT_TRUE(store);
    Connection& c = store->connection();
    // The pages stored in another order too, as crawls store them in the
    // order their fetches end.
    std::string sql = "INSERT INTO resources (url, internal, depth, indexable, found_via) VALUES ";
    for (int n = 0; n < kPages; ++n) {
      const int i = reversed ? kPages - 1 - n : n;
      sql += (n ? ", " : "") + std::string("('https://a.test/") + std::to_string(i) + "', true, " +
             std::to_string(i % 5) + ", true, 'link')";
    }
    EXPECT_TRUE(c.execute(sql));
    auto order = links;
    if (reversed) std::reverse(order.begin(), order.end());
    sql = "INSERT INTO links (from_url, to_url, kind, nofollow, to_internal) VALUES ";
    for (std::size_t i = 0; i < order.size(); ++i) {
      sql += (i ? ", " : "") + std::string("('https://a.test/") + std::to_string(order[i].first) +
             "', 'https://a.test/" + std::to_string(order[i].second) + "', 'a', false, true)";
    }
    EXPECT_TRUE(c.execute(sql));
    EXPECT_TRUE(compute_importance(*store));
    return read_importance(c);
  };
  const auto first = build(false);
  const auto second = build(true);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kPages));
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [url, v] : first) {
    EXPECT_EQ(bits(v.pagerank), bits(second.at(url).pagerank)) << url;
    EXPECT_EQ(bits(v.importance), bits(second.at(url).importance)) << url;
  }
}

}  // namespace
}  // namespace mlk
