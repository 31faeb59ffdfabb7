// A small zip writer for tests: any entry name, Unix mode, compression method
// (stored, deflate, zstd, or any number with stored bytes), a wrong CRC-32 or
// declared size, and ZIP64 records on demand. Builds the archive in memory.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/gzip.h"

namespace mlk::testing {

// `n` bytes that do not compress (the same ones for the same seed).
inline std::string incompressible_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct ZipWriterEntry {
  ZipWriterEntry(std::string name_, std::string data_, std::uint16_t method_ = 8,
                 std::optional<std::uint32_t> unix_mode_ = std::nullopt)
      : name(std::move(name_)), data(std::move(data_)), method(method_), unix_mode(unix_mode_) {}

  ZipWriterEntry with_bad_crc() const {
    ZipWriterEntry e = *this;
    e.bad_crc = true;
    return e;
  }
  ZipWriterEntry with_declared_size(std::uint64_t size) const {
    ZipWriterEntry e = *this;
    e.declared_size = size;
    return e;
  }
  ZipWriterEntry with_flags(std::uint16_t value) const {
    ZipWriterEntry e = *this;
    e.flags = value;
    return e;
  }

  std::string name;
  std::string data;
  std::uint16_t method;                    // 0 stored, 8 deflate, 93 zstd
  std::optional<std::uint32_t> unix_mode;  // made on Unix with this st_mode
  bool bad_crc = false;
  std::optional<std::uint64_t> declared_size;  // instead of data.size()
  std::uint16_t flags = 0;                     // 0x0800: UTF-8 name; 0x0001: encrypted
};

inline std::string zip_compress(const ZipWriterEntry& e) {
  if (e.method == 8) return deflate_all(e.data, -MAX_WBITS, Z_BEST_SPEED);
  if (e.method == 93) {
    std::string out(ZSTD_compressBound(e.data.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), e.data.data(), e.data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
  }
  return e.data;
}

// The archive's bytes. With `zip64` every size and offset goes through the
// ZIP64 extra field and the end records.
inline std::string build_zip(const std::vector<ZipWriterEntry>& entries, bool zip64 = false) {
  std::string out;
  auto put16 = [](std::string& s, std::uint64_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::string& s, std::uint64_t v) {
    put16(s, v & 0xFFFF);
    put16(s, (v >> 16) & 0xFFFF);
  };
  auto put64 = [&](std::string& s, std::uint64_t v) {
    put32(s, v & 0xFFFFFFFF);
    put32(s, v >> 32);
  };
  std::string dir;
  for (const ZipWriterEntry& e : entries) {
    const std::string packed = zip_compress(e);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.bad_crc) crc ^= 0x5A5A5A5A;
    const std::uint64_t usize = e.declared_size.value_or(e.data.size());
    const std::uint64_t offset = out.size();
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, usize);
      put64(extra, packed.size());
      put64(extra, offset);
    }
    const std::uint64_t small_usize = zip64 ? 0xFFFFFFFF : usize;
    const std::uint64_t small_csize = zip64 ? 0xFFFFFFFF : packed.size();

    put32(out, 0x04034b50);
    put16(out, zip64 ? 45 : 20);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, 0);  // time, date
    put32(out, crc);
    put32(out, small_csize);
    put32(out, small_usize);
    put16(out, e.name.size());
    put16(out, 0);
    out += e.name;
    out += packed;

    const std::uint16_t host = e.unix_mode ? 3 : 0;
    put32(dir, 0x02014b50);
    put16(dir, (host << 8) | 45);
    put16(dir, zip64 ? 45 : 20);
    put16(dir, e.flags);
    put16(dir, e.method);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, small_csize);
    put32(dir, small_usize);
    put16(dir, e.name.size());
    put16(dir, extra.size());
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, e.unix_mode ? (static_cast<std::uint64_t>(*e.unix_mode) << 16) : 0);
    put32(dir, zip64 ? 0xFFFFFFFF : offset);
    dir += e.name;
    dir += extra;
  }
  const std::uint64_t dir_offset = out.size();
  out += dir;
  if (zip64) {
    const std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, dir.size());
    put64(out, dir_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : entries.size());
  put16(out, zip64 ? 0xFFFF : entries.size());
  put32(out, zip64 ? 0xFFFFFFFF : dir.size());
  put32(out, zip64 ? 0xFFFFFFFF : dir_offset);
  put16(out, 0);
  return out;
}

}  // namespace mlk::testing
