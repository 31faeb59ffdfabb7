// minisign public keys and signatures, and checking a file against them
// (Ed25519 and BLAKE2b-512 from libsodium).
//
// The files, as minisign writes them:
//   public key:  "untrusted comment: <text>"
//                base64 of 42 bytes: "Ed", the key id (8), the Ed25519 key (32)
//   signature:   "untrusted comment: <text>"
//                base64 of 74 bytes: the algorithm ("Ed" or "ED"), the key
//                  id (8), the Ed25519 signature (64)
//                "trusted comment: <text>"
//                base64 of 64 bytes: the global signature
// Reading is strict: exactly these lines, each ended by LF or CR LF (the last
// one may lack it), nothing after them; base64 in the standard alphabet with
// its padding, no white space, exactly the byte counts above. Every way a file
// can be wrong has a message of its own.
//
// Verifying: the signature's key id must be the key's; algorithm "Ed" signs
// the file itself, "ED" the file's BLAKE2b-512 hash; the global signature
// signs the 64 signature bytes followed by the trusted comment's text, and is
// checked too, so the trusted comment cannot be swapped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mlk::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

enum class MinisignAlgorithm : std::uint8_t {
  legacy,     // "Ed": Ed25519 over the file
  prehashed,  // "ED": Ed25519 over the file's BLAKE2b-512
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file.
Result<MinisignKey> read_minisign_key(std::string_view file_text);
// The form the application context holds: the key file's text in base64.
Result<MinisignKey> read_minisign_key_base64(std::string_view encoded);
// The text of a signature file.
Result<MinisignSignature> read_minisign_signature(std::string_view file_text);

// A key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks a file of `size` bytes that `read` delivers from its start, in
// pieces: `read(buffer, max)` fills up to `max` bytes and gives how many (0
// only at the end) or fails. A legacy signature needs the whole file in
// memory; a prehashed one reads it once in pieces.
using ReadSome = std::function<Result<std::size_t>(std::uint8_t* buffer, std::size_t max)>;
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::uint64_t size,
                       const ReadSome& read);
// The same for bytes already in memory.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data);

}  // namespace mlk::update
