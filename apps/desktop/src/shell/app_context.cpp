/*
 * Builds the shell's start-up record and answers two permission questions: which plug-in commands
 * the page may call, and which addresses may be opened outside the program. The grant table is
 * expanded into full command names once, on first use, then kept sorted and searched by
 * is_granted. Addresses take a separate path: they are parsed, serialised again, and only the
 * serialised form is checked and handed back.
 */
#include "shell/app_context.h"

#include <algorithm>
#include <array>

#include "util/url.h"

namespace mlk::desktop_lib {

namespace {

struct GrantGroup {
  std::string_view group;
  std::vector<std::string_view> operations;
};

// Must run only once, as granted_commands ensures: another run would append every name again and
// could move the strings that earlier views point to.
std::vector<std::string_view> build_grants() {
  static const std::vector<GrantGroup> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "shell_version", "version"}},
      {"dialog", {"save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  // Names live as long as the program: kept in one static list.
  static std::vector<std::string> names;
  for (const GrantGroup& g : groups) {
    // Group "dialog" with operation "save" gives "plugin:dialog|save".
    for (std::string_view op : g.operations) names.push_back("plugin:" + std::string(g.group) + "|" + std::string(op));
  }
  // Views are taken only after the last push_back, since a growing vector moves its strings and
  // would leave earlier views dangling.
  std::vector<std::string_view> out(names.begin(), names.end());
  // is_granted uses a binary search, which needs this order; the table above may therefore list
  // groups in any order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

AppContext build_context(const EmbeddedTable& files) {
  AppContext ctx(files);
  ctx.windows.push_back(WindowSettings{});
  const EmbeddedFiles icons(app_icon_files());
  // The context holds the icon in a string of its own, so it outlives the local table.
  ctx.default_window_icon = icons.get("/marrowlark.png");
  return ctx;
}

const std::vector<std::string_view>& granted_commands() {
  // Initialisation of a local static runs once even when several threads arrive together.
  static const std::vector<std::string_view> grants = build_grants();
  return grants;
}

// Matches whole names exactly. The application's own commands are not in the list, so they get
// false here too, and a caller must tell them apart first.
bool is_granted(std::string_view command, std::string_view window_label, bool from_app_origin) {
  if (window_label != kMainWindowLabel || !from_app_origin) return false;
  const auto& grants = granted_commands();
  return std::binary_search(grants.begin(), grants.end(), command);
}

bool in_opener_scope(std::string_view serialized_url) {
  constexpr std::array<std::string_view, 4> kScope = {"mailto:", "tel:", "http://", "https://"};
  return std::any_of(kScope.begin(), kScope.end(), [&](std::string_view p) { return serialized_url.starts_with(p); });
}

std::optional<std::string> opener_address(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  std::string href = parsed->href();
  const bool plain = std::none_of(href.begin(), href.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
    // as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (!plain || !in_opener_scope(href)) return std::nullopt;
  // Returns the checked text rather than the caller's input, so what gets opened is exactly what
  // passed.
  return href;
}

}  // namespace mlk::desktop_lib
