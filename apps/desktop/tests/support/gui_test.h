// Window tests: a private X server (Xvfb) for the test process, the toolkit
// started on it, and the page driven from the test.
//
// - start_gui() starts Xvfb once per process (-displayfd picks a free
//   display), points DISPLAY at it and initialises GTK; the server ends with
//   the process. It fails the test when Xvfb is missing.
// - page_call(view, body) runs `body` as an async function in the page and
//   waits (bounded) for its value as JSON text; a thrown error gives
//   "error: …".
// - snapshot(path) saves the whole screen as a PNG (ImageMagick's import);
//   distinct_colours(path) counts the colours in it (up to a few).
// - The toolkit keeps allocations for the life of the process; LeakSanitizer
//   is told to leave those libraries' allocations alone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "platform/gui_loop.h"

extern char** environ;

namespace mlk::testing {

inline pid_t& xvfb_pid() {
  static pid_t pid = -1;
  return pid;
}

inline bool start_gui() {
  static bool started = [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1600x1000x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end must survive the exec: a duplicate without close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    xvfb_pid() = pid;
    std::atexit([] {
      if (xvfb_pid() > 0) {
        kill(xvfb_pid(), SIGTERM);
        waitpid(xvfb_pid(), nullptr, 0);
      }
    });
    std::string display;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
    close(fds[0]);
    if (display.empty()) return false;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    // No session bus here: the toolkit's settings stay in memory.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");
    return static_cast<bool>(platform::gui_init());
  }();
  return started;
}

inline std::string page_call(void* view, const std::string& body,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  struct Out {
    bool done = false;
    std::string text;
  };
  // The callback owns a share of the answer: after a time-out it still runs
  // (later, or when the view goes) and must not write into this call's
  // frame, long gone by then.
  auto out = std::make_shared<Out>();
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
        Out& o = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &error);
        if (error) {
          o.text = std::string("error: ") + error->message;
          g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          o.text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        o.done = true;
      },
      new std::shared_ptr<Out>(out));
  if (!platform::wait_main_loop([&] { return out->done; }, timeout)) return "error: timed out";
  return out->text;
}

// Runs the main loop for a while (lets refused loads show that nothing came).
inline void spin(std::chrono::milliseconds d) {
  platform::wait_main_loop([] { return false; }, d);
}

inline bool snapshot(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const std::string command = "import -window root '" + path.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
}

inline std::size_t distinct_colours(const std::filesystem::path& path, std::size_t enough = 16) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pixbuf) return 0;
  std::set<std::uint32_t> colours;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), n = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < h && colours.size() < enough; y += 3) {
    for (int x = 0; x < w && colours.size() < enough; x += 3) {
      const guchar* p = px + y * stride + x * n;
      colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
    }
  }
  g_object_unref(pixbuf);
  return colours.size();
}

}  // namespace mlk::testing
