// How a second start reaches the running instance: a Unix socket,
// `instance.sock`, beside the instance lock in the data folder (mode 0700).
//
// - RaiseSocket::listen(data_dir): for the holder of the instance lock
//   only (a socket file left by a dead holder is replaced). Non-blocking,
//   close-on-exec.
// - RaiseSocket::take_requests(): accepts every waiting connection and
//   counts those whose peer runs as this user (SO_PEERCRED); others are
//   closed and not counted. A connection is the whole request: nothing is
//   read from it.
// - ask_to_raise(data_dir): connects to the socket and closes; true when a
//   listener was there.
// A path longer than a socket address holds fails with an error.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace mlk::platform {

class RaiseSocket {
 public:
  static Result<RaiseSocket> listen(const std::filesystem::path& data_dir);
  RaiseSocket() = default;
  ~RaiseSocket();
  RaiseSocket(RaiseSocket&& other) noexcept;
  RaiseSocket& operator=(RaiseSocket&& other) noexcept;
  RaiseSocket(const RaiseSocket&) = delete;
  RaiseSocket& operator=(const RaiseSocket&) = delete;

  int fd() const { return fd_; }
  int take_requests();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

bool ask_to_raise(const std::filesystem::path& data_dir);

}  // namespace mlk::platform
