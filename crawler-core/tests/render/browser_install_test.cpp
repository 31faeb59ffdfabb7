// The headless browser's install against a loopback HTTPS store with a test
// CA, serving archives the test builds (and pins, or not): the download with
// its progress, what the transfer refuses (certificates, redirects, size),
// its failures and their leftovers, the pin check, single flight, and
// unpacking with the archive's modes.
#include "render/browser_install.h"

#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/archive_server.h"
#include "support/chromium_store.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/zip_writer.h"

namespace mlk {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveServer;
using testing::ZipWriterEntry;
using Mode = ArchiveServer::Mode;

// The certificates of every test here, made once.
const testing::TestPki& pki() {
  // The folder is declared before the certificates made in it, and statics are destroyed in
  // reverse order, so it is still there while they are in use. Both are built on the first call.
  static const testing::TempDir folder("mlk-install-pki");
  static const testing::TestPki made(folder.path());
  return made;
}

// The archive's top folder, which is also the folder below the version folder after unpacking. It
// must stay above kExecutableEntry, which is built from it when the program starts.
const std::string kBuildFolder = "chrome-headless-shell-" + std::string(PINNED_PLATFORM);
const std::string kExecutableEntry = kBuildFolder + "/" + std::string(HEADLESS_SHELL_EXECUTABLE);

// The hash in lower-case hex: two digits for each of the 32 bytes and a closing NUL, hence the
// buffer of 65.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent folders first, since a stream does not. The stream is a temporary that closes
// at the end of its statement, so the bytes are in the file on return.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// What `command` prints on standard output.
std::string run(const fs::path& command) {
  // Stays empty when the command cannot be started or run, for example without an execute bit, so
  // comparing the output also checks the mode.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A build archive: the executable (a shell script, with the given mode), a
// large incompressible file so the download comes in many pieces, and
// whatever else is asked for.
std::string browser_archive(bool with_executable = true, std::vector<ZipWriterEntry> more = {},
                            std::optional<std::uint32_t> executable_mode = 0100755) {
  // Each entry is a name, its data, the compression method (0 stored, 8 deflate) and a Unix mode
  // with its file type bits. The 256 KiB file is stored as it is, so the archive is always larger
  // than 262,144 bytes.
  std::vector<ZipWriterEntry> entries = {
      {kBuildFolder + "/", "", 0, 040755},
      {kBuildFolder + "/resources.pak", testing::incompressible_bytes(256 * 1024), 0, 0100640},
  };
  // Leaving the executable out gives an archive that unpacks well and still yields no usable
  // browser.
  if (with_executable) {
    entries.push_back({kExecutableEntry, "#!/bin/sh\necho headless-shell-ok\n", 8, executable_mode});
  }
  for (auto& e : more) entries.push_back(std::move(e));
  return testing::build_zip(entries);
}

// A pin that fits `body` exactly in platform, size and hash. Tests then spoil one field at a time,
// so a refusal can be put down to that field.
ArchivePin pin_of(const std::string& body) {
  return ArchivePin{std::string(PINNED_PLATFORM), body.size(), sha256_hex(body)};
}

// A clock that moves on by `step` each time it is read, and counts reads.
struct StepClock {
  std::chrono::milliseconds step;
  // Shared with the functions made by fn(), so a test can read the count after the install has
  // used its own copy of the clock.
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    // The captures are copies, so the function may outlive the StepClock it came from, as it does
    // in options_for. The count goes up before it is used: with a step of 100 ms the reads give
    // 100, 200, 300 ms.
    return [step = step, reads = reads] { return std::chrono::steady_clock::time_point() + step * (++*reads); };
  }
};

// Gives each test its own folder and the paths the installer is expected to use in it. A test
// calls serve() first, which points the store at the loopback server, then options_for() and
// install().
class InstallTest : public ::testing::Test {
 protected:
  fs::path browser() const { return tmp_.path() / "chromium"; }
  fs::path version() const { return browser() / std::string(PINNED_VERSION); }
  fs::path executable() const { return version() / kBuildFolder / std::string(HEADLESS_SHELL_EXECUTABLE); }
  // The download sits beside the version folder, not in it, so either can be there without the
  // other. The failure cases check the two separately.
  fs::path part() const {
    return browser() / (std::string(PINNED_VERSION) + "-" + std::string(PINNED_PLATFORM) + ".zip.part");
  }

  // Runs after a fatal assertion too, so a failed test does not leave the next one pointed at a
  // server that is gone.
  void TearDown() override { test_hooks::reset_chromium_store(); }

  // Serves `body` as the store, which the install then downloads from.
  std::unique_ptr<ArchiveServer> serve(const std::string& body, Mode mode,
                                       const testing::TlsFiles& tls = pki().server()) {
    // The caller must hold the returned server for as long as the install runs. The trusted CA is
    // the same whatever `tls` is, which is how a certificate from another CA comes to be refused.
    auto server = std::make_unique<ArchiveServer>(body, mode, tls);
    test_hooks::set_chromium_store("127.0.0.1", server->port(), pki().ca_file());
    return server;
  }

  // The pin of `body` and a clock that reports every piece.
  ChromiumInstallOptions options_for(const std::string& body) const {
    ChromiumInstallOptions o;
    o.pins = {pin_of(body)};
    o.now = StepClock{std::chrono::milliseconds(1000)}.fn();
    return o;
  }

  // Progress is added to events_ and not cleared here, so a test that installs more than once and
  // looks at the events has to clear them itself.
  Status install(const ChromiumInstallOptions& options) {
    return install_chromium(browser(), [this](const ChromiumProgress& p) { events_.push_back(p); }, options);
  }

  testing::TempDir tmp_{"mlk-install"};
  std::vector<ChromiumProgress> events_;
};

TEST_F(InstallTest, DownloadsUnpacksAndReportsProgress) {
  using Tweak = std::function<void(ChromiumInstallOptions&)>;
  // Leaves the options as options_for made them, with a full pin for the served body.
  const Tweak pinned = [](ChromiumInstallOptions&) {};
  struct Case {
    const char* what;
    Mode mode;
    Tweak tweak;
    std::optional<std::uint32_t> executable_mode = 0100755;
    std::optional<fs::perms> executable_perms = fs::perms(0755);  // none: as the umask makes it
  };
  // The pin cases show when an archive is accepted: a full match, no pin, a pin for another
  // platform only, or a pin whose hash is empty. The mode cases expect a runnable executable
  // whatever the archive says: 0644 ends as 0755, and mode 0 as 0700.
  const std::vector<Case> cases = {
      {"pinned, with a length", Mode::with_length, pinned},
      {"pinned, without a length", Mode::without_length, pinned},
      {"pinned, redirected within the store", Mode::redirect, pinned},
      {"the default pins (none)", Mode::with_length,
       [](ChromiumInstallOptions& o) { o.pins = ChromiumInstallOptions{}.pins; }},
      {"only another platform's pin, no execute bit in the archive", Mode::without_length,
       [](ChromiumInstallOptions& o) { o.pins[0].platform = "mac-arm64"; }, 0100644},
      {"a pin without its hash, no Unix modes", Mode::with_length,
       [](ChromiumInstallOptions& o) { o.pins[0].sha256.clear(); }, std::nullopt, std::nullopt},
      {"the executable's mode 0 in the archive", Mode::with_length, pinned, 0100000, fs::perms(0700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the build of the case before would count as installed, and the server would see
    // no request.
    fs::remove_all(browser());
    events_.clear();
    // The executable's mode is part of the archive, so each case has its own bytes and needs its
    // own pin.
    const std::string body = browser_archive(true, {}, c.executable_mode);
    auto server = serve(body, c.mode);
    ChromiumInstallOptions options = options_for(body);
    c.tweak(options);
    // 100 ms per clock read: an event every second piece, the time of the
    // last event read after it.
    StepClock clock{std::chrono::milliseconds(100)};
    // Replaces the clock from options_for with one whose reads can be counted afterwards.
    options.now = clock.fn();

    Status s = install(options);
    ASSERT_TRUE(s) << s.error().to_string();
    // The redirected case is expected to count one hit as well.
    EXPECT_EQ(server->hits(), 1);
    EXPECT_EQ(headless_shell_pin(browser()), executable());
    // Running the file shows that its content and its execute bit both survived the unpacking.
    EXPECT_EQ(run(executable()), "headless-shell-ok\n");
    if (c.executable_perms) {
      EXPECT_EQ(fs::status(executable()).permissions() & fs::perms::mask, *c.executable_perms);
    }
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(staging_folder(version())));
    // The archive's own modes for the other files.
    EXPECT_EQ(fs::status(version() / kBuildFolder / "resources.pak").permissions() & fs::perms::mask,
              fs::perms(0640));

    ASSERT_FALSE(events_.empty());
    // Starting at 0 with a strict comparison means the first event already reports some bytes and
    // no event repeats a count. The last event need not reach the full size, since a final odd
    // piece goes unreported.
    std::uint64_t last = 0;
    for (const ChromiumProgress& p : events_) {
      EXPECT_GT(p.done, last);
      EXPECT_LE(p.done, body.size());
      last = p.done;
      if (c.mode == Mode::without_length) {
        // The total comes from the response and not from the pin: the pinned case without a length
        // has no total either, although the pin holds the size.
        EXPECT_FALSE(p.total);
      } else {
        EXPECT_EQ(p.total, std::optional<std::uint64_t>(body.size()));
      }
    }
    // Reads: one at the start, one per piece and one after each event.
    const int events = static_cast<int>(events_.size());
    // Takes the start read and the reads after events off the count. With 10 pieces there are 5
    // events and 16 reads, and 16 - 1 - 5 = 10. The start is read at 100 ms, piece 1 at 200 and
    // piece 2 at 300, which is 200 ms on and makes an event; its own read at 400 is the new base,
    // so piece 4 at 600 makes the next. An odd last piece makes none, hence the rounding down.
    const int pieces = *clock.reads - 1 - events;
    EXPECT_GT(pieces, 4);
    EXPECT_EQ(events, pieces / 2);
  }
}

TEST_F(InstallTest, FailuresAndWhatTheyLeave) {
  const std::string good = browser_archive();
  const std::string without_exe = browser_archive(false, {{"README", "another platform", 8}});
  const std::string empty = testing::build_zip({});
  // The pin is taken from these bytes, bad checksum and all, so the archive passes the pin check
  // and fails only while it is unpacked.
  const std::string corrupt = testing::build_zip({ZipWriterEntry(kExecutableEntry, "#!/bin/sh\n", 8, 0100755).with_bad_crc()});
  const std::string mismatch = "downloading Chromium: the archive does not match the pinned build";
  // The limit is one byte below the archive's size, the smallest excess there can be.
  const std::string too_large = "downloading Chromium: the archive is larger than " + std::to_string(good.size() - 1) +
                                " bytes";
  using Tweak = std::function<void(ChromiumInstallOptions&)>;
  const Tweak none = [](ChromiumInstallOptions&) {};
  const Tweak unpinned = [](ChromiumInstallOptions& o) { o.pins.clear(); };
  // The pins are cleared so that the general limit decides. With a pin in place an archive that is
  // too long is reported as a mismatch instead.
  const Tweak capped = [&good](ChromiumInstallOptions& o) {
    o.pins.clear();
    o.max_archive_bytes = good.size() - 1;
  };
  struct Case {
    const char* what;
    std::string body;
    Mode mode;
    Tweak tweak;
    std::string error;  // the whole chain; a trailing "*" matches a prefix
    bool part_file;     // the part file is there afterwards
    // Whether the install itself leaves a version folder. A folder from before is expected to stay
    // as well, so the check below takes either.
    bool version_folder;
    int hits;
    bool earlier_version = false;  // a version folder was there before
    testing::TlsFiles tls = pki().server();
  };
  // When the response gives its length, an archive that is too long is refused before a part file
  // exists; without a length the excess shows only while writing, and the part file stays. A bad
  // certificate ends the connection before any request, hence 0 hits, and a refused redirect
  // counts just the request that was answered with it. An archive without the executable does
  // unpack, so its part file is gone and the version folder is there.
  const std::vector<Case> cases = {
      {"404", good, Mode::not_found, none, "downloading Chromium failed: HTTP 404 Not Found", false, false, 1},
      {"a certificate of another CA", good, Mode::with_length, unpinned,
       "downloading Chromium: SSL certificate problem: unable to get local issuer certificate", false, false, 0, true,
       pki().stranger()},
      {"a certificate for another host", good, Mode::with_length, unpinned,
       "downloading Chromium: SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
       false, false, 0, false, pki().wrong_name()},
      {"a redirect to plain HTTP", good, Mode::redirect_http, unpinned,
       "downloading Chromium: refused a redirect to http://127.0.0.1:*", false, false, 1, true},
      {"a redirect to another host", good, Mode::redirect_host, unpinned,
       "downloading Chromium: refused a redirect to https://localhost:*", false, false, 1},
      {"no executable", without_exe, Mode::with_length, none, "Chromium was downloaded but the executable is missing",
       false, true, 1},
      {"empty archive", empty, Mode::with_length, none, std::error_code(ENOENT, std::generic_category()).message(),
       true, false, 1},
      {"corrupt archive", corrupt, Mode::with_length, none, "zip entry `" + kExecutableEntry + "`: CRC-32 mismatch",
       true, true, 1, true},
      {"corrupt archive, not pinned", corrupt, Mode::without_length, unpinned,
       "zip entry `" + kExecutableEntry + "`: CRC-32 mismatch", true, true, 1, true},
      {"another hash", good, Mode::with_length,
       [](ChromiumInstallOptions& o) { o.pins[0].sha256 = std::string(64, 'a'); }, mismatch, true, false, 1, true},
      {"longer than pinned, with a length", good, Mode::with_length,
       [](ChromiumInstallOptions& o) { o.pins[0].size -= 100; }, mismatch, false, false, 1},
      {"longer than pinned, without a length", good, Mode::without_length,
       [](ChromiumInstallOptions& o) { o.pins[0].size -= 100; }, mismatch, true, false, 1},
      {"shorter than pinned", good, Mode::with_length, [](ChromiumInstallOptions& o) { o.pins[0].size += 1; },
       mismatch, true, false, 1},
      {"over the size limit, with a length", good, Mode::with_length, capped, too_large, false, false, 1},
      {"over the size limit, without a length", good, Mode::without_length, capped, too_large, true, false, 1},
      {"a stalled transfer", good, Mode::stall,
       [](ChromiumInstallOptions& o) { o.low_speed_time = std::chrono::seconds(1); },
       "downloading Chromium: Operation too slow*", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(browser());
    // A file that is not the executable: the build does not count as installed, so the download
    // goes ahead, and the file shows whether the old folder was touched.
    const fs::path marker = version() / "earlier-build";
    if (c.earlier_version) write_file(marker, "kept");
    auto server = serve(c.body, c.mode, c.tls);
    ChromiumInstallOptions options = options_for(c.body);
    c.tweak(options);

    Status s = install(options);
    ASSERT_FALSE(s);
    const std::string error = s.error().to_string();
    // Prefixes are for messages that end in something that varies, such as the server's port. The
    // expected text must not be empty, since back() needs a last character.
    if (c.error.back() == '*') {
      EXPECT_EQ(error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(server->hits(), c.hits);
    EXPECT_EQ(fs::exists(part()), c.part_file);
    EXPECT_EQ(fs::exists(version()), c.version_folder || c.earlier_version);
    if (c.earlier_version) {
      EXPECT_EQ(read_file(marker), "kept");
    }
    if (c.part_file && c.mode == Mode::without_length) {
      // The limit that applied: the pinned size if there is a pin, otherwise the general one. For
      // the case pinned 100 bytes short, the part file may hold at most the archive's size less
      // 100.
      const std::uint64_t limit = options.pins.empty() ? options.max_archive_bytes : options.pins[0].size;
      EXPECT_LE(fs::file_size(part()), limit) << "stopped at the limit";
    }
    // Holds for every failure, also where a version folder is left: none of them may look like an
    // installed browser.
    EXPECT_FALSE(headless_shell_pin(browser()));
  }
}

TEST_F(InstallTest, ALeftoverStagingFolderIsRemovedFirst) {
  const std::string body = browser_archive();
  auto server = serve(body, Mode::with_length);
  write_file(staging_folder(version()) / "leftover", "from an interrupted unpack");
  // Had the download been added to the end of this file, its size and hash would no longer fit the
  // pin, so success shows that the old bytes were dropped.
  write_file(part(), "a leftover part file, longer than nothing");
  Status s = install(options_for(body));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FALSE(fs::exists(staging_folder(version())));
  // A staging folder reused as it was would have carried the old file into the finished build.
  EXPECT_FALSE(fs::exists(version() / "leftover"));
  EXPECT_TRUE(headless_shell_pin(browser()));
}

TEST_F(InstallTest, AnInstalledBuildIsNotDownloadedAgain) {
  const std::string body = browser_archive();
  auto server = serve(body, Mode::with_length);
  // These bytes match neither the pin nor the archive. The file's presence is enough, and its
  // content is not checked again.
  write_file(executable(), "already here");
  Status s = install(options_for(body));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(server->hits(), 0);
  EXPECT_EQ(read_file(executable()), "already here");
}

TEST_F(InstallTest, OnlyARegularFileCountsAsInstalled) {
  struct Case {
    const char* what;
    std::function<void()> make;
    bool installed;
  };
  // Lies outside browser(), so clearing that folder does not remove it and each case deletes it
  // separately.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  // Links are followed: what counts is the file at the far end, so a link to a file is an install
  // and a dangling one is not.
  const std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"a folder", [&] { fs::create_directories(executable()); }, false},
      {"a regular file", [&] { write_file(executable(), "x"); }, true},
      {"a link to a file",
       [&] {
         write_file(elsewhere, "x");
         fs::create_directories(executable().parent_path());
         fs::create_symlink(elsewhere, executable());
       },
       true},
      {"a dangling link",
       [&] {
         fs::create_directories(executable().parent_path());
         fs::create_symlink(tmp_.path() / "gone", executable());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(browser());
    fs::remove(elsewhere);
    c.make();
    EXPECT_EQ(headless_shell_pin(browser()).has_value(), c.installed);
  }
}

TEST_F(InstallTest, AFolderAtTheExecutablesPathIsReplacedByTheBuild) {
  const std::string body = browser_archive();
  auto server = serve(body, Mode::with_length);
  // A folder in the executable's place does not count as installed, so the archive is fetched and
  // the unpacked build takes the place of the whole version folder.
  fs::create_directories(executable());
  Status s = install(options_for(body));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(server->hits(), 1);
  EXPECT_TRUE(fs::is_regular_file(executable()));
}

TEST_F(InstallTest, ASecondInstallWaitsForTheFirstAndSharesItsResult) {
  const std::string body = browser_archive();
  auto server = serve(body, Mode::hold);
  // Both threads read the same options. The clock in them counts with an atomic, so they may call
  // it at the same time.
  const ChromiumInstallOptions options = options_for(body);
  Status first, second;
  // Calls install_chromium itself, with no progress callback, so neither thread touches events_.
  std::thread a([&] { first = install_chromium(browser(), nullptr, options); });
  // Returns once the first install is in the middle of its transfer, so the second call cannot get
  // ahead of it.
  server->wait_for_request();
  // The relative spelling of the same folder joins the same install.
  std::thread b([&] { second = install_chromium(browser() / "." / "", nullptr, options); });
  // Give the second call time to join; had it not, its own request would
  // arrive meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Must come before the joins: the server holds back its answer until now, and neither thread
  // could finish.
  server->release();
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(server->hits(), 1);
}

TEST(DownloadAddress, IsThePinnedBuildOfThisPlatform) {
  EXPECT_EQ(CHROME_FOR_TESTING_HOST, "storage.googleapis.com");
  // The version is written out here, so moving to another pinned build means changing this path as
  // well.
  EXPECT_EQ(chromium_download_path(),
            "/chrome-for-testing-public/155.0.8059.39/linux64/chrome-headless-shell-linux64.zip");
}

TEST(StagingFolder, ReplacesTheLastExtension) {
  // A leading dot does not begin an extension, a trailing slash is dropped, and a lone final dot
  // counts as an extension. For a version this cuts the last number: 155.0.8059.39 and
  // 155.0.8059.40 would have the same staging folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/b/155.0.8059.39", "/b/155.0.8059.unpacking"},
      {"/b/plain", "/b/plain.unpacking"},
      {"/b/.hidden", "/b/.hidden.unpacking"},
      {"/b/v1.2/", "/b/v1.unpacking"},
      {"rel/x.", "rel/x.unpacking"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(staging_folder(in).generic_string(), out) << in;
}

// Keeps the destination one level down, in root(), so that its staging folder `1.2.unpacking` and
// anything that climbs out of it land where the test can see them.
class UnpackTest : public ::testing::Test {
 protected:
  fs::path archive(const std::vector<ZipWriterEntry>& entries) {
    const fs::path path = tmp_.path() / "archive.zip";
    // The temporary stream is closed when the statement ends, so the archive is complete before it
    // is unpacked. Each call overwrites the one before.
    std::ofstream(path, std::ios::binary) << testing::build_zip(entries);
    return path;
  }
  fs::path root() const { return tmp_.path() / "root"; }
  fs::path dest() const { return root() / "1.2.3"; }

  testing::TempDir tmp_{"mlk-unpack"};
};

// Looks at the path itself without following a link, so a link would not pass for its target.
fs::perms perms_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

TEST_F(UnpackTest, ExtractsTheSafeEntriesWithTheirModes) {
  write_file(dest() / "old", "replaced");
  // The first four names climb out, are absolute or start with a drive, and are passed over
  // without failing the archive. Backslashes count as separators, so the fourth one climbs out
  // too. Method 93 is Zstandard; in the modes 0100000 marks a regular file, 040000 a folder and
  // 0120000 a link.
  const std::vector<ZipWriterEntry> entries = {
      {"../x", "escape", 8},
      {"/abs", "escape", 8},
      {"C:\\x", "escape", 0},
      {"a\\..\\..\\x", "escape", 0},
      {"dir/", "", 0, 040755},
      {"dir/deflate.txt", std::string(10000, 'd'), 8, 0100644},
      {"dir/zstd.txt", std::string(10000, 'z'), 93, 0100600},
      {"win\\style\\path.txt", "backslashes", 0},
      {"tool", "#!/bin/sh\n", 8, 0100700},
      {"setuid", "#!/bin/sh\n", 0, 0106755},
      {"sticky", "x", 0, 0101644},
      {"mode-zero", "x", 0, 0100000},
      {"no-type-no-mode", "x", 0, 0},
      {"owner-cannot-read", "x", 0, 0100244},
      {"link", "dir/deflate.txt", 0, 0120777},
  };
  Status s = unpack_archive(archive(entries), dest());
  ASSERT_TRUE(s) << s.error().to_string();

  EXPECT_EQ(read_file(dest() / "dir/deflate.txt"), std::string(10000, 'd'));
  EXPECT_EQ(read_file(dest() / "dir/zstd.txt"), std::string(10000, 'z'));
  EXPECT_EQ(read_file(dest() / "win/style/path.txt"), "backslashes");
  // The destination is replaced as a whole and not merged with the new files.
  EXPECT_FALSE(fs::exists(dest() / "old"));
  EXPECT_FALSE(fs::exists(staging_folder(dest())));
  // Nothing landed outside the destination.
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
    const std::string rel = fs::relative(e.path(), tmp_.path()).generic_string();
    // The rfind from position 0 asks whether the path starts with the destination. The archive and
    // root() itself are the other paths allowed.
    if (rel != "archive.zip" && rel != "root" && rel.rfind("root/1.2.3", 0) != 0) outside.push_back(rel);
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(outside.empty()) << outside.front();
  EXPECT_FALSE(fs::exists(dest() / "x"));
  // An unsafe name is skipped, not cut down to a harmless one: `/abs` must not turn up as `abs`
  // either.
  EXPECT_FALSE(fs::exists(dest() / "abs"));

  EXPECT_EQ(perms_of(dest() / "tool"), fs::perms(0700));
  EXPECT_EQ(perms_of(dest() / "setuid"), fs::perms(0755)) << "no set-ID bits";
  EXPECT_EQ(perms_of(dest() / "sticky"), fs::perms(0644));
  // The owner keeps reading and writing what was unpacked, whatever the mode.
  EXPECT_EQ(perms_of(dest() / "mode-zero"), fs::perms(0600));
  EXPECT_EQ(perms_of(dest() / "no-type-no-mode"), fs::perms(0600));
  // 0244 with the owner's 0600 added gives 0644; mode 0 gives 0600 in the same way.
  EXPECT_EQ(perms_of(dest() / "owner-cannot-read"), fs::perms(0644));
  EXPECT_EQ(perms_of(dest() / "dir/deflate.txt"), fs::perms(0644));
  EXPECT_EQ(perms_of(dest() / "dir/zstd.txt"), fs::perms(0600));
  // A link becomes a plain file holding its target, its mode 0777 not taken.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / "link")));
  // 0133 covers execute for everyone and write for group and others. The remaining bits are left
  // unchecked.
  EXPECT_EQ(perms_of(dest() / "link") & fs::perms(0133), fs::perms::none);
  EXPECT_EQ(read_file(dest() / "link"), "dir/deflate.txt");
}

TEST_F(UnpackTest, AFailureLeavesTheDestinationAlone) {
  struct Case {
    const char* what;
    ZipWriterEntry bad;
    std::string error;
  };
  // The second entry holds four bytes but declares three, so it is caught by its length.
  const std::vector<Case> cases = {
      {"CRC-32", ZipWriterEntry("b.txt", "data", 8).with_bad_crc(), "zip entry `b.txt`: CRC-32 mismatch"},
      {"size", ZipWriterEntry("b.txt", "data", 8).with_declared_size(3), "zip entry `b.txt`: data is longer than its declared size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the staging folder too, so the `a.txt` found there at the end comes from this case.
    fs::remove_all(root());
    write_file(dest() / "old", "kept");
    // The good entry comes first and is already unpacked when the bad one fails. It is found in
    // the staging folder and not in the destination, which is replaced only after a full success.
    Status s = unpack_archive(archive({{"a.txt", "fine", 8}, c.bad}), dest());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), c.error);
    EXPECT_EQ(read_file(dest() / "old"), "kept");
    EXPECT_FALSE(fs::exists(dest() / "a.txt"));
    EXPECT_EQ(read_file(staging_folder(dest()) / "a.txt"), "fine") << "the staging folder stays";
  }
}

}  // namespace
}  // namespace mlk
