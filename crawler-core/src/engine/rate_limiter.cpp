#include "engine/rate_limiter.h"

#include <algorithm>

namespace mlk {

namespace {
// Above this many keys, keys whose state equals a fresh one are dropped.
constexpr std::size_t kPruneThreshold = 4096;
}  // namespace

HostRateLimiter::HostRateLimiter(std::uint32_t max_rps, std::shared_ptr<const Clock> clock)
    : interval_(std::chrono::nanoseconds(1'000'000'000LL / std::max<std::uint32_t>(1, max_rps))),
      burst_(std::max<std::uint32_t>(1, max_rps)),
      tolerance_(interval_ * static_cast<std::int64_t>(burst_ - 1)),
      clock_(std::move(clock)) {}

std::chrono::nanoseconds HostRateLimiter::reserve(std::string_view key,
                                                  std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = tat_.find(key);
  if (it == tat_.end()) {
    if (tat_.size() >= kPruneThreshold) {
      std::erase_if(tat_, [now](const auto& entry) { return entry.second <= now; });
    }
    it = tat_.emplace(std::string(key), now).first;
  }
  // The request is admitted at the earliest time t with TAT - t <= tolerance.
  const auto tat = std::max(it->second, now);
  const auto admit_at = std::max(now, tat - tolerance_);
  it->second = tat + interval_;
  return admit_at - now;
}

asio::awaitable<bool> HostRateLimiter::until_ready(std::string key,
                                                   std::shared_ptr<CancelSignal> cancel) {
  const auto wait = reserve(key, clock_->now());
  if (wait <= std::chrono::nanoseconds::zero()) co_return !(cancel && cancel->cancelled());
  co_return co_await clock_->sleep_for(wait, std::move(cancel));
}

}  // namespace mlk
