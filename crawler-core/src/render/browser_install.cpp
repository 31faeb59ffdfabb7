#include "render/browser_install.h"

#include <curl/curl.h>
#include <sodium.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "render/zip_reader.h"
#include "util/text.h"

namespace mlk {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProgressInterval{150};

Error os_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }

Error download_error(std::string cause) { return Error(std::move(cause)).context("downloading Chromium"); }

Error pin_mismatch() { return download_error("the archive does not match the pinned build"); }

// The standard reason phrase of an HTTP status code, or "" for a code that
// has none.
std::string_view reason_phrase(long code) {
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

std::string status_text(long code) {
  std::string out = std::to_string(code);
  if (auto phrase = reason_phrase(code); !phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

void global_init_once() {
  static const bool ready = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return sodium_init() >= 0;
  }();
  (void)ready;
}

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One download into the part file.
class Download {
 public:
  Download(const fs::path& part, const ArchivePin& pin, const ChromiumProgressFn& progress,
           const ChromiumInstallOptions& options, std::chrono::steady_clock::time_point last_event)
      : part_(part), pin_(pin), progress_(progress), options_(options), last_event_(last_event) {
    crypto_hash_sha256_init(&sha_);
  }
  ~Download() { close(); }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  Status run(const std::string& url) {
    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy) return download_error("cannot create a transfer");
    easy_ = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_bytes));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Download::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    const CURLcode code = curl_easy_perform(easy_);
    if (failure_) return *failure_;
    if (code != CURLE_OK) {
      std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
      return download_error(std::move(cause));
    }
    // A body without bytes never reached the write callback.
    if (!out_) MLK_TRY(begin_body());
    if (std::fclose(out_) != 0) {
      out_ = nullptr;
      return os_error(errno);
    }
    out_ = nullptr;

    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha_, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    if (progress_now_.done != pin_.size || ascii_lower(pin_.sha256) != hex) return pin_mismatch();
    return ok();
  }

 private:
  // The final response head has arrived: check its status, take its length
  // and create the part file.
  Status begin_body() {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return Error("downloading Chromium failed: HTTP " + status_text(status));
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) {
      progress_now_.total = static_cast<std::uint64_t>(length);
      if (*progress_now_.total > pin_.size) return pin_mismatch();
    }
    out_ = std::fopen(part_.c_str(), "wb");
    if (!out_) return os_error(errno);
    return ok();
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Download*>(self)->write(data, size * count);
  }

  std::size_t write(const char* data, std::size_t n) {
    if (failure_) return 0;
    if (!out_) {
      if (auto s = begin_body(); !s) return fail(std::move(s).error());
    }
    if (n > pin_.size - progress_now_.done) return fail(pin_mismatch());
    if (std::fwrite(data, 1, n, out_) != n) return fail(os_error(errno ? errno : EIO));
    crypto_hash_sha256_update(&sha_, reinterpret_cast<const unsigned char*>(data), n);
    progress_now_.done += n;
    if (options_.now() - last_event_ >= kProgressInterval) {
      if (progress_) {
        try {
          progress_(progress_now_);
        } catch (...) {
          // A progress report that fails is not the download's failure.
        }
      }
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
  const ArchivePin& pin_;
  const ChromiumProgressFn& progress_;
  const ChromiumInstallOptions& options_;
  std::chrono::steady_clock::time_point last_event_;
  CURL* easy_ = nullptr;
  std::FILE* out_ = nullptr;
  crypto_hash_sha256_state sha_{};
  ChromiumProgress progress_now_;
  std::optional<Error> failure_;
};

fs::path version_folder(const fs::path& browser_dir) { return browser_dir / std::string(PINNED_VERSION); }

std::string part_file_name() {
  return std::string(PINNED_VERSION) + "-" + std::string(PINNED_PLATFORM) + ".zip.part";
}

Status install_once(const fs::path& browser_dir, const ChromiumProgressFn& progress,
                    const ChromiumInstallOptions& options) {
  const auto started = options.now();
  if (headless_shell_pin(browser_dir)) return ok();

  const ArchivePin* pin = nullptr;
  for (const ArchivePin& p : options.pins) {
    if (p.platform == PINNED_PLATFORM) pin = &p;
  }
  if (!pin || pin->sha256.empty()) return download_error("no SHA-256 is pinned for this build");

  std::error_code ec;
  fs::create_directories(browser_dir, ec);
  if (ec) return Error(ec.message());

  const fs::path part = browser_dir / part_file_name();
  global_init_once();
  Download download(part, *pin, progress, options, started);
  MLK_TRY(download.run(options.base_url + chromium_download_path()));

  Status unpacked;
  try {
    unpacked = unpack_archive(part, version_folder(browser_dir));
  } catch (const std::exception& e) {
    unpacked = Error(e.what());
  }
  MLK_TRY(unpacked);
  fs::remove(part, ec);  // a leftover is truncated by the next install

  if (!headless_shell_pin(browser_dir)) return Error("Chromium was downloaded but the executable is missing");
  return ok();
}

// One install per browser folder; later callers wait for its result.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;
};

std::mutex flights_mu;
std::map<fs::path, std::shared_ptr<Flight>> flights;

}  // namespace

const std::vector<ArchivePin>& pinned_archives() {
  // The size and SHA-256 of each platform's archive are taken from the
  // published download of PINNED_VERSION itself. None is recorded here yet,
  // so installing fails with "no SHA-256 is pinned for this build" until
  // they are.
  static const std::vector<ArchivePin> pins = {};
  return pins;
}

std::optional<fs::path> headless_shell_pin(const fs::path& browser_dir) {
  const fs::path exe = version_folder(browser_dir) /
                       ("chrome-headless-shell-" + std::string(PINNED_PLATFORM)) /
                       std::string(HEADLESS_SHELL_EXECUTABLE);
  std::error_code ec;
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
  fs::path key = fs::absolute(browser_dir, ec);
  key = (ec ? browser_dir : key).lexically_normal();
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();  // "a/b/" is "a/b"
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_mu);
    auto& slot = flights[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->result.has_value(); });
    return *flight->result;
  }

  Status result;
  try {
    result = install_once(browser_dir, progress, options);
  } catch (const std::exception& e) {
    result = Error(e.what());
  } catch (...) {
    result = Error("installing Chromium failed");
  }
  {
    std::lock_guard lock(flights_mu);
    flights.erase(key);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->result = result;
  }
  flight->cv.notify_all();
  return result;
}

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

// Writes one file entry to `out`, then applies its mode when the archive
// carries Unix modes.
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
  if (std::fclose(file.release()) != 0) return os_error(errno);

  if (auto mode = entry.unix_mode()) {
    constexpr std::uint32_t kTypeMask = 0170000;
    constexpr std::uint32_t kRegular = 0100000;
    const std::uint32_t type = *mode & kTypeMask;
    const bool executable = (type == kRegular || type == 0) && (*mode & 0111) != 0;
    const auto perms = executable ? fs::perms(0755) : fs::perms(0644);
    std::error_code ec;
    fs::permissions(out, perms, fs::perm_options::replace, ec);
    if (ec) return Error(ec.message());
  }
  return ok();
}

}  // namespace

Status unpack_archive(const fs::path& archive, const fs::path& destination) {
  const fs::path staging = staging_folder(destination);
  std::error_code ec;
  fs::remove_all(staging, ec);  // usually: there is none

  MLK_TRY_ASSIGN(ZipReader zip, ZipReader::open(archive));
  for (const ZipEntry& entry : zip.entries()) {
    auto relative = zip_entry_path(entry);
    if (!relative) continue;
    const fs::path out = staging / *relative;
    if (entry.is_folder()) {
      fs::create_directories(out, ec);
      if (ec) return Error(ec.message());
      continue;
    }
    fs::create_directories(out.parent_path(), ec);
    if (ec) return Error(ec.message());
    MLK_TRY(extract_file(zip, entry, out));
  }

  fs::remove_all(destination, ec);  // usually: there is none
  fs::rename(staging, destination, ec);
  if (ec) return Error(ec.message());
  return ok();
}

}  // namespace mlk
