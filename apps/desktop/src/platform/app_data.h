// Where the application keeps its data on this platform, and the lock that
// keeps a second instance off the same data.
//
// Linux: the XDG data folder. app_data_dir gives
// $XDG_DATA_HOME/app.marrowlark.desktop when XDG_DATA_HOME is an absolute
// path, else $HOME/.local/share/app.marrowlark.desktop (an empty or relative
// XDG_DATA_HOME is ignored, as the XDG specification says); HOME must then be
// absolute. create_private_dirs creates a folder and its missing parents with
// mode 0700.
//
// InstanceLock holds a non-blocking exclusive flock on `instance.lock` in the
// data folder for as long as it lives (the descriptor is close-on-exec, so
// child processes do not inherit it, and the kernel drops it with the
// process: a lock is never stale). Two locks on one folder conflict even
// within one process.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace mlk::platform {

inline constexpr std::string_view kAppIdentifier = "app.marrowlark.desktop";

// From the environment values (none when unset).
Result<std::filesystem::path> app_data_dir(std::optional<std::string_view> xdg_data_home,
                                           std::optional<std::string_view> home);
// From this process's environment.
Result<std::filesystem::path> app_data_dir_from_env();

// Creates `dir` and its missing parents; new folders get mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  friend Result<InstanceLock> lock_instance(const std::filesystem::path& data_dir);
  int fd_ = -1;
};

// Takes the lock of `data_dir`; when another holder has it: "Marrowlark is
// already running with the data folder {data_dir}".
Result<InstanceLock> lock_instance(const std::filesystem::path& data_dir);

}  // namespace mlk::platform
