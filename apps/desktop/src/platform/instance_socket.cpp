/*
 * Lets a second start signal the running instance through a Unix socket. The running side listens
 * and, when its descriptor turns readable, drains the queued connections and counts them; the
 * other side merely connects and hangs up. Both derive the address from the data folder with the
 * same helper, so they must be given the same folder.
 */
#include "platform/instance_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mlk::platform {

namespace {

Result<sockaddr_un> socket_address(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / "instance.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 bytes pass and 108 are
  // refused rather than cut short.
  if (path.size() >= sizeof addr.sun_path) return Error("the socket path " + path + " is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

Result<RaiseSocket> RaiseSocket::listen(const std::filesystem::path& data_dir) {
  MLK_TRY_ASSIGN(sockaddr_un addr, socket_address(data_dir));
  RaiseSocket out;
  out.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (out.fd_ < 0) return Error(std::string("creating the instance socket: ") + std::strerror(errno));
  ::unlink(addr.sun_path);
  if (::bind(out.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(out.fd_, 8) != 0) {
    return Error(std::string("listening on ") + addr.sun_path + ": " + std::strerror(errno));
  }
  out.path_ = addr.sun_path;
  return out;
}

RaiseSocket::~RaiseSocket() {
  // A moved-from object holds -1, so only the current owner closes the socket and removes its
  // file.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

RaiseSocket::RaiseSocket(RaiseSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RaiseSocket& RaiseSocket::operator=(RaiseSocket&& other) noexcept {
  if (this != &other) {
    this->~RaiseSocket();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

int RaiseSocket::take_requests() {
  int count = 0;
  for (;;) {
    // The listening socket is non-blocking, so an empty queue makes this fail and ends the loop
    // instead of stalling the caller.
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return count;
    ucred peer{};
    socklen_t len = sizeof peer;
    // The credentials are those recorded at connect time, so a peer that has already hung up still
    // counts.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid()) ++count;
    ::close(conn);
  }
}

bool ask_to_raise(const std::filesystem::path& data_dir) {
  auto addr = socket_address(data_dir);
  if (!addr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A file left without a listener refuses the connection and gives false. True means the
  // connection was queued, not that it has been handled.
  const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0;
  ::close(fd);
  return reached;
}

}  // namespace mlk::platform
