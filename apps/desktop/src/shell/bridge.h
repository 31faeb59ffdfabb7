// The window's command bridge: what the page sends through its message
// handler, checked, run and answered; the application's events and the
// plug-ins' channel messages, delivered to the page. The page-side contract
// is in BRIDGE.md beside this file; in short:
//
//   window.webkit.messageHandlers.marrowlark.postMessage({cmd, args})
//     -> Promise of the JSON text of {ok: true, value} (the answer as a
//        JSON value) or {ok: false, error} (the error text, a string, unchanged); the
//        page's bridge module turns the second into a rejection with the
//        bare text.
//   window.__marrowlarkEvent(name, payload)   every event, payload an object
//   window.__marrowlarkChannel(id, message)   the messages of a channel the
//        page passed to a plug-in operation as a non-negative integer id
//
// A message, in order:
// 1. The page must be the application's own: the main frame shows an address
//    of kAppOrigin ("marrowlark://app"). Otherwise the call is refused with
//    "this page may not call the application" and nothing runs.
// 2. It must be a JSON object with a string `cmd` and an optional object
//    `args` (absent or null: {}); else "malformed call: …".
// 3. Until serve() (setup_app has returned) calls wait, in order.
// 4. A name without "plugin:" goes to the command router (a name it declines:
//    "command {name} not found"); the command runs on the router's threads.
// 5. "plugin:…" names must be granted (app_context.h), else
//    "{name} is not allowed"; granted operations this shell does not offer
//    answer "not available". Offered:
//    - plugin:opener|open_url {url}: the URL parsed and re-serialised, inside
//      the opener scope, handed to `open_url`; answers null.
//    - plugin:opener|reveal_item_in_dir {path}: an absolute path; null.
//    - plugin:dialog|save {options: {title?, defaultPath?, filters?:
//      [{name, extensions}]}}: the chosen path, or null when cancelled.
//    - plugin:updater|check: null or {rid, currentVersion, version, date, body,
//      rawJson} (update/updater.h).
//    - plugin:updater|download_and_install {rid, onEvent}: the download's
//      messages go to channel `onEvent`, in order, before the answer (null).
//    - plugin:process|restart: pauses live crawls and starts the program
//      again (update/restart.h); answers only when that fails.
//    A plug-in failure rejects with its whole error chain as text.
// Everything but the dialog and open_url (main thread, quick) runs off the
// main thread; answers, events and channel messages come back through one
// ordered main-loop queue, so a command's answer reaches the page before
// the events of the work it started. Each call is answered exactly once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/router.h"
#include "platform/gui_desktop.h"
#include "platform/gui_loop.h"
#include "platform/program.h"
#include "state/app_state.h"
#include "update/restart.h"
#include "update/updater.h"
#include "util/error.h"

namespace mlk::desktop_lib {

inline constexpr std::string_view kAppScheme = "marrowlark";
inline constexpr std::string_view kAppOrigin = "marrowlark://app";
inline constexpr std::string_view kMessageHandler = "marrowlark";
inline constexpr std::string_view kNotAvailable = "not available";

// The page functions that receive events and channel messages (bodies run
// with the parameters `name, payload` and `id, message`, all texts).
inline constexpr std::string_view kEventFunctionBody =
    "const f = window.__marrowlarkEvent; if (typeof f === 'function') f(name, JSON.parse(payload));";
inline constexpr std::string_view kChannelFunctionBody =
    "const f = window.__marrowlarkChannel; if (typeof f === 'function') f(Number(id), JSON.parse(message));";

// Whether an address belongs to the application's origin.
bool is_app_address(std::string_view uri);

// The answer side of one call (main thread). resolve takes JSON text.
struct BridgeReply {
  std::function<void(std::string json)> resolve;
  std::function<void(std::string text)> reject;
};

// Where the bridge reaches the page and the desktop; tests replace them.
struct BridgeServices {
  // Runs a page function body with text arguments (main thread).
  std::function<void(std::string_view body, std::vector<std::pair<std::string, std::string>> args)> call_page;
  std::function<Status(const std::string& uri)> open_url;
  std::function<Status(const std::filesystem::path& path)> reveal;
  std::function<void(const platform::SaveDialogOptions& options,
                     std::function<void(std::optional<std::filesystem::path>)> done)>
      save_dialog;
  // Null: the updater could not be made; its operations answer `updater_error`.
  std::shared_ptr<update::Updater> updater;
  std::string updater_error;
  platform::ProgramImage program;
  update::ExecFn exec;
  std::chrono::milliseconds restart_pause_limit = update::kRestartPauseLimit;
};

class Bridge {
 public:
  // `app` and `router` outlive the bridge. Events go to the page from now on.
  Bridge(AppHandle& app, Router& router, BridgeServices services, std::shared_ptr<platform::MainQueue> main);
  // Stops events, waits for the plug-in work in progress.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // One message of the page (main thread).
  void handle(std::string json, std::string page_uri, BridgeReply reply);
  // Serves the calls that waited, and every call from now on (main thread).
  void serve();

 private:
  struct Call {
    std::string cmd;
    JsonValue args;
    std::shared_ptr<BridgeReply> reply;
  };
  void dispatch(Call call);
  void run_plugin(Call call);
  void run_off_main(std::function<void()> work);
  // Answers from any thread, through the main queue.
  void answer_ok(const std::shared_ptr<BridgeReply>& reply, std::string json);
  void answer_error(const std::shared_ptr<BridgeReply>& reply, std::string text);

  AppHandle& app_;
  Router& router_;
  BridgeServices services_;
  std::shared_ptr<platform::MainQueue> main_;
  std::uint64_t listener_ = 0;
  bool serving_ = false;
  std::vector<Call> waiting_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t workers_ = 0;
};

}  // namespace mlk::desktop_lib
