#include "platform/program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mlk::platform {

Result<ProgramImage> current_program(int argc, const char* const* argv) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("finding this program's executable: " + ec.message());
  ProgramImage image;
  image.path = std::move(exe);
  for (int i = 0; i < argc && argv && argv[i]; ++i) image.args.emplace_back(argv[i]);
  if (image.args.empty()) image.args.push_back(image.path.string());
  return image;
}

Status exec_program(const ProgramImage& image) {
  std::vector<char*> argv;
  argv.reserve(image.args.size() + 2);
  std::string first = image.path.string();
  if (image.args.empty()) argv.push_back(first.data());
  for (const std::string& a : image.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // What this process has buffered would be lost with its image.
  std::fflush(nullptr);
  // The new process starts with standard input, output and error only: no
  // socket, pipe or lock of this one lives on in it, even one opened without
  // close-on-exec. (Marked, not closed, so a failed exec loses nothing.)
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(image.path.c_str(), argv.data());
  return Error("restarting " + image.path.string() + ": " + std::strerror(errno));
}

}  // namespace mlk::platform
