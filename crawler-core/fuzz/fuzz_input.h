// Helpers shared by the fuzz targets: the input as text, cut into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

namespace mlk::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits off the text before the first newline (the whole input when there is
// none); `rest` gets what follows the newline.
inline std::string_view first_line(std::string_view input, std::string_view& rest) {
  const std::size_t nl = input.find('\n');
  if (nl == std::string_view::npos) {
    rest = {};
    return input;
  }
  rest = input.substr(nl + 1);
  return input.substr(0, nl);
}

// A property the target checks failed: report it and abort, so the fuzzer
// keeps the input as a crash.
[[noreturn]] inline void property_failed(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace mlk::fuzz

#define MLK_FUZZ_CHECK(condition) \
  do {                            \
    if (!(condition)) ::mlk::fuzz::property_failed(#condition); \
  } while (false)
