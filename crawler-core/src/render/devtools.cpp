/*
 * Runs a headless-capable browser as a child process and talks to it in NUL-terminated JSON over
 * two pipes. `launch_browser` builds the arguments, spawns the child and reads until a first
 * command is answered; the browser object and the handler it returns then share one connection.
 * Sending a command only queues text and registers a pending entry. Its answer arrives when
 * someone runs `next()`, which splits the bytes, parses them and wakes the waiter, so the handler
 * must be looped while commands are awaited. The shared maps and flags have no lock, so all of
 * this must run on one thread or strand.
 */
#include "render/devtools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "runtime/waits.h"

// POSIX leaves this declaration to the program. It is handed to `posix_spawn`, so the browser
// inherits our environment.
extern char** environ;

namespace mlk {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Json = nlohmann::json;
// Makes an awaited operation return its error code as a value; with plain `use_awaitable` a closed
// pipe would throw.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The pause between two `waitpid` checks, in both the blocking and the suspending wait for exit.
constexpr std::chrono::milliseconds kExitPoll{10};

std::string system_error_text(int code) { return std::system_category().message(code); }

// Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends our process.
// Ignored, the write fails with an error code instead and `write_loop` disconnects. The setting is
// process-wide, so `spawn_browser` restores the default for the child.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Whole seconds read as seconds, the rest as milliseconds: 30000 gives "30 s", 1500 gives "1500
// ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Compact text in which invalid UTF-8 becomes U+FFFD rather than throwing. A NUL inside a string
// is written as an escape, so the terminator that `write` appends stays the only NUL byte.
std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The message of a DevTools error answer.
std::string error_message(const Json& error) {
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  // Without a usable message the whole error value is shown, so the cause is not lost.
  return json_text(error);
}

// A missing field, a field of another type and a non-object all read as empty, which callers treat
// as "not given".
std::string string_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads exactly four hexadecimal digits at `at`, e.g. "00e9" gives 233. On false, `value` may hold
// a partial number and must not be used.
bool hex4(const std::string& s, std::size_t at, unsigned& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = s[at + k];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The browser process and its user-data folder.

class BrowserProcess {
 public:
  // Takes over both the child and the folder: destroying this object kills the process and deletes
  // the folder.
  BrowserProcess(pid_t pid, std::filesystem::path folder) : pid_(pid), folder_(std::move(folder)) {}
  ~BrowserProcess() { kill_and_reap(); }
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_; }

  // True once the process has exited (and is reaped).
  bool exited() {
    // Once reaped, the system may give the process number to another process, so it is neither
    // waited for nor signalled again.
    if (reaped_) return true;
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, which leaves `reaped_` false.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
    } else if (r < 0 && errno == ECHILD) {
      reaped_ = true;  // someone else reaped it
    }
    return reaped_;
  }

  // Blocks the calling thread for at most `grace` while the process exits.
  void wait_exit_blocking(std::chrono::milliseconds grace) {
    // `exited()` is tested before the clock, so even a grace of zero collects a child that has
    // already gone.
    const auto deadline = SteadyClock::now() + grace;
    while (!exited() && SteadyClock::now() < deadline) std::this_thread::sleep_for(kExitPoll);
  }

  // Kills what is left, reaps it and deletes the folder. Idempotent.
  void kill_and_reap() {
    // The check comes first so that SIGKILL cannot hit a process that has reused the number of a
    // child already reaped.
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      pid_t r = 0;
      do {
        // Waits without a time limit, which is acceptable because SIGKILL cannot be caught or
        // ignored. A signal arriving here only restarts the wait.
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      reaped_ = true;
      if (r == pid_) status_ = status;
    }
    remove_folder();
  }

  // "exited with status N", "killed by signal N", or empty while running.
  std::string exit_text() const {
    // Also empty when the child was reaped elsewhere, because its status was then never seen.
    if (!reaped_ || !status_) return {};
    if (WIFEXITED(*status_)) return "the browser exited with status " + std::to_string(WEXITSTATUS(*status_));
    if (WIFSIGNALED(*status_)) return "the browser was killed by signal " + std::to_string(WTERMSIG(*status_));
    return {};
  }

 private:
  void remove_folder() {
    if (folder_removed_) return;
    // Set before trying, so that a later call, such as the destructor's after `close()`, does not
    // repeat the attempts.
    folder_removed_ = true;
    // Helper processes may still write into the folder for a moment after
    // the main process has gone.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Errors are dropped and the folder's existence decides. With 20 rounds of 25 ms the sleeps
      // add up to at most half a second, after which the folder is left behind.
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
      if (!std::filesystem::exists(folder_, ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  pid_t pid_;
  std::filesystem::path folder_;
  bool reaped_ = false;
  bool folder_removed_ = false;
  // Stays empty until `waitpid` has delivered a status to this object.
  std::optional<int> status_;
};

// Plain descriptor numbers without an owner: whoever receives them must close them.
// `DevToolsConnection` does so by wrapping them in stream descriptors.
struct Spawned {
  pid_t pid = -1;
  int read_fd = -1;   // the browser's messages (its fd 4)
  int write_fd = -1;  // our commands (its fd 3)
};

// Creates one pipe per direction, places the child's ends at descriptors 3 and 4 and starts the
// executable. Each failure path closes the descriptors opened so far, so the caller owns some only
// on success.
Result<Spawned> spawn_browser(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  if (::pipe2(to_child, O_CLOEXEC) != 0) return Error("creating the DevTools pipe: " + system_error_text(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    // Saved first, because the `close` calls may overwrite `errno`.
    const int e = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return Error("creating the DevTools pipe: " + system_error_text(e));
  }
  // The child's ends are moved above 4 first: dup2 onto the same number
  // would keep close-on-exec.
  const int child_in = ::fcntl(to_child[0], F_DUPFD_CLOEXEC, 10);
  const int child_out = ::fcntl(from_child[1], F_DUPFD_CLOEXEC, 10);
  ::close(to_child[0]);
  ::close(from_child[1]);
  auto close_all = [&] {
    if (child_in >= 0) ::close(child_in);
    if (child_out >= 0) ::close(child_out);
  };
  if (child_in < 0 || child_out < 0) {
    const int e = errno;
    close_all();
    ::close(to_child[1]);
    ::close(from_child[0]);
    return Error("creating the DevTools pipe: " + system_error_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's standard streams go to /dev/null, so its output does not mix with ours.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The copy made by `dup2` has no close-on-exec flag, so 3 and 4 survive the exec while the
  // originals, numbered 10 or higher, do not.
  posix_spawn_file_actions_adddup2(&actions, child_in, 3);
  posix_spawn_file_actions_adddup2(&actions, child_out, 4);
  // Also closes descriptors that other code in this process opened without close-on-exec. It has
  // to follow the two `dup2` actions, whose sources lie above 4.
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child would otherwise inherit our ignored
  // SIGPIPE.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t mask;
  // The signal mask is inherited too. An empty one keeps signals blocked in the calling thread
  // from being blocked in the browser.
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  // `argv` points into these strings, so the list must be complete before the pointers are taken:
  // growing it later could move the characters.
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(executable.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Returns the error number itself instead of setting `errno`. The path is used as given, without
  // a search through PATH.
  const int rc = ::posix_spawn(&pid, argv_text.front().c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends must go. While we held the writing end of the browser's pipe,
  // its exit would never show up as end of file.
  close_all();
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return Error("running " + executable.string() + ": " + system_error_text(rc));
  }
  return Spawned{pid, from_child[0], to_child[1]};
}

}  // namespace

// ---------------------------------------------------------------------------

void replace_lone_surrogate_escapes(std::string& s) {
  static constexpr char kReplacement[] = "FFFD";
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      ++i;
      continue;
    }
    unsigned v = 0;
    if (i + 1 >= s.size() || s[i + 1] != 'u' || !hex4(s, i + 2, v)) {
      i += 2;  // another escape, or a broken one the JSON reader refuses
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      unsigned w = 0;
      if (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4(s, i + 8, w) && w >= 0xDC00 &&
          w <= 0xDFFF) {
        // Two escapes of six characters each.
        i += 12;  // a proper pair
        continue;
      }
      s.replace(i + 2, 4, kReplacement);
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      // A low surrogate seen here has no high one before it, because proper pairs are skipped as a
      // whole.
      s.replace(i + 2, 4, kReplacement);
    }
    i += 6;
  }
}

// Checks the configuration and builds the arguments without the program name, which
// `spawn_browser` puts in front.
Result<std::vector<std::string>> browser_arguments(const BrowserLaunchConfig& config) {
  if (config.executable.empty()) return Error("no browser executable given");
  if (config.user_data_dir.empty()) return Error("no user-data folder given");
  // The pipe switch makes the browser read commands from descriptor 3 and write messages to 4,
  // matching the numbers set up in `spawn_browser`.
  std::vector<std::string> args = {"--remote-debugging-pipe", "--user-data-dir=" + config.user_data_dir.string()};
  if (config.headless) args.emplace_back("--headless");
  // Chromium refuses to start as root while its sandbox is on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  for (const char* a : {"--disable-gpu", "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--no-first-run", "--disable-quic"}) {
    args.emplace_back(a);
  }
  args.push_back("--window-size=" + std::to_string(config.viewport_width) + "," +
                 std::to_string(config.viewport_height));
  args.insert(args.end(), config.args.begin(), config.args.end());
  const std::string exe = config.executable.string();
  // The system call takes C strings, so a NUL would silently cut the text. The user-data folder is
  // covered by the loop below, as it is part of an argument.
  if (exe.find('\0') != std::string::npos) return Error("the browser path holds a NUL byte");
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return Error("a browser argument holds a NUL byte");
  }
  return args;
}

// ---------------------------------------------------------------------------
// The connection

void DevToolsMessageSplitter::take(const char* p, std::size_t n) {
  // One chunk may hold part of a message or several. After the chunks `{"a"` and `:1}` NUL `{`,
  // the text `{"a":1}` is ready and `{` waits in `partial_`.
  while (n > 0) {
    const void* found = std::memchr(p, '\0', n);
    const std::size_t part = found ? static_cast<std::size_t>(static_cast<const char*>(found) - p) : n;
    if (!skipping_) {
      // The limit applies to the message without its NUL, and exactly `max_bytes_` still passes.
      // An oversized message is dropped and its memory freed at once; the rest is skipped up to
      // the next NUL, where normal reading resumes.
      if (partial_.size() + part > max_bytes_) {
        partial_ = std::string();
        skipping_ = true;
      } else {
        partial_.append(p, part);
      }
    }
    // No terminator in the rest: it stays in `partial_` until the next chunk.
    if (!found) break;
    if (!skipping_) ready_.push_back(std::move(partial_));
    // The string may just have been moved from, so it is given a defined empty value.
    partial_ = std::string();
    skipping_ = false;
    p += part + 1;
    n -= part + 1;
  }
}

// Accepts an answer, which has an id, or an event, which has a method; anything else gives
// nullopt. The text is changed in place by the surrogate repair.
std::optional<DevToolsMessage> read_devtools_message(std::string& text) {
  replace_lone_surrogate_escapes(text);
  Json msg = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) return std::nullopt;
  DevToolsMessage out;
  auto id = msg.find("id");
  if (id != msg.end()) {
    // Our ids start at 1 and are unsigned, so an id of another type cannot belong to a command of
    // ours.
    if (!id->is_number_unsigned()) return std::nullopt;
    out.id = id->get<std::uint64_t>();
  } else {
    out.method = string_field(msg, "method");
    if (out.method.empty()) return std::nullopt;
  }
  out.body = std::move(msg);
  return out;
}

// Must be held by a shared_ptr, since its coroutines keep it alive through `shared_from_this`. It
// owns both pipe ends and the process.
class DevToolsConnection : public std::enable_shared_from_this<DevToolsConnection> {
 public:
  // One command from sending to its outcome. The waiter and `pending_` share it, so it stays valid
  // for the waiter after the map has dropped it.
  struct Pending {
    // Stays 0 for a command that failed before it was queued.
    std::uint64_t id = 0;
    std::string method;
    // Empty for commands to the browser itself rather than to a tab.
    std::string session;
    std::shared_ptr<Wakeup> wakeup;
    bool done = false;
    // Separates a refusal by a living browser from a lost connection; `launch_browser` depends on
    // the difference.
    bool error_answer = false;  // the browser answered with an error
    Json result;
    std::optional<Error> failure;
    // Nobody waits any more; `on_late` (if any) gets a late answer's result.
    bool abandoned = false;
    std::function<void(const Json& result)> on_late;
  };

  struct Session {
    std::string target_id;
    // The first reason is kept: a tab that crashed and is then detached still reports the crash.
    std::optional<std::string> gone;  // why the tab no longer answers
    bool detached = false;
    // Remembered rather than only signalled, because the load event can come before `navigate`
    // starts to watch for it.
    std::unordered_set<std::string> loaded;  // loader ids whose load event came
    // Each entry serves one wake; a watcher that goes on waiting adds a new one.
    std::vector<std::shared_ptr<Wakeup>> watchers;
  };

  DevToolsConnection(asio::any_io_executor ex, Spawned spawned, std::unique_ptr<BrowserProcess> process,
                     const BrowserLaunchConfig& config)
      : ex_(ex),
        read_(ex, spawned.read_fd),
        write_(ex, spawned.write_fd),
        process_(std::move(process)),
        command_timeout_(config.command_timeout),
        close_grace_(config.close_grace),
        release_grace_(config.release_grace),
        chunk_(64 * 1024),
        messages_(config.max_message_bytes) {}

  ~DevToolsConnection() {
    // The fallback when neither `close()` nor `release()` was started. It blocks the thread for up
    // to `release_grace_`, as a destructor cannot suspend.
    if (!finished_) {
      disconnect("the connection to the browser was released");
      process_->wait_exit_blocking(release_grace_);
    }
    // ~BrowserProcess kills what is left, reaps it and deletes the folder.
  }

  const asio::any_io_executor& executor() const { return ex_; }
  bool is_open() const { return !closed_; }
  pid_t pid() const { return process_->pid(); }
  const std::filesystem::path& folder() const { return process_->folder(); }
  std::string exit_text() const { return process_->exit_text(); }
  const std::string& close_reason() const { return close_reason_; }
  std::chrono::milliseconds command_timeout() const { return command_timeout_; }

  // Queues one command. The returned entry is already failed when the
  // connection or the tab is gone.
  std::shared_ptr<Pending> send(std::string method, Json params, const std::string& session) {
    auto p = std::make_shared<Pending>();
    p->method = std::move(method);
    p->session = session;
    p->wakeup = std::make_shared<Wakeup>(ex_);
    // The reason is already known, so the caller gets a finished entry instead of waiting for a
    // timeout.
    if (closed_) {
      fail(*p, close_reason_);
      return p;
    }
    if (!session.empty()) {
      auto s = sessions_.find(session);
      if (s != sessions_.end() && s->second.gone) {
        fail(*p, *s->second.gone);
        return p;
      }
    }
    p->id = next_id_++;
    Json msg = Json::object();
    msg["id"] = p->id;
    msg["method"] = p->method;
    msg["params"] = std::move(params);
    if (!session.empty()) msg["sessionId"] = session;
    // Registered before the text is queued, so that an answer or a failing write finds the entry.
    pending_[p->id] = p;
    write(json_text(msg));
    return p;
  }

  // A command whose answer nobody awaits.
  void send_and_forget(std::string method, Json params) {
    auto p = send(std::move(method), std::move(params), {});
    // The entry remains in `pending_` until its answer or the end of the connection removes it;
    // `answer` then discards the result.
    p->abandoned = true;
  }

  // Waits for the answer until `deadline` or `cancel`; an entry still without
  // answer then is abandoned (kept only when it has `on_late`).
  asio::awaitable<void> await_answer(std::shared_ptr<Pending> p, SteadyClock::time_point deadline,
                                     std::shared_ptr<CancelSignal> cancel) {
    co_await Wakeup::wait(p->wakeup, deadline, cancel);
    // The wait ended by deadline or cancel. Erasing the entry makes `answer` ignore a late reply
    // as an unknown id.
    if (!p->done) {
      p->abandoned = true;
      if (!p->on_late) pending_.erase(p->id);
    }
  }

  SteadyClock::time_point command_deadline(std::optional<SteadyClock::time_point> deadline) const {
    // The earlier of the two limits wins. With a command timeout of 30 s, a deadline 5 s away
    // gives 5 s and one 60 s away gives 30 s.
    const auto limit = SteadyClock::now() + command_timeout_;
    return deadline && *deadline < limit ? *deadline : limit;
  }

  // The outcome of an awaited entry as a Result.
  static Result<Json> outcome(const Pending& p, const std::shared_ptr<CancelSignal>& cancel) {
    // An answer that arrived counts even if the signal was raised meanwhile, and cancelling is
    // reported in preference to a timeout.
    if (p.done) {
      if (p.failure) return *p.failure;
      return p.result;
    }
    if (cancel && cancel->cancelled()) return Error("cancelled");
    return Error(p.method + " timed out");
  }

  // The pointer holds until the session is forgotten, which may happen during any suspension, so
  // look it up again after each `co_await`.
  Session* session(const std::string& id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
  }
  void add_session(const std::string& id, std::string target_id) { sessions_[id].target_id = std::move(target_id); }
  void forget_session(const std::string& id) { sessions_.erase(id); }

  // Waits until `done` holds for the session, it goes (crash, detach, end of
  // the connection), `deadline` passes or `cancel` is raised.
  asio::awaitable<void> watch_session(const std::string& id, const std::function<bool(const Session&)>& done,
                                      SteadyClock::time_point deadline, std::shared_ptr<CancelSignal> cancel) {
    // Keeps the connection alive while suspended. `id` and `done` are references, so the caller
    // must await this call directly.
    auto self = shared_from_this();
    for (;;) {
      Session* s = session(id);
      // Tested before the deadline, so a condition met at the last moment still counts.
      if (!s || s->gone || done(*s)) co_return;
      if ((cancel && cancel->cancelled()) || SteadyClock::now() >= deadline) co_return;
      auto w = std::make_shared<Wakeup>(ex_);
      s->watchers.push_back(w);
      co_await Wakeup::wait(w, deadline, cancel);
    }
  }

  // Reads until one message is handled (true), the connection ends (false)
  // or `deadline` passes (true, nothing handled).
  asio::awaitable<bool> next(std::optional<SteadyClock::time_point> deadline) {
    auto self = shared_from_this();
    for (;;) {
      // One read can complete several messages; those left over are handled by later calls without
      // touching the pipe.
      if (!messages_.ready().empty()) {
        std::string message = std::move(messages_.ready().front());
        messages_.ready().pop_front();
        dispatch(message);
        co_return true;
      }
      if (closed_) co_return false;
      if (deadline && SteadyClock::now() >= *deadline) co_return true;
      std::optional<asio::steady_timer> guard;
      if (deadline) {
        guard.emplace(ex_, *deadline);
        // The timer ends the wait by cancelling the read. It holds only a weak pointer, so a
        // pending timer does not keep the connection alive.
        guard->async_wait([weak = weak_from_this()](std::error_code ec) {
          if (ec) return;
          if (auto s = weak.lock()) {
            std::error_code ignored;
            s->read_.cancel(ignored);
          }
        });
      }
      // `chunk_` is the single read buffer, so only one call of `next` may be reading at a time.
      auto [ec, n] = co_await read_.async_read_some(asio::buffer(chunk_), kAsTuple);
      if (guard) guard->cancel();
      if (ec) {
        // A cancelled read on an open connection is no failure: the loop goes round and the
        // deadline test above returns true. After `disconnect` the same code falls through and
        // ends with false.
        if (ec == asio::error::operation_aborted && !closed_) continue;  // the deadline
        disconnect(ec == asio::error::eof ? "the browser closed the DevTools pipe"
                                          : "reading from the browser: " + ec.message());
        co_return false;
      }
      messages_.take(chunk_.data(), n);
    }
  }

  // Ends the connection: every command fails with `reason`, every wait ends.
  void disconnect(const std::string& reason) {
    // The first reason stays; later calls change nothing.
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
    std::error_code ignored;
    read_.close(ignored);
    write_.close(ignored);
    // Taken out of the member first, so failing the entries does not walk a map that other code
    // may change. As `closed_` is already set, new commands fail in `send` and are not added.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) {
      if (!p->abandoned) fail(*p, reason);
    }
    for (auto& [id, s] : sessions_) {
      if (!s.gone) s.gone = reason;
      wake_watchers(s);
    }
    messages_.clear();
  }

  asio::awaitable<void> close() {
    if (finished_) co_return;
    // Set before the first suspension, so a second `close()`, a `release()` or the destructor does
    // not start another shutdown.
    finished_ = true;
    auto self = shared_from_this();
    if (!closed_) send_and_forget("Browser.close", Json::object());
    // The pipe stays open during the grace period. Disconnecting earlier would drop
    // `Browser.close` from the queue, because `write_loop` stops once the connection is closed.
    co_await wait_exit(close_grace_);
    disconnect("the browser was closed");
    process_->kill_and_reap();
  }

  // Sends no command: closing the pipe is itself the request to exit, so here `disconnect` comes
  // before the wait. Whatever still runs after the grace period is killed.
  asio::awaitable<void> release() {
    if (finished_) co_return;
    finished_ = true;
    auto self = shared_from_this();
    disconnect("the connection to the browser was released");
    co_await wait_exit(release_grace_);
    process_->kill_and_reap();
  }

 private:
  // The suspending counterpart of `wait_exit_blocking`: it polls too, but leaves the thread free
  // between checks.
  asio::awaitable<void> wait_exit(std::chrono::milliseconds grace) {
    const auto deadline = SteadyClock::now() + grace;
    asio::steady_timer timer(ex_);
    while (!process_->exited() && SteadyClock::now() < deadline) {
      timer.expires_after(kExitPoll);
      (void)co_await timer.async_wait(kAsTuple);
    }
  }

  // `p.wakeup` must be set already, which is why `send` creates it before its early failures.
  static void fail(Pending& p, const std::string& reason) {
    p.done = true;
    p.failure = Error(reason);
    p.wakeup->wake();
  }

  static void wake_watchers(Session& s) {
    // The list is detached first, so a watcher that registers again goes into the next round.
    auto watchers = std::move(s.watchers);
    s.watchers.clear();
    for (auto& w : watchers) w->wake();
  }

  void write(std::string text) {
    text.push_back('\0');
    out_.push_back(std::move(text));
    // A single loop drains the queue. Two writes at once could interleave their bytes on the pipe.
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ex_, write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<DevToolsConnection> self) {
    while (!self->out_.empty() && !self->closed_) {
      // The buffer refers to the string inside the queue. Appending to a deque does not move its
      // elements, and this one is removed only once fully written.
      auto [ec, n] = co_await asio::async_write(self->write_, asio::buffer(self->out_.front()), kAsTuple);
      (void)n;
      if (ec) {
        self->disconnect("writing to the browser: " + ec.message());
        break;
      }
      self->out_.pop_front();
    }
    // Commands left over after a disconnect are discarded; their entries have been failed there.
    self->out_.clear();
    self->writing_ = false;
  }

  void dispatch(std::string& text) {
    // A message that does not read is dropped: its command fails at its deadline.
    std::optional<DevToolsMessage> msg = read_devtools_message(text);
    if (!msg) return;
    if (msg->id) {
      answer(*msg->id, msg->body);
    } else {
      event(msg->method, msg->body);
    }
  }

  void answer(std::uint64_t id, Json& msg) {
    auto it = pending_.find(id);
    // Usually the answer to a command that timed out and was dropped.
    if (it == pending_.end()) return;
    std::shared_ptr<Pending> p = std::move(it->second);
    // Erased before `on_late` runs, because that callback may send a command, and inserting into
    // the map could invalidate the iterator.
    pending_.erase(it);
    auto error = msg.find("error");
    if (p->abandoned) {
      // A late error means there is nothing to tidy up, so only results are passed on.
      if (p->on_late && error == msg.end()) p->on_late(msg.value("result", Json::object()));
      return;
    }
    p->done = true;
    if (error != msg.end()) {
      p->error_answer = true;
      p->failure = Error(error_message(*error));
    } else {
      auto result = msg.find("result");
      // A missing result becomes an empty object, so callers can look up fields without a special
      // case.
      p->result = result != msg.end() ? std::move(*result) : Json::object();
    }
    p->wakeup->wake();
  }

  void event(const std::string& method, const Json& msg) {
    // Named so that `params` can refer to it for the whole function when the message has none.
    const Json empty = Json::object();
    auto params_it = msg.find("params");
    const Json& params = params_it != msg.end() ? *params_it : empty;
    if (method == "Page.lifecycleEvent") {
      if (string_field(params, "name") != "load") return;
      // Events from a tab carry their session id beside the parameters. The detach event below
      // names the session inside its parameters instead.
      if (Session* s = session(string_field(msg, "sessionId"))) {
        s->loaded.insert(string_field(params, "loaderId"));
        wake_watchers(*s);
      }
    } else if (method == "Inspector.targetCrashed") {
      tab_gone(string_field(msg, "sessionId"), "the tab crashed");
    } else if (method == "Target.detachedFromTarget") {
      const std::string id = string_field(params, "sessionId");
      // Set before `tab_gone` wakes the watchers, since `close_tab` tests this flag.
      if (Session* s = session(id)) s->detached = true;
      tab_gone(id, "the tab was detached");
    }
  }

  // The tab's commands fail at once: the browser will not answer them.
  void tab_gone(const std::string& session_id, const std::string& reason) {
    Session* s = session(session_id);
    if (!s) return;
    if (!s->gone) s->gone = reason;
    for (auto it = pending_.begin(); it != pending_.end();) {
      std::shared_ptr<Pending> p = it->second;
      // Other tabs and browser-level commands go on; only entries of this session are removed.
      if (p->session == session_id) {
        it = pending_.erase(it);
        if (!p->abandoned) fail(*p, reason);
      } else {
        ++it;
      }
    }
    wake_watchers(*s);
  }

  asio::any_io_executor ex_;
  asio::posix::stream_descriptor read_;
  asio::posix::stream_descriptor write_;
  std::unique_ptr<BrowserProcess> process_;
  std::chrono::milliseconds command_timeout_;
  std::chrono::milliseconds close_grace_;
  std::chrono::milliseconds release_grace_;

  std::vector<char> chunk_;
  DevToolsMessageSplitter messages_;
  // The front element is the one being written while `writing_` is set.
  std::deque<std::string> out_;
  bool writing_ = false;

  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::unordered_map<std::string, Session> sessions_;
  // The pipes are closed and no command can succeed any more.
  bool closed_ = false;
  // `close()` or `release()` has begun; the pipes may still be open at that point.
  bool finished_ = false;
  std::string close_reason_;
};

// ---------------------------------------------------------------------------

asio::awaitable<bool> BrowserHandler::next() {
  if (!connection_) co_return false;
  const bool more = co_await connection_->next(std::nullopt);
  // Gives up the handler's share after the end, which lets the connection be destroyed once nobody
  // else holds it. Further calls return false at once.
  if (!more) connection_.reset();
  co_return more;
}

DevToolsBrowser::DevToolsBrowser(std::shared_ptr<DevToolsConnection> connection)
    : connection_(std::move(connection)) {}

DevToolsBrowser::~DevToolsBrowser() {
  // The handle goes: close the pipe, so that the browser exits and the
  // handler's reads end; the connection then reaps it when it goes.
  connection_->disconnect("the connection to the browser was released");
}

bool DevToolsBrowser::connected() const { return connection_->is_open(); }
pid_t DevToolsBrowser::pid() const { return connection_->pid(); }
const std::filesystem::path& DevToolsBrowser::user_data_dir() const { return connection_->folder(); }

asio::awaitable<Result<DevToolsBrowser::Json>> DevToolsBrowser::command(std::string method, Json params,
                                                                       std::string session_id,
                                                                       std::optional<TimePoint> deadline,
                                                                       std::shared_ptr<CancelSignal> cancel) {
  // A local share keeps the connection alive if this browser object is destroyed while the command
  // is suspended.
  auto c = connection_;
  const auto until = c->command_deadline(deadline);
  auto p = c->send(std::move(method), std::move(params), session_id);
  co_await c->await_answer(p, until, cancel);
  co_return DevToolsConnection::outcome(*p, cancel);
}

// Creates the target, attaches to it and switches on the events that `navigate` and the crash
// handling rely on. If a later step fails, the tab already created is closed before the error is
// returned.
asio::awaitable<Result<BrowserTab>> DevToolsBrowser::open_tab(TimePoint deadline,
                                                              std::shared_ptr<CancelSignal> cancel) {
  auto c = connection_;
  Json create = Json::object();
  create["url"] = "about:blank";
  auto p = c->send("Target.createTarget", std::move(create), {});
  // A tab created after we stopped waiting is closed as soon as we learn of it.
  p->on_late = [weak = std::weak_ptr<DevToolsConnection>(c)](const Json& result) {
    auto conn = weak.lock();
    const std::string target = string_field(result, "targetId");
    if (!conn || target.empty()) return;
    Json close = Json::object();
    close["targetId"] = target;
    conn->send_and_forget("Target.closeTarget", std::move(close));
  };
  co_await c->await_answer(p, c->command_deadline(deadline), cancel);
  auto created = DevToolsConnection::outcome(*p, cancel);
  if (!created) co_return std::move(created).error();
  BrowserTab tab;
  tab.target_id = string_field(*created, "targetId");
  if (tab.target_id.empty()) co_return Error("Target.createTarget gave no target id");

  Json attach = Json::object();
  attach["targetId"] = tab.target_id;
  // In flat mode the tab's messages travel on the same pipe, marked with a session id, instead of
  // being wrapped in messages of the parent.
  attach["flatten"] = true;
  auto attached = co_await command("Target.attachToTarget", std::move(attach), {}, deadline, cancel);
  if (attached) tab.session_id = string_field(*attached, "sessionId");
  if (!attached || tab.session_id.empty()) {
    co_await close_tab(tab, cancel);
    if (!attached) co_return std::move(attached).error();
    co_return Error("Target.attachToTarget gave no session id");
  }
  // Must come before the events are enabled, because `event` ignores sessions it does not know.
  c->add_session(tab.session_id, tab.target_id);

  Json lifecycle = Json::object();
  lifecycle["enabled"] = true;
  const std::pair<const char*, Json> setup[] = {
      {"Page.enable", Json::object()}, {"Page.setLifecycleEventsEnabled", lifecycle}, {"Inspector.enable", Json::object()}};
  for (const auto& [method, params] : setup) {
    auto done = co_await command(method, params, tab.session_id, deadline, cancel);
    if (!done) {
      co_await close_tab(tab, cancel);
      co_return std::move(done).error();
    }
  }
  co_return tab;
}

// A passed `deadline` is a normal end, not an error, so the caller can still use what has loaded.
// Refusals, crashes, cancelling and an unanswered command are errors.
asio::awaitable<Result<NavigationEnd>> DevToolsBrowser::navigate(const BrowserTab& tab, const std::string& url,
                                                                 TimePoint deadline,
                                                                 std::shared_ptr<CancelSignal> cancel) {
  auto c = connection_;
  Json params = Json::object();
  params["url"] = url;
  auto p = c->send("Page.navigate", std::move(params), tab.session_id);
  co_await c->await_answer(p, c->command_deadline(deadline), cancel);
  if (!p->done) {
    if (cancel && cancel->cancelled()) co_return Error("cancelled");
    // With a deadline 60 s away and a command timeout of 30 s, no answer after 30 s is an error;
    // only the caller's own deadline gives the normal end.
    if (SteadyClock::now() >= deadline) co_return NavigationEnd::deadline;
    co_return Error("Page.navigate timed out");
  }
  if (p->failure) co_return *p->failure;
  // A navigation that fails, for example because the host name does not resolve, is still answered
  // successfully, with the cause in this field.
  const std::string error_text = string_field(p->result, "errorText");
  if (!error_text.empty()) co_return Error(error_text);
  const std::string loader = string_field(p->result, "loaderId");
  if (loader.empty()) co_return NavigationEnd::finished;  // a same-document navigation

  // The loader id ties the load event to this navigation, so one from an earlier page in the same
  // tab does not end the wait.
  co_await c->watch_session(
      tab.session_id, [&loader](const DevToolsConnection::Session& s) { return s.loaded.contains(loader); },
      deadline, cancel);
  DevToolsConnection::Session* s = c->session(tab.session_id);
  if (!s) co_return Error("the tab was closed");
  // Checked before `gone`: a page that finished loading counts as finished even if its tab went
  // away right after.
  if (s->loaded.contains(loader)) co_return NavigationEnd::finished;
  if (s->gone) co_return Error(*s->gone);
  if (cancel && cancel->cancelled()) co_return Error("cancelled");
  co_return NavigationEnd::deadline;
}

// `max_bytes` counts UTF-8 bytes before JSON escaping. The script steps back over continuation
// bytes so that no character is split: with a cap of 4, "aaaé" has bytes 61 61 61 C3 A9, the byte
// at 4 is a continuation, so n becomes 3 and "aaa" is returned.
asio::awaitable<Result<std::string>> DevToolsBrowser::page_html(const BrowserTab& tab, std::uint64_t max_bytes,
                                                                TimePoint deadline,
                                                                std::shared_ptr<CancelSignal> cancel) {
  // The cut happens in the page, so that a script-built giant document never
  // crosses the pipe whole. A UTF-16 unit is at most 3 bytes of UTF-8.
  const std::string expression =
      "(() => { const d = document; let s = d.doctype ? new XMLSerializer().serializeToString(d.doctype) : '';"
      " s += d.documentElement ? d.documentElement.outerHTML : ''; const cap = " +
      std::to_string(max_bytes) +
      "; if (s.length * 3 <= cap) return s; const b = new TextEncoder().encode(s);"
      " if (b.length <= cap) return s; let n = cap; while (n > 0 && (b[n] & 0xC0) === 0x80) n--;"
      " return new TextDecoder().decode(b.subarray(0, n)); })()";
  Json params = Json::object();
  params["expression"] = expression;
  params["returnByValue"] = true;
  auto answer = co_await command("Runtime.evaluate", std::move(params), tab.session_id, deadline, cancel);
  if (!answer) co_return std::move(answer).error();
  // A script that throws still gets a successful answer, with the exception described here. The
  // thrown object's description is preferred, as the general text often says little.
  auto exception = answer->find("exceptionDetails");
  if (exception != answer->end()) {
    std::string text = string_field(*exception, "text");
    auto thrown = exception->find("exception");
    if (thrown != exception->end()) {
      const std::string description = string_field(*thrown, "description");
      if (!description.empty()) text = description;
    }
    co_return Error(text.empty() ? "the page's script failed" : text);
  }
  // The answer nests the value: `{"result": {"type": "string", "value": "..."}}`.
  auto result = answer->find("result");
  if (result == answer->end() || !result->is_object()) co_return Error("Runtime.evaluate gave no result");
  auto value = result->find("value");
  if (value == result->end() || !value->is_string()) co_return Error("Runtime.evaluate gave no text");
  co_return value->get<std::string>();
}

// Closes as well as it can and reports no failure. All steps share one command timeout rather than
// getting one each.
asio::awaitable<void> DevToolsBrowser::close_tab(const BrowserTab& tab, std::shared_ptr<CancelSignal> cancel) {
  auto c = connection_;
  const auto deadline = c->command_deadline(std::nullopt);
  bool closed = false;
  if (!tab.session_id.empty()) {
    // Page.close is refused while a failed navigation's error page settles.
    auto r = co_await command("Page.close", Json::object(), tab.session_id, deadline, cancel);
    closed = r.has_value();
  }
  // Reached when `Page.close` was refused and also when attaching had failed, since the target id
  // works without a session.
  if (!closed && c->is_open() && !(cancel && cancel->cancelled())) {
    Json params = Json::object();
    params["targetId"] = tab.target_id;
    auto r = co_await command("Target.closeTarget", std::move(params), {}, deadline, cancel);
    closed = r.has_value();
  }
  // The target goes after the answer: the tab counts until it is detached.
  if (closed && !tab.session_id.empty()) {
    co_await c->watch_session(
        tab.session_id, [](const DevToolsConnection::Session& s) { return s.detached; }, deadline, cancel);
  }
  // From here `navigate`, if still waiting on this tab, finds no session and reports it as closed.
  if (!tab.session_id.empty()) c->forget_session(tab.session_id);
}

asio::awaitable<void> DevToolsBrowser::close() { co_await connection_->close(); }
asio::awaitable<void> DevToolsBrowser::release() { co_await connection_->release(); }

// ---------------------------------------------------------------------------

asio::awaitable<Result<LaunchedBrowser>> launch_browser(BrowserLaunchConfig config) {
  auto args = browser_arguments(config);
  if (!args) co_return std::move(args).error();
  ignore_sigpipe();
  auto spawned = spawn_browser(config.executable, *args);
  if (!spawned) {
    std::error_code ignored;
    // No `BrowserProcess` exists yet to own the folder, so it is removed here.
    std::filesystem::remove_all(config.user_data_dir, ignored);
    co_return std::move(spawned).error();
  }
  auto ex = co_await asio::this_coro::executor;
  auto process = std::make_unique<BrowserProcess>(spawned->pid, config.user_data_dir);
  auto connection = std::make_shared<DevToolsConnection>(ex, *spawned, std::move(process), config);

  // Ready once the browser answers a first command, even with an error.
  const auto deadline = SteadyClock::now() + config.launch_timeout;
  // Nobody runs a handler yet, so the loop below does the reading itself until this command is
  // settled.
  auto probe = connection->send("Browser.getVersion", Json::object(), {});
  while (!probe->done && connection->is_open() && SteadyClock::now() < deadline) {
    (void)co_await connection->next(deadline);
  }
  // An error answer also proves that the browser reads and writes the pipe. A failure without one
  // comes from a disconnect.
  if (probe->done && (!probe->failure || probe->error_answer)) {
    co_return LaunchedBrowser{std::make_shared<DevToolsBrowser>(connection), BrowserHandler(connection)};
  }
  // The pipe ended first: the exit status says more, once it is known.
  const bool pipe_ended = probe->done;
  std::string cause = pipe_ended ? probe->failure->to_string()
                                 : "the browser did not answer within " + duration_text(config.launch_timeout);
  // Reaps the process, so the exit text below is only available after this call.
  co_await connection->release();
  // After a timeout the exit was brought about by our own release, so its status would mislead and
  // the timeout text is kept.
  if (const std::string exit = connection->exit_text(); !exit.empty() && pipe_ended) cause = exit;
  co_return Error(std::move(cause));
}

}  // namespace mlk
