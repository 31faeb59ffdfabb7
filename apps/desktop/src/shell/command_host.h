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
// it declines is 422 "command {name} not found". The answer: 200 with the
// result JSON, or 422 text/plain with the error text byte for byte.
//
// The window's plug-in operations, as a browser can do them:
// - "plugin:opener|open_url" {url}: an address in the opener scope answers
//   null with the header X-Marrowlark-Open (the address re-serialised); the
//   page opens it in a new tab. Another address: 422 "opening URL is not
//   allowed".
// - "plugin:dialog|save" {options: {defaultPath, …}}: no dialog; the answer is
//   the path of a new file in a folder of its own under the data folder's
//   "downloads", named as the dialog would propose (the last part of
//   defaultPath). An export_crawl, export_findings or generate_sitemap whose
//   `path` is that path, once it succeeds, answers with the header
//   X-Marrowlark-Download: "/download/ID" for each file it wrote there (a
//   sitemap may write several), comma-separated; the page fetches each as a
//   download. A failed export removes the folder.
// - every other one (updates, restart): 422 "not available".
// GET /download/ID (token as for /events): the file, once, with
// Content-Disposition "attachment" and its name; it is deleted once it went
// out whole. IDs are random and name only files this host wrote; what is not
// fetched is deleted kDownloadLifetime after it was made (checked every second), and every download
// left is deleted when the host starts and stops.
//
// GET /events: an uncompressed text/event-stream: ": subscribed" once the
// stream receives events, then one frame per event (shell/event_hub.h) and
// ": keep-alive" after each `keep_alive` without an event. A client
// kMaxEventBacklog events behind is dropped.
//
// Connections (shell/loopback_server.h): heads, bodies and answers are read
// and written without holding a thread, under HttpLimits; a request is 431
// past 64 KiB or 100 lines of head, 413 past kMaxInvokeBody of body
// however framed (a request other than /invoke takes no body: 413), and a
// client that is slow to send its head (10 s) or body (30 s) or to take its
// answer (30 s without progress) is dropped. At the cap of open connections
// (512) a connection that has shown the token (in a header or its address)
// keeps its place over those that have not, so that no local process can
// shut the page out by holding connections. An event stream holds a thread
// of its own while open (at most kMaxEventStreams, the next one is 503); an
// /invoke of a task command holds nothing while its task runs, but at most
// kMaxWaitingTaskCalls run at a time, the next one is 503.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/router.h"
#include "shell/embedded_files.h"
#include "shell/event_hub.h"
#include "shell/loopback_server.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::desktop_lib {

inline constexpr std::size_t kMaxInvokeBody = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxWaitingTaskCalls = 16;
inline constexpr std::chrono::minutes kDownloadLifetime{10};

// 32 random bytes from libsodium, in lower-case hex.
Result<std::string> new_host_token();

struct CommandHostOptions {
  // 0: a free port.
  std::uint16_t port = 0;
  std::chrono::milliseconds keep_alive{15000};
  // max_body is always kMaxInvokeBody.
  HttpLimits limits{};
  std::chrono::milliseconds download_lifetime = kDownloadLifetime;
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
  // Closes the port, ends the event streams and the idle connections, waits
  // for the requests in progress (an /invoke waits for its answer) and
  // deletes the downloads left.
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
