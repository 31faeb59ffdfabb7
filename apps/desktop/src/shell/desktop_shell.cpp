/*
 * Ties the native window, its web view and the command bridge together. The window calls back into
 * the shell for three things: content of the application's origin, navigation decisions, and page
 * messages, which go to the bridge and return as JSON envelopes. The callbacks hold plain pointers
 * to the shell and window, so the order of building and tearing down matters.
 */
#include "shell/desktop_shell.h"

#include "platform/gui_desktop.h"
#include "util/log.h"

namespace mlk::desktop_lib {

// A success body is pasted in unparsed, so it must be one complete JSON text: 5 gives
// {"ok":true,"value":5}. An error is plain text and gets quoted and escaped; invalid UTF-8 in it
// is replaced, where the default dump would throw.
std::string answer_envelope(bool ok, std::string_view body) {
  if (ok) return R"({"ok":true,"value":)" + std::string(body) + "}";
  return R"({"ok":false,"error":)" + Json(std::string(body)).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

platform::WebResponse serve_app_address(const EmbeddedFiles& files, std::string_view uri, bool content_policy) {
  platform::WebResponse out;
  if (!is_app_address(uri)) {
    out.status = 404;
    out.content_type = "text/plain";
    out.body = "not found";
    return out;
  }
  // The address check above makes this cut valid. Query and fragment are then dropped, since they
  // name no file: "/a.js?v=1" looks up "/a.js".
  std::string_view path = uri.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto served = resolve_request(files, path);
  if (!served) {
    out.status = 404;
    out.content_type = "text/plain";
    out.body = "not found";
    return out;
  }
  out.content_type = served->content_type;
  if (content_policy && is_html_type(served->content_type)) {
    out.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  }
  out.body = std::move(served->content);
  return out;
}

// Builds the window first, then the services that need it, then the bridge. If the window fails,
// the half-built shell is destroyed with bridge and window still null, which the destructor
// accepts.
Result<std::unique_ptr<DesktopShell>> DesktopShell::create(AppHandle& app, Router& router, ShellOptions options) {
  if (!options.files) return Error("creating the window: no front-end files");
  std::unique_ptr<DesktopShell> shell(new DesktopShell());
  // The callbacks below capture this reference. It stays valid when the unique_ptr is moved to the
  // caller, because the object itself stays on the heap.
  DesktopShell& s = *shell;
  s.options_ = std::move(options);
  s.main_ = platform::MainQueue::create();
  if (!s.options_.services.open_url) s.options_.services.open_url = platform::open_with_default_handler;
  if (!s.options_.services.reveal) s.options_.services.reveal = platform::reveal_in_file_manager;

  platform::WindowSpec spec;
  const WindowSettings& w = s.options_.window;
  spec.title = w.title;
  spec.width = w.width;
  spec.height = w.height;
  spec.min_width = w.min_width;
  spec.min_height = w.min_height;
  spec.icon_png = s.options_.icon_png;
  spec.scheme = kAppScheme;
  spec.start_uri = kStartAddress;
  spec.message_handler = kMessageHandler;
  spec.web_data_dir = s.options_.web_data_dir;
  // Copies the pointer, not the files, so the caller's EmbeddedFiles must outlive the window.
  spec.serve = [files = s.options_.files, policy = s.options_.locks.content_policy](const std::string& uri) {
    return serve_app_address(*files, uri, policy);
  };
  spec.decide_navigation = [&s](const platform::NavigationRequest& r) { return s.decide_navigation(r); };
  spec.on_message = [&s](std::string json, std::string page_uri, platform::PageReply reply) {
    // Success and failure callbacks share the one reply, as either may be the one to resolve it,
    // possibly after this function has returned.
    auto shared = std::make_shared<platform::PageReply>(std::move(reply));
    s.bridge_->handle(std::move(json), std::move(page_uri),
                      BridgeReply{[shared](std::string j) { shared->resolve(answer_envelope(true, j)); },
                                  [shared](std::string t) { shared->resolve(answer_envelope(false, t)); }});
  };
  spec.on_close = [&s] {
    if (s.options_.on_close) s.options_.on_close();
  };
  MLK_TRY_ASSIGN(s.window_, platform::NativeWindow::create(std::move(spec)));

  platform::NativeWindow* window = s.window_.get();
  if (!s.options_.services.save_dialog) {
    s.options_.services.save_dialog = [window](const platform::SaveDialogOptions& o, auto done) {
      platform::show_save_dialog(window->gtk_window(), o, std::move(done));
    };
  }
  s.options_.services.call_page = [window](std::string_view body,
                                           std::vector<std::pair<std::string, std::string>> args) {
    window->call_page_function(body, args);
  };
  // Comes last because it takes the services, which must be complete by now. The message callback
  // uses bridge_ unchecked, so the page must not load before this; loading waits for show().
  s.bridge_ = std::make_unique<Bridge>(app, router, s.options_.services, s.main_);
  return shell;
}

DesktopShell::~DesktopShell() {
  // Nothing queued may reach a window that is going away.
  if (main_) main_->close();
  // Goes before the window, because its services hold the raw window pointer.
  bridge_.reset();
  window_.reset();
}

// True lets the web view load the address. A new-window request is refused in each case, even with
// the navigation lock off. A refused link or new window may still open outside, if the user made
// the gesture and opener_address accepts it; a refused redirect or script navigation simply ends.
bool DesktopShell::decide_navigation(const platform::NavigationRequest& request) const {
  using Kind = platform::NavigationRequest::Kind;
  if (request.kind != Kind::new_window && (!options_.locks.navigation || is_app_address(request.uri))) return true;
  if ((request.kind == Kind::link || request.kind == Kind::new_window) && request.user_gesture) {
    if (auto address = opener_address(request.uri)) {
      if (Status st = options_.services.open_url(*address); !st) log_error("opening a link", st.error());
    }
  }
  return false;
}

}  // namespace mlk::desktop_lib
