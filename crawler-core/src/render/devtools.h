// Our DevTools-protocol client of a headless Chromium, over the pipe that
// `--remote-debugging-pipe` opens.
//
// Launch: `launch_browser` runs the executable directly (argv, no shell) with
// the pipe on the child's fds 3 (our commands) and 4 (its messages), standard
// input and output on /dev/null and no other descriptor of ours; SIGPIPE is
// ignored process-wide, so writing to a dead browser gives EPIPE. The browser
// is ready when it answers a first command (Browser.getVersion; an error
// answer counts) within the launch time limit.
//
// Messages are NUL-terminated JSON texts, read on the caller's executor by the
// `BrowserHandler`, which whoever launched the browser must keep driving
// (`next()` until it returns false). A message that is not JSON is dropped;
// one larger than `max_message_bytes` is skipped without being kept. Lone
// UTF-16 surrogate escapes (page text can hold them) read as U+FFFD.
//
// Commands wait for their answer at most `command_timeout`, or less when the
// caller gives an earlier deadline, and end early on the caller's cancel
// signal. Tabs are attached with `flatten` (commands carry the session id).
// When a tab crashes or is detached its commands fail at once; when the
// connection ends every command fails at once. A tab whose creation was
// answered after its caller stopped waiting is closed when that answer comes.
//
// Process and profile folder: `DevToolsBrowser` is their one owner. `close`
// sends Browser.close and waits `close_grace` for the exit; `release`, and the
// destructor when neither ran, close the pipe (Chromium exits on that) and
// wait `release_grace`; after that the process is killed (SIGKILL). Either
// way it is reaped and the user-data folder deleted with everything in it.
//
// Every member function runs on the executor the browser was launched on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "util/error.h"

namespace mlk {

struct BrowserLaunchConfig {
  std::filesystem::path executable;
  std::filesystem::path user_data_dir;
  // Extra command-line arguments, in this order, after the client's own.
  std::vector<std::string> args;
  bool headless = true;
  std::uint32_t viewport_width = 800;
  std::uint32_t viewport_height = 600;
  std::chrono::milliseconds launch_timeout{20'000};
  std::chrono::milliseconds command_timeout{25'000};
  // Messages larger than this are skipped.
  std::uint64_t max_message_bytes = 64ull << 20;
  std::chrono::milliseconds close_grace{5'000};
  std::chrono::milliseconds release_grace{2'000};
};

// The browser's argument list (without the executable): the pipe and the
// user-data folder, headless mode, `--no-sandbox` when running as root, the
// client's defaults, the window size and then `config.args`. Refuses a
// configuration that cannot be run: no executable or user-data folder, or an
// argument holding a NUL byte.
Result<std::vector<std::string>> browser_arguments(const BrowserLaunchConfig& config);

// Rewrites, in place, every \uXXXX escape of a lone UTF-16 surrogate in a
// JSON text to \uFFFD (same length); escaped backslashes are respected.
void replace_lone_surrogate_escapes(std::string& json_text);

// Splits the bytes read from the browser's pipe into its NUL-terminated
// messages. A message longer than `max_bytes` is skipped without being kept.
class DevToolsMessageSplitter {
 public:
  explicit DevToolsMessageSplitter(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  void take(const char* bytes, std::size_t size);
  // The complete messages not yet taken, oldest first.
  std::deque<std::string>& ready() { return ready_; }
  void clear() { ready_.clear(); }

 private:
  std::uint64_t max_bytes_;
  std::string partial_;
  bool skipping_ = false;
  std::deque<std::string> ready_;
};

// One message from the browser: an answer to a command (`id` set, with its
// `result` or `error`) or an event (`method` set, with its `params`).
struct DevToolsMessage {
  std::optional<std::uint64_t> id;
  std::string method;
  nlohmann::json body;  // the whole message object
};

// Reads one message text (lone surrogate escapes are read as U+FFFD; the
// text is rewritten for that). None when the text is not a JSON object, or
// is an object with neither an unsigned `id` nor a non-empty text `method`.
std::optional<DevToolsMessage> read_devtools_message(std::string& text);

class DevToolsConnection;

// A page target attached to the connection.
struct BrowserTab {
  std::string target_id;
  std::string session_id;
};

// How a navigation ended when it did not fail.
enum class NavigationEnd { finished, deadline };

class DevToolsBrowser {
 public:
  using Json = nlohmann::json;
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit DevToolsBrowser(std::shared_ptr<DevToolsConnection> connection);
  ~DevToolsBrowser();
  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  // One command, to the browser or (with `session_id`) to a tab. The answer's
  // `result`, or an error: the browser's error message, a time-out, the
  // tab's crash or detach, the end of the connection, or the cancel.
  asio::awaitable<Result<Json>> command(std::string method, Json params, std::string session_id = {},
                                        std::optional<TimePoint> deadline = std::nullopt,
                                        std::shared_ptr<CancelSignal> cancel = nullptr);

  // A new page target showing about:blank, attached (flatten) with the
  // events it needs enabled. A tab whose set-up fails is closed again.
  asio::awaitable<Result<BrowserTab>> open_tab(TimePoint deadline, std::shared_ptr<CancelSignal> cancel);
  // Page.navigate to `url`, then the wait for its load. A navigation the
  // browser reports as failed is an error (its errorText); `deadline` passing
  // first gives NavigationEnd::deadline.
  asio::awaitable<Result<NavigationEnd>> navigate(const BrowserTab& tab, const std::string& url, TimePoint deadline,
                                                  std::shared_ptr<CancelSignal> cancel);
  // The document's doctype, serialized, followed by the document element's
  // outer HTML, cut in the page to at most `max_bytes` bytes of UTF-8 (at a
  // character boundary).
  asio::awaitable<Result<std::string>> page_html(const BrowserTab& tab, std::uint64_t max_bytes,
                                                 TimePoint deadline, std::shared_ptr<CancelSignal> cancel);
  // Page.close, or Target.closeTarget when the tab no longer answers to its
  // session; the outcome is ignored. Ends early on `cancel`.
  asio::awaitable<void> close_tab(const BrowserTab& tab, std::shared_ptr<CancelSignal> cancel);

  // See the header comment. Both end with the process reaped and the folder
  // deleted; calls after the first do nothing.
  asio::awaitable<void> close();
  asio::awaitable<void> release();

  bool connected() const;
  pid_t pid() const;
  const std::filesystem::path& user_data_dir() const;

 private:
  std::shared_ptr<DevToolsConnection> connection_;
};

// Drives the connection: reads and handles one message per `next()`.
class BrowserHandler {
 public:
  BrowserHandler() = default;
  explicit BrowserHandler(std::shared_ptr<DevToolsConnection> connection) : connection_(std::move(connection)) {}
  // False once the connection has ended (the browser went away, or the
  // connection was closed); true after each message.
  asio::awaitable<bool> next();

 private:
  std::shared_ptr<DevToolsConnection> connection_;
};

struct LaunchedBrowser {
  std::shared_ptr<DevToolsBrowser> browser;
  BrowserHandler handler;
};

// Starts the browser (see the header comment) on the calling coroutine's
// executor. Errors: the refusal of `browser_arguments`, or the reason the
// browser did not start or answer in time; a failed launch leaves no process
// and no user-data folder behind.
asio::awaitable<Result<LaunchedBrowser>> launch_browser(BrowserLaunchConfig config);

}  // namespace mlk
