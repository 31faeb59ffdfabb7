// Real time, but sleeps end at once: back-off and rate-limit waits do not slow
// tests down.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/runtime.h"

namespace mlk::testing {

class NoSleepClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<bool> sleep_for(std::chrono::nanoseconds, std::shared_ptr<CancelSignal> cancel) const override {
    co_return !(cancel && cancel->cancelled());
  }
};

}  // namespace mlk::testing
