// The crawl views and the URL grid on a large synthetic crawl database.
//
//   views_bench <database path> [runs] [only]
//
// When the file does not exist it is built first (about 40 s, crawl_fixture.h)
// and kept for later runs: 1,000,000 URLs (900,000 internal: HTML, images,
// CSS, JS, fonts, redirects, 404s, 500s, failures), 22 links per internal
// page (one to the home page, 21 to random URLs; 80% anchors) appended page
// by page as a crawl writes them (from_url clustered, to_url not), 1,500,000
// issue rows (500,000 of one rule), importance for every internal URL and two
// extractors' values.
//
// Reported: the open time; the grid's pages as commands that open the file
// for each call, once with the file's instance closed before every call
// (each reads the file anew), once with the instance kept between calls
// as the views keep it, and once as the first page after another view (the
// overview) opened the file and its warm-up ended; then for each call on the
// open database (its warm-up ended) the
// minimum and median of `runs` calls (for the grid also the first call's
// time, before any inlink counts are kept in memory) (default 7; the plain grid statements,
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

#include "crawl_fixture.h"
#include "views/crawl_db.h"
#include "views/crawl_views.h"
#include "views/grid_reference.h"
#include "views/resource_grid.h"

namespace {

using Clock = std::chrono::steady_clock;
using mlk::desktop_lib::Json;
using mlk::desktop_lib::ResourcesQuery;
using namespace mlk::desktop_lib;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool build(const std::filesystem::path& path) {
  const auto start = Clock::now();
  if (!mlk::bench::build_crawl_fixture(path)) return false;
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
  double first = 0;  // the first call: nothing the process keeps in memory yet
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
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return Timing{first, ms.front(), ms[ms.size() / 2], cpu[cpu.size() / 2]};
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

// A view command as read_crawl_db runs it: the file opened, `read`, then
// the warm-up a first command starts.
mlk::Result<Json> command_on(const std::filesystem::path& path,
                             const std::function<mlk::Result<Json>(mlk::Connection&)>& read) {
  MLK_TRY_ASSIGN(mlk::Connection c, open_crawl_db(path));
  auto answer = read(c);
  warm_up_crawl_db(c);
  return answer;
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
  // As the application runs a command: the database opened for the call
  // and let go after it. "anew" stops the registry keeping the instance
  // before each call (every call reads the file into a fresh instance);
  // "kept" lets the registry keep it between calls, as the views do (its
  // first call starts from a closed file too).
  std::printf("grid per command (open + count + page; file opened anew | instance kept | after a first view):\n");
  for (const GridCase& g : cases) {
    if (!wanted(g.name) || std::string_view(g.name).find("inlinks") != std::string_view::npos) continue;
    auto command = [&] { return command_on(path, [&](mlk::Connection& c) { return crawl_resources(c, g.query); }); };
    mlk::close_kept_databases();
    testing::keep_inlinks_from(1'000);
    const Timing anew = time_view(runs, [&] {
      mlk::close_kept_databases();
      return command();
    });
    mlk::close_kept_databases();
    testing::keep_inlinks_from(1'000);
    const Timing kept = time_view(runs, command);
    // The grid as the first page after another view opened the file (the
    // overview, as the application shows it first) and its warm-up ended.
    std::vector<double> after_ms;
    for (int i = 0; i < runs; ++i) {
      mlk::close_kept_databases();
      testing::keep_inlinks_from(1'000);
      if (!command_on(path, [](mlk::Connection& c) { return crawl_overview(c); })) std::exit(1);
      mlk::wait_for_warm_ups();
      after_ms.push_back(time_view(1, command).first);
    }
    std::sort(after_ms.begin(), after_ms.end());
    std::printf(
        "  %-44s anew first %6.1f median %6.1f ms (CPU %6.1f) | kept first %6.1f median %6.1f ms (CPU %6.1f) | "
        "after a first view min %6.1f median %6.1f ms\n",
        g.name, anew.first, anew.median, anew.cpu_median, kept.first, kept.median, kept.cpu_median, after_ms.front(),
        after_ms[after_ms.size() / 2]);
  }
  mlk::close_kept_databases();

  auto opened = mlk::desktop_lib::open_crawl_db(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  mlk::Connection con = std::move(opened).value();
  // The figures below are of the views alone, after the warm-up a first
  // view starts.
  warm_up_crawl_db(con);
  mlk::wait_for_warm_ups();
  std::printf("views (after the open and its warm-up):\n");
  auto view = [&](const char* name, const std::function<mlk::Result<Json>()>& call) {
    if (wanted(name)) report(name, time_view(runs, call));
  };
  view("crawl_overview", [&] { return crawl_overview(con); });
  view("crawl_issues", [&] { return crawl_issues(con); });
  view("crawl_issue_rows (first page of 200)",
       [&] { return crawl_issue_rows(con, "missing-meta-description", 0, 200); });
  view("crawl_resource_detail (a page)", [&] { return crawl_resource_detail(con, "https://bench.test/p/123457"); });
  view("crawl_resource_detail (the home page)", [&] { return crawl_resource_detail(con, "https://bench.test/"); });

  std::printf("grid (count + page, built | plain statements):\n");
  for (const GridCase& g : cases) {
    if (!wanted(g.name)) continue;
    Json built_answer;
    Json plain_answer;
    // Each case starts with no inlink counts kept from an earlier one.
    testing::keep_inlinks_from(1'000);
    const Timing built = time_view(
        runs, [&] { return crawl_resources(con, g.query); }, &built_answer);
    if (!plain_too) {
      std::printf("  %-44s built first %6.1f min %6.1f median %6.1f ms (CPU %6.1f)\n", g.name, built.first,
                  built.min, built.median, built.cpu_median);
      continue;
    }
    const Timing plain = time_view(
        plain_runs, [&] { return testing::reference_resources(con, g.query); }, &plain_answer);
    const bool same = testing::normalized_extractions(built_answer) == testing::normalized_extractions(plain_answer);
    std::printf(
        "  %-44s built first %6.1f min %6.1f median %6.1f ms (CPU %6.1f) | plain min %7.1f median %7.1f ms (CPU "
        "%7.1f) | %5.1fx | %s\n",
        g.name, built.first, built.min, built.median, built.cpu_median, plain.min, plain.median, plain.cpu_median,
        plain.median / built.median, same ? "same answer" : "ANSWERS DIFFER");
  }
  view("crawl_resource_kinds (internal)", [&] { return crawl_resource_kinds(con, "internal"); });
  return 0;
}
