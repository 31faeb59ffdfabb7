/*
 * Downloads a pinned Chromium headless shell over HTTPS, unpacks it into a folder named after its
 * version and makes the executable runnable. Concurrent calls for one browser folder share a
 * flight: the first caller does the work, the others wait for its result. The work runs in a fixed
 * order: look for an existing executable, stream the archive into a part file while checking size
 * and hash, unpack into a staging folder, rename that into place, then set the execute bit. Inside
 * a download, libcurl calls back into the object that started it, and errors met there are stored
 * until the transfer returns.
 */
#include "render/browser_install.h"

#include <curl/curl.h>
#include <sodium.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "render/zip_reader.h"
#include "util/text.h"

namespace mlk {

namespace fs = std::filesystem;

namespace {

// Least time between two progress reports. The first interval counts from the start of the
// install, so a download done within 150 ms of that reports nothing.
constexpr std::chrono::milliseconds kProgressInterval{150};

Error os_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }

Error download_error(std::string cause) { return Error(std::move(cause)).context("downloading Chromium"); }

// Shared by three checks: an announced length above the pinned size, a body that outgrows it, and
// a final size or hash that differs.
Error pin_mismatch() { return download_error("the archive does not match the pinned build"); }

// The standard reason phrase of an HTTP status code, or "" for a code that
// has none.
std::string_view reason_phrase(long code) {
  // Built on the first call and kept for the life of the process. The views point at string
  // literals, so callers may hold on to them.
  static const std::map<long, std::string_view> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = phrases.find(code);
  return it == phrases.end() ? std::string_view() : it->second;
}

// 404 gives "404 Not Found"; a code without a phrase, such as 599, gives just "599" with no
// trailing space.
std::string status_text(long code) {
  std::string out = std::to_string(code);
  if (auto phrase = reason_phrase(code); !phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

void global_init_once() {
  // The initializer of a function-local static runs once even when several threads arrive
  // together, which can happen because installs into different folders run in parallel.
  static const bool ready = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return sodium_init() >= 0;
  }();
  (void)ready;
}

// Where the archive is downloaded from: HTTPS on one host and port. A CA
// file, when set, replaces the system's certificates.
struct Store {
  std::string host;
  long port = 443;
  std::string ca_file;

  // The default port is left out: port 443 gives "host", port 8443 gives "host:8443".
  std::string authority() const { return port == 443 ? host : host + ":" + std::to_string(port); }
};

#ifdef MLK_TEST_HOOKS
std::mutex test_store_mu;
std::optional<Store> test_store;
#endif

// Returns a copy, so the test lock is released before the download begins and a later change of
// store does not affect a running one.
Store download_store() {
#ifdef MLK_TEST_HOOKS
  std::lock_guard lock(test_store_mu);
  if (test_store) return *test_store;
#endif
  return Store{std::string(CHROME_FOR_TESTING_HOST), 443, ""};
}

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a URL as libcurl reads it, or "" when it has none.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // libcurl allocates the text and the caller must release it with curl_free, hence the copy into
  // a string first. A missing part comes back as an error code and ends as "".
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// A redirect is followed only to HTTPS on the store's own host and port.
Status check_redirect(const std::string& target, const Store& store) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  const bool parsed = url && curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) == CURLUE_OK;
  if (parsed && ascii_lower(url_part(url.get(), CURLUPART_SCHEME)) == "https" &&
      ascii_lower(url_part(url.get(), CURLUPART_HOST)) == ascii_lower(store.host) &&
      url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) == std::to_string(store.port)) {
    return ok();
  }
  return download_error("refused a redirect to " + target.substr(0, 300) + ": only HTTPS on " + store.authority() +
                        " is accepted");
}

// "1 GiB", "5 MiB" or "1234 bytes".
std::string size_text(std::uint64_t bytes) {
  // The largest whole unit wins: 1073741824 is "1 GiB", while 1610612736 is not a whole number of
  // GiB and becomes "1536 MiB". Zero divides evenly by everything, so the test for a positive
  // value keeps it at "0 bytes".
  if (bytes > 0 && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes > 0 && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

constexpr int kMaxRedirects = 10;

// One download into the part file: the request, the redirects the store
// makes, and the body of its final answer.
class Download {
 public:
  // Keeps references to the path, the callback and the options, so all three must outlive this
  // object. A null `pin` turns off the size and hash comparison but not the limit on archive size.
  Download(const fs::path& part, const ArchivePin* pin, const ChromiumProgressFn& progress,
           const ChromiumInstallOptions& options, std::chrono::steady_clock::time_point last_event)
      : part_(part), pin_(pin), progress_(progress), options_(options), last_event_(last_event) {
    crypto_hash_sha256_init(&sha_);
  }
  // Closes the stream when run() returned early; the part file itself stays on disk.
  ~Download() { close(); }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Performs one transfer per redirect hop on the same handle. During curl_easy_perform libcurl
  // calls write(), which calls begin_body() on the first piece of an answer; the outcome comes
  // back through head_seen_, redirect_ and failure_.
  Status run(const Store& store) {
    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy) return download_error("cannot create a transfer");
    // Valid only while run() is active, since the local owner frees the handle on return.
    easy_ = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, after a check
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sets the lowest accepted version; newer TLS versions may still be negotiated.
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!store.ca_file.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, store.ca_file.c_str());
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // No limit is set on the total time, as a large archive may take long on a slow line. Instead
    // the transfer is given up when it stays below this many bytes per second for low_speed_time.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_bytes));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Download::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    std::string url = "https://" + store.authority() + chromium_download_path();
    for (int redirects = 0;; ++redirects) {
      // These describe a single answer, so they are cleared before each hop; a redirect left over
      // from the previous one would make the final body be discarded.
      head_seen_ = false;
      redirect_.reset();
      errbuf[0] = '\0';
      curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
      const CURLcode code = curl_easy_perform(easy_);
      // Looked at before `code`: an error raised in write() makes libcurl report a mere write
      // error, which would hide the real cause.
      if (failure_) return *failure_;
      if (code != CURLE_OK) {
        std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
        return download_error(std::move(cause));
      }
      // An answer without a body never reached the write callback.
      if (!head_seen_) MLK_TRY(begin_body());
      if (!redirect_) break;
      // The counter starts at 0, so ten redirects are followed and the eleventh is an error.
      if (redirects == kMaxRedirects) return download_error("too many redirects");
      MLK_TRY(check_redirect(*redirect_, store));
      url = *redirect_;
    }
    // Closing flushes buffered bytes, so a full disk may show up only here. The stream is gone
    // even when fclose fails, so out_ is cleared on both paths to keep the destructor from closing
    // it again.
    if (std::fclose(out_) != 0) {
      out_ = nullptr;
      return os_error(errno);
    }
    out_ = nullptr;

    if (pin_) {
      unsigned char digest[crypto_hash_sha256_BYTES];
      crypto_hash_sha256_final(&sha_, digest);
      char hex[crypto_hash_sha256_BYTES * 2 + 1];
      sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
      // The size test catches a body that ended early, since write() has already refused a longer
      // one. sodium_bin2hex writes lower-case digits, so the pin is lowered to match.
      if (progress_now_.done != pin_->size || ascii_lower(pin_->sha256) != hex) return pin_mismatch();
    }
    return ok();
  }

 private:
  Error too_large() const {
    return download_error("the archive is larger than " + size_text(options_.max_archive_bytes));
  }

  // A response head has arrived. A redirect's body is passed over; for the
  // final answer: check its status, take its length and create the part file.
  Status begin_body() {
    // Set before anything can fail, so that neither write() nor run() handles the same head twice.
    head_seen_ = true;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // With automatic following off, libcurl reports here the absolute URL it would have gone to.
    // The string belongs to the handle, so it is copied before the next transfer.
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status <= 399 && location) {
      redirect_ = std::string(location);
      return ok();
    }
    // A 3xx answer without a redirect target also ends here, for example as "HTTP 304 Not
    // Modified".
    if (status < 200 || status > 299) return Error("downloading Chromium failed: HTTP " + status_text(status));
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The length stays -1 when the server does not announce one. The total is then left unset and
    // write() alone enforces the limits.
    if (length >= 0) {
      progress_now_.total = static_cast<std::uint64_t>(length);
      if (*progress_now_.total > options_.max_archive_bytes) return too_large();
      if (pin_ && *progress_now_.total > pin_->size) return pin_mismatch();
    }
    // Opened only after the status and length checks, so a refused answer leaves an earlier part
    // file alone; "wb" truncates one that exists.
    out_ = std::fopen(part_.c_str(), "wb");
    if (!out_) return os_error(errno);
    return ok();
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Download*>(self)->write(data, size * count);
  }

  // Returning `n` accepts the piece; any other count makes libcurl abort the transfer.
  std::size_t write(const char* data, std::size_t n) {
    if (failure_) return 0;
    if (!head_seen_) {
      if (auto s = begin_body(); !s) return fail(std::move(s).error());
    }
    // Claims the redirect's body as written without storing it, so the transfer ends normally and
    // run() can go on to the target.
    if (redirect_) return n;
    // Compares with the room left instead of adding, which cannot wrap because `done` stays within
    // the limit: with a limit of 100 and 90 done, a piece of 11 is refused before any of it is
    // written.
    if (n > options_.max_archive_bytes - progress_now_.done) return fail(too_large());
    if (pin_ && n > pin_->size - progress_now_.done) return fail(pin_mismatch());
    // errno may be 0 after a short write; EIO then stands in so the message does not describe
    // success.
    if (std::fwrite(data, 1, n, out_) != n) return fail(os_error(errno ? errno : EIO));
    if (pin_) crypto_hash_sha256_update(&sha_, reinterpret_cast<const unsigned char*>(data), n);
    progress_now_.done += n;
    if (options_.now() - last_event_ >= kProgressInterval) {
      if (progress_) {
        // The caller of this function is libcurl's C code, which an exception must not unwind
        // through.
        try {
          progress_(progress_now_);
        } catch (...) {
          // A progress report that fails is not the download's failure.
        }
      }
      // Reads the clock again so that time spent inside the callback does not count towards the
      // next interval.
      last_event_ = options_.now();
    }
    return n;
  }

  std::size_t fail(Error e) {
    failure_ = std::move(e);
    return 0;  // a short write ends the transfer
  }

  void close() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }

  const fs::path& part_;
  const ArchivePin* pin_;
  const ChromiumProgressFn& progress_;
  const ChromiumInstallOptions& options_;
  std::chrono::steady_clock::time_point last_event_;
  CURL* easy_ = nullptr;
  std::FILE* out_ = nullptr;
  bool head_seen_ = false;
  std::optional<std::string> redirect_;
  crypto_hash_sha256_state sha_{};
  ChromiumProgress progress_now_;
  std::optional<Error> failure_;
};

// Adds the execute bit for every class of user that may read the file, and
// always for its owner.
Status make_executable(const fs::path& file) {
  // Follows the read bits: 0644 becomes 0755, 0640 becomes 0750 and 0600 becomes 0700.
  std::error_code ec;
  const fs::perms now = fs::status(file, ec).permissions();
  if (ec) return Error(ec.message());
  fs::perms add = fs::perms::owner_exec;
  if ((now & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
  if ((now & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
  fs::permissions(file, add, fs::perm_options::add, ec);
  if (ec) return Error(ec.message());
  return ok();
}

fs::path version_folder(const fs::path& browser_dir) { return browser_dir / std::string(PINNED_VERSION); }

std::string part_file_name() {
  return std::string(PINNED_VERSION) + "-" + std::string(PINNED_PLATFORM) + ".zip.part";
}

Status install_once(const fs::path& browser_dir, const ChromiumProgressFn& progress,
                    const ChromiumInstallOptions& options) {
  const auto started = options.now();
  // An executable already in place ends the install without any network access or progress report.
  if (headless_shell_pin(browser_dir)) return ok();

  // Stays null when no entry fits the platform or its hash is empty; with several matches the last
  // one wins. It points into options.pins, which therefore must not change during the download.
  const ArchivePin* pin = nullptr;
  for (const ArchivePin& p : options.pins) {
    if (p.platform == PINNED_PLATFORM && !p.sha256.empty()) pin = &p;
  }

  std::error_code ec;
  fs::create_directories(browser_dir, ec);
  if (ec) return Error(ec.message());

  const fs::path part = browser_dir / part_file_name();
  // Must come before the Download, whose constructor starts a libsodium hash and whose run()
  // creates a curl handle.
  global_init_once();
  Download download(part, pin, progress, options, started);
  MLK_TRY(download.run(download_store()));

  Status unpacked;
  try {
    // run() has closed the part file by now, so all of its bytes are visible to the reader.
    unpacked = unpack_archive(part, version_folder(browser_dir));
  } catch (const std::exception& e) {
    unpacked = Error(e.what());
  }
  MLK_TRY(unpacked);
  fs::remove(part, ec);  // a leftover is truncated by the next install

  // Uses the same test as the early return above, so an install counts as done exactly when the
  // next call would find it.
  auto exe = headless_shell_pin(browser_dir);
  if (!exe) return Error("Chromium was downloaded but the executable is missing");
  // Archives need not carry the execute bit, and none made off Unix does.
  return make_executable(*exe);
}

// One install per browser folder; later callers wait for its result.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;
};

// Guards `flights`, which has an entry for a folder only while an install into it is running.
std::mutex flights_mu;
std::map<fs::path, std::shared_ptr<Flight>> flights;

}  // namespace

const std::vector<ArchivePin>& pinned_archives() {
  // The size and SHA-256 of each platform's archive, taken from the
  // published download of PINNED_VERSION itself. None is recorded yet: until
  // one is, the archive is taken on the strength of HTTPS to the store.
  static const std::vector<ArchivePin> pins = {};
  return pins;
}

std::optional<fs::path> headless_shell_pin(const fs::path& browser_dir) {
  const fs::path exe = version_folder(browser_dir) /
                       ("chrome-headless-shell-" + std::string(PINNED_PLATFORM)) /
                       std::string(HEADLESS_SHELL_EXECUTABLE);
  std::error_code ec;
  // A missing file or an unreadable path both count as "not installed" rather than as an error.
  if (fs::is_regular_file(exe, ec) && !ec) return exe;
  return std::nullopt;
}

std::string chromium_download_path() {
  const std::string version(PINNED_VERSION);
  const std::string platform(PINNED_PLATFORM);
  return "/chrome-for-testing-public/" + version + "/" + platform + "/chrome-headless-shell-" + platform + ".zip";
}

Status install_chromium(const fs::path& browser_dir, const ChromiumProgressFn& progress,
                        const ChromiumInstallOptions& options) {
  std::error_code ec;
  // Different spellings must give one key: "a/./b", "a/c/../b" and "a/b/" all end as the absolute
  // form of "a/b". This works on the text of the path and does not resolve symbolic links.
  fs::path key = fs::absolute(browser_dir, ec);
  key = (ec ? browser_dir : key).lexically_normal();
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();  // "a/b/" is "a/b"
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_mu);
    // operator[] inserts a null pointer for a new key, which is how the first caller learns that
    // it is the leader.
    auto& slot = flights[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    std::unique_lock lock(flight->mu);
    // The predicate covers a result published before the wait began as well as spurious wake-ups.
    // A waiter's own `progress` and `options` go unused; it receives the leader's result, failure
    // included.
    flight->cv.wait(lock, [&] { return flight->result.has_value(); });
    return *flight->result;
  }

  Status result;
  // Everything thrown is turned into a result, because an exception leaving here would keep the
  // key in the map and the waiters blocked forever.
  try {
    result = install_once(browser_dir, progress, options);
  } catch (const std::exception& e) {
    result = Error(e.what());
  } catch (...) {
    result = Error("installing Chromium failed");
  }
  {
    std::lock_guard lock(flights_mu);
    // Removed before the result is published, so a caller arriving after a finished install starts
    // afresh, and a failure can be retried, instead of picking up the old outcome.
    flights.erase(key);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->result = result;
  }
  flight->cv.notify_all();
  return result;
}

// Names a sibling of the destination, which keeps the final rename within one parent folder. The
// last extension is replaced: "out/1.2.3" gives "out/1.2.unpacking", "out/shell" gives
// "out/shell.unpacking", and a leading dot is no extension, so ".cache" gives ".cache.unpacking".
fs::path staging_folder(const fs::path& destination) {
  fs::path dest = destination;
  while (dest.has_relative_path() && dest.filename().empty()) dest = dest.parent_path();
  std::string name = dest.filename().string();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "..") {
    name = name.substr(0, dot) + ".unpacking";
  } else {
    name += ".unpacking";
  }
  return dest.parent_path() / name;
}

namespace {

// Writes one file entry to `out`, then applies the permission bits of a
// regular file when the archive carries Unix modes (never the set-ID and
// sticky bits), keeping the owner's read and write, which the file had when
// it was created: a mode of 0 leaves it 0600, not unreadable.
Status extract_file(ZipReader& zip, const ZipEntry& entry, const fs::path& out) {
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(out.c_str(), "wb"));
  if (!file) return os_error(errno);
  MLK_TRY(zip.extract(entry, [&file](std::string_view piece) -> Status {
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) return os_error(errno ? errno : EIO);
    return ok();
  }));
  // release() gives up ownership first so the deleter does not close the stream a second time; the
  // result is checked because buffered bytes may fail to reach the disk only now.
  if (std::fclose(file.release()) != 0) return os_error(errno);

  if (auto mode = entry.unix_mode()) {
    constexpr std::uint32_t kTypeMask = 0170000;
    constexpr std::uint32_t kRegular = 0100000;
    const std::uint32_t type = *mode & kTypeMask;
    // Type 0 is a mode with permission bits alone. For 0100444 the file ends as 0644, and 04755
    // loses its set-ID bit to become 0755; an entry of another type, such as a link with 0120777,
    // keeps the permissions it was created with.
    if (type == kRegular || type == 0) {
      std::error_code ec;
      const fs::perms perms = fs::perms(*mode & 0777) | fs::perms::owner_read | fs::perms::owner_write;
      fs::permissions(out, perms, fs::perm_options::replace, ec);
      if (ec) return Error(ec.message());
    }
  }
  return ok();
}

}  // namespace

// Builds the whole tree in the staging folder and swaps it in at the end, so an error while
// extracting leaves the previous destination untouched.
Status unpack_archive(const fs::path& archive, const fs::path& destination) {
  const fs::path staging = staging_folder(destination);
  std::error_code ec;
  // Leftovers of an interrupted run would otherwise be carried into the new tree.
  fs::remove_all(staging, ec);  // usually: there is none

  MLK_TRY_ASSIGN(ZipReader zip, ZipReader::open(archive));
  for (const ZipEntry& entry : zip.entries()) {
    auto relative = zip_entry_path(entry);
    if (!relative) continue;
    // Relies on the entry path being relative: joining an absolute path would replace the staging
    // folder instead of extending it.
    const fs::path out = staging / *relative;
    if (entry.is_folder()) {
      fs::create_directories(out, ec);
      if (ec) return Error(ec.message());
      continue;
    }
    // An archive may list a file without an entry for its folder, or before it.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return Error(ec.message());
    MLK_TRY(extract_file(zip, entry, out));
  }

  // A rename cannot replace a folder that has content, so the old one goes first. The rename
  // overwrites `ec`; if the removal left files behind, the rename is what reports the failure.
  fs::remove_all(destination, ec);  // usually: there is none
  fs::rename(staging, destination, ec);
  if (ec) return Error(ec.message());
  return ok();
}

#ifdef MLK_TEST_HOOKS
// Declared for tests in tests/support/chromium_store.h; compiled only into
// builds with the test suite.
namespace test_hooks {

// Stays in force for later downloads until reset_chromium_store() is called.
void set_chromium_store(const std::string& host, std::uint16_t port, const fs::path& ca_file) {
  std::lock_guard lock(test_store_mu);
  test_store = Store{host, port, ca_file.string()};
}

void reset_chromium_store() {
  std::lock_guard lock(test_store_mu);
  test_store.reset();
}

}  // namespace test_hooks
#endif

}  // namespace mlk
