// The process table as /proc shows it, for tests and benchmarks: a
// process's state, parent and resident size, and the processes below one.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace mlk::testing {

inline std::string read_proc_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  long rss_pages = 0;
};

// Fields after the command name, which may itself hold spaces and parentheses.
inline bool read_stat(pid_t pid, ProcStat& out) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  out.pid = pid;
  if (!(rest >> out.state >> out.ppid)) return false;
  // Fields 5 to 23, then the resident size in pages.
  long skip = 0;
  for (int i = 0; i < 19; ++i) rest >> skip;
  rest >> out.rss_pages;
  return true;
}

inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// Every process at one moment, each one's stat read once.
inline std::vector<ProcStat> process_table() {
  std::vector<ProcStat> table;
  for (pid_t pid : all_pids()) {
    ProcStat st;
    if (read_stat(pid, st)) table.push_back(st);
  }
  return table;
}

// The processes below `root` in `table` (children, their children ...).
inline std::vector<ProcStat> descendants_of(pid_t root, const std::vector<ProcStat>& table) {
  std::vector<pid_t> below = {root};
  std::vector<ProcStat> out;
  for (std::size_t next = 0; next < below.size(); ++next) {
    for (const ProcStat& st : table) {
      if (st.ppid != below[next]) continue;
      bool known = false;
      for (pid_t b : below) known = known || b == st.pid;
      if (known) continue;
      below.push_back(st.pid);
      out.push_back(st);
    }
  }
  return out;
}

}  // namespace mlk::testing
