/*
 * Finds and creates the per-user data folder and guards it with a lock file. The path comes from
 * environment values passed in as arguments, so the choice itself reads no global state.
 * create_private_dirs has to succeed before lock_instance, which creates the lock file but not its
 * folder. The lock then belongs to one InstanceLock at a time, and moving it hands over the
 * descriptor.
 */
#include "platform/app_data.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mlk::platform {

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Result<std::filesystem::path> app_data_dir(std::optional<std::string_view> xdg_data_home,
                                           std::optional<std::string_view> home) {
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
    return std::filesystem::path(*xdg_data_home) / kAppIdentifier;
  }
  if (!home || home->empty() || home->front() != '/') {
    return Error("cannot find the application-data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
  }
  return std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> app_data_dir_from_env() { return app_data_dir(env("XDG_DATA_HOME"), env("HOME")); }

Status create_private_dirs(const std::filesystem::path& dir) {
  // Parents first, each created with 0700 when missing.
  std::vector<std::filesystem::path> missing;
  // Walks up to the nearest existing folder. With only /home/u present, /home/u/a/b collects a/b,
  // then a; the reverse loop below makes a first.
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error("creating folder " + dir.string() + ": " + p.string() + " is not a folder");
      break;
    }
    missing.push_back(p);
    // The root is its own parent, so without this check the walk might never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Error("creating folder " + it->string() + ": " + errno_text(errno));
    }
  }
  return ok();
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Assigning over a held lock gives that one up first.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Leaves the source empty, so its destructor does not close the descriptor now owned here.
    other.fd_ = -1;
  }
  return *this;
}

Result<InstanceLock> lock_instance(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / "instance.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("opening " + file.string() + ": " + errno_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error("Marrowlark is already running with the data folder " + data_dir.string());
    return Error("locking " + file.string() + ": " + errno_text(err));
  }
  InstanceLock lock;
  lock.fd_ = fd;
  return lock;
}

}  // namespace mlk::platform
