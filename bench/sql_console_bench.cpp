// The SQL console end to end (the check, the worker, the statements, up to
// 1,001 rows read and converted, the answer carried back) on a large crawl
// database.
//
//   sql_console_bench <database path> [runs] [memory|parallel|queries]
//   sql_console_bench <database path> 1 query <SQL>
//
// The database is one built by views_bench (1,000,000 URLs in the crawl
// layout); run that first. Queries run in workers of the built program
// (marrowlark --sql-worker), as in the application.
//
// First, one at a time: queries whose values DuckDB's memory_limit does not
// count (strings, lists, constants the binder copies into C++ values) or
// whose answer would be large, with the console's default limits: the time,
// the head of the answer (the out-of-memory error or the console's refusal
// of a large answer expected) and the peak resident memory of this process
// and its workers together (sampled every 10 ms). With "memory" only these
// run; "query" runs the one query given the same way.
//
// Then, eight of the heavy queries at once: the peak of the resident memory
// of this process and all its workers together (sampled every 10 ms), beside
// this process's own size before. With "parallel" only this runs.
//
// Last ("queries": only these), for each ordinary query: the minimum and
// median of `runs` calls (default 7) of run_sql_blocking, the median CPU time
// of this process per call (the program's share: its check of the file,
// handing the job over, reading the answer), the answer's row count,
// `truncated` and `elapsed_ms`; SELECT 1 shows what the check, the worker
// and the open cost.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/proc_table.h"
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

// The resident size in MB of this process and every process below it.
double family_rss_mb() {
  const auto table = mlk::testing::process_table();
  long pages = 0;
  for (const auto& st : table) pages += st.pid == getpid() ? st.rss_pages : 0;
  for (const auto& st : mlk::testing::descendants_of(getpid(), table)) pages += st.rss_pages;
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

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

// Runs `work` while sampling the resident size of this process and its
// workers every 10 ms; the peak in MB.
template <class Work>
double family_peak(Work&& work) {
  std::atomic<bool> done{false};
  std::atomic<double> peak{family_rss_mb()};
  std::thread sampler([&] {
    while (!done.load()) {
      const double now = family_rss_mb();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  work();
  done.store(true);
  sampler.join();
  return peak.load();
}

std::string head_of(const mlk::Result<mlk::desktop_lib::Json>& r, std::size_t& size) {
  std::string answer =
      r ? r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "error: " + r.error().to_string();
  size = answer.size();
  if (answer.size() > 160) answer = answer.substr(0, 160) + "...";
  if (const auto nl = answer.find('\n'); nl != std::string::npos) answer.resize(nl);
  return answer;
}

// One query: its time, the head of its answer, and the peak of this
// process and its workers together beside this process's size before.
void memory_case(const std::filesystem::path& path, const char* sql) {
  const double before = family_rss_mb();
  mlk::Result<mlk::desktop_lib::Json> r = mlk::Error("not run");
  double ms = 0;
  const double peak = family_peak([&] {
    const auto start = std::chrono::steady_clock::now();
    r = mlk::desktop_lib::run_sql_blocking(path, sql);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  });
  std::size_t size = 0;
  const std::string answer = head_of(r, size);
  const mlk::desktop_lib::SqlLimits limits;
  std::printf("  %s\n    %.1f ms, before %.0f MB, peak with the worker %.0f MB (+%.0f MB; memory_limit %.0f MB, "
              "resident growth cap %.0f MB)\n    answer (%zu bytes): %s\n",
              sql, ms, before, peak, peak - before, static_cast<double>(limits.memory_limit) / 1e6,
              static_cast<double>(limits.process_limit) / 1e6, size, answer.c_str());
  std::fflush(stdout);
}

// Eight heavy queries at once; the peak of this process and its workers.
void parallel_case(const std::filesystem::path& path) {
  const char* heavy[] = {
      "SELECT * FROM range(1000000000) t(i) ORDER BY i DESC",
      "SELECT string_agg(repeat('x', 1000), '') FROM range(2000000)",
      "SELECT count(DISTINCT 'text number ' || range::VARCHAR) FROM range(100000000)",
      "SELECT list(i) FROM range(30000000) t(i)",
      "SELECT length(repeat('x', 2000000000))",
      "SELECT url, count(*) FROM resources, range(20) GROUP BY ALL ORDER BY 2 DESC",
      "SELECT a.url < b.url FROM resources a, resources b ORDER BY random() LIMIT 10",
      "SELECT len(range(100000000))",
  };
  const double before = family_rss_mb();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> answers(std::size(heavy));
  const double peak = family_peak([&] {
    std::vector<std::future<std::string>> running;
    for (const char* sql : heavy) {
      running.push_back(std::async(std::launch::async, [&path, sql] {
        auto r = mlk::desktop_lib::run_sql_blocking(path, sql);
        std::string head = r ? "answered" : r.error().to_string();
        if (const auto nl = head.find('\n'); nl != std::string::npos) head.resize(nl);
        return head;
      }));
    }
    for (std::size_t i = 0; i < running.size(); ++i) answers[i] = running[i].get();
  });
  std::printf("eight heavy queries at once (%u workers at a time):\n", mlk::desktop_lib::kSqlWorkersAtOnce);
  for (std::size_t i = 0; i < answers.size(); ++i) std::printf("  %s\n    %s\n", heavy[i], answers[i].c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  %.1f s; this process before: %.0f MB; peak of it and its workers together: %.0f MB (+%.0f MB)\n",
              s, before, peak, peak - before);
  std::fflush(stdout);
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
  mlk::desktop_lib::set_sql_worker_command({MLK_MARROWLARK_EXE, std::string(mlk::desktop_lib::kSqlWorkerArgument)});
  const std::string only = argc > 3 ? argv[3] : "";
  if (only == "query" && argc > 4) {
    memory_case(path, argv[4]);
    return 0;
  }
  if (only.empty() || only == "memory") {
    std::printf("each alone:\n");
    for (const char* sql : kMemoryShapes) memory_case(path, sql);
  }
  if (only.empty() || only == "parallel") parallel_case(path);
  if (!only.empty() && only != "queries") return 0;
  const std::vector<std::pair<const char*, const char*>> queries = {
      {"SELECT 1 (check, worker, open)", "SELECT 1"},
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
