// The loopback command host: the command router and the application's
// events over HTTP on 127.0.0.1, for headless runs and tests
// (`marrowlark --serve`). It knows nothing of the window.
//
// Every request, in this order:
// - Host must be exactly "127.0.0.1:PORT" or "localhost:PORT" (one Host
//   header), and Origin, when sent (once), "http://" + that Host; else 403.
// - "Authorization: Bearer TOKEN" with the token of this launch, compared in
//   constant time (for GET /events also `?token=TOKEN`); else 401.
// - POST /invoke and GET /events; another method on them (OPTIONS included)
//   is 405.
// - Any other path is the embedded front end (resolve_request of
//   shell/embedded_files.h; GET and HEAD only, else 405). A page (an HTML
//   answer: the start page, and every route that falls back to it) needs the
//   token like any request, or as `?token=TOKEN` (the first page load; the
//   page keeps the token for its calls), and carries kContentSecurityPolicy;
//   the other files (scripts, styles, images) are the program's own public
//   files and need no token.
// No answer ever carries an Access-Control header.
//
// POST /invoke: Content-Type application/json (else 415), a body of at most
// kMaxInvokeBody bytes (else 413) read by the strict JSON reader: an object
// with a string `command` and an optional object `args` (absent: {}), no key
// twice in either (else 400). The call goes to Router::invoke_handler; a name
// it declines is 422 "command {name} not found"; the window's plug-in
// operations ("plugin:…") are 422 "not available". The answer: 200 with the
// result JSON, or 422 text/plain with the error text byte for byte.
//
// GET /events: an uncompressed text/event-stream: ": subscribed" once the
// stream receives events, then one frame per event (shell/event_hub.h) and
// ": keep-alive" after each `keep_alive` without an event. A client
// kMaxEventBacklog events behind is dropped.
//
// Threads. cpp-httplib serves each connection on one thread of a fixed pool
// of kHostThreads; a request that waits holds its thread:
// - an event stream for as long as it is open: at most kMaxEventStreams (8)
//   at a time, the next one is 503;
// - an /invoke of a task command until its task answers: at most
//   kMaxWaitingTaskCalls (16) at a time, the next one is 503;
// so at least kFreeHostThreads (8) threads always remain for the other
// calls (main commands wait on the one command thread, briefly) and for idle
// keep-alive connections (closed after 5 seconds).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/router.h"
#include "shell/embedded_files.h"
#include "shell/event_hub.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::desktop_lib {

inline constexpr std::size_t kMaxInvokeBody = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxWaitingTaskCalls = 16;
inline constexpr std::size_t kFreeHostThreads = 8;
inline constexpr std::size_t kHostThreads = kMaxEventStreams + kMaxWaitingTaskCalls + kFreeHostThreads;

// 32 random bytes from libsodium, in lower-case hex.
Result<std::string> new_host_token();

struct CommandHostOptions {
  // 0: a free port.
  std::uint16_t port = 0;
  std::chrono::milliseconds keep_alive{15000};
};

class CommandHost {
 public:
  // `app`, `router` and `files` outlive the host.
  CommandHost(AppHandle& app, Router& router, const EmbeddedTable& files = frontend_files());
  // Stops.
  ~CommandHost();
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  // Makes the token, listens on 127.0.0.1 and serves on threads of its own.
  // Once only.
  Status start(const CommandHostOptions& options = {});
  // Ends the event streams, waits for the requests in progress (an /invoke
  // waits for its answer) and closes the port.
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT".
  std::string url() const;
  // url() + "/?token=" + token(): the start page, for a browser.
  std::string page_url() const;
  // The one line `marrowlark --serve` prints:
  // {"url":"…","token":"…","page":"…"}.
  std::string announcement() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mlk::desktop_lib
