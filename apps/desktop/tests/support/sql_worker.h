// The SQL console's worker in tests: the built program, started as the
// program starts it (marrowlark --sql-worker), the workers of this test
// process as /proc shows them, and the console's answers as text.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/proc_table.h"
#include "views/sql_console.h"

namespace mlk::testing {

inline void use_built_sql_worker() {
  desktop_lib::set_sql_worker_command({MLK_MARROWLARK_EXE, std::string(desktop_lib::kSqlWorkerArgument)});
}

// The processes below this one (workers are forked by the worker server,
// this process's child) that have `file` open: the workers running a query
// on it.
inline std::vector<pid_t> workers_reading(const std::filesystem::path& file) {
  std::error_code ec;
  const auto target = std::filesystem::weakly_canonical(file, ec);
  std::vector<pid_t> out;
  for (const ProcStat& st : descendants_of(::getpid(), process_table())) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(st.pid) + "/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) == target) {
        out.push_back(st.pid);
        break;
      }
    }
  }
  return out;
}

// The workers reading `file` once there are `count` of them, waiting for
// them (they may still be starting) for 30 seconds at most; fewer after
// that.
inline std::vector<pid_t> wait_for_workers(const std::filesystem::path& file, std::size_t count = 1) {
  std::vector<pid_t> pids = workers_reading(file);
  for (int i = 0; i < 3000 && pids.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pids = workers_reading(file);
  }
  return pids;
}

// A console answer as text: its JSON, or "error: " and the error.
inline std::string answer_text(const Result<desktop_lib::Json>& r) {
  if (!r) return "error: " + r.error().to_string();
  return r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mlk::testing
