/*
 * Reads zip archives from a seekable file in two stages. Opening finds the end record in the
 * file's tail, follows a ZIP64 locator if one precedes it, bounds-checks the central directory and
 * parses it into entries. Extraction takes one of those entries, skips its local header and pushes
 * the compressed bytes through a decoder chosen by method, whose output passes a size and CRC-32
 * check on its way to the caller's sink. Reads go through one file handle and move its position,
 * so calls on the same reader must not overlap.
 */
#include "render/zip_reader.h"

#include <sys/types.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/text.h"

namespace mlk {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodZstd = 93;

constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint8_t kHostUnix = 3;

// Size of the input buffer and of each decoder's output buffer; it has to fit zlib's uInt
// counters.
constexpr std::size_t kPiece = 64 * 1024;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Zip fields are little-endian and may be unaligned, so they are put together byte by byte: 50 4B
// 05 06 gives 0x06054b50. The casts come before the shifts because a byte of 0x80 or more, shifted
// left by 24 as an int, would not fit.
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

Error invalid(std::string what) { return Error("invalid zip archive: " + what); }

Error os_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The entry's name as UTF-8, or none when a UTF-8 flagged name is not UTF-8.
std::optional<std::string> decode_name(const ZipEntry& entry) {
  if (entry.flags & kFlagUtf8) {
    if (!is_valid_utf8(entry.raw_name)) return std::nullopt;
    return entry.raw_name;
  }
  // Without the flag each byte is one character: ASCII is copied, and the upper half is looked up
  // by its distance from 0x80, so byte 0x82 uses index 2.
  std::string out;
  out.reserve(entry.raw_name.size());
  for (char c : entry.raw_name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Applies the ZIP64 extended-information extra field to the values that
// overflowed their 32-bit (16-bit) fields.
Status apply_zip64_extra(std::string_view extra, ZipEntry& e, bool usize_max, bool csize_max, bool offset_max) {
  std::size_t pos = 0;
  // An extra field is a run of blocks, each a 2-byte id, a 2-byte length and that many bytes.
  // Fewer than 4 trailing bytes cannot hold a block header and are ignored.
  while (pos + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + pos);
    const std::uint16_t id = u16(p);
    const std::uint16_t len = u16(p + 2);
    // A block that claims more bytes than remain ends the search; that is an error only if a ZIP64
    // value was needed.
    if (pos + 4 + len > extra.size()) break;
    if (id == 0x0001) {
      const unsigned char* f = p + 4;
      std::size_t left = len;
      auto take = [&](std::uint64_t& out) -> bool {
        if (left < 8) return false;
        out = u64(f);
        f += 8;
        left -= 8;
        return true;
      };
      // The block holds only the values that overflowed, in this fixed order, so the order of
      // these tests decides which 8 bytes go where. With only the compressed size and the offset
      // overflowed, bytes 0 to 7 are the compressed size and bytes 8 to 15 the offset.
      if ((usize_max && !take(e.uncompressed_size)) || (csize_max && !take(e.compressed_size)) ||
          (offset_max && !take(e.local_header_offset))) {
        return invalid("entry `" + e.display_name() + "`: short ZIP64 extra field");
      }
      return ok();
    }
    pos += 4 + len;
  }
  if (usize_max || csize_max || offset_max) {
    return invalid("entry `" + e.display_name() + "`: missing ZIP64 extra field");
  }
  return ok();
}

// Decompressors: push compressed input, get output pieces.
class Inflater {
 public:
  // Virtual because extract deletes the decoders through a pointer to this base.
  virtual ~Inflater() = default;
  // Feeds `in` (possibly empty at the end of input) and hands every output
  // piece to `out`. Sets `finished` once the stream has ended.
  virtual Status feed(std::string_view in, const ZipReader::Sink& out, bool& finished) = 0;
};

class StoredInflater final : public Inflater {
 public:
  Status feed(std::string_view in, const ZipReader::Sink& out, bool& finished) override {
    // Stored data has no end marker, so this stays false and extract exempts the stored method
    // from its check for an early end.
    finished = false;
    if (!in.empty()) MLK_TRY(out(in));
    return ok();
  }
};

class DeflateInflater final : public Inflater {
 public:
  DeflateInflater() {
    // Negative window bits select raw deflate: zip entries carry no zlib header or checksum. A
    // failed start is kept in ready_ and reported by the first feed, as a constructor has no
    // Status to return.
    if (inflateInit2(&zs_, -MAX_WBITS) == Z_OK) ready_ = true;
  }
  ~DeflateInflater() override {
    if (ready_) inflateEnd(&zs_);
  }
  Status feed(std::string_view in, const ZipReader::Sink& out, bool& finished) override {
    if (!ready_) return Error("cannot start the deflate decoder");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      zs_.avail_out = static_cast<uInt>(buf_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t got = buf_.size() - zs_.avail_out;
      // Output is handed on before the return code is examined, because the call that reports the
      // end of the stream can also deliver its last bytes.
      if (got > 0) MLK_TRY(out(std::string_view(buf_.data(), got)));
      if (rc == Z_STREAM_END) {
        finished = true;
        return ok();
      }
      // Both cases mean that more input is needed: no progress was possible, or the input is used
      // up with room left in the buffer. A full buffer loops again, since zlib may hold more; 200
      // KiB of output leaves as three pieces of 64 KiB and one of 8 KiB.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && zs_.avail_in == 0 && zs_.avail_out != 0)) return ok();
      if (rc != Z_OK) return Error(std::string("invalid deflate data: ") + (zs_.msg ? zs_.msg : "error"));
    }
  }

 private:
  // zlib's internal state points back at this struct, so the object must stay at one address once
  // started; extract keeps it on the heap.
  z_stream zs_{};
  bool ready_ = false;
  std::array<char, kPiece> buf_{};
};

class ZstdInflater final : public Inflater {
 public:
  ZstdInflater() : ctx_(ZSTD_createDCtx()) {}
  // ZSTD_freeDCtx accepts null, so a failed creation needs no test here.
  ~ZstdInflater() override { ZSTD_freeDCtx(ctx_); }
  Status feed(std::string_view in, const ZipReader::Sink& out, bool& finished) override {
    if (!ctx_) return Error("cannot start the zstd decoder");
    // The decoder advances input.pos itself, so each turn of the loop continues where the last one
    // stopped.
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(ctx_, &output, &input);
      if (ZSTD_isError(rc)) return Error(std::string("invalid zstd data: ") + ZSTD_getErrorName(rc));
      if (output.pos > 0) MLK_TRY(out(std::string_view(buf_.data(), output.pos)));
      // 0: a frame is complete and flushed; more input would start another.
      finished = rc == 0;
      if (input.pos == input.size && output.pos < output.size) return ok();
    }
  }

 private:
  ZSTD_DCtx* ctx_;
  std::array<char, kPiece> buf_{};
};

}  // namespace

bool ZipEntry::is_folder() const { return !raw_name.empty() && is_separator(raw_name.back()); }

std::optional<std::uint32_t> ZipEntry::unix_mode() const {
  // The high byte of made_by names the host system, and Unix hosts put the mode in the upper 16
  // bits of the attributes: 0x81ED0000 gives 0x81ED, octal 100755, a regular file with mode 755.
  if ((made_by >> 8) != kHostUnix) return std::nullopt;
  return external_attributes >> 16;
}

std::string ZipEntry::display_name() const {
  auto name = decode_name(*this);
  return name ? *name : decode_utf8_lossy(raw_name);
}

std::optional<std::filesystem::path> zip_entry_path(const ZipEntry& entry) {
  auto decoded = decode_name(entry);
  if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) return std::nullopt;
  const std::string& name = *decoded;
  // A root or drive prefix: "/x", "\x", "C:x", "C:\x".
  if (is_separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return std::nullopt;
  }
  // Components are resolved as text, without touching the disk: "a//./b" gives a/b and "a/../b"
  // gives b, while "a/../../b" has none, because its second ".." finds the list empty. The views
  // point into `decoded`, which must live until the path is built.
  std::vector<std::string_view> parts;
  std::string_view rest(name);
  while (!rest.empty()) {
    const auto cut = std::find_if(rest.begin(), rest.end(), is_separator);
    const std::string_view part(rest.data(), static_cast<std::size_t>(cut - rest.begin()));
    // Drops the component and its separator; the last component has no separator, hence the min.
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // Names such as "." or "a/.." resolve to the root itself and yield no path.
  if (parts.empty()) return std::nullopt;
  std::filesystem::path out;
  for (std::string_view part : parts) out /= std::filesystem::path(std::string(part));
  return out;
}

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return os_error(errno);
  if (::fseeko(file.get(), 0, SEEK_END) != 0) return os_error(errno);
  const off_t end = ::ftello(file.get());
  if (end < 0) return os_error(errno);
  ZipReader reader(std::move(file), static_cast<std::uint64_t>(end));
  MLK_TRY(reader.read_directory());
  return reader;
}

Status ZipReader::read_at(std::uint64_t offset, void* out, std::size_t length) {
  // The first test keeps size_ - offset from wrapping, and comparing the length with what is left
  // avoids an overflowing sum. In a 100-byte file, 20 bytes at offset 90 fail because only 10
  // remain.
  if (offset > size_ || length > size_ - offset) return invalid("unexpected end of file");
  if (::fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return os_error(errno);
  if (std::fread(out, 1, length, file_.get()) != length) {
    // A short read without a stream error means that the file has become shorter since its size
    // was taken in open.
    if (std::ferror(file_.get())) return os_error(errno ? errno : EIO);
    return invalid("unexpected end of file");
  }
  return ok();
}

Status ZipReader::read_directory() {
  // The end record sits in the last 22 + 65,535 bytes; search it backwards,
  // taking the first one whose comment ends exactly at the end of the file.
  if (size_ < kEndSize) return invalid("no end of central directory record");
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kEndSize + kMaxComment));
  std::vector<unsigned char> tail(tail_size);
  MLK_TRY(read_at(size_ - tail_size, tail.data(), tail_size));
  std::optional<std::size_t> at;
  // The index starts one too high because the test decrements it before the body runs: a 22-byte
  // tail starts at 1 and examines position 0 only.
  for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    // Comparing the length rejects signature bytes that merely occur inside a comment. With a
    // 10-byte comment in a 132-byte tail, position 100 fits: 100 + 22 + 10 = 132.
    if (u32(&tail[i]) == kEndSignature && i + kEndSize + u16(&tail[i + 20]) == tail_size) {
      at = i;
      break;
    }
  }
  if (!at) return invalid("no end of central directory record");
  const unsigned char* end = &tail[*at];
  const std::uint64_t end_offset = size_ - tail_size + *at;
  std::uint64_t disk = u16(end + 4);
  std::uint64_t dir_disk = u16(end + 6);
  std::uint64_t count = u16(end + 10);
  std::uint64_t dir_size = u32(end + 12);
  std::uint64_t dir_offset = u32(end + 16);
  // Upper bound for the central directory: it must end before the end record, or before the ZIP64
  // end record when there is one.
  std::uint64_t dir_end = end_offset;

  // ZIP64: the locator sits right before the end record.
  if (end_offset >= kZip64LocatorSize) {
    unsigned char loc[kZip64LocatorSize];
    MLK_TRY(read_at(end_offset - kZip64LocatorSize, loc, sizeof loc));
    if (u32(loc) == kZip64LocatorSignature) {
      const std::uint64_t rec_offset = u64(loc + 8);
      unsigned char rec[kZip64EndSize];
      // The record must fit whole between its offset and the locator. The first test has to come
      // first, as it keeps the subtraction in the second from wrapping.
      if (rec_offset > end_offset - kZip64LocatorSize ||
          end_offset - kZip64LocatorSize - rec_offset < kZip64EndSize) {
        return invalid("bad ZIP64 end of central directory locator");
      }
      MLK_TRY(read_at(rec_offset, rec, sizeof rec));
      if (u32(rec) != kZip64EndSignature) return invalid("bad ZIP64 end of central directory record");
      disk = u32(rec + 16);
      dir_disk = u32(rec + 20);
      count = u64(rec + 32);
      dir_size = u64(rec + 40);
      dir_offset = u64(rec + 48);
      dir_end = rec_offset;
    }
  }
  if (disk != 0 || dir_disk != 0) return invalid("archives split over several disks are not supported");
  // This check also bounds the allocation below, so a declared directory size can never exceed the
  // file's size.
  if (dir_offset > dir_end || dir_size > dir_end - dir_offset) {
    return invalid("the central directory lies outside the file");
  }

  std::vector<unsigned char> dir(static_cast<std::size_t>(dir_size));
  MLK_TRY(read_at(dir_offset, dir.data(), dir.size()));
  std::size_t pos = 0;
  // The count is not trusted for any allocation: each turn consumes at least 46 bytes of the
  // directory, so a count that is too high ends in an error once the bytes run out.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (dir.size() - pos < kCentralSize || u32(&dir[pos]) != kCentralSignature) {
      return invalid("bad central directory entry");
    }
    const unsigned char* h = &dir[pos];
    const std::size_t name_len = u16(h + 28);
    const std::size_t extra_len = u16(h + 30);
    const std::size_t comment_len = u16(h + 32);
    if (dir.size() - pos - kCentralSize < name_len + extra_len + comment_len) {
      return invalid("bad central directory entry");
    }
    ZipEntry e;
    e.made_by = u16(h + 4);
    e.flags = u16(h + 8);
    e.method = u16(h + 10);
    e.crc32 = u32(h + 16);
    e.compressed_size = u32(h + 20);
    e.uncompressed_size = u32(h + 24);
    e.external_attributes = u32(h + 38);
    e.local_header_offset = u32(h + 42);
    const char* var = reinterpret_cast<const char*>(h + kCentralSize);
    // The name is set before the ZIP64 step because that step's error messages use it.
    e.raw_name.assign(var, name_len);
    // The three comparisons are evaluated before the call, which then overwrites the same fields
    // with their 64-bit values.
    MLK_TRY(apply_zip64_extra(std::string_view(var + name_len, extra_len), e, e.uncompressed_size == 0xFFFFFFFF,
                              e.compressed_size == 0xFFFFFFFF, e.local_header_offset == 0xFFFFFFFF));
    entries_.push_back(std::move(e));
    pos += kCentralSize + name_len + extra_len + comment_len;
  }
  return ok();
}

Status ZipReader::extract(const ZipEntry& entry, const Sink& sink) {
  const std::string name = entry.display_name();
  auto fail = [&name](const Error& e) { return Error("zip entry `" + name + "`: " + e.to_string()); };
  if (entry.encrypted()) return fail(Error("encrypted entries are not supported"));

  std::unique_ptr<Inflater> inflater;
  switch (entry.method) {
    case kMethodStored:
      inflater = std::make_unique<StoredInflater>();
      break;
    case kMethodDeflate:
      inflater = std::make_unique<DeflateInflater>();
      break;
    case kMethodZstd:
      inflater = std::make_unique<ZstdInflater>();
      break;
    default:
      return fail(Error("unsupported compression method " + std::to_string(entry.method)));
  }

  unsigned char local[kLocalSize];
  if (auto s = read_at(entry.local_header_offset, local, sizeof local); !s) return fail(s.error());
  if (u32(local) != kLocalSignature) return fail(Error("bad local header"));
  // The name and extra lengths come from the local header, since they may differ from the central
  // ones. A header at 1000 with an 8-byte name and a 28-byte extra field puts the data at 1000 +
  // 30 + 8 + 28 = 1066. Sizes and CRC-32 are taken from the central directory instead.
  const std::uint64_t data_offset = entry.local_header_offset + kLocalSize + u16(local + 26) + u16(local + 28);
  if (data_offset > size_ || entry.compressed_size > size_ - data_offset) {
    return fail(Error("data lies outside the file"));
  }

  std::uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  // Keeps `written` at or below the declared size, so the subtraction cannot wrap and the sink
  // never receives more than was declared. The CRC-32 is known only after the last piece, so the
  // sink may already hold data when extract fails.
  const ZipReader::Sink checked = [&](std::string_view piece) -> Status {
    if (piece.size() > entry.uncompressed_size - written) {
      return Error("data is longer than its declared size");
    }
    written += piece.size();
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    return sink(piece);
  };

  std::vector<char> in(kPiece);
  std::uint64_t left = entry.compressed_size;
  std::uint64_t at = data_offset;
  bool finished = false;
  // A deflate stream knows its end; bytes after it are not read.
  while (left > 0 && !(finished && entry.method == kMethodDeflate)) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
    if (auto s = read_at(at, in.data(), take); !s) return fail(s.error());
    at += take;
    left -= take;
    if (auto s = inflater->feed(std::string_view(in.data(), take), checked, finished); !s) return fail(s.error());
  }
  // An entry with no compressed bytes skips the loop and gets its first and only feed here.
  if (entry.method != kMethodStored && !finished) {
    // Let the decoder drain what it still holds.
    if (auto s = inflater->feed(std::string_view(), checked, finished); !s) return fail(s.error());
    if (!finished) return fail(Error("the compressed data ends early"));
  }
  if (written != entry.uncompressed_size) return fail(Error("data is shorter than its declared size"));
  // uLong can be 64 bits wide, so the value is narrowed before comparing.
  if (static_cast<std::uint32_t>(crc) != entry.crc32) return fail(Error("CRC-32 mismatch"));
  return ok();
}

}  // namespace mlk
