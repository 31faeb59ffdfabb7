// marrowlark
// marrowlark --serve [--port N]
// marrowlark --sql-worker
//
// Without arguments: the desktop application in its window
// (shell/desktop_app.h).
//
// --serve starts the application without a window: setup_app on the data folder of
// the environment (failure: "Failed to setup app: " and the error on standard
// error, exit 1), the command router with every command, then the loopback
// command host on 127.0.0.1 (port N, 0 or none: a free one). Prints one line
// on standard output, {"url":"http://127.0.0.1:PORT","token":"…","page":
// "http://127.0.0.1:PORT/?token=…"} (the page: the front end in a browser), and
// serves until SIGTERM or SIGINT, then stops the host, pauses the live crawls
// (at most 30 s) and waits for their tasks, and exits 0. A wrong
// command line prints the usage on standard error and exits 2.
//
// --sql-worker is the SQL console's worker (views/sql_worker.h), which the
// program starts itself: the same executable image, reached through
// /proc/self/exe, so a worker always matches the program that started it,
// also once an update has replaced the file.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.h"
#include "core/crawl_task.h"
#include "core/router.h"
#include "core/setup.h"
#include "shell/command_host.h"
#include "shell/desktop_app.h"
#include "state/app_state.h"
#include "util/log.h"
#include "views/sql_console.h"

namespace {

using namespace mlk;
using namespace mlk::desktop_lib;

constexpr std::string_view kUsage = "usage: marrowlark [--serve [--port N]]";
// How long a stop waits for live crawls to pause.
constexpr std::chrono::seconds kStopPauseLimit{30};

struct CommandLine {
  bool serve = false;
  std::uint16_t port = 0;
};

std::optional<std::uint16_t> read_port(std::string_view text) {
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return port;
}

std::optional<CommandLine> read_command_line(int argc, char** argv) {
  CommandLine out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serve" && !out.serve) {
      out.serve = true;
    } else if (arg == "--port" && i + 1 < argc) {
      auto port = read_port(argv[++i]);
      if (!port) return std::nullopt;
      out.port = *port;
    } else {
      return std::nullopt;
    }
  }
  if (!out.serve) return std::nullopt;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == kSqlWorkerArgument) return run_sql_worker();
  set_sql_worker_command({"/proc/self/exe", std::string(kSqlWorkerArgument)});
  if (argc <= 1) return run_desktop(argc, argv);

  // Blocked in every thread (threads inherit the mask), taken by sigwait
  // below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto command_line = read_command_line(argc, argv);
  if (!command_line) {
    log_line(kUsage);
    return 2;
  }

  AppHandle app;
  if (Status st = setup_app(app); !st) {
    log_line("Failed to setup app: " + st.error().to_string());
    return 1;
  }
  Router router(app);
  register_commands(router);
  CommandHost host(app, router);
  if (Status st = host.start({.port = command_line->port}); !st) {
    log_line("Failed to start the command host: " + st.error().to_string());
    return 1;
  }
  const std::string line = host.announcement() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  host.stop();
  // Live crawls pause (their rows flushed, their frontier kept) so they can
  // be resumed; a crawl that does not pause in time is resumed from what it
  // last flushed.
  if (auto state = app.state(); state && !state->pause_all(kStopPauseLimit)) {
    log_line("stopping: a crawl did not pause in time; it resumes from what it last wrote");
    std::_Exit(0);
  }
  wait_for_crawl_tasks();
  return 0;
}
