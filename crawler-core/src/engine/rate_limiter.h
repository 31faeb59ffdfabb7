// HostRateLimiter: the per-host request rate of a crawl, a generic cell-rate
// algorithm (GCRA) per key. The key is the host text of a URL (`host_key`).
//
// With n = max(1, max_rps): the emission interval T is 1 s / n in whole
// nanoseconds (1,000,000,000 / n), and a host that has been idle may take n
// requests at once (burst n), then one per T.
//
// `reserve` books the next admission of a key and says how long the caller
// must wait for it; a booked admission is never given to another caller, so
// tasks waiting on the same host are admitted in booking order, one per T.
// The state is behind a mutex (held only for the arithmetic), so one limiter
// serves every fetch task of a crawl from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"

namespace mlk {

class HostRateLimiter {
 public:
  // `max_rps` 0 counts as 1. `clock` defaults to the system clocks.
  explicit HostRateLimiter(std::uint32_t max_rps,
                           std::shared_ptr<const Clock> clock = system_clock_source());

  std::chrono::nanoseconds emission_interval() const { return interval_; }
  std::uint32_t burst() const { return burst_; }

  // Books one admission for `key` at time `now`; returns how long to wait
  // until it (0 when admitted at once).
  std::chrono::nanoseconds reserve(std::string_view key, std::chrono::steady_clock::time_point now);

  // Waits until one request for `key` is admitted. Returns false when
  // `cancel` was raised during the wait.
  asio::awaitable<bool> until_ready(std::string key, std::shared_ptr<CancelSignal> cancel = nullptr);

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::chrono::nanoseconds interval_;
  std::uint32_t burst_;
  std::chrono::nanoseconds tolerance_;  // (burst - 1) * T
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  // Theoretical arrival time of the next request of each key.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point, StringHash,
                     std::equal_to<>>
      tat_;
};

}  // namespace mlk
