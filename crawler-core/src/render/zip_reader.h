// A reader of zip archives on disk, for the headless browser's download.
//
// - `ZipReader::open` finds the end-of-central-directory record (and the
//   ZIP64 records when present) and reads the whole central directory; the
//   entries keep their central-directory order. Entry data stays on disk.
// - `extract` streams one entry's decompressed data to a sink in pieces:
//   stored, deflate (8) and zstd (93) entries. Data that runs past the
//   declared uncompressed size, ends short of it, or whose CRC-32 differs is
//   an error; so are encrypted entries and other methods.
// - `zip_entry_path` turns an entry's name into a relative path under the
//   archive root, or none: absolute names, drive or root prefixes, ".."
//   components that would leave the root, and names that cannot be decoded
//   (UTF-8 flagged but invalid, or holding NUL) have none. "/" and "\" both
//   separate components. Unflagged names are read as code page 437.
// Errors are values whose text says what was wrong with which entry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mlk {

struct ZipEntry {
  std::string raw_name;  // the name's bytes as stored
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  bool encrypted() const { return (flags & 0x0001) != 0; }
  // The raw name ends with "/" or "\".
  bool is_folder() const;
  // The Unix mode (type and permission bits) when the archive was made on
  // Unix, else none.
  std::optional<std::uint32_t> unix_mode() const;
  // The name as UTF-8 for messages (undecodable bytes replaced).
  std::string display_name() const;
};

// The entry's name as a relative path under the archive root, or none.
std::optional<std::filesystem::path> zip_entry_path(const ZipEntry& entry);

class ZipReader {
 public:
  // Receives the decompressed data piece by piece; an error ends the
  // extraction with that error.
  using Sink = std::function<Status(std::string_view piece)>;

  static Result<ZipReader> open(const std::filesystem::path& path);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Streams the data of one of this archive's entries to `sink`.
  Status extract(const ZipEntry& entry, const Sink& sink);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  ZipReader(std::unique_ptr<std::FILE, FileCloser> file, std::uint64_t size)
      : file_(std::move(file)), size_(size) {}

  Status read_at(std::uint64_t offset, void* out, std::size_t length);
  Status read_directory();

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t size_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace mlk
