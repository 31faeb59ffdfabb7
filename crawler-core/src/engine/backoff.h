// Per-host back-off after 429 and 503 answers, and Retry-After.
//
// A host gets a `HostBackoff` entry the first time it answers 429 or 503.
// Each such answer adds a failure, pauses the host until `pause_until`
// (Retry-After when given, else 2^min(failures, 7) seconds; at most 120 s)
// and doubles `interval` within [0.5 s, 10 s]. Every other answer of a host
// with an entry resets `failures` and shrinks `interval` by a tenth; below
// 20 ms it becomes 0. Before each request a task waits the larger of
// `interval` and the time left until `pause_until`.
//
// Delays are clamped in whole seconds before they become durations, so no
// header value can overflow a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mlk {

// The longest pause a 429 or 503 can cause.
inline constexpr std::chrono::seconds kMaxBackoffPause{120};
inline constexpr std::chrono::nanoseconds kMinBackoffInterval = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kMaxBackoffInterval = std::chrono::seconds(10);
// An interval below this vanishes.
inline constexpr std::chrono::nanoseconds kBackoffIntervalFloor = std::chrono::milliseconds(20);

struct HostBackoff {
  std::uint32_t failures = 0;
  std::optional<std::chrono::steady_clock::time_point> pause_until;
  std::chrono::nanoseconds interval{0};

  // The wait before the next request at `now`.
  std::chrono::nanoseconds wait_at(std::chrono::steady_clock::time_point now) const;
  // A 429 or 503 answer at `now`; `retry_after` as `parse_retry_after` gave it.
  void on_throttled(std::optional<std::chrono::nanoseconds> retry_after,
                    std::chrono::steady_clock::time_point now);
  // Any other answer.
  void on_other_answer();
};

// The back-off entries of one crawl, by host text. Safe from any thread; the
// lock is held only while one entry is read or updated.
class HostBackoffMap {
 public:
  // The wait before a request to `host` (0 for a host without an entry).
  std::chrono::nanoseconds wait_for(std::string_view host,
                                    std::chrono::steady_clock::time_point now) const;
  void record_throttled(std::string_view host, std::optional<std::chrono::nanoseconds> retry_after,
                        std::chrono::steady_clock::time_point now);
  void record_other_answer(std::string_view host);
  std::optional<HostBackoff> entry(std::string_view host) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, HostBackoff, StringHash, std::equal_to<>> entries_;
};

// The delay a Retry-After header value asks for, read strictly:
// - absent: none;
// - white space (Unicode White_Space) trimmed from both ends;
// - one optional "+" and a non-empty run of ASCII digits that fits in 64 bits
//   unsigned: that many seconds;
// - an HTTP-date (IMF-fixdate, RFC 850 or asctime form): the time from `now`
//   until it, 0 when it is not ahead;
// - anything else: none.
// Delays longer than kMaxBackoffPause are returned as kMaxBackoffPause (the
// pause never exceeds it).
std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> value,
                                                          std::chrono::system_clock::time_point now);

// An HTTP-date in one of the three forms of RFC 9110, as seconds since the
// Unix epoch; none when the text is not exactly such a date. `now` resolves
// the two-digit years of the RFC 850 form.
std::optional<std::int64_t> parse_http_date(std::string_view text,
                                            std::chrono::system_clock::time_point now);

}  // namespace mlk
