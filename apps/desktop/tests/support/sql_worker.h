// The SQL console's worker in tests: the built program, started as the
// program starts it (marrowlark --sql-worker), and the workers of this test
// process as /proc shows them.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[static_cast<pid_t>(std::atoi(name.c_str()))] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    bool below = false;
    for (pid_t p = ppid; p > 1 && !below; p = parent.count(p) != 0 ? parent[p] : 0) below = p == ::getpid();
    if (!below) continue;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) == target) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

}  // namespace mlk::testing
