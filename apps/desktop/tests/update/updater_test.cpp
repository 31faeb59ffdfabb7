// The updater against an update service on 127.0.0.1, with keys made by the
// test: checking, then downloading, verifying and installing over a stand-in
// program file.
#include "update/updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/test_server.h"
#include "support/temp_dir.h"
#include "update/build_settings.h"
#include "update/minisign_signer.h"

namespace mlk::update {
namespace {

// Drives the updater through its whole path against a local HTTP server: a check fetches a
// manifest, the found update gets a rid, and download_and_install takes that rid, fetches the
// file, verifies it and replaces the program. The tests steer the server by setting the next
// manifest answer, while fixed routes serve the same program bytes in different ways. Results are
// judged by the returned JSON or error text, the progress messages and what is left in the
// temporary folder. A check must come before an install, since only a check hands out a rid.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates and rewrites an existing file in place, so its permission bits stay as they were.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that differ everywhere, so a swapped or shifted piece shows.
std::string program_bytes(std::size_t size) {
  std::string out(size, '\0');
  // The fixed seed gives the same bytes on every run. It must not be zero, because the shifts and
  // xors below would then produce only zeros.
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// `expected` is the whole text, or its beginning when it ends with "…".
void expect_error_text(const std::string& text, const std::string& expected) {
  // The mark is several bytes long in UTF-8, so its size is taken from the string and not assumed
  // to be 1.
  const std::string ellipsis = "…";
  if (expected.ends_with(ellipsis)) {
    EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - ellipsis.size()))) << text;
  } else {
    EXPECT_EQ(text, expected);
  }
}

constexpr std::string_view kOldProgram = "#!/bin/sh\necho old version\n";

// GoogleTest builds a new object for each test, so each has its own folder, key pair, server and
// recorded paths.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(program_, std::string(kOldProgram));
    // A mode set on purpose, so the install test can see that the replaced program is still
    // executable.
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
    auto& s = server_.server;
    s.Get(R"(/api/v1/updates/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test changes the answer, hence the lock
      // around the shared fields.
      std::lock_guard lock(mu_);
      check_paths_.push_back(req.path);
      res.status = answer_status_;
      if (answer_status_ == 200) res.set_content(answer_body_, "application/json");
    });
    // The whole body is handed over at once, so the answer declares its length and the Started
    // message can report it.
    s.Get("/files/plain.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(new_program_, "application/octet-stream");
    });
    // A chunked answer has no declared length. This is the route where the updater must report a
    // null contentLength and count the bytes itself.
    s.Get("/files/chunked.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= new_program_.size()) {
          sink.done();
          return true;
        }
        // Pieces of 7001 bytes do not line up with round buffer sizes. The 300000 bytes go out as
        // 42 full pieces and a last one of 5958.
        const std::size_t n = std::min<std::size_t>(7001, new_program_.size() - offset);
        return sink.write(new_program_.data() + offset, n);
      });
    });
    s.Get("/files/truncated.bin", [this](const httplib::Request&, httplib::Response& res) {
      const std::size_t half = new_program_.size() / 2;
      // Declares the full 300000 bytes but sends only the first 150000, so the client can tell
      // that the body is incomplete.
      res.set_content_provider(new_program_.size(), "application/octet-stream",
                               [this, half](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= half) return false;  // the connection drops
                                 return sink.write(new_program_.data() + offset, std::min(length, half - offset));
                               });
    });
    auto redirect = [&s](const std::string& from, const std::string& to) {
      // The target is captured by value because the handler runs long after this call has
      // returned.
      s.Get(from, [to](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", to);
      });
    };
    redirect("/redirect/chunked", "/files/chunked.bin");
    // Neither this target nor the next is meant to be reached: the updater has to refuse the
    // address after the redirect, not only the one in the manifest.
    redirect("/redirect/http", "http://192.0.2.1/update.bin");
    redirect("/redirect/file", "file:///etc/passwd");
    // Started last, when the program file and all routes are in place.
    server_.start();
  }

  std::unique_ptr<Updater> make_updater(std::optional<std::uint64_t> max_bytes = std::nullopt) {
    UpdaterSettings s;
    s.endpoint = server_.url("/api/v1/updates/{{target}}/{{arch}}/{{current_version}}");
    s.pubkey = signer_.public_key_base64();
    s.current_version = "1.0.0";
    s.target = "linux";
    s.arch = "x86_64";
    s.program = program_;
    // Without a value the settings keep their own default limit.
    if (max_bytes) s.download_limits.max_bytes = *max_bytes;
    auto u = Updater::create(s);
    // A function that returns a value cannot use ASSERT, so a failure is recorded and a null
    // pointer returned, which the callers assert on.
    EXPECT_TRUE(u) << u.error().to_string();
    return u ? std::move(u).value() : nullptr;
  }

  void answer(int status, const std::string& body = {}) {
    std::lock_guard lock(mu_);
    answer_status_ = status;
    answer_body_ = body;
  }

  static Json manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return Json{{"version", version},
                {"notes", "Faster crawls"},
                {"pub_date", "2025-03-01T10:00:00Z"},
                {"url", url},
                {"signature", signature}};
  }

  testing::TempDir dir_{"mlk-updater"};
  // Initialised from dir_, so it has to stay declared after it.
  std::filesystem::path program_ = dir_.file("marrowlark");
  testing::MinisignSigner signer_;
  testing::TestServer server_;
  // Constant after construction, so the handlers read it without the lock.
  const std::string new_program_ = program_bytes(300'000);

  // Guards the three fields below, which the tests and the server's threads share.
  std::mutex mu_;
  int answer_status_ = 204;
  std::string answer_body_;
  std::vector<std::string> check_paths_;
};

TEST_F(UpdaterTest, Check) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  const std::string url = server_.url("/files/plain.bin");
  const std::string sig = signer_.sign(new_program_);
  // Covers both ways of leaving out an optional field: `notes` is absent and `pub_date` is null.
  // Both must come back as null.
  Json bare = manifest("1.3.0", url, sig);
  bare.erase("notes");
  bare["pub_date"] = nullptr;

  struct Case {
    std::string name;
    int status;
    std::string body;
    // The answer as JSON text without its rid, or the error text (a prefix
    // when it ends with "…").
    std::string expected;
    bool is_error = false;
  };
  // Versions that are equal, older or a pre-release of the running 1.0.0 give null and not an
  // error. Malformed manifests must be errors even when their version is newer. Successful answers
  // are compared as text, so the order of the keys counts, and rawJson must repeat the whole
  // manifest.
  const std::vector<Case> cases = {
      {"no update", 204, "", "null"},
      {"newer", 200, manifest("1.2.0", url, sig).dump(),
       R"({"currentVersion":"1.0.0","version":"1.2.0","date":"2025-03-01T10:00:00Z","body":"Faster crawls","rawJson":)" +
           manifest("1.2.0", url, sig).dump() + "}"},
      {"newer without notes or date", 200, bare.dump(),
       R"({"currentVersion":"1.0.0","version":"1.3.0","date":null,"body":null,"rawJson":)" + bare.dump() + "}"},
      {"the same version", 200, manifest("1.0.0", url, sig).dump(), "null"},
      {"an older version", 200, manifest("0.9.9", url, sig).dump(), "null"},
      {"a pre-release of the running version", 200, manifest("1.0.0-rc.1", url, sig).dump(), "null"},
      {"server error", 500, "", "checking for updates: the update server answered HTTP 500", true},
      {"not JSON", 200, "{\"version\":", "checking for updates: malformed update manifest: not JSON: …", true},
      {"not an object", 200, "[1]", "checking for updates: malformed update manifest: not a JSON object", true},
      {"no url", 200, R"({"version":"2.0.0","signature":"x"})",
       "checking for updates: malformed update manifest: `url` is missing", true},
      {"version not semantic", 200, manifest("2.0", url, sig).dump(),
       "checking for updates: malformed update manifest: version `2.0` is not a semantic version", true},
      {"notes not a text", 200, R"({"version":"2.0.0","notes":5,"url":")" + url + R"(","signature":"x"})",
       "checking for updates: malformed update manifest: `notes` must be a text or null", true},
      {"plain http elsewhere", 200, manifest("2.0.0", "http://example.com/u.bin", sig).dump(),
       "checking for updates: malformed update manifest: refusing http://example.com/u.bin: updates are fetched "
       "over https only",
       true},
      {"a signature that does not read", 200, manifest("2.0.0", url, "RW...").dump(),
       "checking for updates: malformed update manifest: signature: expected 4 lines …", true},
      {"a key twice", 200, R"({"version":"2.0.0","version":"0.1.0","url":")" + url + R"(","signature":"x"})",
       "checking for updates: malformed update manifest: the key `version` appears twice", true},
  };
  // One updater serves all cases, so a failed check must not spoil the checks after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body);
    auto got = updater->check();
    if (c.is_error) {
      ASSERT_FALSE(got);
      expect_error_text(got.error().to_string(), c.expected);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    Json answer = *got;
    // When there is no update the answer is JSON null and has no rid to inspect.
    if (answer.is_object()) {
      EXPECT_TRUE(answer["rid"].is_number_integer());
      // The rid is checked for its type only and then removed, so the expected texts need not know
      // which number was handed out.
      answer.erase("rid");
    }
    EXPECT_EQ(answer.dump(), c.expected);
  }
  std::lock_guard lock(mu_);
  // Without this, an empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(check_paths_.empty());
  for (const auto& path : check_paths_) EXPECT_EQ(path, "/api/v1/updates/linux/x86_64/1.0.0");
}

TEST_F(UpdaterTest, DownloadAndInstall) {
  testing::MinisignSigner other;
  const std::string good = signer_.sign(new_program_);
  std::string bad = good;
  {
    // One character inside the signature bytes of the second line.
    const std::size_t at = bad.find('\n') + 1 + 40;
    // Character 40 of the line carries the top bits of byte 30. Bytes 0 to 1 are the algorithm, 2
    // to 9 the key id and 10 to 73 the signature, so the file still reads and names the right key.
    // Choosing between 'A' and 'B' ensures a change that is still base64.
    bad[at] = bad[at] == 'A' ? 'B' : 'A';
  }
  const std::string size = std::to_string(new_program_.size());

  struct Case {
    std::string name;
    std::string path;
    std::string signature;
    std::optional<std::uint64_t> max_bytes;
    // Empty: installs. Otherwise the error (a prefix when it ends with "…").
    std::string error;
    // Only whether it is set matters: set expects the program's size in the Started message, unset
    // expects null.
    std::optional<std::uint64_t> content_length = std::nullopt;
  };
  // The failing entries cover a signature that does not fit, a download that breaks or grows too
  // large, and an address that is refused. The two cap entries expect the same text whether or not
  // the length was declared: 300000 bytes against a limit of 100000.
  const std::vector<Case> cases = {
      {"prehashed signature, declared length", "/files/plain.bin", good, std::nullopt, "", new_program_.size()},
      {"legacy signature, chunked, through a redirect", "/redirect/chunked", signer_.sign(new_program_, false),
       std::nullopt, ""},
      {"a bad signature", "/files/plain.bin", bad, std::nullopt,
       "checking the update's signature: the signature does not match the file"},
      {"another key", "/files/plain.bin", other.sign(new_program_), std::nullopt,
       "checking the update's signature: the file is signed with key …"},
      {"the signature of another file", "/files/plain.bin", signer_.sign("another program"), std::nullopt,
       "checking the update's signature: the signature does not match the file"},
      {"a truncated body", "/files/truncated.bin", good, std::nullopt, "downloading the update: …"},
      {"a chunked body over the cap", "/files/chunked.bin", good, 100'000,
       "downloading the update: the answer is larger than the limit of 100000 bytes"},
      {"a declared length over the cap", "/files/plain.bin", good, 100'000,
       "downloading the update: the answer is larger than the limit of 100000 bytes"},
      {"a redirect to http", "/redirect/http", good, std::nullopt,
       "downloading the update: refusing http://192.0.2.1/update.bin: updates are fetched over https only"},
      {"a redirect to file:", "/redirect/file", good, std::nullopt,
       "downloading the update: refusing file:///etc/passwd: updates are fetched over https only"},
      {"a missing file", "/files/missing.bin", good, std::nullopt,
       "downloading the update: the server answered HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have installed the new program, so the old one is put back. Otherwise
    // the check that a failure leaves the program alone would compare against the wrong bytes.
    write_file(program_, std::string(kOldProgram));
    auto updater = make_updater(c.max_bytes);
    ASSERT_TRUE(updater);
    answer(200, manifest("1.1.0", server_.url(c.path), c.signature).dump());
    auto found = updater->check();
    ASSERT_TRUE(found && found->is_object()) << (found ? found->dump() : found.error().to_string());

    std::vector<Json> messages;
    auto result = updater->download_and_install((*found)["rid"].get<std::int64_t>(),
                                                [&](const Json& m) { messages.push_back(m); });
    // Checked before the outcomes part ways, so a leftover file is noticed after failures as well
    // as after an install.
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"marrowlark"});  // no staging file left
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      expect_error_text(result.error().to_string(), c.error);
      // A failure at any of the tested stages must leave the old program in place, byte for byte.
      EXPECT_EQ(read_file(program_), kOldProgram);
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(result->is_null());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes of binary data.
    EXPECT_TRUE(read_file(program_) == new_program_);
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    // The mask drops the file type bits. The installed file must have the mode that the old
    // program was given in SetUp.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Started, at least one Progress and Finished. This also guards the calls to front and back
    // below.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front().dump(),
              c.content_length ? R"({"event":"Started","data":{"contentLength":)" + size + "}}"
                               : std::string(R"({"event":"Started","data":{"contentLength":null}})"));
    EXPECT_EQ(messages.back().dump(), R"({"event":"Finished"})");
    std::uint64_t sum = 0;
    // Skips the first and last messages. The chunk lengths are increments, not running totals, so
    // their sum must be the size of the file.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
      EXPECT_EQ(messages[i]["event"], "Progress");
      sum += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, new_program_.size());
  }
}

// An installed update is gone; an unknown rid is refused; a failed one can
// be tried again.
TEST_F(UpdaterTest, Rids) {
  auto updater = make_updater();
  ASSERT_TRUE(updater);
  // This updater has not checked yet, so no rid is valid. A null callback is accepted where
  // progress is not wanted.
  EXPECT_EQ(updater->download_and_install(42, nullptr).error().to_string(),
            "no update with rid 42; check for updates again");

  // The signature is right for the program and only the address is wrong, so the failure comes
  // from the download alone.
  answer(200, manifest("1.1.0", server_.url("/files/missing.bin"), signer_.sign(new_program_)).dump());
  auto missing = updater->check();
  ASSERT_TRUE(missing);
  const auto missing_rid = (*missing)["rid"].get<std::int64_t>();
  answer(200, manifest("1.1.0", server_.url("/files/plain.bin"), signer_.sign(new_program_)).dump());
  auto found = updater->check();
  ASSERT_TRUE(found);
  const auto rid = (*found)["rid"].get<std::int64_t>();
  // Both manifests offer version 1.1.0, yet each check gives its find a rid of its own.
  EXPECT_NE(rid, missing_rid);
  answer(204);
  ASSERT_TRUE(updater->check());  // finding nothing keeps what was found before

  // The second attempt must fail with the same HTTP 404. An error about an unknown rid would mean
  // that the failed attempt had dropped the update.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = updater->download_and_install(missing_rid, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "downloading the update: the server answered HTTP 404");
  }
  // This rid comes from before the empty check and the failed attempts, and it must still install.
  ASSERT_TRUE(updater->download_and_install(rid, nullptr));
  EXPECT_EQ(updater->download_and_install(rid, nullptr).error().to_string(),
            "no update with rid " + std::to_string(rid) + "; check for updates again");
}

TEST(UpdaterSettingsTest, BuiltInSettingsAndRefusals) {
  // Creating an updater validates the built-in endpoint, key and version, so a bad value among
  // them fails here.
  auto built_in = Updater::create(built_in_updater_settings("/opt/marrowlark/marrowlark"));
  ASSERT_TRUE(built_in) << built_in.error().to_string();
  EXPECT_EQ(built_in_updater_settings("/x").pubkey.size(), 152u);
  EXPECT_TRUE((*built_in)->check_url().ends_with("/api/v1/updates/linux/x86_64/" + std::string(package_version())))
      << (*built_in)->check_url();
  EXPECT_TRUE((*built_in)->check_url().starts_with("https://"));

  testing::MinisignSigner signer;
  // Varies only the three values that the refusals below are about.
  auto settings = [&](std::string endpoint, std::string key, std::string version) {
    UpdaterSettings s;
    s.endpoint = std::move(endpoint);
    s.pubkey = std::move(key);
    s.current_version = std::move(version);
    s.target = "linux";
    s.arch = "x86_64";
    s.program = "/x";
    return s;
  };
  const std::string endpoint = "http://127.0.0.1:1/u/{{target}}/{{arch}}/{{current_version}}";
  // Plain http is accepted for loopback hosts, here in IPv4 and next in IPv6. The second address
  // has no placeholders, so they are not required.
  EXPECT_TRUE(Updater::create(settings(endpoint, signer.public_key_base64(), "1.0.0")));
  EXPECT_TRUE(Updater::create(settings("http://[::1]:1/u", signer.public_key_base64(), "1.0.0")));
  EXPECT_EQ(Updater::create(settings("http://updates.example.com/u", signer.public_key_base64(), "1.0.0"))
                .error()
                .to_string(),
            "update endpoint: refusing http://updates.example.com/u: updates are fetched over https only");
  // "AAAA" is valid base64 of three bytes, so it gets past the decoding and fails as a key file
  // with a single line. The outer prefix tells which setting was wrong.
  EXPECT_EQ(Updater::create(settings(endpoint, "AAAA", "1.0.0")).error().to_string(),
            "update public key: public key: expected 2 lines (an untrusted comment and the key), found 1");
  EXPECT_EQ(Updater::create(settings(endpoint, signer.public_key_base64(), "1.0")).error().to_string(),
            "the program's version `1.0` is not a semantic version");
}

}  // namespace
}  // namespace mlk::update
