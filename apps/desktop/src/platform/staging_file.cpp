/*
 * Builds a file's replacement next to it and swaps it in by rename. Two members carry the state:
 * fd_ is -1 once closed, and renamed_ means no name is left to unlink. Writing and reading back
 * need the open descriptor, which replace_target gives up, so it comes last. After a failure
 * before the rename, the destructor cleans up through discard.
 */
#include "platform/staging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace mlk::platform {

namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<StagingFile> StagingFile::create(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // For "bin/app" the pattern is "bin/.app.update-XXXXXX"; mkostemp overwrites the X's in place,
  // so it then holds the real name. Sharing the folder keeps the rename within one directory.
  std::string name = ".";
  name += target.filename().native();
  name += ".update-XXXXXX";
  std::string pattern = (folder / name).native();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Error("creating a file in " + folder.string() + ": " + errno_text());
  return StagingFile(target, pattern, fd);
}

// The source ends with fd_ -1 and renamed_ true, so its destructor neither closes the descriptor
// nor unlinks the file now owned here.
StagingFile::StagingFile(StagingFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      renamed_(std::exchange(other.renamed_, true)) {}

StagingFile::~StagingFile() { discard(); }

void StagingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!renamed_) ::unlink(path_.c_str());
  renamed_ = true;
}

Status StagingFile::write(std::string_view bytes) {
  if (fd_ < 0) return Error("writing " + path_.string() + ": the file is closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("writing " + path_.string() + ": " + errno_text());
    }
    // A write may be short: if 4 of 10 bytes go out, the loop retries with the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Result<std::size_t> StagingFile::read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t max) const {
  if (fd_ < 0) return Error("reading " + path_.string() + ": the file is closed");
  for (;;) {
    // pread leaves the file offset alone, so later writes still append.
    const ssize_t n = ::pread(fd_, buffer, max, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error("reading " + path_.string() + ": " + errno_text());
  }
}

Status StagingFile::replace_target(mode_t mode) {
  if (fd_ < 0) return Error("replacing " + target_.string() + ": the new file is closed");
  if (::fchmod(fd_, mode) != 0) return Error("making " + path_.string() + " executable: " + errno_text());
  if (::fsync(fd_) != 0) return Error("syncing " + path_.string() + ": " + errno_text());
  // Cleared before closing, so discard cannot close the same number twice, even if close fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Error("closing " + path_.string() + ": " + errno_text());
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    return Error("replacing " + target_.string() + ": " + errno_text());
  }
  renamed_ = true;
  const std::filesystem::path folder = target_.has_parent_path() ? target_.parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The file is in place; a failed folder sync only weakens crash safety.
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

}  // namespace mlk::platform
