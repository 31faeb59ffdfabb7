// End-of-crawl analysis on a large synthetic crawl: importance ranking, then
// the 45 issue rules.
//
//   analysis_bench [pages] [links] [database path]
//
// Defaults: 100,000 internal pages and 5,000,000 links in a fresh file in the
// temporary folder. The database is built with set-based SQL (not timed as
// part of the analysis); compute_importance and run_rules are timed
// separately and together. With MLK_BENCH_REUSE set, a database path that
// already holds a built crawl (also a real crawl's file) is analysed again
// without rebuilding it (and kept); MLK_BENCH_PER_RULE adds each rule's time
// on its own; MLK_BENCH_END_READS adds the reads that end a crawl run (issue
// rows, internal URLs, importance by URL).
//
// After each step a memory line: the step's peak resident set (the peak is
// reset before each step), the resident set after it, DuckDB's own account
// (duckdb_memory(): its buffer pool and its temporary files) and, when the
// process allocator is jemalloc, the bytes it holds resident.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "analysis/importance.h"
#include "analysis/rules.h"
#include "engine/crawl.h"
#include "store/crawl_store.h"
#include "util/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool check(const mlk::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().to_string().c_str());
  return static_cast<bool>(st);
}

long count(mlk::Connection& c, const std::string& sql) {
  auto r = c.query(sql);
  if (!r || !r->next()) return -1;
  auto v = r->get_int64(0);
  return v ? static_cast<long>(*v) : -1;
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return -1;
}

// Starts a new peak: writing 5 to clear_refs resets VmHWM to the current
// resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Resident bytes of jemalloc (when it is the process allocator), in MiB.
double allocator_resident_mib() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (!mallctl) return -1;
  std::uint64_t epoch = 1;
  size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
  size_t resident = 0;
  len = sizeof resident;
  if (mallctl("stats.resident", &resident, &len, nullptr, 0) != 0) return -1;
  return static_cast<double>(resident) / (1024.0 * 1024.0);
}

void memory_line(mlk::Connection& c, const char* step) {
  double duckdb_mib = -1;
  double temp_mib = -1;
  if (auto r = c.query("SELECT sum(memory_usage_bytes), sum(temporary_storage_bytes) FROM duckdb_memory()");
      r && r->next()) {
    if (auto v = r->get_int64(0)) duckdb_mib = static_cast<double>(*v) / (1024.0 * 1024.0);
    if (auto v = r->get_int64(1)) temp_mib = static_cast<double>(*v) / (1024.0 * 1024.0);
  }
  std::printf("  memory %-18s peak %6.0f MiB, after %6.0f MiB (DuckDB %5.0f MiB + temp %5.0f MiB, jemalloc %5.0f MiB)\n",
              step, status_mib("VmHWM"), status_mib("VmRSS"), duckdb_mib, temp_mib, allocator_resident_mib());
  reset_peak();
}

int bench(const std::filesystem::path& path, long pages, long links, bool reuse) {
  auto opened = mlk::open_crawl_store(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  mlk::CrawlStore store = std::move(opened).value();
  mlk::Connection& c = store.connection();

  const auto build_start = Clock::now();
  if (reuse) {
    std::printf("reusing %ld resources, %ld links\n", count(c, "SELECT count(*) FROM resources"),
                count(c, "SELECT count(*) FROM links"));
  }
  const std::string P = std::to_string(pages);
  // Pages: mostly indexable HTML answering 200; a share of 404s, 301s, slow,
  // thin, noindex and canonicalised pages, duplicate titles and contents.
  const std::string resources_sql =
      "INSERT INTO resources SELECT "
      "'https://bench.test/p/' || i, true, CAST(i % 12 AS INTEGER), "
      "CASE WHEN i % 500 = 7 THEN 'error' ELSE 'fetched' END, "
      "CASE WHEN i % 500 = 7 THEN NULL WHEN i % 100 = 3 THEN 404 WHEN i % 100 = 5 THEN 301 ELSE 200 END, "
      "CASE WHEN i % 500 = 7 THEN 'connection reset' END, "
      "'text/html; charset=utf-8', 20000 + (i * 37) % 600000, CAST((i * 13) % 1400 AS INTEGER), "
      "CASE WHEN i % 100 = 5 THEN 'https://bench.test/p/' || ((i + 1) % " + P + ") END, "
      "CASE WHEN i % 40 = 0 THEN NULL ELSE 'Page title number ' || (i % 30000) || ' of the bench site' END, "
      "CASE WHEN i % 25 = 0 THEN NULL ELSE repeat('d', 50 + i % 150) || (i % 20000) END, "
      "CASE WHEN i % 50 = 9 THEN 'noindex' END, NULL, "
      "CASE WHEN i % 3 = 0 THEN NULL WHEN i % 60 = 1 THEN 'https://bench.test/p/' || (i - 1) "
      "ELSE 'https://bench.test/p/' || i END, "
      "'Heading', CAST(i % 4 AS INTEGER), 2, CAST((i * 7) % 900 AS INTEGER), "
      "'h' || (i % 90000), "
      "NOT (i % 50 = 9 OR i % 60 = 1 OR i % 100 IN (3, 5) OR i % 500 = 7), "
      "CASE WHEN i % 50 = 9 THEN 'noindex' WHEN i % 60 = 1 THEN 'canonicalised' "
      "WHEN i % 100 IN (3, 5) THEN 'non_200' WHEN i % 500 = 7 THEN 'no_response' END, "
      "CASE WHEN i = 0 THEN 'start' WHEN i % 10 = 0 THEN 'sitemap' ELSE 'link' END "
      "FROM range(" + P + ") t(i)";
  // Links: about links/pages per page; 90% anchors (2% nofollow), the rest
  // images, canonicals, hreflang and redirects, spread by a hash.
  const std::string links_sql =
      "INSERT INTO links SELECT "
      "'https://bench.test/p/' || (i % " + P + "), "
      "'https://bench.test/p/' || (hash(i) % " + P + "), "
      "CASE WHEN i % 20 = 0 THEN 'img' WHEN i % 50 = 1 THEN 'canonical' WHEN i % 50 = 2 THEN 'hreflang' "
      "WHEN i % 200 = 3 THEN 'redirect' ELSE 'a' END, "
      "CASE WHEN i % 40 = 0 THEN NULL ELSE 'anchor ' || (i % 1000) END, "
      "i % 50 = 17, true, NULL, false "
      "FROM range(" + std::to_string(links) + ") t(i)";
  const std::string extras_sql =
      "INSERT INTO sitemap_urls SELECT 'https://bench.test/sitemap.xml', 'https://bench.test/p/' || i, NULL "
      "FROM range(0, " + P + ", 3) t(i);"
      "INSERT INTO sitemaps VALUES ('https://bench.test/sitemap.xml', 200, 'urlset', NULL, 0);"
      "INSERT INTO traps SELECT 'https://bench.test/p/' || (i % 100), 'https://bench.test/p/x?q=' || i, "
      "'too many query-string variants of one path' FROM range(5000) t(i);"
      "INSERT INTO render_diff SELECT 'https://bench.test/p/' || i, 'Old', NULL, NULL, NULL, 100, "
      "CAST(100 + i % 300 AS INTEGER), CAST(i % 3 AS INTEGER), NULL FROM range(0, " + P + ", 10) t(i);"
      "INSERT INTO structured_data SELECT 'https://bench.test/p/' || i, 'json-ld', 'Product', "
      "CASE WHEN i % 7 = 0 THEN 'unexpected end' END FROM range(0, " + P + ", 2) t(i);"
      "INSERT INTO crawl_meta VALUES ('start_url', 'https://bench.test/p/0');";
  if (!reuse && (!check(c.execute(resources_sql), "resources") || !check(c.execute(links_sql), "links") ||
      !check(c.execute(extras_sql), "extras"))) {
    return 1;
  }
  if (!reuse) {
    std::printf("built %ld resources, %ld links in %.2f s\n", count(c, "SELECT count(*) FROM resources"),
              count(c, "SELECT count(*) FROM links"), seconds_since(build_start));
  }

  if (const char* sql = std::getenv("MLK_BENCH_SQL"); sql && !check(c.execute(sql), "MLK_BENCH_SQL")) return 1;
  memory_line(c, "opened");
  // As the crawl's end sequence does.
  if (!check(store.prepare_analysis(), "prepare_analysis")) return 1;
  mlk::release_free_memory();
  const auto importance_start = Clock::now();
  if (!check(mlk::compute_importance(store), "compute_importance")) return 1;
  mlk::release_free_memory();
  const double importance_s = seconds_since(importance_start);
  std::printf("compute_importance: %.2f s (%ld rows)\n", importance_s,
              count(c, "SELECT count(*) FROM url_importance"));
  memory_line(c, "compute_importance");

  const auto rules_start = Clock::now();
  if (!check(mlk::run_rules(store), "run_rules")) return 1;
  const double rules_s = seconds_since(rules_start);
  std::printf("run_rules: %.2f s (%ld issues)\n", rules_s, count(c, "SELECT count(*) FROM issues"));
  memory_line(c, "run_rules");
  std::printf("total: %.2f s\n", importance_s + rules_s);

  if (std::getenv("MLK_BENCH_END_READS")) {
    // As a crawl run does before its end reads.
    const auto checkpoint_start = Clock::now();
    if (!check(store.checkpoint(), "checkpoint")) return 1;
    std::printf("checkpoint: %.2f s\n", seconds_since(checkpoint_start));
    memory_line(c, "checkpoint");
  }

  // Kept until the store has closed, as a crawl run keeps them.
  mlk::CrawlRunResult result;
  if (std::getenv("MLK_BENCH_END_READS")) {
    const auto reads_start = Clock::now();
    mlk::release_free_memory();
    if (!check(mlk::read_end_rows(c, result), "read_end_rows")) return 1;
    std::printf("end reads: %.2f s (%zu issue rows, %zu internal URLs, %zu importance values)\n",
                seconds_since(reads_start), result.issue_rows->size(), result.internal_urls->size(),
                result.importance_by_url->size());
    memory_line(c, "end reads");
  }

  if (std::getenv("MLK_BENCH_PER_RULE")) {
    // Each rule alone, for finding the slow ones.
    for (const mlk::Rule& rule : mlk::rule_catalogue()) {
      const auto t = Clock::now();
      if (!check(mlk::run_rules(c, std::span<const mlk::Rule>(&rule, 1)), "rule")) return 1;
      std::printf("  %-28s %.3f s\n", std::string(rule.id).c_str(), seconds_since(t));
    }
  }
  // Closing writes what is still only in the write-ahead log to the file.
  const auto close_start = Clock::now();
  { mlk::CrawlStore closing = std::move(store); }
  std::printf("close: %.2f s\n  memory %-18s peak %6.0f MiB, after %6.0f MiB\n", seconds_since(close_start), "close",
              status_mib("VmHWM"), status_mib("VmRSS"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long pages = argc > 1 ? std::atol(argv[1]) : 100000;
  const long links = argc > 2 ? std::atol(argv[2]) : 5000000;
  if (pages <= 0 || links < 0) {
    std::fprintf(stderr, "usage: analysis_bench [pages > 0] [links >= 0] [database path]\n");
    return 2;
  }
  const bool own_dir = argc <= 3;
  const fs::path dir = own_dir ? fs::temp_directory_path() / ("mlk-analysis-bench-" + std::to_string(::getpid()))
                               : fs::path(argv[3]).parent_path();
  const fs::path path = own_dir ? dir / "crawl.duckdb" : fs::path(argv[3]);
  const bool reuse = !own_dir && std::getenv("MLK_BENCH_REUSE") && fs::exists(path);
  if (own_dir) fs::create_directories(dir);
  if (!reuse) {
    fs::remove(path);
    fs::remove(fs::path(path.string() + ".wal"));
  }
  const int rc = bench(path, pages, links, reuse);
  if (own_dir) fs::remove_all(dir);
  return rc;
}
