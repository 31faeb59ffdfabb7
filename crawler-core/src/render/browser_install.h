// The pinned headless-shell build of Chromium: where it lives, whether it is
// installed, and its download and unpacking.
//
// Layout under the browser folder (the application's data folder / chromium):
//   PINNED_VERSION/chrome-headless-shell-PLATFORM/EXECUTABLE   the build
//   PINNED_VERSION-PLATFORM.zip.part                          the download
//   the version folder's name with its last ".x" as ".unpacking"  staging
// Installed means: `headless_shell_pin` finds the executable (a regular
// file, links followed). Deleting the browser folder uninstalls.
//
// `install_chromium` downloads the archive of this platform from Chrome for
// Testing's store with a libcurl transfer of its own (no headers or proxy of
// ours), streams it into the part file and reports progress at most every
// 150 ms. What it accepts:
// - HTTPS only, TLS 1.2 or later, the server's certificate and host name
//   checked against the system's CA certificates;
// - the store's host alone: a redirect is followed (at most 10) only to
//   HTTPS on the same host and port, any other is refused;
// - a body of at most `max_archive_bytes` (1 GiB), by its stated length and
//   by what arrives;
// - when a SHA-256 is pinned for the platform (`pinned_archives`), exactly
//   the pinned size and SHA-256, checked before anything is unpacked.
// It then unpacks the archive, makes the executable executable and checks
// that it is there. Connecting must succeed within 30 s and the transfer is
// abandoned when it runs below 1 KiB/s for 60 s; there is no overall limit.
// Errors read "downloading Chromium: <cause>" for the transfer and what it
// refuses, "downloading Chromium failed: HTTP <code> <reason>" for an answer
// outside 2xx (before the part file exists), the system's own text for files
// and folders, and the zip reader's for the archive. Only one install runs
// per browser folder: a call made while another runs waits for it and
// returns its result.
//
// `unpack_archive` extracts into a fresh staging folder next to the
// destination, then replaces the destination with it, so an earlier version
// folder is only replaced by a complete one. Entry names that would leave the
// folder are skipped. For an archive made on Unix a regular file gets the
// permission bits the archive gives it, without set-user-ID, set-group-ID or
// sticky bits and never without its owner's read and write; nothing else of
// the stored attributes is applied, and links become plain files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mlk {

inline constexpr std::string_view PINNED_VERSION = "155.0.8059.39";

// The platform values, all in one place.
#ifdef _WIN32
inline constexpr std::string_view PINNED_PLATFORM = "win64";
inline constexpr std::string_view HEADLESS_SHELL_EXECUTABLE = "chrome-headless-shell.exe";
#else
inline constexpr std::string_view PINNED_PLATFORM = "linux64";
inline constexpr std::string_view HEADLESS_SHELL_EXECUTABLE = "chrome-headless-shell";
#endif

// Google's Chrome for Testing download store, reached over HTTPS on port 443.
inline constexpr std::string_view CHROME_FOR_TESTING_HOST = "storage.googleapis.com";

// The largest archive a download accepts.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 1ull << 30;

// The published archive of one platform: its exact size and its SHA-256 as
// hexadecimal text.
struct ArchivePin {
  std::string platform;
  std::uint64_t size = 0;
  std::string sha256;
};

// The archives of PINNED_VERSION whose size and SHA-256 are known. A pin
// without a SHA-256 checks nothing.
const std::vector<ArchivePin>& pinned_archives();

// The payload of the event chromium-progress.
struct ChromiumProgress {
  std::uint64_t done = 0;               // bytes written to the part file so far
  std::optional<std::uint64_t> total;  // the body's stated length, if any
};

using ChromiumProgressFn = std::function<void(const ChromiumProgress&)>;

// How a download runs; the store it downloads from is fixed.
struct ChromiumInstallOptions {
  std::vector<ArchivePin> pins = pinned_archives();
  std::uint64_t max_archive_bytes = MAX_ARCHIVE_BYTES;
  std::chrono::milliseconds connect_timeout{30'000};
  // The transfer is abandoned when it stays below `low_speed_bytes` per
  // second for `low_speed_time` (whole seconds).
  std::uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // The clock that throttles progress events.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// browser_dir / PINNED_VERSION / "chrome-headless-shell-" PLATFORM /
// EXECUTABLE when that is a regular file (links followed), else none.
std::optional<std::filesystem::path> headless_shell_pin(const std::filesystem::path& browser_dir);

// "/chrome-for-testing-public/VERSION/PLATFORM/chrome-headless-shell-PLATFORM.zip".
std::string chromium_download_path();

// See the header comment. Blocks the calling thread until the install (its
// own or the one it joined) has ended. `progress` is called on the calling
// thread; what it throws is ignored.
Status install_chromium(const std::filesystem::path& browser_dir, const ChromiumProgressFn& progress,
                        const ChromiumInstallOptions& options = {});

// The staging folder of `destination`: its last element with the part after
// its last dot (not a leading one) replaced by "unpacking", or ".unpacking"
// appended when it has none.
std::filesystem::path staging_folder(const std::filesystem::path& destination);

// See the header comment. Blocking file work: keep it off event loops.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace mlk
