// The desktop around the window (GIO, GTK): the user's default handlers and
// the native file chooser. Main thread only.
//
// - open_with_default_handler(uri): hands the address to the handler the
//   desktop has for its scheme (the default browser for http and https), as
//   an argument of that program, never through a shell. The caller decides
//   which addresses may go.
// - reveal_in_file_manager(path): asks the file manager to show the file
//   (org.freedesktop.FileManager1.ShowItems on the session bus); without one,
//   the folder that holds it opens with its default handler. The path must
//   be absolute and exist.
// - show_save_dialog(parent, options, done): the native save chooser, modal
//   to `parent`, asking before it overwrites a file; `done` gets the chosen
//   path, or nothing when the user cancels. It opens in the folder of the
//   default path when that exists, else in default_save_folder(): the user's
//   download folder (XDG_DOWNLOAD_DIR, as xdg-user-dir answers), else home.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace mlk::platform {

Status open_with_default_handler(const std::string& uri);
Status reveal_in_file_manager(const std::filesystem::path& path);

struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::string title;
  // A file name, or a path whose folder the dialog opens in.
  std::string default_path;
  std::vector<SaveFilter> filters;
};

std::filesystem::path default_save_folder();

// `parent` is a GtkWindow* (or null).
void show_save_dialog(void* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace mlk::platform
