// Restarting the program without losing a live crawl's rows.
//
// restart_program(state, image, exec, pause_limit): when the application
// state is registered (`state` not null), every crawl in its running-crawls
// map that is running (control byte 0) is set to pause (2); a crawl already
// told to stop (1) keeps that and finishes its closing work. This repeats on
// every pass, so a crawl started meanwhile pauses too, until the map is
// empty: a crawl task leaves the map only after its run has ended and its
// outcome is recorded, and a paused run has flushed its buffered rows and
// kept its frontier. Then `exec` replaces the process with `image` (the
// program path and arguments recorded at start-up; exec_program in the
// program, a stand-in in tests). The instance lock is close-on-exec, so the
// new process takes it.
//
// Fails, without exec, when crawls are still live after `pause_limit`:
// "the running crawls did not pause within {n} seconds; the program was not
// restarted" (they stay told to pause); or with exec's own error.
#pragma once

#include <chrono>
#include <functional>

#include "platform/program.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::update {

using ExecFn = std::function<Status(const platform::ProgramImage&)>;

inline constexpr std::chrono::seconds kRestartPauseLimit{300};

Status restart_program(desktop_lib::AppState* state, const platform::ProgramImage& image, const ExecFn& exec,
                       std::chrono::milliseconds pause_limit = kRestartPauseLimit);

}  // namespace mlk::update
