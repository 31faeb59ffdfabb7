// The desktop shell: the window `main` with its web view, the bridge, the
// application's origin served from the embedded files, and the locks that
// keep every other page away from the commands.
//
// - The origin: marrowlark://app/… answered by resolve_request
//   (shell/embedded_files.h); HTML answers carry kContentSecurityPolicy.
//   Another host of the scheme, or a path that cannot be answered, is 404.
// - The navigation lock: only addresses of the application's origin load, in
//   the main frame and in subframes (script, forms, redirects and dropped
//   files included). A link click or a new-window request (target=_blank,
//   Ctrl or Shift click, window.open) that the user made, to an address in
//   the opener scope, goes to the user's browser instead (services.open_url,
//   the address re-serialised); nothing else leaves the window. New windows
//   are never created.
// - The bridge (shell/bridge.h) answers only pages of the application's
//   origin.
// ShellLocks turns the navigation lock or the policy off, one at a time, to
// show that each of the others holds alone (tests only).
//
// Main thread only. show() creates nothing new: it shows the window and loads
// the start page; serve() lets the bridge answer (after setup_app).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/router.h"
#include "platform/gui_loop.h"
#include "platform/gui_window.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::desktop_lib {

// The start address of the window.
inline constexpr std::string_view kStartAddress = "marrowlark://app/";

struct ShellLocks {
  bool navigation = true;
  bool content_policy = true;
};

struct ShellOptions {
  const EmbeddedFiles* files = nullptr;
  WindowSettings window;
  std::optional<std::string> icon_png;
  // Where the web view keeps its data; empty: nothing is kept.
  std::filesystem::path web_data_dir;
  // call_page is filled in by the shell; open_url defaults to the desktop's
  // default handler, reveal and save_dialog to the platform's.
  BridgeServices services;
  ShellLocks locks;
  std::function<void()> on_close;
};

// What the page's postMessage promise resolves to: {"ok":true,"value":JSON}
// or {"ok":false,"error":TEXT} (`body` is the JSON or the error text).
std::string answer_envelope(bool ok, std::string_view body);

// The answer of the application's origin to one address.
platform::WebResponse serve_app_address(const EmbeddedFiles& files, std::string_view uri, bool content_policy);

class DesktopShell {
 public:
  static Result<std::unique_ptr<DesktopShell>> create(AppHandle& app, Router& router, ShellOptions options);
  // Stops the events and the answers, then closes the window.
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  void show() { window_->show(); }
  void present() { window_->present(); }
  void serve() { bridge_->serve(); }
  platform::NativeWindow& window() { return *window_; }

 private:
  DesktopShell() = default;
  bool decide_navigation(const platform::NavigationRequest& request) const;

  ShellOptions options_;
  std::shared_ptr<platform::MainQueue> main_;
  std::unique_ptr<platform::NativeWindow> window_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace mlk::desktop_lib
