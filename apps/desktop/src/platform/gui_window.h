// A native window hosting one web view (GTK 3 + WebKitGTK 4.1): what the
// shell needs of it, nothing of its policy. Main thread only.
//
// - The page is served from a custom scheme of its own (`scheme`, registered
//   secure and CORS-enabled, so module scripts and fetch work), answered by
//   `serve` on the main thread with the status, type, headers and bytes it
//   gives.
// - The page calls the application through
//   window.webkit.messageHandlers[`message_handler`].postMessage(value),
//   which returns a promise: `on_message` gets the value as JSON text, the
//   address the main frame shows, and a PageReply that resolves the promise
//   with a string (the answer's text, made in the message's own script
//   context) or rejects it with an error message, once.
// - Every navigation (main frame and subframes, links, script, form, drops,
//   redirects) and every new-window request (target=_blank, window.open,
//   modified clicks) goes to `decide_navigation` first; a refused one loads
//   nothing. A new window is never created.
// - call_page_function(body, args) runs `body` as the body of an async
//   function in the page's main world with `args` as its parameters (texts):
//   data reach the page as values, never as script text. Calls run in the
//   order made; a page without the expected function ignores them.
// - alert, confirm and prompt show nothing (confirm answers false).
// - The window has the size, minimum size and title of its spec; closing it
//   calls `on_close` (the window is hidden, not destroyed).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace mlk::platform {

struct WebResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct NavigationRequest {
  enum class Kind {
    link,        // a click on a link
    new_window,  // target=_blank, a modified click, window.open
    other,       // script, a form, a reload, a drop, a redirect, a subframe
  };
  std::string uri;
  Kind kind = Kind::other;
  bool user_gesture = false;
};

// The page's promise of one message. Resolve or reject once, on the main
// thread; later calls do nothing. Dropped unanswered (on any thread), it
// rejects with "the call was dropped" on the main loop.
class PageReply {
 public:
  PageReply() = default;
  // `reply`: WebKitScriptMessageReply*; `context`: the JSCContext* of the
  // message's value. Both are referenced until the promise is settled.
  PageReply(void* reply, void* context);
  ~PageReply();
  PageReply(PageReply&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}
  PageReply& operator=(PageReply&& other) noexcept;
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // The page's promise resolves with `text` as a string.
  void resolve(std::string_view text);
  void reject(std::string_view text);
  bool answered() const { return reply_ == nullptr; }

 private:
  void* reply_ = nullptr;    // WebKitScriptMessageReply
  void* context_ = nullptr;  // JSCContext
};

struct WindowSpec {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // PNG bytes; a failure to read them leaves the window without an icon.
  std::optional<std::string> icon_png;

  std::string scheme;
  std::string start_uri;
  std::string message_handler;
  // Where the web view keeps its data between runs; empty: nothing is kept.
  std::filesystem::path web_data_dir;

  std::function<WebResponse(const std::string& uri)> serve;
  std::function<bool(const NavigationRequest&)> decide_navigation;
  std::function<void(std::string json, std::string page_uri, PageReply reply)> on_message;
  std::function<void()> on_close;
};

class NativeWindow {
 public:
  // Fails when GTK is not initialised or the web view cannot be made.
  static Result<std::unique_ptr<NativeWindow>> create(WindowSpec spec);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // Shows the window and loads the start address.
  void show();
  // Brings the window to the front (shows it when hidden).
  void present();
  void hide();

  // The address the main frame shows ("" before the first load).
  std::string page_uri() const;
  void call_page_function(std::string_view body, const std::vector<std::pair<std::string, std::string>>& args);

  // The toolkit objects, for the platform's dialogs and for tests:
  // GtkWindow* and WebKitWebView*.
  void* gtk_window() const;
  void* web_view() const;

  struct Impl;

 private:
  explicit NativeWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mlk::platform
