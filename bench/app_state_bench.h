// Shared by the benchmarks of the application core: an application state on
// a fresh app.sqlite in a temporary folder, optionally with SQLite's default
// page cache instead of the application's larger one, and timing helpers.
// Timings also report the CPU time of the process per run (all threads): the
// work done, which a busy machine does not inflate as it does wall time.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state.h"

namespace mlk::bench {

inline int fail(const char* bench, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", bench, e.to_string().c_str());
  return 1;
}

// "--default-cache" among the arguments: SQLite's default page cache.
inline bool default_cache_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--default-cache") == 0) return true;
  }
  return false;
}

// Creates app.sqlite in `dir` and fills it (fill: SqliteDb& -> Status).
template <class Fill>
Status seed_app_db(const std::filesystem::path& dir, Fill&& fill) {
  MLK_TRY_ASSIGN(desktop_lib::SqliteDb db, desktop_lib::open_app_db(dir));
  return fill(db);
}

// Opens (and on first use creates) app.sqlite in `dir` as start-up does.
inline Result<std::shared_ptr<desktop_lib::AppState>> open_state(const std::filesystem::path& dir,
                                                                 bool default_cache) {
  MLK_TRY_ASSIGN(desktop_lib::SqliteDb db, desktop_lib::open_app_db(dir));
  if (default_cache) MLK_TRY(db.execute("PRAGMA cache_size = -2000"));
  return std::make_shared<desktop_lib::AppState>(dir, std::move(db), platform::InstanceLock());
}

// CPU seconds used by this process so far, user and system, all threads.
inline double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds per run of `f` (a callable returning a Status-like result; a failure
// ends the runs and is returned).
class Timings {
 public:
  template <class F>
  Status run(int times, F&& f) {
    for (int i = 0; i < times; ++i) {
      const double cpu_start = process_cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      auto result = f();
      seconds_.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      cpu_seconds_.push_back(process_cpu_seconds() - cpu_start);
      if (!result) return std::move(result).error();
    }
    return ok();
  }

  void print(const char* what) const {
    std::vector<double> s = seconds_;
    std::vector<double> cpu = cpu_seconds_;
    std::sort(s.begin(), s.end());
    std::sort(cpu.begin(), cpu.end());
    if (s.empty()) return;
    std::printf("%-44s median %8.2f ms  min %8.2f ms  max %8.2f ms  cpu median %8.2f ms  (%zu runs)\n", what,
                1000 * s[s.size() / 2], 1000 * s.front(), 1000 * s.back(), 1000 * cpu[cpu.size() / 2], s.size());
  }

 private:
  std::vector<double> seconds_;
  std::vector<double> cpu_seconds_;
};

}  // namespace mlk::bench
