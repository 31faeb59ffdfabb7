/*
 * Reads minisign keys and signatures into fixed-size arrays and checks data against them with
 * libsodium. Both readers demand an exact number of lines and decode each base64 field to an exact
 * length, so the later steps can rely on full arrays. Verification compares the key ids, pulls the
 * data through a callback into a hash or a buffer, checks the file's signature and then the global
 * one. Data already in memory takes the same path through a small callback of its own.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace mlk::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init gives 0 at first and 1 when it was already done, so only a negative result is a
// failure. The static keeps that result, and a failure is not retried.
Status sodium_ready() {
  static const int rc = sodium_init();
  if (rc < 0) return Error("libsodium could not be initialised");
  return ok();
}

// The lines of `text`: LF or CR LF ends a line; a final line end is optional.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Stops once the text is used up, so "a\nb" and "a\nb\n" both give two lines. "a\nb\n\n" gives a
  // third, empty one, which the callers' line counts then refuse.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Exactly N bytes of strict, padded standard base64.
template <std::size_t N>
bool decode_exact(std::string_view b64, std::array<std::uint8_t, N>& out) {
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Since `end` is passed, libsodium can succeed although it stopped before the end of the text,
  // and it also succeeds with fewer than N bytes. Both cases are caught here; more than N bytes
  // already failed above.
  return len == N && end == b64.data() + b64.size();
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<MinisignKey> read_minisign_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 2) {
    return Error("public key: expected 2 lines (an untrusted comment and the key), found " +
                 std::to_string(lines.size()));
  }
  if (!starts_with(lines[0], kUntrusted)) return Error("public key: the first line is not an untrusted comment");
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(lines[1], raw)) return Error("public key: the key line is not base64 of 42 bytes");
  if (raw[0] != 'E' || raw[1] != 'd') return Error("public key: the key is not an Ed25519 key (algorithm Ed)");
  MinisignKey key;
  // Bytes 2 to 9 are the id and 10 to 41 the key, filling the arrays of 8 and 32 bytes exactly.
  std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.public_key.begin());
  return key;
}

Result<MinisignKey> read_minisign_key_base64(std::string_view encoded) {
  // Base64 never decodes to more bytes than it has characters, so the encoded size is room enough;
  // the text is cut to its real length below.
  std::string text(encoded.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), encoded.data(),
                        encoded.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size()) {
    return Error("public key: not valid base64");
  }
  text.resize(len);
  return read_minisign_key(text);
}

Result<MinisignSignature> read_minisign_signature(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 4) {
    return Error(
        "signature: expected 4 lines (an untrusted comment, the signature, a trusted comment and the global "
        "signature), found " +
        std::to_string(lines.size()));
  }
  if (!starts_with(lines[0], kUntrusted)) return Error("signature: the first line is not an untrusted comment");
  std::array<std::uint8_t, 74> raw{};
  if (!decode_exact(lines[1], raw)) return Error("signature: the signature line is not base64 of 74 bytes");
  MinisignSignature sig;
  // Only the case of the second letter tells the two algorithms apart, and verify_minisign picks
  // what to check the signature against from it.
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.algorithm = MinisignAlgorithm::legacy;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.algorithm = MinisignAlgorithm::prehashed;
  } else {
    return Error("signature: unknown signature algorithm (expected Ed or ED)");
  }
  std::copy(raw.begin() + 2, raw.begin() + 10, sig.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), sig.signature.begin());
  if (!starts_with(lines[2], kTrusted)) return Error("signature: the third line is not a trusted comment");
  // Kept byte for byte, because the global signature covers exactly this text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (!decode_exact(lines[3], sig.global_signature)) {
    return Error("signature: the global signature line is not base64 of 64 bytes");
  }
  return sig;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  char buf[3];
  // Goes from the last byte to the first: an id stored as 01 02 03 04 05 06 07 08 prints as
  // 0807060504030201.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(*it));
    out += buf;
  }
  return out;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::uint64_t size,
                       const ReadSome& read) {
  MLK_TRY(sodium_ready());
  // Compared before anything is read, so a file signed with another key fails early with a message
  // naming both ids.
  if (sig.key_id != key.key_id) {
    return Error("the file is signed with key " + key_id_text(sig.key_id) + ", not with the trusted key " +
                 key_id_text(key.key_id));
  }
  // Used for both algorithms: gives each piece to `take` and insists that exactly `size` bytes
  // arrive.
  auto read_all = [&](const std::function<void(const std::uint8_t*, std::size_t)>& take) -> Status {
    // At most 65,537 bytes. The extra byte keeps the buffer from being empty when `size` is 0 and
    // leaves room to notice growth: for a size of 10, an eleventh byte makes the total exceed it.
    std::vector<std::uint8_t> buf(std::min<std::uint64_t>(size, 1 << 16) + 1);
    std::uint64_t total = 0;
    for (;;) {
      MLK_TRY_ASSIGN(std::size_t n, read(buf.data(), buf.size()));
      if (n == 0) break;
      total += n;
      // Tested before `take`, so the legacy branch never collects more than it reserved.
      if (total > size) return Error("the file grew while it was checked");
      take(buf.data(), n);
    }
    if (total != size) return Error("the file shrank while it was checked");
    return ok();
  };

  int rc = 0;
  if (sig.algorithm == MinisignAlgorithm::prehashed) {
    crypto_generichash_state state;
    // Without a key and at the full output length this is plain BLAKE2b-512.
    // crypto_generichash_final must be given the same length.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    MLK_TRY(read_all([&](const std::uint8_t* p, std::size_t n) { crypto_generichash_update(&state, p, n); }));
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    // The signed message is the 64-byte hash, not the file.
    rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.public_key.data());
  } else {
    std::vector<std::uint8_t> data;
    // Ed25519 takes its message as one block, so the pieces are gathered first.
    data.reserve(size);
    MLK_TRY(read_all([&](const std::uint8_t* p, std::size_t n) { data.insert(data.end(), p, p + n); }));
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.public_key.data());
  }
  if (rc != 0) return Error("the signature does not match the file");

  // Rebuilds the message behind the global signature: a comment of 20 bytes gives 84 bytes. Having
  // the file's signature in it ties the comment to this file, so a comment and global signature
  // copied from another file fail.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0) {
    return Error("the trusted comment's signature does not match");
  }
  return ok();
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data) {
  std::size_t offset = 0;
  // `offset` carries the position from call to call. For 100,000 bytes the calls give 65,537, then
  // 34,463, then 0, which ends the reading.
  return verify_minisign(key, sig, data.size(), [&](std::uint8_t* buffer, std::size_t max) -> Result<std::size_t> {
    const std::size_t n = std::min(max, data.size() - offset);
    std::copy_n(data.data() + offset, n, buffer);
    offset += n;
    return n;
  });
}

}  // namespace mlk::update
