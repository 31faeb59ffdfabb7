// gzip and raw deflate streams made with zlib, for feeding decoders and
// servers in tests.
#pragma once

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace mlk::testing {

// `data` deflated in one go; `window_bits` as deflateInit2 takes them
// (16 + MAX_WBITS: a gzip stream, -MAX_WBITS: raw deflate).
inline std::string deflate_all(std::string_view data, int window_bits, int level) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// `data` as one gzip stream (gzip header and trailer included). A low level
// is much quicker on inputs of many megabytes.
inline std::string gzip(std::string_view data, int level = Z_BEST_COMPRESSION) {
  return deflate_all(data, 16 + MAX_WBITS, level);
}

// A gzip stream of `size` zero bytes, compressed without holding them.
inline std::string gzip_zeros(std::size_t size) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  while (size > 0 || zs.avail_in > 0) {
    if (zs.avail_in == 0) {
      const std::size_t take = std::min(size, zeros.size());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      zs.avail_in = static_cast<uInt>(take);
      size -= take;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    deflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (ret != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

}  // namespace mlk::testing
