#include "platform/gui_loop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

// GTK, WebKit and the libraries under them keep allocations for the life of
// the process (type registrations, caches, the font configuration); in a
// build with LeakSanitizer they would be reported as leaks of every program
// that opens a window. Ours are still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libatk\n"
         "leak:libX11.so\n"
         "leak:libsoup-3.0.so\n";
}

namespace mlk::platform {

namespace {

bool session_bus_reachable() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

Status gui_init() {
  // No accessibility bus: the program offers nothing to it and would wait
  // for it where no session bus runs.
  ::setenv("NO_AT_BRIDGE", "1", 0);
  // Without a session bus the toolkit's settings store (dconf) tries to
  // start one for every read, through a dbus-launch that is not there, and
  // warns each time (every file dialog): its settings stay in memory then.
  if (!session_bus_reachable()) ::setenv("GSETTINGS_BACKEND", "memory", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error("cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY names one that answers");
  }
  return ok();
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool wait_main_loop(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake at least every 10 ms so the deadline holds with an idle loop.
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    if (GSource* s = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(s);
  }
  return true;
}

std::shared_ptr<MainQueue> MainQueue::create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

void MainQueue::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  jobs_.push_back(std::move(job));
  if (scheduled_) return;
  scheduled_ = true;
  // The idle source holds a reference until it has run.
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, keep,
                  [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
}

int MainQueue::drain(void* self) {
  MainQueue& q = **static_cast<std::shared_ptr<MainQueue>*>(self);
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(q.mu_);
      if (q.jobs_.empty() || q.closed_) {
        q.scheduled_ = false;
        q.jobs_.clear();
        return G_SOURCE_REMOVE;
      }
      job = std::move(q.jobs_.front());
      q.jobs_.pop_front();
    }
    job();
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(jobs_);
}

FdWatch::FdWatch(int fd, std::function<void()> on_readable) : on_readable_(std::move(on_readable)) {
  source_ = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&FdWatch::dispatch), this);
}

FdWatch::~FdWatch() {
  if (source_ != 0) g_source_remove(source_);
}

int FdWatch::dispatch(int, unsigned, void* self) {
  static_cast<FdWatch*>(self)->on_readable_();
  return G_SOURCE_CONTINUE;
}

}  // namespace mlk::platform
