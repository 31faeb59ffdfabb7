// Where the pinned headless browser build lives under the browser folder
// (<data_dir>/chromium), and whether it is installed.
//
// The build is Chrome for Testing's "chrome-headless-shell" for this
// platform: <browser folder>/<PINNED_VERSION>/chrome-headless-shell-<PINNED_PLATFORM>/
// chrome-headless-shell. Installed means that path is a regular file (links
// followed); a folder there, anything else or an error reading it is not.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mlk::desktop_lib {

inline constexpr std::string_view PINNED_VERSION = "155.0.8059.39";
inline constexpr std::string_view PINNED_PLATFORM = "linux64";
inline constexpr std::string_view kHeadlessShellExecutable = "chrome-headless-shell";

// The executable of the pinned build, when installed.
std::optional<std::filesystem::path> headless_shell_pin(const std::filesystem::path& browser_dir);

// <data_dir>/chromium
std::filesystem::path browser_dir(const std::filesystem::path& data_dir);

}  // namespace mlk::desktop_lib
