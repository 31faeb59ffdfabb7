/*
 * Starts the desktop application, runs its main loop and ends the process. The embedded context is
 * built on a helper thread and moved back; the toolkit, data folder, instance lock, router and
 * window then follow on the calling thread, each needing what came before. Failures up to the
 * bridge's start end the run with an exit code, except three that are logged or handed on: the
 * program image, the raise socket and the updater.
 */
#include "shell/desktop_app.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "core/commands.h"
#include "core/crawl_task.h"
#include "core/router.h"
#include "core/setup.h"
#include "platform/app_data.h"
#include "platform/gui_loop.h"
#include "platform/instance_socket.h"
#include "platform/program.h"
#include "shell/app_context.h"
#include "shell/desktop_shell.h"
#include "update/build_settings.h"
#include "util/log.h"

namespace mlk::desktop_lib {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::chrono::seconds kClosePauseLimit{30};

// Hand-off between the two threads: the helper writes it and the starter reads it after
// pthread_join, so it needs no lock.
struct ContextThread {
  std::optional<AppContext> context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* out = static_cast<ContextThread*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  // An exception that left a thread's start function would end the process through std::terminate,
  // so it becomes a flag that the joining thread reports.
  try {
    out->context.emplace(build_context(frontend_files()));
  } catch (const std::exception&) {
    out->failed = true;
  }
  return nullptr;
}

// Step 2; exits the process on failure.
AppContext context_on_its_own_thread() {
  // Lives on this stack while the other thread writes to it, so the join must come before this
  // function returns.
  ContextThread result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_context_thread, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error number instead of setting errno, hence strerror(rc).
    log_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (result.failed || !result.context) {
    log_line("the generated application context failed during its creation");
    std::exit(101);
  }
  return std::move(*result.context);
}

int setup_failed(const Error& error) {
  log_line("Failed to setup app: " + error.to_string());
  return 1;
}

update::ExecFn real_exec() {
  return [](const platform::ProgramImage& image) { return platform::exec_program(image); };
}

}  // namespace

int run_desktop(int argc, char** argv) {
  auto program = platform::current_program(argc, argv);
  AppContext context = context_on_its_own_thread();

  if (Status st = platform::gui_init(); !st) {
    log_line("error while running the application: " + st.error().to_string());
    return 1;
  }

  AppHandle app;
  auto dir = app.resolve_data_dir();
  if (!dir) return setup_failed(dir.error());
  if (Status st = platform::create_private_dirs(*dir); !st) return setup_failed(st.error());
  auto lock = platform::lock_instance(*dir);
  // A held lock is an error only if nobody answers the raise request; otherwise this start has
  // done its job and returns 0.
  if (!lock) {
    if (platform::ask_to_raise(*dir)) {
      log_line("Marrowlark is already running; its window was brought to the front");
      return 0;
    }
    return setup_failed(lock.error());
  }
  // Comes after the lock, so the instance that owns the folder is the one listening. Failure costs
  // just the raise feature.
  auto raise = platform::RaiseSocket::listen(*dir);
  if (!raise) log_error("a second start cannot bring this window to the front", raise.error());

  Router router(app);
  register_commands(router);

  ShellOptions options;
  options.files = &context.files;
  // Needs at least one window in the context; front() on an empty list is undefined.
  options.window = context.windows.front();
  options.icon_png = context.default_window_icon;
  options.web_data_dir = *dir / "webview";
  options.on_close = [] { platform::quit_main_loop(); };
  if (program) {
    options.services.program = *program;
  } else {
    log_error("the program cannot restart itself", program.error());
  }
  options.services.exec = real_exec();
  // Without a program image the updater gets an empty path. Its failure does not stop the start:
  // the error text travels in the services instead.
  auto updater = update::Updater::create(update::built_in_updater_settings(program ? program->path : ""));
  if (updater) {
    options.services.updater = std::move(*updater);
  } else {
    options.services.updater_error = updater.error().to_string();
  }
  auto shell = DesktopShell::create(app, router, std::move(options));
  if (!shell) return setup_failed(shell.error());
  (*shell)->show();

  // Takes over the instance lock. The bridge serves after this succeeds, so no command runs
  // against a half-made state.
  if (Status st = setup_app(app, std::move(*lock)); !st) return setup_failed(st.error());
  (*shell)->serve();

  std::optional<platform::FdWatch> raise_watch;
  if (raise) {
    // The callback refers to the socket and the shell, so both must outlive the watch. Several
    // waiting requests raise the window once.
    raise_watch.emplace(raise->fd(), [&] {
      if (raise->take_requests() > 0) (*shell)->present();
    });
  }

  platform::run_main_loop();

  // The window is closed. Live crawls pause (rows flushed, frontier kept)
  // so they resume where they were; then the process ends without waiting
  // for anything else (an update download, a dialog).
  if (auto state = app.state(); state && !state->pause_all(kClosePauseLimit)) {
    log_line("closing: a crawl did not pause in time; it resumes from what it last wrote");
  } else {
    wait_for_crawl_tasks();
  }
  // _Exit skips destructors, atexit handlers and stdio flushing, so buffered output has to be
  // written here.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace mlk::desktop_lib
