/*
 * Composes the path of the pinned browser build and tests whether it exists; nothing is
 * downloaded, created or run here.
 */
#include "core/headless_shell.h"

#include <string>
#include <system_error>

namespace mlk::desktop_lib {

std::optional<std::filesystem::path> headless_shell_pin(const std::filesystem::path& browser_dir) {
  const std::filesystem::path exe = browser_dir / std::string(PINNED_VERSION) /
                                    ("chrome-headless-shell-" + std::string(PINNED_PLATFORM)) /
                                    std::string(kHeadlessShellExecutable);
  // With an error_code, an unreadable folder gives "not installed" instead of an exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec) || ec) return std::nullopt;
  return exe;
}

std::filesystem::path browser_dir(const std::filesystem::path& data_dir) { return data_dir / "chromium"; }

}  // namespace mlk::desktop_lib
