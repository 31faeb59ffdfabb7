/*
 * Hands addresses and files to the desktop through GIO, D-Bus and GTK. Revealing a file asks the
 * file manager over the session bus and, if that fails, opens the parent folder with its default
 * handler. Saving is asynchronous: show_save_dialog allocates a SaveDialog, shows the chooser and
 * returns, and on_save_response later frees both and passes on the choice.
 */
#include "platform/gui_desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <system_error>

namespace mlk::platform {

namespace {

// Takes ownership of the error and frees it, so the caller must not use it afterwards; null gives
// a generic text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return Error("opening " + uri + ": " + take_error(error));
  }
  return ok();
}

// Empty when GLib cannot convert the path, for example because it is relative.
std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Keeps the chooser and the callback alive between showing the dialog and its response.
struct SaveDialog {
  GtkFileChooserNative* chooser = nullptr;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the object allocated in show_save_dialog; it is freed on return, after done has
  // run.
  std::unique_ptr<SaveDialog> d(static_cast<SaveDialog*>(data));
  std::optional<std::filesystem::path> chosen;
  // Any other response, such as cancel, leaves chosen empty, and done is still called.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  // The handler's data is about to be freed, so it must not fire again.
  g_signal_handlers_disconnect_by_data(dialog, data);
  g_object_unref(d->chooser);
  d->done(std::move(chosen));
}

}  // namespace

Status open_with_default_handler(const std::string& uri) { return launch_default(uri); }

Status reveal_in_file_manager(const std::filesystem::path& path) {
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::exists(path, ec)) {
    return Error("revealing " + path.string() + ": no such file");
  }
  const std::string uri = file_uri(path);
  if (uri.empty()) return Error("revealing " + path.string() + ": the path cannot be written as an address");
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const gchar* items[] = {uri.c_str(), nullptr};
    // Waits at most 5000 ms for the answer, blocking the calling thread meanwhile. The call
    // consumes the floating variant, so only the result needs releasing.
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (result) {
      g_variant_unref(result);
      return ok();
    }
  }
  // Reached without a session bus or when the call fails: this shows the folder but does not
  // select the file.
  return launch_default(file_uri(path.parent_path()));
}

std::filesystem::path default_save_folder() {
  std::error_code ec;
  // GLib returns null when no download folder is configured, and a configured one may no longer
  // exist; both cases end at the home folder.
  if (const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    if (std::filesystem::is_directory(downloads, ec)) return downloads;
  }
  return g_get_home_dir();
}

void show_save_dialog(void* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::filesystem::path>)> done) {
  auto* d = new SaveDialog;
  d->done = std::move(done);
  // Null button labels make GTK use its defaults.
  d->chooser = gtk_file_chooser_native_new(options.title.empty() ? "Save" : options.title.c_str(),
                                           parent ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                           nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d->chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->chooser), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  const std::filesystem::path def(options.default_path);
  std::error_code ec;
  // The folder and the name are taken separately: "/home/u/a.csv" opens /home/u with a.csv filled
  // in, while a bare "a.csv" keeps the name but opens the default folder.
  if (def.has_parent_path() && std::filesystem::is_directory(def.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, def.parent_path().c_str());
  } else {
    // Never the program's working folder, which no user chose.
    gtk_file_chooser_set_current_folder(chooser, default_save_folder().c_str());
  }
  if (def.has_filename()) gtk_file_chooser_set_current_name(chooser, def.filename().c_str());
  for (const SaveFilter& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  // Connected before showing, with d as the data that on_save_response takes over.
  g_signal_connect(d->chooser, "response", G_CALLBACK(&on_save_response), d);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d->chooser));
}

}  // namespace mlk::platform
