/*
 * Pauses the crawls through the application state, if there is one, and calls exec only when that
 * succeeded; otherwise the process keeps running and the caller gets an error.
 */
#include "update/restart.h"

#include <string>

namespace mlk::update {

Status restart_program(desktop_lib::AppState* state, const platform::ProgramImage& image, const ExecFn& exec,
                       std::chrono::milliseconds pause_limit) {
  if (state && !state->pause_all(pause_limit)) {
    return Error("the running crawls did not pause within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause_limit).count()) +
                 " seconds; the program was not restarted");
  }
  return exec(image);
}

}  // namespace mlk::update
