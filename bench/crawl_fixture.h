// A synthetic crawl database for the benchmarks, written with set-based SQL:
// `internal` internal URLs (HTML, images, CSS, JS, fonts, redirects, 404s,
// 500s, failures), `external` external ones, `links_per_page` links per
// internal page (one to the home page, the rest to random URLs; 80% anchors)
// appended page by page as a crawl writes them (from_url clustered, to_url
// not), 1,500,000 issue rows (500,000 of one rule), importance for every
// internal URL and the values of two extractors ("price" and "sku").
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "analysis/rule_catalogue.h"
#include "store/crawl_store.h"

namespace mlk::bench {

struct FixtureSize {
  std::int64_t internal = 900000;
  std::int64_t external = 100000;
  std::int64_t links_per_page = 22;
};

inline bool fixture_step(const mlk::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().to_string().c_str());
  return static_cast<bool>(st);
}

inline bool build_crawl_fixture(const std::filesystem::path& path, const FixtureSize& size = {}) {
  const std::string internal = std::to_string(size.internal);
  const std::string total = std::to_string(size.internal + size.external);
  const std::string per_page = std::to_string(size.links_per_page);
  const std::string link_rows = std::to_string(size.internal * size.links_per_page);
  // URL number i: 0 the home page, below `internal` internal, the rest external.
  const std::string url_macro =
      "CREATE TEMP MACRO url_of(i) AS CASE WHEN i = 0 THEN 'https://bench.test/' "
      "WHEN i < " + internal + " THEN 'https://bench.test/p/' || i "
      "ELSE 'https://ext' || (i % 1000) || '.example/x/' || i END";
  std::filesystem::create_directories(path.parent_path());
  auto opened = mlk::open_crawl_store(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return false;
  }
  mlk::CrawlStore store = std::move(opened).value();
  mlk::Connection& c = store.connection();
  std::string rules = "CREATE TEMP TABLE bench_rules AS SELECT * FROM (VALUES ";
  int idx = 0;
  for (const mlk::Rule& r : mlk::rule_catalogue()) {
    if (idx > 0) rules += ", ";
    rules += '(';
    rules += std::to_string(idx++);
    rules += ", '";
    rules += r.id;
    rules += "', '";
    rules += mlk::severity_text(r.severity);
    rules += "')";
  }
  rules += ") t(idx, rule, severity)";
  // Kinds by i % 10: 0-5 HTML, 6 image, 7 CSS, 8 JS, 9 font; failures,
  // robots blocks, redirects, 404s and 500s spread over them.
  const std::string resources =
      "INSERT INTO resources SELECT url_of(i), i < " + internal + ", "
      "CAST(i % 7 AS INTEGER), "
      "CASE WHEN i % 997 = 5 THEN 'error' WHEN i % 1999 = 6 THEN 'blocked_by_robots' ELSE 'fetched' END, "
      "CASE WHEN i % 997 = 5 OR i % 1999 = 6 THEN NULL WHEN i % 50 = 11 THEN 301 WHEN i % 100 = 12 THEN 404 "
      "WHEN i % 500 = 13 THEN 500 ELSE 200 END, "
      "CASE WHEN i % 997 = 5 THEN 'connection reset' END, "
      "CASE WHEN i % 997 = 5 OR i % 1999 = 6 OR i % 50 = 11 THEN NULL WHEN i % 10 < 6 THEN "
      "'text/html; charset=utf-8' WHEN i % 10 = 6 THEN 'image/png' WHEN i % 10 = 7 THEN 'text/css' "
      "WHEN i % 10 = 8 THEN 'application/javascript' ELSE 'font/woff2' END, "
      "1000 + (i * 37) % 600000, CAST((i * 13) % 1400 AS INTEGER), "
      "CASE WHEN i % 50 = 11 THEN url_of((i + 1) % " + internal + ") END, "
      "CASE WHEN i % 10 < 6 AND i % 40 <> 0 THEN 'Page ' || (i % 50000) || ' about ' || "
      "['apples', 'pears', 'plums', 'figs'][1 + i % 4] END, "
      "CASE WHEN i % 10 < 6 AND i % 25 <> 0 THEN 'Description of page ' || (i % 80000) END, "
      "NULL, NULL, CASE WHEN i % 10 < 6 THEN url_of(i) END, "
      "CASE WHEN i % 10 < 6 THEN 'Heading ' || (i % 1000) END, CAST(i % 3 AS INTEGER), 2, "
      "CAST((i * 7) % 2000 AS INTEGER), 'h' || (i % 700000), i % 10 < 6 AND i % 50 <> 11, "
      "CASE WHEN i % 10 >= 6 THEN 'not_html' WHEN i % 50 = 11 THEN 'non_200' END, "
      "CASE WHEN i = 0 THEN 'start' ELSE 'link' END "
      "FROM range(" + total + ") t(i)";
  // `links_per_page` links per internal page, written page after page.
  const std::string links =
      "INSERT INTO links SELECT url_of(n // " + per_page + "), "
      "CASE WHEN n % " + per_page + " = 0 THEN url_of(0) ELSE url_of(hash(n) % " + total + ") END, "
      "CASE WHEN n % " + per_page + " = 0 THEN 'a' WHEN n % 10 = 1 THEN 'img' WHEN n % 10 = 2 THEN 'css' "
      "ELSE 'a' END, 'anchor ' || (n % " + per_page + "), n % 50 = 17, n % " + per_page + " = 0 OR hash(n) % " +
      total + " < " + internal + ", NULL, false FROM range(" + link_rows + ") t(n)";
  const std::string issues =
      "INSERT INTO issues SELECT r.rule, r.severity, url_of(hash(i) % " + internal + "), "
      "CASE WHEN i % 3 = 0 THEN NULL ELSE 'element ' || (i % 11) END, 'detail ' || i "
      "FROM range(1500000) t(i) JOIN bench_rules r ON r.idx = CASE WHEN i < 500000 THEN 22 ELSE i % 45 END";
  const std::string rest =
      "INSERT INTO url_importance SELECT url_of(i), 1.0 / (1 + i), CASE WHEN i = 0 THEN 1.0 ELSE "
      "((i * 7919) % 1000) / 1000.0 END FROM range(" + internal + ") t(i);"
      "INSERT INTO extractions SELECT url_of(i), 'price', (i % 500) || '.99' FROM range(" + internal + ") t(i) "
      "WHERE i % 10 < 6;"
      "INSERT INTO extractions SELECT url_of(i), 'price', (i % 70) || '.49' FROM range(" + internal + ") t(i) "
      "WHERE i % 10 < 6 AND i % 9 = 0;"
      "INSERT INTO extractions SELECT url_of(i), 'sku', 'SKU-' || i FROM range(" + internal + ") t(i) WHERE i % 10 < 6;"
      "INSERT INTO crawl_meta VALUES ('start_url', 'https://bench.test/'), ('outcome', 'completed');";
  if (!fixture_step(c.execute(url_macro), "macro") || !fixture_step(c.execute(rules), "rules") ||
      !fixture_step(c.execute(resources), "resources") || !fixture_step(c.execute(links), "links") ||
      !fixture_step(c.execute(issues), "issues") || !fixture_step(c.execute(rest), "rest") ||
      !fixture_step(store.set_meta("schema_version", mlk::CRAWL_SCHEMA_VERSION), "meta") ||
      !fixture_step(c.execute("CHECKPOINT"), "checkpoint")) {
    return false;
  }
  return true;
}

}  // namespace mlk::bench
