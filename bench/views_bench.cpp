// The crawl views and the URL grid on a large synthetic crawl database.
//
//   views_bench <database path> [runs] [only]
//
// When the file does not exist it is built first (about 40 s) and kept for
// later runs: 1,000,000 URLs (900,000 internal: HTML, images, CSS, JS,
// fonts, redirects, 404s, 500s, failures), 22 links per internal page (one to
// the home page, 21 to random URLs; 80% anchors) appended page by page as a
// crawl writes them (from_url clustered, to_url not), 1,500,000 issue rows
// (500,000 of one rule), importance for every internal URL and two
// extractors' values.
//
// Reported: the open time, then for each call on the open database the
// minimum and median of `runs` calls (default 7; the plain grid statements,
// which take seconds, run min(runs, 3) times): crawl_overview, crawl_issues,
// the first crawl_issue_rows page, crawl_resource_detail of a page and of
// the home page; the grid's pages as built beside the plain one-statement
// form (and whether their answers are the same), and crawl_resource_kinds.
// Each figure comes with the median CPU time of the process per call (all
// DuckDB threads): the work done, which a busy machine inflates far less.
// With `only`, just the figures whose name holds that text are measured, and
// "built" skips the plain statements.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/rule_catalogue.h"
#include "store/crawl_store.h"
#include "views/crawl_db.h"
#include "views/crawl_views.h"
#include "views/grid_reference.h"
#include "views/resource_grid.h"

namespace {

using Clock = std::chrono::steady_clock;
using mlk::desktop_lib::Json;
using mlk::desktop_lib::ResourcesQuery;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool check(const mlk::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().to_string().c_str());
  return static_cast<bool>(st);
}

// URL number i: 0 the home page, below 900,000 internal, the rest external.
constexpr const char* kUrlMacro =
    "CREATE TEMP MACRO url_of(i) AS CASE WHEN i = 0 THEN 'https://bench.test/' "
    "WHEN i < 900000 THEN 'https://bench.test/p/' || i "
    "ELSE 'https://ext' || (i % 1000) || '.example/x/' || i END";

bool build(const std::filesystem::path& path) {
  const auto start = Clock::now();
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
    rules += "(" + std::to_string(idx++) + ", '" + std::string(r.id) + "', '" +
             std::string(mlk::severity_text(r.severity)) + "')";
  }
  rules += ") t(idx, rule, severity)";
  // Kinds by i % 10: 0-5 HTML, 6 image, 7 CSS, 8 JS, 9 font; failures,
  // robots blocks, redirects, 404s and 500s spread over them.
  const std::string resources =
      "INSERT INTO resources SELECT url_of(i), i < 900000, CAST(i % 7 AS INTEGER), "
      "CASE WHEN i % 997 = 5 THEN 'error' WHEN i % 1999 = 6 THEN 'blocked_by_robots' ELSE 'fetched' END, "
      "CASE WHEN i % 997 = 5 OR i % 1999 = 6 THEN NULL WHEN i % 50 = 11 THEN 301 WHEN i % 100 = 12 THEN 404 "
      "WHEN i % 500 = 13 THEN 500 ELSE 200 END, "
      "CASE WHEN i % 997 = 5 THEN 'connection reset' END, "
      "CASE WHEN i % 997 = 5 OR i % 1999 = 6 OR i % 50 = 11 THEN NULL WHEN i % 10 < 6 THEN "
      "'text/html; charset=utf-8' WHEN i % 10 = 6 THEN 'image/png' WHEN i % 10 = 7 THEN 'text/css' "
      "WHEN i % 10 = 8 THEN 'application/javascript' ELSE 'font/woff2' END, "
      "1000 + (i * 37) % 600000, CAST((i * 13) % 1400 AS INTEGER), "
      "CASE WHEN i % 50 = 11 THEN url_of((i + 1) % 900000) END, "
      "CASE WHEN i % 10 < 6 AND i % 40 <> 0 THEN 'Page ' || (i % 50000) || ' about ' || "
      "['apples', 'pears', 'plums', 'figs'][1 + i % 4] END, "
      "CASE WHEN i % 10 < 6 AND i % 25 <> 0 THEN 'Description of page ' || (i % 80000) END, "
      "NULL, NULL, CASE WHEN i % 10 < 6 THEN url_of(i) END, "
      "CASE WHEN i % 10 < 6 THEN 'Heading ' || (i % 1000) END, CAST(i % 3 AS INTEGER), 2, "
      "CAST((i * 7) % 2000 AS INTEGER), 'h' || (i % 700000), i % 10 < 6 AND i % 50 <> 11, "
      "CASE WHEN i % 10 >= 6 THEN 'not_html' WHEN i % 50 = 11 THEN 'non_200' END, "
      "CASE WHEN i = 0 THEN 'start' ELSE 'link' END "
      "FROM range(1000000) t(i)";
  // 22 links per internal page, written page after page.
  const std::string links =
      "INSERT INTO links SELECT url_of(n // 22), "
      "CASE WHEN n % 22 = 0 THEN url_of(0) ELSE url_of(hash(n) % 1000000) END, "
      "CASE WHEN n % 22 = 0 THEN 'a' WHEN n % 10 = 1 THEN 'img' WHEN n % 10 = 2 THEN 'css' ELSE 'a' END, "
      "'anchor ' || (n % 22), n % 50 = 17, n % 22 = 0 OR hash(n) % 1000000 < 900000, NULL, false "
      "FROM range(19800000) t(n)";
  const std::string issues =
      "INSERT INTO issues SELECT r.rule, r.severity, url_of(hash(i) % 900000), "
      "CASE WHEN i % 3 = 0 THEN NULL ELSE 'element ' || (i % 11) END, 'detail ' || i "
      "FROM range(1500000) t(i) JOIN bench_rules r ON r.idx = CASE WHEN i < 500000 THEN 22 ELSE i % 45 END";
  const std::string rest =
      "INSERT INTO url_importance SELECT url_of(i), 1.0 / (1 + i), CASE WHEN i = 0 THEN 1.0 ELSE "
      "((i * 7919) % 1000) / 1000.0 END FROM range(900000) t(i);"
      "INSERT INTO extractions SELECT url_of(i), 'price', (i % 500) || '.99' FROM range(900000) t(i) "
      "WHERE i % 10 < 6;"
      "INSERT INTO extractions SELECT url_of(i), 'price', (i % 70) || '.49' FROM range(900000) t(i) "
      "WHERE i % 10 < 6 AND i % 9 = 0;"
      "INSERT INTO extractions SELECT url_of(i), 'sku', 'SKU-' || i FROM range(900000) t(i) WHERE i % 10 < 6;"
      "INSERT INTO crawl_meta VALUES ('start_url', 'https://bench.test/'), ('outcome', 'completed');";
  if (!check(c.execute(kUrlMacro), "macro") || !check(c.execute(rules), "rules") ||
      !check(c.execute(resources), "resources") || !check(c.execute(links), "links") ||
      !check(c.execute(issues), "issues") || !check(c.execute(rest), "rest") ||
      !check(store.set_meta("schema_version", mlk::CRAWL_SCHEMA_VERSION), "meta") ||
      !check(c.execute("CHECKPOINT"), "checkpoint")) {
    return false;
  }
  std::printf("built %s in %.1f s\n", path.c_str(), ms_since(start) / 1000);
  return true;
}

// CPU time of the whole process (all DuckDB threads), in ms: the work a
// call does, whatever else the machine runs.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Timing {
  double min = 0;
  double median = 0;
  double cpu_median = 0;
};

Timing time_runs(int runs, const std::function<void()>& call) {
  std::vector<double> ms;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    const double c = cpu_ms();
    const auto t = Clock::now();
    call();
    ms.push_back(ms_since(t));
    cpu.push_back(cpu_ms() - c);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return Timing{ms.front(), ms[ms.size() / 2], cpu[cpu.size() / 2]};
}

// Runs a view `runs` times; its first answer is kept in `answer`.
Timing time_view(int runs, const std::function<mlk::Result<Json>()>& view, Json* answer = nullptr) {
  bool first = true;
  return time_runs(runs, [&] {
    auto r = view();
    if (!r) {
      std::fprintf(stderr, "failed: %s\n", r.error().to_string().c_str());
      std::exit(1);
    }
    if (first && answer) *answer = std::move(r).value();
    first = false;
  });
}

void report(const char* what, const Timing& t) {
  std::printf("  %-44s min %9.1f ms   median %9.1f ms   (CPU %7.1f ms)\n", what, t.min, t.median, t.cpu_median);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: views_bench <database path> [runs]\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const int plain_runs = std::min(runs, 3);
  const std::string only = argc > 3 ? argv[3] : "";
  const bool plain_too = only != "built";
  auto wanted = [&](std::string_view name) {
    return only.empty() || !plain_too || name.find(only) != std::string_view::npos;
  };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::filesystem::exists(path) && !build(path)) return 1;

  std::printf("open_crawl_db:\n");
  if (wanted("open + version check"))
    report("open + version check", time_runs(runs, [&] {
             auto con = mlk::desktop_lib::open_crawl_db(path);
             if (!con) std::exit(1);
           }));
  auto opened = mlk::desktop_lib::open_crawl_db(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  mlk::Connection con = std::move(opened).value();
  using namespace mlk::desktop_lib;

  std::printf("views (after the open):\n");
  auto view = [&](const char* name, const std::function<mlk::Result<Json>()>& call) {
    if (wanted(name)) report(name, time_view(runs, call));
  };
  view("crawl_overview", [&] { return crawl_overview(con); });
  view("crawl_issues", [&] { return crawl_issues(con); });
  view("crawl_issue_rows (first page of 200)",
       [&] { return crawl_issue_rows(con, "missing-meta-description", 0, 200); });
  view("crawl_resource_detail (a page)", [&] { return crawl_resource_detail(con, "https://bench.test/p/123457"); });
  view("crawl_resource_detail (the home page)", [&] { return crawl_resource_detail(con, "https://bench.test/"); });

  struct GridCase {
    const char* name;
    ResourcesQuery query;
  };
  const std::vector<GridCase> cases = {
      {"internal HTML by title, search 'about plums'",
       ResourcesQuery{"internal", "html", {}, "about plums", "title", false, 0, 200}},
      {"internal by importance", ResourcesQuery{"internal", "", {}, "", "importance", true, 0, 200}},
      {"internal, two extraction columns", ResourcesQuery{"internal", "", {"price", "sku"}, "", "url", false, 0, 200}},
      {"internal by inlinks", ResourcesQuery{"internal", "", {}, "", "inlinks", true, 0, 200}},
      {"internal by URL, offset 800,000", ResourcesQuery{"internal", "", {}, "", "url", false, 800000, 200}},
  };
  std::printf("grid (count + page, built | plain statements):\n");
  for (const GridCase& g : cases) {
    if (!wanted(g.name)) continue;
    Json built_answer;
    Json plain_answer;
    const Timing built = time_view(
        runs, [&] { return crawl_resources(con, g.query); }, &built_answer);
    if (!plain_too) {
      std::printf("  %-44s built min %6.1f median %6.1f ms (CPU %6.1f)\n", g.name, built.min, built.median,
                  built.cpu_median);
      continue;
    }
    const Timing plain = time_view(
        plain_runs, [&] { return testing::reference_resources(con, g.query); }, &plain_answer);
    const bool same = testing::normalized_extractions(built_answer) == testing::normalized_extractions(plain_answer);
    std::printf(
        "  %-44s built min %6.1f median %6.1f ms (CPU %6.1f) | plain min %7.1f median %7.1f ms (CPU %7.1f) | %5.1fx "
        "| %s\n",
        g.name, built.min, built.median, built.cpu_median, plain.min, plain.median, plain.cpu_median,
        plain.median / built.median, same ? "same answer" : "ANSWERS DIFFER");
  }
  view("crawl_resource_kinds (internal)", [&] { return crawl_resource_kinds(con, "internal"); });
  return 0;
}
