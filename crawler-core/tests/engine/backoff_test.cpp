/*
 * Exercises per-host crawl pacing: the backoff state that throttling answers raise and other
 * answers lower, the parsers that turn a Retry-After value or HTTP date into a delay or timestamp,
 * and a burst-limited rate limiter. Time is passed in as fixed points, so no test sleeps or reads
 * a clock. Backoff state depends on the order of calls, since each answer builds on the interval
 * left by the one before.
 */
#include "engine/backoff.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/rate_limiter.h"

namespace mlk {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Pauses and bookings are measured on the steady clock, while HTTP dates need the wall clock
// below, so the two bases have different types and can't be mixed.
const auto kT0 = std::chrono::steady_clock::time_point(1000h);
// 2024-01-01T00:00:00Z.
const auto kWallNow = std::chrono::system_clock::time_point(seconds(1704067200));

TEST(HostBackoff, RepeatedThrottlingDoublesPauseAndInterval) {
  HostBackoff b;
  // Both series double until capped: the pause goes from 64s to 120s rather than 128s, and the
  // interval from 8s to 10s rather than 16s.
  const seconds pauses[] = {2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s};
  const nanoseconds intervals[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s, 10s};
  for (int i = 0; i < 8; ++i) {
    // With no server-supplied delay the pause comes from the failure count. Reusing kT0 shows that
    // each pause starts at the time passed in and isn't added to the previous one.
    b.on_throttled(std::nullopt, kT0);
    EXPECT_EQ(b.failures, static_cast<std::uint32_t>(i + 1));
    ASSERT_TRUE(b.pause_until.has_value());
    EXPECT_EQ(*b.pause_until - kT0, pauses[i]) << "answer " << i + 1;
    EXPECT_EQ(b.interval, intervals[i]) << "answer " << i + 1;
  }
  // The wait is the larger of the interval and the pause left.
  EXPECT_EQ(b.wait_at(kT0 + 115s), 10s);
  // Pause ends at 120s, so 20s are left here and exceed the 10s interval; at 115s only 5s are left
  // and the interval wins.
  EXPECT_EQ(b.wait_at(kT0 + 100s), 20s);
}

TEST(HostBackoff, RetryAfterZeroPausesUntilNowButKeepsTheInterval) {
  HostBackoff b;
  b.on_throttled(nanoseconds::zero(), kT0);
  EXPECT_EQ(b.failures, 1u);
  EXPECT_EQ(b.pause_until, kT0);
  EXPECT_EQ(b.interval, 500ms);
  EXPECT_EQ(b.wait_at(kT0), 500ms);
}

TEST(HostBackoff, OtherAnswersDecayTheInterval) {
  HostBackoff b;
  for (int i = 0; i < 4; ++i) b.on_throttled(std::nullopt, kT0);
  ASSERT_EQ(b.interval, 4s);
  // A non-throttled answer resets the failure count and cuts the interval by a tenth (4s to 3.6s),
  // but must not shorten a pause already set.
  const auto pause = b.pause_until;
  b.on_other_answer();
  EXPECT_EQ(b.failures, 0u);
  EXPECT_EQ(b.interval, 3600ms);
  EXPECT_EQ(b.pause_until, pause);  // unchanged

  HostBackoff small;
  small.interval = 20ms;
  small.on_other_answer();  // 18 ms is below the floor
  EXPECT_EQ(small.interval, nanoseconds::zero());

  HostBackoff half;
  half.interval = 500ms;
  int answers = 0;
  // Without the floor, repeated cuts of a tenth would take far longer to reach zero. After 30
  // answers about 21.2 ms remain; the 31st gives about 19.1 ms, which snaps to zero.
  while (half.interval > nanoseconds::zero()) {
    half.on_other_answer();
    ++answers;
  }
  EXPECT_EQ(answers, 31);
}

TEST(HostBackoffMap, OnlyThrottlingCreatesAnEntry) {
  HostBackoffMap map;
  map.record_other_answer("a.example");
  EXPECT_FALSE(map.entry("a.example").has_value());
  EXPECT_EQ(map.wait_for("a.example", kT0), nanoseconds::zero());
  // The explicit 3s outweighs the 500ms starting interval, which the later answer then lowers to
  // 450ms.
  map.record_throttled("a.example", seconds(3), kT0);
  EXPECT_EQ(map.wait_for("a.example", kT0), 3s);
  EXPECT_EQ(map.wait_for("b.example", kT0), nanoseconds::zero());
  map.record_other_answer("a.example");
  EXPECT_EQ(map.entry("a.example")->failures, 0u);
  EXPECT_EQ(map.entry("a.example")->interval, 450ms);
}

TEST(RetryAfter, Table) {
  struct Case {
    std::optional<std::string> value;
    std::optional<nanoseconds> delay;
  };
  // Date rows are relative to kWallNow, so 00:00:30 that day yields 30s. The split literal in the
  // white space row keeps the hex escape from swallowing the digits after it.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"30", 30s},
      {"+30", 30s},
      {" 30 ", 30s},
      {"\xC2\xA0" "30\t", 30s},  // Unicode white space is trimmed
      {"0", 0s},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
      {"3 0", std::nullopt},
      {"999999", 120s},
      // Fits in 64 bits: clamped before it becomes a duration.
      {"18446744073709551615", 120s},
      // Does not fit: not a number of seconds.
      {"18446744073709551616", std::nullopt},
      {"Mon, 01 Jan 2024 00:00:30 GMT", 30s},
      {"Monday, 01-Jan-24 00:01:00 GMT", 60s},
      {"Mon Jan  1 00:00:45 2024", 45s},
      {"Sun, 31 Dec 2023 23:59:00 GMT", 0s},   // in the past
      {"Sat, 01 Jan 2000 00:00:00 GMT", 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 120s},  // far ahead: capped
      {"Mon, 01 Jan 2024 00:00:30 gmt", std::nullopt},
      {"Mon, 1 Jan 2024 00:00:30 GMT", std::nullopt},
      {"Mon, 30 Feb 2024 00:00:30 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 24:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 2024 00:00:30 GMT x", std::nullopt},
      {"Xyz, 01 Jan 2024 00:00:30 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    // Keeps an absent header distinct from an empty one. The view borrows from the case, which
    // outlives the call.
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(parse_retry_after(v, kWallNow), c.delay) << c.value.value_or("<absent>");
  }
}

TEST(HttpDate, ThreeFormsAndTwoDigitYears) {
  const std::int64_t sunday = 784111777;  // 1994-11-06T08:49:37Z
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT", kWallNow), sunday);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT", kWallNow), sunday);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994", kWallNow), sunday);
  // A two-digit day fills the padded column. The weekday still says Sun although the 16th was a
  // Wednesday, so a mismatch with the date is accepted.
  EXPECT_EQ(parse_http_date("Sun Nov 16 08:49:37 1994", kWallNow), sunday + 10 * 86400);
  // Two-digit years: up to 50 years ahead of 2024 stay in this century.
  EXPECT_EQ(parse_http_date("Thursday, 01-Jan-70 00:00:00 GMT", kWallNow),
            parse_http_date("Thu, 01 Jan 2070 00:00:00 GMT", kWallNow));
  // 75 read as 2075 would be 51 years ahead, so it falls back to 1975; 70 is only 46 ahead and
  // stays 2070.
  EXPECT_EQ(parse_http_date("Thursday, 01-Jan-75 00:00:00 GMT", kWallNow),
            parse_http_date("Wed, 01 Jan 1975 00:00:00 GMT", kWallNow));
  EXPECT_EQ(parse_http_date("Thu, 29 Feb 2024 00:00:00 GMT", kWallNow).has_value(), true);
  EXPECT_EQ(parse_http_date("Thu, 29 Feb 2023 00:00:00 GMT", kWallNow).has_value(), false);
  // This form needs the day padded to two columns, so a single space before 6 is rejected.
  EXPECT_FALSE(parse_http_date("Sun Nov 6 08:49:37 1994", kWallNow).has_value());
}

TEST(HostRateLimiter, BurstThenOnePerInterval) {
  struct Case {
    std::uint32_t max_rps;
    nanoseconds interval;
    std::uint32_t burst;
  };
  // A limit of 0 behaves like 1 per second. Otherwise the interval is one second divided by the
  // limit, and the burst equals the limit: 5 gives 200ms and 5.
  for (const Case c : {Case{0, 1s, 1}, Case{1, 1s, 1}, Case{5, 200ms, 5}, Case{100, 10ms, 100}}) {
    HostRateLimiter limiter(c.max_rps);
    EXPECT_EQ(limiter.emission_interval(), c.interval);
    EXPECT_EQ(limiter.burst(), c.burst);
    for (std::uint32_t i = 0; i < c.burst; ++i) {
      EXPECT_EQ(limiter.reserve("h", kT0), nanoseconds::zero()) << c.max_rps << " #" << i;
    }
    // Bookings queue up one interval apart.
    EXPECT_EQ(limiter.reserve("h", kT0), c.interval);
    // reserve books a slot even when it returns a wait, so the same instant now yields two
    // intervals.
    EXPECT_EQ(limiter.reserve("h", kT0), 2 * c.interval);
    // Another host is not slowed down.
    EXPECT_EQ(limiter.reserve("other", kT0), nanoseconds::zero());
    // After a long idle time the burst is available again.
    const auto later = kT0 + 1h;
    for (std::uint32_t i = 0; i < c.burst; ++i) EXPECT_EQ(limiter.reserve("h", later), nanoseconds::zero());
    // Idle time doesn't pile up extra credit: an hour later the burst is full but no larger, so
    // the next call waits again.
    EXPECT_EQ(limiter.reserve("h", later), c.interval);
  }
}

}  // namespace
}  // namespace mlk
