// The application context: the fixed data the desktop shell starts with,
// decided when the program is built and read-only afterwards.
//
// AppContext: product name "Marrowlark", version "1.0.0", identifier
// "app.marrowlark.desktop" (it names the data folder), the one window `main`
// (WindowSettings), the package information, the default window icon (PNG
// bytes of our own, compiled in; none when they are missing), the grants and
// the embedded front-end files.
//
// Grants: the commands of the shell and its plug-ins ("plugin:" + group +
// "|" + operation) that the page may call: the 100 granted to the window
// `main` for pages of the application's own origin (the core default sets;
// dialog save; opener open_url and reveal_item_in_dir; process restart;
// updater check, download, install and download_and_install). A name of
// another form is one of the application's own commands, which need no
// grant. is_granted(name, window label, from the application's origin).
//
// The opener scope: an address the opener may open is one whose WHATWG
// serialisation matches "mailto:*", "tel:*", "http://*" or "https://*".
//
// build_context() builds the record; it runs on the context thread of
// `run` (shell/desktop_app.h) and does not fail with the fixed values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_files.h"

namespace mlk::desktop_lib {

inline constexpr std::string_view kProductName = "Marrowlark";
inline constexpr std::string_view kAppIdentifier = "app.marrowlark.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "Marrowlark";
  int width = 1360;
  int height = 860;
  int min_width = 960;
  int min_height = 600;
  bool resizable = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

struct PackageInfo {
  std::string name = "Marrowlark";
  std::string version = "1.0.0";
  std::string description = "Marrowlark SEO crawler";
  std::string package_name = "marrowlark";
  std::string authors = "The Marrowlark developers";
};

struct AppContext {
  std::string product_name{kProductName};
  std::string version = "1.0.0";
  std::string identifier{kAppIdentifier};
  std::vector<WindowSettings> windows;
  PackageInfo package;
  std::optional<std::string> default_window_icon;  // PNG
  EmbeddedFiles files;

  explicit AppContext(const EmbeddedTable& table) : files(table) {}
};

AppContext build_context(const EmbeddedTable& files);

// The granted commands, each "plugin:GROUP|OPERATION" (100).
const std::vector<std::string_view>& granted_commands();
bool is_granted(std::string_view command, std::string_view window_label, bool from_app_origin);

// The opener scope over an address already serialised by the URL parser.
bool in_opener_scope(std::string_view serialized_url);
// What the opener may open for `url`: the address parsed and serialised,
// when it is in the opener scope and holds no control character; else none.
std::optional<std::string> opener_address(std::string_view url);

}  // namespace mlk::desktop_lib
