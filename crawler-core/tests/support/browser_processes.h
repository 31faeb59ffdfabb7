// What a test can see of the headless browsers this test process started:
// processes whose command line names a profile folder of this process,
// zombie children, profile folders left in the temporary folder, and the
// renderer processes below one browser (to kill them).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/proc_table.h"

namespace mlk::testing {

inline const char* kTestBrowser = "/usr/bin/chromium";

// "marrowlark-chrome-<our pid>-".
inline std::string own_profile_prefix() { return "marrowlark-chrome-" + std::to_string(::getpid()) + "-"; }

// Live processes of browsers this process started (their command lines name
// one of our profile folders).
inline std::vector<pid_t> own_browser_processes() {
  std::vector<pid_t> out;
  const std::string prefix = own_profile_prefix();
  for (pid_t pid : all_pids()) {
    std::string cmdline = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(prefix) != std::string::npos) out.push_back(pid);
  }
  return out;
}

inline std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    ProcStat st;
    if (read_stat(pid, st) && st.ppid == ::getpid() && st.state == 'Z') out.push_back(pid);
  }
  return out;
}

inline std::vector<std::filesystem::path> own_profile_folders() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const std::string prefix = own_profile_prefix();
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
  }
  return out;
}

// The renderer processes below the browser `browser_pid`, from one pass over
// the process table: each process's parent is read once, the browser's
// descendants are found in that snapshot, and only their command lines are
// read.
inline std::vector<pid_t> renderers_of(pid_t browser_pid) {
  std::vector<pid_t> out;
  for (const ProcStat& st : descendants_of(browser_pid, process_table())) {
    const std::string cmdline = read_proc_file("/proc/" + std::to_string(st.pid) + "/cmdline");
    if (cmdline.find("--type=renderer") != std::string::npos) out.push_back(st.pid);
  }
  return out;
}

// Kills the renderer processes of the browser `browser_pid` (and only those)
// once they are all known, so that no kill comes late; returns how many.
inline int kill_renderers_of(pid_t browser_pid) {
  int killed = 0;
  for (pid_t pid : renderers_of(browser_pid)) {
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

// No browser process, zombie child or profile folder of this process is left.
inline void expect_no_browser_left() {
  EXPECT_THAT(own_browser_processes(), ::testing::IsEmpty());
  EXPECT_THAT(zombie_children(), ::testing::IsEmpty());
  EXPECT_THAT(own_profile_folders(), ::testing::IsEmpty());
}

}  // namespace mlk::testing
