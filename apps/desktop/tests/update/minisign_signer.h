// A minisign signer for tests: a fresh Ed25519 key pair with a random key id,
// its public-key file, and signature files in both algorithms, written the
// way minisign writes them. (The verifier is also checked against files made
// by minisign itself, so the two cannot share a misreading.)
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mlk::testing {

inline std::string to_base64(const std::uint8_t* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string to_base64(std::string_view text) {
  return to_base64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The public-key file.
  std::string public_key_file() const {
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), public_key_.begin(), public_key_.end());
    return "untrusted comment: minisign public key\n" + to_base64(raw.data(), raw.size()) + "\n";
  }
  // The form the updater takes.
  std::string public_key_base64() const { return to_base64(public_key_file()); }

  // A signature file for `data`: "ED" (prehashed) or "Ed" (legacy).
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:marrowlark") const {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::array<std::uint8_t, 64> sig{};
    if (prehashed) {
      crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), secret_key_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, bytes, data.size(), secret_key_.data());
    }
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    std::vector<std::uint8_t> global_input(sig.begin(), sig.end());
    global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), secret_key_.data());
    return "untrusted comment: signature from minisign secret key\n" + to_base64(line.data(), line.size()) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + to_base64(global.data(), global.size()) +
           "\n";
  }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

}  // namespace mlk::testing
