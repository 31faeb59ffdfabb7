// The running program as start-up found it, and starting it again.
//
// ProgramImage: the executable's path as the kernel reports it for this
// process (/proc/self/exe, read once at start-up: once an update has been
// renamed over the file, the link names a deleted file) and the command-line
// arguments, argv[0] first.
//
// exec_program replaces the calling process with `image` (execv: the same
// arguments, the same environment). Every descriptor but standard input,
// output and error is made close-on-exec first, so the kernel closes them all
// at that moment, the instance lock's among them: the new process can take
// the lock again. It returns only when the exec failed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace mlk::platform {

struct ProgramImage {
  std::filesystem::path path;
  std::vector<std::string> args;  // argv[0] first
};

// This process's executable and the arguments main received.
Result<ProgramImage> current_program(int argc, const char* const* argv);

// Never returns on success. Failure: "restarting {path}: {reason}".
Status exec_program(const ProgramImage& image);

}  // namespace mlk::platform
