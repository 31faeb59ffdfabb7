/*
 * Serves the application's commands, events and embedded pages to a browser over local HTTP. A
 * request first passes check_head(), which tests host, token, method and body; handle() then sends
 * it to the router, an event stream, a download or the front end. Exports reach the browser
 * through Downloads: a save call reserves a path, the export command that names it writes there,
 * and the finished files get addresses that stop working after one whole transfer or on expiry.
 * start() makes the token and must succeed before the addresses are of use; stop() closes the
 * streams, then the server, then deletes the files.
 */
#include "shell/command_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "shell/app_context.h"
#include "shell/bridge.h"
#include "util/json.h"
#include "util/text.h"

namespace mlk::desktop_lib {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often an idle event stream checks that its client is still there.
constexpr std::chrono::milliseconds kStreamCheck{500};

// Plain text, since these messages can repeat words of the request that must not be read as HTML.
HttpResponse text_answer(int status, const std::string& text) {
  HttpResponse res;
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
  return res;
}

// Equal lengths first (the length is no secret), then the bytes in constant
// time.
bool same_secret(std::string_view given, std::string_view expected) {
  // The length test must come first: sodium_memcmp reads expected.size() bytes from both sides and
  // would run past a shorter `given`.
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// "application/json", parameters allowed ("; charset=utf-8").
bool is_json_media_type(std::string_view value) {
  // Without a ';' find() gives npos and substr() takes the whole value. "Application/JSON ;
  // charset=utf-8" passes, as blanks and case are ignored.
  return ascii_iequals(trim_blanks(value.substr(0, value.find(';'))), "application/json");
}

// The first key that an object holds twice, if any.
std::optional<std::string> repeated_key(const JsonValue& object) {
  // Compares each key with those before it, so a, b, b, a reports b. Only this object's own keys
  // are tested, not those of nested objects.
  const auto& members = object.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[j].key == members[i].key) return members[i].key;
    }
  }
  return std::nullopt;
}

// `args` is an object in every request that read_invoke_body() returns, empty when the body names
// none.
struct InvokeRequest {
  std::string command;
  JsonValue args;
};

Result<InvokeRequest> read_invoke_body(std::string_view body) {
  auto value = read_json(body);
  if (!value) return Error(value.error().message());
  if (!value->is_object()) return Error("the body must be a JSON object");
  if (auto key = repeated_key(*value)) return Error("duplicate key `" + *key + "`");
  const JsonValue* command = value->find("command");
  if (!command || !command->is_string()) return Error("`command` must be a string");
  InvokeRequest out{command->as_string(), JsonValue::object()};
  if (const JsonValue* args = value->find("args")) {
    // A null `args` is refused here, while Bridge::handle() takes null as an empty object.
    if (!args->is_object()) return Error("`args` must be an object");
    if (auto key = repeated_key(*args)) return Error("duplicate key `" + *key + "` in `args`");
    out.args = *args;
  }
  return out;
}

}  // namespace

namespace {

// N random bytes in lower-case hex (libsodium initialised).
template <std::size_t N>
std::string random_hex() {
  unsigned char bytes[N];
  randombytes_buf(bytes, sizeof bytes);
  // Two digits for each byte and a closing zero: N = 16 gives 32 digits in 33 chars.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  // A plain memset of an array about to go out of scope may be optimised away; sodium_memzero is
  // not.
  sodium_memzero(bytes, sizeof bytes);
  return hex;
}

}  // namespace

Result<std::string> new_host_token() {
  // sodium_init() returns 1 when it has run before, so only a negative result is a failure.
  // start() comes through here before any download ID is made, which random_hex() relies on.
  if (sodium_init() < 0) return Error("libsodium cannot be initialised");
  return random_hex<32>();
}

namespace {

// 16 random bytes in lower-case hex: the name of one download.
std::string new_download_id() { return random_hex<16>(); }

// Accepts just the form that new_download_id() makes; upper-case hex is refused.
bool is_download_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The file name a save dialog would propose for `default_path`: its last
// part, without control characters; a name the folder could not hold (empty,
// dot-led, too long) becomes "download" with the extension kept.
std::string proposed_name(std::string_view default_path) {
  // Either kind of slash ends the folder part: both "/out/a.csv" and "C:\out\a.csv" give "a.csv".
  const std::size_t slash = default_path.find_last_of("/\\");
  std::string name;
  for (char c : default_path.substr(slash == std::string_view::npos ? 0 : slash + 1)) {
    // The cast keeps bytes of 0x80 and above, so UTF-8 names survive; as signed chars they would
    // be negative and be dropped.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  if (name.empty() || name.front() == '.' || name.size() > 200) {
    const std::size_t dot = name.rfind('.');
    // The rest of a dot-led name is no extension: ".csv" becomes "download", while 250 letters and
    // ".xlsx" become "download.xlsx". An extension over 20 bytes is dropped as well.
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    if (ext.size() > 20) ext.clear();
    name = "download" + ext;
  }
  return name;
}

// Content-Disposition for a name: an ASCII stand-in and the name itself
// (RFC 6266, RFC 8187).
std::string attachment_header(std::string_view name) {
  std::string plain;
  std::string encoded;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Works byte by byte: "é.csv" starts with C3 A9, so the plain form is "__.csv" and the encoded
    // one "%C3%A9.csv". Quotes and backslashes are replaced because they would break the quoted
    // string.
    plain += c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? ch : '_';
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      encoded += ch;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// The extension's case is ignored; an unknown one gets the general binary type.
std::string download_type(const fs::path& file) {
  const std::string ext = ascii_lower(file.extension().string());
  if (ext == ".csv") return "text/csv; charset=utf-8";
  if (ext == ".xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (ext == ".xml") return "application/xml";
  return "application/octet-stream";
}

// The commands whose `path` may be a reserved download. An export missing from this list would
// write its file, but no address would be offered and the reservation would expire.
bool is_export_command(std::string_view name) {
  return name == "export_crawl" || name == "export_findings" || name == "generate_sitemap";
}

// A body on a request that takes none.
bool has_body(const HttpRequest& req) {
  // Any Transfer-Encoding counts as a body, even if it turns out empty. With Content-Length, only
  // the exact text "0" counts as none.
  if (req.header_count("Transfer-Encoding") > 0) return true;
  for (const auto& [name, value] : req.headers) {
    if (ascii_iequals(name, "Content-Length") && value != "0") return true;
  }
  return false;
}

}  // namespace

// The files handed to the browser as downloads. Every download is a file
// "downloads/ID/NAME" of the data folder, made by the host: a save answer
// reserves the folder (`reserved`), the export writes into it (`writing`),
// each file it wrote is then offered by an ID of its own (`ready`, `sending`
// while it goes out).
struct Downloads {
  // An entry moves from reserved to writing, is replaced by one ready entry for each file, and
  // goes to sending. A transfer cut short can bring it back to ready.
  enum class State { reserved, writing, ready, sending };
  struct Entry {
    State state = State::reserved;
    fs::path folder;
    fs::path file;  // the reserved path, then the file offered
    // Not acted on while the entry is writing or sending; set afresh when the file is offered.
    Clock::time_point expires;
  };

  // Guards the entries. The methods that lock it do not call one another, as a std::mutex cannot
  // be taken twice by one thread; remove_file() expects it to be held.
  std::mutex mu;
  fs::path root;  // empty: no data folder, no downloads
  std::chrono::milliseconds lifetime = kDownloadLifetime;
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, Entry, std::less<>> entries;

  static void remove_file(const Entry& e) {
    std::error_code ec;
    fs::remove(e.file, ec);
    // Removing a folder that still holds files fails, and the error is ignored; so files from one
    // export share the folder until the last is gone.
    fs::remove(e.folder, ec);  // once empty
  }

  Result<fs::path> reserve(std::string_view default_path) {
    std::lock_guard lock(mu);
    if (root.empty()) return Error(std::string(kNotAvailable));
    const std::string id = new_download_id();
    const fs::path folder = root / id;
    std::error_code ec;
    fs::create_directories(root, ec);
    // mkdir makes the folder private to this user from the start and fails if it exists, so two
    // reservations cannot share one.
    if (ec || ::mkdir(folder.c_str(), 0700) != 0) {
      return Error("cannot prepare the download: " + std::string(std::strerror(errno)));
    }
    // A folder for each reservation lets two downloads have the same file name. The file itself is
    // not created here.
    Entry e{State::reserved, folder, folder / proposed_name(default_path), Clock::now() + lifetime};
    const fs::path path = e.file;
    entries.emplace(id, std::move(e));
    return path;
  }

  // The reservation of this path, now being written; or none.
  std::optional<std::string> begin_writing(std::string_view path) {
    std::lock_guard lock(mu);
    for (auto& [id, e] : entries) {
      // The path must match the reserved text exactly. Once marked as writing it no longer
      // matches, so a second export cannot claim the same reservation.
      if (e.state == State::reserved && e.file.string() == path) {
        e.state = State::writing;
        return id;
      }
    }
    return std::nullopt;
  }

  // After the export: its files offered (their addresses), or the folder gone.
  std::vector<std::string> end_writing(const std::string& id, bool written) {
    std::lock_guard lock(mu);
    std::vector<std::string> offered;
    auto it = entries.find(id);
    if (it == entries.end()) return offered;
    Entry reservation = std::move(it->second);
    // The reservation must leave the map first: the first file takes over its ID, and emplace()
    // does not replace an existing key.
    entries.erase(it);
    std::error_code ec;
    if (written) {
      // The reserved file first; then what else the export wrote beside it
      // (a sitemap's pieces), by name.
      std::vector<fs::path> files;
      // symlink_status() looks at the link itself, so a symbolic link in the file's place is not
      // offered.
      if (fs::is_regular_file(fs::symlink_status(reservation.file, ec)))
        files.push_back(reservation.file);
      std::vector<fs::path> others;
      for (fs::directory_iterator dir(reservation.folder, ec), end; !ec && dir != end;
           dir.increment(ec)) {
        const std::string name = dir->path().filename().string();
        if (dir->path() == reservation.file || name.starts_with(".~")) continue;
        if (dir->is_regular_file(ec) && !dir->is_symlink(ec)) others.push_back(dir->path());
      }
      // Directory order is unspecified; sorting makes the order of the addresses repeatable.
      std::sort(others.begin(), others.end());
      files.insert(files.end(), others.begin(), others.end());
      for (std::size_t i = 0; i < files.size(); ++i) {
        // With three files the first keeps the reserved ID and two get new ones. If the reserved
        // file is missing, the first of the others takes its ID.
        const std::string file_id = i == 0 ? id : new_download_id();
        entries.emplace(file_id,
                        Entry{State::ready, reservation.folder, files[i], Clock::now() + lifetime});
        offered.push_back("/download/" + file_id);
      }
    }
    // With nothing to offer, no entry is left to expire the folder, so it goes now, along with
    // what a failed export left in it.
    if (offered.empty()) fs::remove_all(reservation.folder, ec);
    return offered;
  }

  struct Opened {
    int status = 404;  // 200: `body` and `name` are set
    std::shared_ptr<FileBody> body;
    std::string name;
  };

  // The file of a ready download, opened.
  Opened open(std::string_view id, std::shared_ptr<Downloads> self) {
    std::lock_guard lock(mu);
    Opened out;
    auto it = entries.find(id);
    // An unknown ID and a file not yet offered give the same 404.
    if (it == entries.end() || it->second.state == State::reserved ||
        it->second.state == State::writing)
      return out;
    // One transfer at a time: the end of the first may delete the file.
    if (it->second.state == State::sending) {
      out.status = 409;
      return out;
    }
    Entry& e = it->second;
    // O_NOFOLLOW refuses a link as the last part of the path, and O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile.
    const int fd = ::open(e.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    // fstat() asks the open descriptor, not the path, so type and size belong to the very file
    // that will be sent.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      remove_file(e);
      entries.erase(it);
      return out;
    }
    e.state = State::sending;
    out.status = 200;
    out.name = e.file.filename().string();
    out.body = std::make_shared<FileBody>();
    out.body->fd = fd;
    out.body->size = static_cast<std::uint64_t>(st.st_size);
    // `self` keeps this object alive until the transfer reports its end, and the ID is copied
    // because the view will be gone by then.
    out.body->done = [self = std::move(self), key = std::string(id)](bool whole) {
      self->sent(key, whole);
    };
    return out;
  }

  void sent(const std::string& id, bool whole) {
    std::lock_guard lock(mu);
    auto it = entries.find(id);
    // clear() may have dropped the entry during the transfer.
    if (it == entries.end()) return;
    // expire() passes over files being sent, so a transfer cut short after its time is cleaned up
    // here.
    if (!whole && Clock::now() < it->second.expires) {
      // Cut short: it may be fetched again until it expires.
      it->second.state = State::ready;
      return;
    }
    remove_file(it->second);
    entries.erase(it);
  }

  void expire() {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    for (auto it = entries.begin(); it != entries.end();) {
      Entry& e = it->second;
      // The folder is in use in these states; end_writing() or sent() settles the entry later.
      if (now < e.expires || e.state == State::writing || e.state == State::sending) {
        ++it;
        continue;
      }
      std::error_code ec;
      // A reservation owns its whole folder. A ready entry owns one file, and others beside it may
      // still be waiting to be fetched.
      if (e.state == State::reserved) {
        fs::remove_all(e.folder, ec);
      } else {
        remove_file(e);
      }
      it = entries.erase(it);
    }
  }

  void clear() {
    std::lock_guard lock(mu);
    entries.clear();
    // An empty root means downloads were never set up, so there is no folder to delete.
    if (root.empty()) return;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct CommandHost::Impl {
  Impl(AppHandle& app, Router& router, const EmbeddedTable& table)
      : app(app), router(router), files(table), hub(app) {}

  std::optional<HttpResponse> check_head(const HttpRequest& req) const;
  bool host_allowed(const HttpRequest& req) const;
  bool carries_token(const HttpRequest& req) const;
  bool authorized(const HttpRequest& req) const;
  void handle(HttpRequest req, const Respond& respond);
  void invoke(const HttpRequest& req, const Respond& respond);
  void plugin(const std::string& command, const JsonValue& args, const Respond& respond);
  void events(const Respond& respond);
  HttpResponse download(std::string_view id);
  HttpResponse front_end(const HttpRequest& req);
  bool take_task_slot();
  void free_task_slot();

  AppHandle& app;
  Router& router;
  EmbeddedFiles files;
  EventHub hub;
  std::unique_ptr<LoopbackServer> server;
  // Shared because a file being sent holds it too, through its `done` callback.
  std::shared_ptr<Downloads> downloads = std::make_shared<Downloads>();
  // Stays set after a failed start, so each host gets a single attempt.
  bool started = false;
  bool stopped = false;

  std::string token;
  std::string bearer;  // "Bearer " + token
  std::uint16_t port = 0;
  std::string host_ip;    // "127.0.0.1:PORT"
  std::string host_name;  // "localhost:PORT"
  std::chrono::milliseconds keep_alive{15000};

  // Guards waiting_tasks only.
  std::mutex mu;
  std::size_t waiting_tasks = 0;
};

bool CommandHost::Impl::host_allowed(const HttpRequest& req) const {
  if (req.header_count("Host") != 1) return false;
  const std::string host = req.header("Host");
  if (host != host_ip && host != host_name) return false;
  const std::size_t origins = req.header_count("Origin");
  if (origins == 0) return true;
  return origins == 1 && req.header("Origin") == "http://" + host;
}

// The token in the one Authorization header, or, with no such header, as the
// one `?token=`.
bool CommandHost::Impl::carries_token(const HttpRequest& req) const {
  const std::size_t headers = req.header_count("Authorization");
  // Once an Authorization header is present it alone decides: a right `?token=` does not make up
  // for a wrong header. Repeated headers or parameters fail as well.
  if (headers > 0) return headers == 1 && same_secret(req.header("Authorization"), bearer);
  const auto given = req.params("token");
  return given.size() == 1 && same_secret(given.front(), token);
}

bool CommandHost::Impl::authorized(const HttpRequest& req) const {
  // EventSource and a download cannot send headers: the event stream and the
  // downloads also take the token in their address.
  const bool by_address = req.path == "/events" || req.path.starts_with("/download/");
  // So a call to /invoke with the token only in its address is refused.
  if (!by_address && req.header_count("Authorization") == 0) return false;
  return carries_token(req);
}

// On the I/O thread, before any body is read.
std::optional<HttpResponse> CommandHost::Impl::check_head(const HttpRequest& req) const {
  if (!host_allowed(req)) return text_answer(403, "forbidden: this host or origin is not served");
  // Paths that need the token at this stage. Front-end files pass here, and front_end() asks for
  // it when the file is HTML.
  const bool command =
      req.path == "/invoke" || req.path == "/events" || req.path.starts_with("/download/");
  // The token comes before the method: GET /invoke gets 401 without it and 405 with it.
  if (command && !authorized(req)) {
    HttpResponse res = text_answer(401, "unauthorized: the token is missing or wrong");
    res.set_header("WWW-Authenticate", "Bearer");
    return res;
  }
  const bool invoke = req.path == "/invoke";
  const bool method_allowed = invoke    ? req.method == "POST"
                              : command ? req.method == "GET"
                                        : req.method == "GET" || req.method == "HEAD";
  if (!method_allowed) {
    HttpResponse res = text_answer(405, "method not allowed");
    res.set_header("Allow", invoke ? "POST" : command ? "GET" : "GET, HEAD");
    return res;
  }
  if (req.path != "/invoke" && has_body(req)) return text_answer(413, "this request takes no body");
  return std::nullopt;
}

void CommandHost::Impl::handle(HttpRequest req, const Respond& respond) {
  if (req.path == "/invoke") return invoke(req, respond);
  if (req.path == "/events") return events(respond);
  // "/download/" is 10 characters long; the rest is the ID.
  if (req.path.starts_with("/download/"))
    return respond(download(std::string_view(req.path).substr(10)));
  respond(front_end(req));
}

HttpResponse CommandHost::Impl::front_end(const HttpRequest& req) {
  const std::string_view target = req.target;
  // The query is cut off before the lookup, so "/?token=abc" asks for "/".
  auto served = resolve_request(files, target.substr(0, target.find_first_of("?#")));
  if (!served) return text_answer(404, "not found");
  HttpResponse res;
  // Scripts, styles and other files go out without the token, since a page's query is not added to
  // the addresses it loads.
  if (is_html_type(served->content_type)) {
    // The first page load brings the token in its address.
    if (!carries_token(req)) {
      res = text_answer(401,
                        "unauthorized: open the address with the token that the program printed");
      res.set_header("WWW-Authenticate", "Bearer");
      return res;
    }
    res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    res.set_header("Cache-Control", "no-store");
    // The page's address holds the token; this keeps the browser from passing it on in a Referer
    // header.
    res.set_header("Referrer-Policy", "no-referrer");
  }
  res.status = 200;
  res.set_content(std::move(served->content), served->content_type);
  return res;
}

// Each true must be paired with one free_task_slot(), or the cap shrinks for good. A false takes
// nothing.
bool CommandHost::Impl::take_task_slot() {
  std::lock_guard lock(mu);
  if (waiting_tasks >= kMaxWaitingTaskCalls) return false;
  ++waiting_tasks;
  return true;
}

void CommandHost::Impl::free_task_slot() {
  std::lock_guard lock(mu);
  --waiting_tasks;
}

void CommandHost::Impl::plugin(const std::string& command, const JsonValue& args,
                               const Respond& respond) {
  if (command == "plugin:opener|open_url") {
    const JsonValue* url = args.find("url");
    if (!url || !url->is_string())
      return respond(text_answer(422, "plugin:opener|open_url: `url` must be a text"));
    auto address = opener_address(url->as_string());
    if (!address) return respond(text_answer(422, "opening " + url->as_string() + " is not allowed"));
    HttpResponse res;
    res.set_content("null", "application/json");
    // Nothing is opened here: the address that opener_address() returned goes back in a header,
    // and opening it is left to the client.
    res.set_header("X-Marrowlark-Open", *address);
    return respond(std::move(res));
  }
  if (command == "plugin:dialog|save") {
    const JsonValue* options = args.find("options");
    const JsonValue* path =
        options && options->is_object() ? options->find("defaultPath") : nullptr;
    // No dialog is shown; the reserved path is the answer, to be given as `path` to an export
    // command. With no default path the file is called "download".
    auto reserved = downloads->reserve(path && path->is_string() ? path->as_string() : "");
    if (!reserved) return respond(text_answer(422, reserved.error().to_string()));
    HttpResponse res;
    res.set_content(Json(reserved->string()).dump(), "application/json");
    return respond(std::move(res));
  }
  // Updates and restart replace and restart the program: not from a browser.
  respond(text_answer(422, std::string(kNotAvailable)));
}

void CommandHost::Impl::invoke(const HttpRequest& req, const Respond& respond) {
  if (!is_json_media_type(req.header("Content-Type"))) {
    return respond(text_answer(415, "the body must be application/json"));
  }
  auto call = read_invoke_body(req.body);
  if (!call) return respond(text_answer(400, "malformed request: " + call.error().message()));
  if (call->command.starts_with("plugin:")) return plugin(call->command, call->args, respond);
  const CommandSpec* spec = find_command(call->command);
  // An unknown command has no spec and takes no slot; whether it exists is left to the router.
  const bool task = spec && spec->runs == RunsOn::task;
  // Before the reservation is claimed, so a 503 leaves it free for another try.
  if (task && !take_task_slot())
    return respond(text_answer(503, "too many task commands are in progress"));
  // An export into a download folder hands its files to the browser.
  std::optional<std::string> download;
  if (is_export_command(call->command)) {
    const JsonValue* path = call->args.find("path");
    // A path that was not reserved leaves `download` empty; the export still runs, but no address
    // is offered.
    if (path && path->is_string()) download = downloads->begin_writing(path->as_string());
  }
  const std::string name = call->command;
  const bool handled = router.invoke_handler(CommandCall{
      call->command, std::move(call->args), [this, task, download, respond](CommandAnswer a) {
        // The slot is freed whether the command succeeded or failed, and before the answer goes
        // out.
        if (task) free_task_slot();
        HttpResponse res;
        if (a.ok) {
          res.set_content(std::move(a.body), "application/json");
        } else {
          res = text_answer(422, a.body);
        }
        if (download) {
          // Must precede respond(), since the addresses travel in a header of this answer, as
          // "/download/ID1, /download/ID2".
          const auto offered = downloads->end_writing(*download, a.ok);
          std::string list;
          for (const std::string& address : offered) list += (list.empty() ? "" : ", ") + address;
          if (!list.empty()) res.set_header("X-Marrowlark-Download", list);
        }
        respond(std::move(res));
      }});
  // A declined call is cleaned up and answered here, in place of the callback.
  if (!handled) {
    if (task) free_task_slot();
    if (download) downloads->end_writing(*download, false);
    respond(text_answer(422, "command " + name + " not found"));
  }
}

HttpResponse CommandHost::Impl::download(std::string_view id) {
  if (!is_download_id(id)) return text_answer(404, "not found");
  Downloads::Opened file = downloads->open(id, downloads);
  if (file.status == 409) return text_answer(409, "this download is being sent");
  if (file.status != 200)
    return text_answer(404, "no such download: it was fetched already or expired");
  HttpResponse res;
  res.set_header("Content-Type", download_type(file.name));
  res.set_header("Content-Disposition", attachment_header(file.name));
  res.set_header("Cache-Control", "no-store");
  // Makes the browser keep to the declared type instead of guessing one from the content.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.file = std::move(file.body);
  return res;
}

void CommandHost::Impl::events(const Respond& respond) {
  std::shared_ptr<EventSubscription> sub = hub.subscribe();
  if (!sub) return respond(text_answer(503, "too many event streams"));
  HttpResponse res;
  res.set_header("Content-Type", "text/event-stream");
  res.set_header("Cache-Control", "no-cache");
  // Captures the subscription and the interval but not `this`, so the stream keeps alive what it
  // uses.
  res.stream = [sub, wait = keep_alive](StreamWriter& out) {
    // Lines that begin with a colon are comments that EventSource ignores; this one gives the
    // client its first bytes at once.
    if (!out.write(": subscribed\n\n")) return;
    std::string frame;
    for (;;) {
      // Each frame or keep-alive sent starts a new interval. With 15 seconds and no events, about
      // 30 waits of 500 ms pass before a keep-alive.
      const auto deadline = Clock::now() + wait;
      for (bool sent = false; !sent;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The clamp turns time already overrun into a wait of 0 and limits a long one to
        // kStreamCheck.
        switch (sub->next(std::clamp(left, std::chrono::milliseconds(0), kStreamCheck), frame)) {
          case EventSubscription::Next::frame:
            if (!out.write(frame)) return;
            sent = true;
            break;
          case EventSubscription::Next::ended:
            return;
          case EventSubscription::Next::idle:
            // A client that went away frees its stream now, not at the
            // next keep-alive.
            if (out.client_gone()) return;
            if (Clock::now() >= deadline) {
              if (!out.write(": keep-alive\n\n")) return;
              sent = true;
            }
            break;
        }
      }
    }
  };
  respond(std::move(res));
}

CommandHost::CommandHost(AppHandle& app, Router& router, const EmbeddedTable& files)
    : impl_(std::make_unique<Impl>(app, router, files)) {}

CommandHost::~CommandHost() { stop(); }

Status CommandHost::start(const CommandHostOptions& options) {
  Impl& m = *impl_;
  if (m.started) return Error("the command host was started already");
  m.started = true;
  MLK_TRY_ASSIGN(m.token, new_host_token());
  m.bearer = "Bearer " + m.token;
  m.keep_alive = options.keep_alive;
  // A client that closes its connection must not end the process: writes to
  // it fail instead.
  ::signal(SIGPIPE, SIG_IGN);
  m.downloads->lifetime = options.download_lifetime;
  // Without application state the root stays empty, and save calls answer "not available".
  if (auto state = m.app.state()) {
    m.downloads->root = state->data_dir() / "downloads";
    // Downloads of an earlier run that ended before handing them over.
    m.downloads->clear();
  }

  HttpLimits limits = options.limits;
  // The host's own body limit replaces whatever the options say.
  limits.max_body = kMaxInvokeBody;
  HttpHandlers handlers;
  // The handlers refer to the Impl, which stays at one address behind its unique_ptr; the
  // destructor stops the server before the Impl goes.
  handlers.check_head = [&m](const HttpRequest& req) { return m.check_head(req); };
  // A connection that has shown the token keeps its place at the connection
  // cap over those that have not, so no local process can shut the page out.
  handlers.trusted = [&m](const HttpRequest& req) { return m.carries_token(req); };
  handlers.handle = [&m](HttpRequest req, Respond respond) { m.handle(std::move(req), respond); };
  handlers.tick = [&m] { m.downloads->expire(); };
  m.server = std::make_unique<LoopbackServer>(std::move(handlers), limits);
  auto port = m.server->start(options.port);
  if (!port) return port.error();
  m.port = *port;
  m.host_ip = "127.0.0.1:" + std::to_string(m.port);
  m.host_name = "localhost:" + std::to_string(m.port);
  return ok();
}

void CommandHost::stop() {
  Impl& m = *impl_;
  // Makes a second stop harmless, such as the destructor's after an explicit one.
  if (!m.started || m.stopped) return;
  m.stopped = true;
  // Streams loop for as long as their client stays, so the hub closes first to let them end. The
  // files go last, after the server that hands them out.
  m.hub.close();
  if (m.server) m.server->stop();
  m.downloads->clear();
}

std::uint16_t CommandHost::port() const { return impl_->port; }

const std::string& CommandHost::token() const { return impl_->token; }

std::string CommandHost::url() const { return "http://" + impl_->host_ip; }

// The token is plain hex, so it needs no escaping in the address.
std::string CommandHost::page_url() const { return url() + "/?token=" + token(); }

// Gives one line of JSON, as dump() without an indent adds no line breaks; its values are of use
// only after start() has succeeded.
std::string CommandHost::announcement() const {
  Json line;
  line["url"] = url();
  line["token"] = token();
  line["page"] = page_url();
  return line.dump();
}

}  // namespace mlk::desktop_lib
