#include "update/restart.h"

#include <algorithm>
#include <string>

namespace mlk::update {

namespace {

// How often the map is walked again for crawls started meanwhile.
constexpr std::chrono::milliseconds kPass{100};

}  // namespace

Status restart_program(desktop_lib::AppState* state, const platform::ProgramImage& image, const ExecFn& exec,
                       std::chrono::milliseconds pause_limit) {
  if (state) {
    const auto deadline = std::chrono::steady_clock::now() + pause_limit;
    for (;;) {
      const auto controls = state->running_controls();
      if (controls.empty()) break;
      for (const auto& control : controls) {
        std::uint8_t expected = kControlRun;
        control->compare_exchange_strong(expected, kControlPause);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        return Error("the running crawls did not pause within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause_limit).count()) +
                     " seconds; the program was not restarted");
      }
      state->wait_until_none_running(std::min(left, kPass));
    }
  }
  return exec(image);
}

}  // namespace mlk::update
