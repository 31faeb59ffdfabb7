// A new version of a file, written beside it and then put in its place in one
// step.
//
// StagingFile::create makes ".{name}.update-XXXXXX" in the target's folder
// (exclusive create, mode 0600, close-on-exec). `write` appends, `read_at`
// reads back what was written. `replace_target(mode)` gives the file `mode`,
// syncs it, renames it over the target (atomic: a reader sees the old file
// or the new one, never a mix) and syncs the folder so the rename survives a
// crash. A staging file that was not renamed is removed when the object goes
// away, so no failure leaves one behind and the target is touched only by the
// rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace mlk::platform {

class StagingFile {
 public:
  static Result<StagingFile> create(const std::filesystem::path& target);

  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&& other) = delete;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  Status write(std::string_view bytes);
  // Up to `max` bytes from `offset`; 0 at the end.
  Result<std::size_t> read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t max) const;
  Status replace_target(mode_t mode);

 private:
  StagingFile(std::filesystem::path target, std::filesystem::path path, int fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool renamed_ = false;
};

}  // namespace mlk::platform
