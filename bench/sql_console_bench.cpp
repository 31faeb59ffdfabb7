// The SQL console end to end (both opens, the statements, up to 1,001 rows
// read and converted) on a large crawl database.
//
//   sql_console_bench <database path> [runs]
//
// The database is one built by views_bench (1,000,000 URLs in the crawl
// layout); run that first. Reported for each query: the minimum and median
// of `runs` calls (default 7) of run_sql_blocking, the median CPU time of the
// process per call (all threads), the answer's row count,
// `truncated` and `elapsed_ms`; SELECT 1 shows what the two opens cost.
//
// First, once: a query whose value DuckDB's memory_limit does not count
// (SELECT length(repeat('x', 2000000000)), a 2 GB string), with the
// console's default limit: its time, its answer (the out-of-memory error
// expected) and the process's resident memory before it and at its peak
// (VmRSS / VmHWM, the peak reset just before the query).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "views/sql_console.h"

namespace {

// CPU milliseconds of this process so far (all threads, DuckDB's included):
// the work done, which a busy machine does not inflate as it does wall time.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return 1000.0 * static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

// Starts a new VmHWM peak at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void memory_case(const std::filesystem::path& path) {
  const char* sql = "SELECT length(repeat('x', 2000000000))";
  reset_peak();
  const double before = status_mb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto r = mlk::desktop_lib::run_sql_blocking(path, sql);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string answer = r ? r->dump() : "error: " + r.error().to_string();
  if (const auto nl = answer.find('\n'); nl != std::string::npos) answer.resize(nl);
  std::printf("  %s\n    %.1f ms, RSS before %.0f MB, peak %.0f MB (limit %.0f MB)\n    answer: %s\n", sql, ms, before,
              status_mb("VmHWM"), static_cast<double>(mlk::desktop_lib::SqlLimits{}.memory_limit) / 1e6,
              answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sql_console_bench <database path> [runs]\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "%s does not exist: build it with views_bench first\n", path.c_str());
    return 2;
  }
  memory_case(path);
  const std::vector<std::pair<const char*, const char*>> queries = {
      {"SELECT 1 (about the opens)", "SELECT 1"},
      {"SELECT * FROM resources", "SELECT * FROM resources"},
      {"GROUP BY, 1,000 groups", "SELECT hash(url) % 1000 AS g, count(*) AS n FROM resources GROUP BY g"},
  };
  for (const auto& [name, sql] : queries) {
    std::vector<double> ms;
    std::vector<double> cpu;
    mlk::desktop_lib::Json last;
    for (int i = 0; i < runs; ++i) {
      const double c = cpu_ms();
      const auto start = std::chrono::steady_clock::now();
      auto r = mlk::desktop_lib::run_sql_blocking(path, sql);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      cpu.push_back(cpu_ms() - c);
      if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", name, r.error().to_string().c_str());
        return 1;
      }
      last = std::move(r).value();
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("  %-28s min %8.1f ms   median %8.1f ms   CPU median %8.1f ms   rows %zu truncated %s elapsed_ms %s\n",
                name, ms.front(), ms[ms.size() / 2], cpu[cpu.size() / 2], last["rows"].size(), last["truncated"].dump().c_str(),
                last["elapsed_ms"].dump().c_str());
  }
  return 0;
}
