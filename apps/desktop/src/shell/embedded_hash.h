// The perfect hash of the embedded file tables, shared by the generator that
// builds a table (tools/embed_files.cpp) and the lookup that reads it
// (shell/embedded_files.cpp): both must place a key in the same slot.
//
// A key is hashed with FNV-1a (64-bit, its offset basis XORed with the
// table's seed) and two splitmix64 finalisations into a bucket part and two
// slot parts. The table has one displacement pair (d1, d2) per bucket, and
// the key's slot is (d2 + f1 * d1 + f2) mod n, computed in 64 bits. The
// generator picks the seed and the pairs so that every key gets a slot of its
// own; a lookup compares the key found there with the key asked for, so no
// other key ever matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mlk::desktop_lib {

struct EmbeddedDisplacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct EmbeddedKeyHash {
  std::uint32_t bucket = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

constexpr std::uint64_t embedded_mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

constexpr EmbeddedKeyHash embedded_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  const std::uint64_t a = embedded_mix64(h);
  const std::uint64_t b = embedded_mix64(h ^ 0x9e3779b97f4a7c15ull);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

// The slot of a key in a table of `slots` entries (slots > 0).
constexpr std::size_t embedded_slot(const EmbeddedKeyHash& h, EmbeddedDisplacement d, std::size_t slots) {
  const std::uint64_t v = static_cast<std::uint64_t>(d.d2) + static_cast<std::uint64_t>(h.f1) * d.d1 + h.f2;
  return static_cast<std::size_t>(v % slots);
}

}  // namespace mlk::desktop_lib
