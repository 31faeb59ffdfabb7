// The zip reader: the archive's directory, each entry's path and data.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_input.h"
#include "render/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  // The reader works on files: the input goes into one memory-backed file,
  // rewritten for every run.
  static const int fd = ::memfd_create("fuzz-zip", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) return 0;
    written += static_cast<std::size_t>(n);
  }

  auto zip = ZipReader::open(path);
  if (!zip) return 0;
  for (const ZipEntry& entry : zip->entries()) {
    (void)zip_entry_path(entry);
    (void)entry.display_name();
    (void)entry.unix_mode();
    std::uint64_t seen = 0;
    const Status extracted = zip->extract(entry, [&](std::string_view piece) -> Status {
      seen += piece.size();
      // A reader that passes more than the declared size is at fault.
      MLK_FUZZ_CHECK(seen <= entry.uncompressed_size);
      return {};
    });
    if (extracted) MLK_FUZZ_CHECK(seen == entry.uncompressed_size);
  }
  return 0;
}
