// The SQL console's worker in tests: the built program, started as the
// program starts it (marrowlark --sql-worker), and the workers of this test
// process as /proc shows them.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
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

}  // namespace mlk::testing
