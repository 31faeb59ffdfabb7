// The SQL console end to end (both opens, the statements, up to 1,001 rows
// read and converted) on a large crawl database.
//
//   sql_console_bench <database path> [runs] [memory]
//
// The database is one built by views_bench (1,000,000 URLs in the crawl
// layout); run that first. Reported for each query: the minimum and median
// of `runs` calls (default 7) of run_sql_blocking, the median CPU time of the
// process per call (all threads), the answer's row count,
// `truncated` and `elapsed_ms`; SELECT 1 shows what the two opens cost.
//
// First, each in a child process of its own: queries whose values DuckDB's
// memory_limit does not count (strings, lists, constants the binder copies
// into C++ values) or whose answer would be large, with the console's
// default limits: the time, the head of the answer (the out-of-memory error
// or the console's refusal of a large answer expected) and the child's
// resident memory before the query and at its peak (VmRSS / VmHWM, the peak
// reset just before the query). With a third argument only these run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The queries whose values DuckDB's memory_limit does not count, or which
// make a large answer.
constexpr const char* kMemoryShapes[] = {
    "SELECT length(repeat('x', 2000000000))",
    // A constant argument the binder evaluates into C++ values.
    "SELECT len(range(10000000))",
    "SELECT len(range(100000000))",
    "SELECT range(20000000)",
    "SELECT list(i) FROM range(100000000) t(i)",
    "SELECT list(i) FROM range(30000000) t(i)",
    "SELECT string_agg(repeat('x', 1000), '') FROM range(2000000)",
    "SELECT repeat('x', 900000000)",
    // Values that fit in memory but not in the answer.
    "SELECT repeat('x', 200000000)",
    "SELECT repeat(chr(1), 20000000)",
    "SELECT repeat('x', 100000) FROM range(1000)",
    "SELECT * FROM range(1000000000) t(i) ORDER BY i DESC",
    "WITH RECURSIVE t(n, s) AS (SELECT 1, 'x' UNION ALL SELECT n + 1, s || s FROM t WHERE n < 40) "
    "SELECT n, length(s) FROM t",
};

// One shape in a child process of its own, so that no shape finds memory
// that an earlier one left mapped: its time, the head of its answer (an
// error expected) and the child's resident memory before the query and at
// its peak (VmRSS / VmHWM, the peak reset just before the query).
void memory_case(const std::filesystem::path& path, const char* sql) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return;
  }
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("  %s\n    the process ended abnormally\n", sql);
    }
    return;
  }
  reset_peak();
  const double before = status_mb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto r = mlk::desktop_lib::run_sql_blocking(path, sql);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double peak = status_mb("VmHWM");
  std::string answer =
      r ? r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "error: " + r.error().to_string();
  const std::size_t size = answer.size();
  if (answer.size() > 160) answer = answer.substr(0, 160) + "...";
  if (const auto nl = answer.find('\n'); nl != std::string::npos) answer.resize(nl);
  const mlk::desktop_lib::SqlLimits limits;
  std::printf("  %s\n    %.1f ms, RSS before %.0f MB, peak %.0f MB, growth %.0f MB (limits %.0f + %.0f MB)\n"
              "    answer (%zu bytes): %s\n",
              sql, ms, before, peak, peak - before, static_cast<double>(limits.memory_limit) / 1e6,
              static_cast<double>(limits.heap_limit) / 1e6, size, answer.c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sql_console_bench <database path> [runs] [memory]\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "%s does not exist: build it with views_bench first\n", path.c_str());
    return 2;
  }
  for (const char* sql : kMemoryShapes) memory_case(path, sql);
  if (argc > 3) return 0;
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
