// The comparison of two large synthetic crawls.
//
//   compare_bench <data folder> [runs]
//
// When the folder holds no crawls yet they are built first and kept for
// later runs: crawl 1 (base) with 1,000,000 internal URLs and crawl 2
// (target) with 5% of them removed, 5% new URLs added and 10% changed (title,
// and every other one of those also its content hash), 100,000 external URLs
// and 500,000 issue rows each, and their rows in the application database.
//
// Reported, for `runs` calls each (default 3): minimum and median wall time
// of compare_summary, of the first compare_page of 200 rows, and of one with
// a field filter and a search, with the median CPU time of the process per
// call (all threads); the machine's core count.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/settings.h"
#include "state/app_db.h"
#include "state/app_state.h"
#include "store/crawl_store.h"
#include "views/comparison.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU milliseconds of this process so far (all threads, DuckDB's included):
// the work done, which a busy machine does not inflate as it does wall time.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return 1000.0 * static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool check(const mlk::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().to_string().c_str());
  return static_cast<bool>(st);
}

// URL i of the site; a target crawl keeps i % 20 != 0 of 0..999,999, changes
// i % 10 == 1, and adds 1,000,000..1,049,999.
bool build_crawl(const std::filesystem::path& path, bool target) {
  std::filesystem::create_directories(path.parent_path());
  auto opened = mlk::open_crawl_store(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return false;
  }
  mlk::CrawlStore store = std::move(opened).value();
  mlk::Connection& c = store.connection();
  const std::string range = target ? "(SELECT i FROM range(1050000) t(i) WHERE i >= 1000000 OR i % 20 <> 0)"
                                   : "(SELECT i FROM range(1000000) t(i))";
  const std::string changed = target ? "i % 10 = 1" : "false";
  const std::string resources =
      "INSERT INTO resources (url, internal, depth, outcome, status, content_type, title, meta_description, "
      "canonical, h1, word_count, content_hash, indexable, indexability) "
      "SELECT 'https://bench.test/p/' || i, true, 3, 'fetched', CASE WHEN i % 50 = 7 THEN 404 ELSE 200 END, "
      "'text/html', CASE WHEN " + changed + " THEN 'New title ' ELSE 'Title ' END || i, "
      "'Description ' || (i % 9000), 'https://bench.test/p/' || i, 'Heading ' || (i % 1000), "
      "CAST(i % 2000 AS INTEGER), CASE WHEN " + changed + " AND i % 20 = 1 THEN 'n' ELSE 'h' END || i, "
      "i % 50 <> 7, CASE WHEN i % 50 = 7 THEN 'non_200' END FROM " + range + ";"
      "INSERT INTO resources (url, internal, status) SELECT 'https://ext.example/' || i, false, 200 "
      "FROM range(100000) t(i);";
  const std::string issues =
      "INSERT INTO issues SELECT ['missing-h1', 'missing-title', 'thin-content', 'broken-internal-link'][1 + i % 4], "
      "['warning', 'warning', 'notice', 'critical'][1 + i % 4], 'https://bench.test/p/' || (i * 2 + " +
      std::string(target ? "1" : "0") + " * (i % 3 = 0)::INTEGER), CASE WHEN i % 5 = 0 THEN 'img' END, 'detail' "
      "FROM range(500000) t(i);";
  return check(c.execute(resources), "resources") && check(c.execute(issues), "issues") &&
         check(store.set_meta("schema_version", mlk::CRAWL_SCHEMA_VERSION), "meta") &&
         check(c.execute("CHECKPOINT"), "checkpoint");
}

bool build(const std::filesystem::path& dir) {
  const auto start = Clock::now();
  std::filesystem::create_directories(dir);
  auto db = mlk::desktop_lib::open_app_db(dir);
  if (!db) {
    std::fprintf(stderr, "app db: %s\n", db.error().to_string().c_str());
    return false;
  }
  const std::string settings =
      mlk::crawl_config_to_json(mlk::default_crawl_config(*mlk::parse_url("https://bench.test/")));
  if (!check(db->execute("INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES "
                         "(1, 'bench', 'https://bench.test/', '{}', 0)"),
             "project")) {
    return false;
  }
  for (std::int64_t id : {1, 2}) {
    auto insert = db->prepare(
        "INSERT INTO crawls (id, project_id, config_json, started_at, finished_at, outcome, number) "
        "VALUES (?, 1, ?, 0, 1, 'completed', ?)");
    if (!insert || !check(insert->execute(id, settings, id), "crawl row")) return false;
    if (!build_crawl(mlk::desktop_lib::crawl_db_path(dir, id), id == 2)) return false;
  }
  std::printf("built %s in %.1f s\n", dir.c_str(), ms_since(start) / 1000);
  return true;
}

void report(const char* what, int runs, const std::function<mlk::Result<mlk::desktop_lib::Json>()>& call) {
  std::vector<double> ms;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    const double c = cpu_ms();
    const auto t = Clock::now();
    auto r = call();
    ms.push_back(ms_since(t));
    cpu.push_back(cpu_ms() - c);
    if (!r) {
      std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
      std::exit(1);
    }
    if (i == 0) std::printf("  %s: %.200s\n", what, r->dump().c_str());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("  %-40s min %9.1f ms   median %9.1f ms   (CPU median %9.1f ms)\n", what, ms.front(), ms[ms.size() / 2],
              cpu[cpu.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: compare_bench <data folder> [runs]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!std::filesystem::exists(mlk::desktop_lib::crawl_db_path(dir, 2)) && !build(dir)) return 1;
  auto db = mlk::desktop_lib::open_app_db(dir);
  if (!db) return 1;
  mlk::desktop_lib::AppState state(dir, std::move(db).value(), mlk::platform::InstanceLock());
  using namespace mlk::desktop_lib;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  report("compare_summary", runs, [&] { return compare_summary(state, 1, 2); });
  report("compare_page (first 200 rows)", runs,
         [&] { return compare_page(state, 1, 2, {"all", std::nullopt, ""}, 0, 200); });
  report("compare_page (title, search '99')", runs,
         [&] { return compare_page(state, 1, 2, {"all", "title", "99"}, 0, 200); });
  return 0;
}
