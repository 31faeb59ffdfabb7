// Reading minisign keys and signatures, and verifying files with them.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "update/minisign_signer.h"

namespace mlk::update {
namespace {

// Checks the minisign reader and verifier from two sides: stored fixture files, and files built in
// memory by MinisignSigner. A test parses the key file and the signature file first, then passes
// both parsed values and the data to verify_minisign, so reading errors and verification errors
// are tested apart. Errors are compared as whole texts, which makes the wording part of what is
// tested. The helper below loads a fixture in binary mode, because changed line ends or bytes
// would alter what was signed.
std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(MLK_TEST_DATA_DIR) / "minisign" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Files made once with Debian's minisign 0.11 (see data/minisign/README.md).
TEST(Minisign, VerifiesFilesMadeByMinisign) {
  auto key = read_minisign_key(fixture("fixture.pub"));
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(key_id_text(key->key_id), "BF200C91ADDF57CE");  // as minisign names it
  // The base64 form wraps the whole key file, comment line included, not just the key line. Both
  // ways of reading must give the same key bytes.
  auto key_b64 = read_minisign_key_base64(testing::to_base64(fixture("fixture.pub")));
  ASSERT_TRUE(key_b64) << key_b64.error().to_string();
  EXPECT_EQ(key_b64->public_key, key->public_key);

  const std::string payload = fixture("payload.bin");
  // One payload is checked against two signature files, so the algorithm read from the signature
  // has to select how the payload is checked.
  struct Case {
    std::string file;
    MinisignAlgorithm algorithm;
    std::string trusted_comment;
  };
  for (const Case& c : {Case{"payload.bin.ED.minisig", MinisignAlgorithm::prehashed, "fixture, prehashed"},
                        Case{"payload.bin.Ed.minisig", MinisignAlgorithm::legacy, "fixture, legacy"}}) {
    SCOPED_TRACE(c.file);
    auto sig = read_minisign_signature(fixture(c.file));
    ASSERT_TRUE(sig) << sig.error().to_string();
    EXPECT_EQ(sig->algorithm, c.algorithm);
    EXPECT_EQ(sig->trusted_comment, c.trusted_comment);
    EXPECT_TRUE(verify_minisign(*key, *sig, payload));
    std::string changed = payload;
    // Flips a single bit of byte 100, so the payload must hold at least 101 bytes. The length
    // stays the same and only the content can give the change away.
    changed[100] ^= 1;
    auto bad = verify_minisign(*key, *sig, changed);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "the signature does not match the file");
  }
}

// Our own signer, in both algorithms, against every way verification fails.
TEST(Minisign, VerificationFailures) {
  testing::MinisignSigner signer;
  // A second signer has its own random key pair and key id, which makes its signatures well formed
  // but foreign to the first key.
  testing::MinisignSigner other;
  auto key = read_minisign_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error().to_string();
  const std::string data = "the new program";

  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    auto good = read_minisign_signature(signer.sign(data, prehashed));
    ASSERT_TRUE(good);
    EXPECT_TRUE(verify_minisign(*key, *good, data));

    // This signature is valid for the same data, only under the other key. The expected error
    // names both key ids, so the mismatch must be reported as a wrong key and not as a changed
    // file.
    auto foreign = read_minisign_signature(other.sign(data, prehashed));
    ASSERT_TRUE(foreign);
    auto st = verify_minisign(*key, *foreign, data);
    ASSERT_FALSE(st);
    auto other_key = read_minisign_key(other.public_key_file());
    EXPECT_EQ(st.error().to_string(), "the file is signed with key " + key_id_text(other_key->key_id) +
                                          ", not with the trusted key " + key_id_text(key->key_id));

    st = verify_minisign(*key, *good, "another file");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), "the signature does not match the file");

    // Only the comment is altered, so the signature over the data still holds. The global
    // signature covers the 64 signature bytes followed by the trusted comment, and that is the
    // check that must fail here.
    MinisignSignature swapped = *good;
    swapped.trusted_comment = "timestamp:1700000000\tfile:something-else";
    st = verify_minisign(*key, swapped, data);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), "the trusted comment's signature does not match");
  }
}

// Strict reading: each malformed file has its own message.
TEST(Minisign, MalformedFilesAreRefused) {
  testing::MinisignSigner signer;
  const std::string key_file = signer.public_key_file();
  const std::string sig_file = signer.sign("x");
  // Splits without keeping the newlines. A final newline adds no empty entry, so the key file
  // gives two lines and the signature file four; join puts a newline back after each one.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto k = lines(key_file);
  const auto s = lines(sig_file);
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p + "\n";
    return out;
  };
  // A signature line whose algorithm bytes are "Ex".
  std::string ex_line = s[1];
  // The first byte stays 'E' and the second goes from 0x44 to 0x74. The line still decodes to 74
  // bytes, so it passes the length check and fails on the algorithm.
  ex_line[1] = 'X';  // "RU" (ED) / "RW" (Ed) become "RX": the second byte changes

  struct Case {
    std::string name;
    bool is_key;
    std::string text;
    std::string message;
  };
  // Each entry breaks one thing and leaves the rest intact, so that the intended check is the one
  // that answers. The 42 key bytes take 56 base64 characters; cutting to 52 leaves valid base64 of
  // 39 bytes. The 64 global signature bytes take 88 characters, and cutting to 84 leaves 63 bytes.
  // A string of 42 'E's has the right length but starts with "EE".
  const std::vector<Case> cases = {
      {"key: one line", true, k[1] + "\n", "public key: expected 2 lines (an untrusted comment and the key), found 1"},
      {"key: extra line", true, key_file + "\n", "public key: expected 2 lines (an untrusted comment and the key), found 3"},
      {"key: no comment", true, join({"comment: x", k[1]}), "public key: the first line is not an untrusted comment"},
      {"key: short", true, join({k[0], k[1].substr(0, 52)}), "public key: the key line is not base64 of 42 bytes"},
      {"key: space in base64", true, join({k[0], " " + k[1]}), "public key: the key line is not base64 of 42 bytes"},
      {"key: wrong algorithm", true, join({k[0], testing::to_base64(std::string(42, 'E'))}),
       "public key: the key is not an Ed25519 key (algorithm Ed)"},
      {"sig: three lines", false, join({s[0], s[1], s[2]}),
       "signature: expected 4 lines (an untrusted comment, the signature, a trusted comment and the global "
       "signature), found 3"},
      {"sig: no untrusted comment", false, join({"x", s[1], s[2], s[3]}),
       "signature: the first line is not an untrusted comment"},
      {"sig: bad base64", false, join({s[0], s[1] + "=", s[2], s[3]}),
       "signature: the signature line is not base64 of 74 bytes"},
      {"sig: unknown algorithm", false, join({s[0], ex_line, s[2], s[3]}),
       "signature: unknown signature algorithm (expected Ed or ED)"},
      {"sig: no trusted comment", false, join({s[0], s[1], "untrusted comment: x", s[3]}),
       "signature: the third line is not a trusted comment"},
      {"sig: short global", false, join({s[0], s[1], s[2], s[3].substr(0, 84)}),
       "signature: the global signature line is not base64 of 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A text that is accepted by mistake gives an empty string, which differs from every message
    // in the table and so fails under the case's name.
    const std::string got = c.is_key ? (read_minisign_key(c.text) ? "" : read_minisign_key(c.text).error().to_string())
                                     : (read_minisign_signature(c.text)
                                            ? ""
                                            : read_minisign_signature(c.text).error().to_string());
    EXPECT_EQ(got, c.message);
  }
  EXPECT_EQ(read_minisign_key_base64("not base64!").error().to_string(), "public key: not valid base64");

  // CR LF line ends and a missing final newline still read.
  std::string crlf;
  for (const auto& line : s) crlf += line + "\r\n";
  // The two pops remove the last "\r\n", so one text covers both the CR LF ends and the missing
  // final newline.
  crlf.pop_back();
  crlf.pop_back();
  EXPECT_TRUE(read_minisign_signature(crlf));
}

}  // namespace
}  // namespace mlk::update
