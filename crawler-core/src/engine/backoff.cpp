/*
 * Paces requests per host after throttling answers and turns Retry-After values into delays. A
 * delay from parse_retry_after goes into record_throttled, which updates the host's entry, and
 * wait_for later reads the resulting wait. HostBackoff has no lock of its own; HostBackoffMap
 * guards its entries with one mutex. Pauses are measured on the steady clock, while header dates
 * are compared with the system clock, so the two kinds of "now" are not interchangeable.
 */
#include "engine/backoff.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "util/text.h"

namespace mlk {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using steady_time = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------
// HostBackoff

nanoseconds HostBackoff::wait_at(steady_time now) const {
  nanoseconds wait = interval;
  // The two waits overlap and are not added: an interval of 1 s with 4 s of pause left gives 4 s.
  // A pause that has run out stays stored and is simply ignored.
  if (pause_until && *pause_until > now) wait = std::max(wait, nanoseconds(*pause_until - now));
  return wait;
}

void HostBackoff::on_throttled(std::optional<nanoseconds> retry_after, steady_time now) {
  // Stops at the maximum, since wrapping to 0 would restart the delays at their shortest.
  if (failures < UINT32_MAX) ++failures;
  nanoseconds delay;
  if (retry_after) {
    // A Retry-After of zero sets no real pause, yet the interval below still grows.
    delay = std::clamp(*retry_after, nanoseconds::zero(), nanoseconds(kMaxBackoffPause));
  } else {
    // 2, 4, 8 ... 128 seconds; computed in seconds, then capped.
    const std::int64_t secs = std::int64_t{1} << std::min<std::uint32_t>(failures, 7);
    // The first failure gives 2 s, the sixth 64 s, and from the seventh on 128 s is cut to 120 s.
    delay = seconds(std::min<std::int64_t>(secs, kMaxBackoffPause.count()));
  }
  // Replaces an earlier pause even when that one would have ended later.
  pause_until = now + delay;
  // Doubling 0 gives 0, so the lower bound starts the series: 0.5, 1, 2, 4, 8, then 10 s.
  interval = std::clamp(interval * 2, kMinBackoffInterval, kMaxBackoffInterval);
}

// Leaves pause_until alone, so a late success from a parallel request does not end a running
// pause.
void HostBackoff::on_other_answer() {
  failures = 0;
  const double secs = std::chrono::duration<double>(interval).count() * 0.9;
  interval = nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
  // Shrinking by a tenth fades slowly; from 500 ms it takes 31 answers to fall below 20 ms and be
  // dropped.
  if (interval < kBackoffIntervalFloor) interval = nanoseconds::zero();
}

// ---------------------------------------------------------------------------
// HostBackoffMap

nanoseconds HostBackoffMap::wait_for(std::string_view host, steady_time now) const {
  std::lock_guard lock(mu_);
  // The transparent hash and equality let a string_view be looked up without building a
  // std::string.
  auto it = entries_.find(host);
  return it == entries_.end() ? nanoseconds::zero() : it->second.wait_at(now);
}

void HostBackoffMap::record_throttled(std::string_view host, std::optional<nanoseconds> retry_after,
                                      steady_time now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end()) it = entries_.emplace(std::string(host), HostBackoff{}).first;
  it->second.on_throttled(retry_after, now);
}

void HostBackoffMap::record_other_answer(std::string_view host) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(host);
  // Creates no entry, so hosts that never throttled take no space in the map.
  if (it != entries_.end()) it->second.on_other_answer();
}

std::optional<HostBackoff> HostBackoffMap::entry(std::string_view host) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

// ---------------------------------------------------------------------------
// HTTP dates

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every step is exact.
struct Cursor {
  std::string_view s;
  // Once false it stays false and later steps consume nothing, so callers run a whole pattern and
  // test it once at the end.
  bool ok = true;

  bool lit(std::string_view t) {
    if (ok && s.substr(0, t.size()) == t) {
      s.remove_prefix(t.size());
      return true;
    }
    ok = false;
    return false;
  }
  int digits(std::size_t n) {
    int v = 0;
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <std::size_t N>
  int one_of(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (std::size_t i = 0; i < N; ++i) {
      if (s.substr(0, names[i].size()) == names[i]) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    // Callers add 1 for a month, so a failure becomes month 0; it is not used because ok is false
    // by then.
    return -1;
  }
};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t civil_year_of(std::int64_t unix_secs) {
  // Rounds down before 1970 too: second -1 falls on day -1, not day 0.
  std::int64_t z = (unix_secs >= 0 ? unix_secs : unix_secs - 86399) / 86400 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t m = mp + (mp < 10 ? 3 : -9);
  return yoe + era * 400 + (m <= 2);
}

std::optional<std::int64_t> to_unix(std::int64_t year, int month, int day, int hh, int mm, int ss) {
  // The month is tested first because days_in_month uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;  // 60: a leap second
  return days_from_civil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
}

void time_of_day(Cursor& c, int& hh, int& mm, int& ss) {
  hh = c.digits(2);
  c.lit(":");
  mm = c.digits(2);
  c.lit(":");
  ss = c.digits(2);
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text,
                                            std::chrono::system_clock::time_point now) {
  int hh = 0, mm = 0, ss = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  {
    Cursor c{text};
    // The weekday must be a known name but is not compared with the date.
    c.one_of(kDayNames);
    c.lit(", ");
    const int day = c.digits(2);
    c.lit(" ");
    const int month = c.one_of(kMonths) + 1;
    c.lit(" ");
    const int year = c.digits(4);
    c.lit(" ");
    time_of_day(c, hh, mm, ss);
    c.lit(" GMT");
    if (c.ok && c.s.empty()) return to_unix(year, month, day, hh, mm, ss);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
  {
    Cursor c{text};
    c.one_of(kLongDayNames);
    c.lit(", ");
    const int day = c.digits(2);
    c.lit("-");
    const int month = c.one_of(kMonths) + 1;
    c.lit("-");
    const int yy = c.digits(2);
    c.lit(" ");
    time_of_day(c, hh, mm, ss);
    c.lit(" GMT");
    if (c.ok && c.s.empty()) {
      // A two-digit year more than 50 years ahead is the latest past year
      // with those digits.
      const std::int64_t now_year = civil_year_of(
          std::chrono::duration_cast<seconds>(now.time_since_epoch()).count());
      // With 2025 as the current year, 94 gives 2094, beyond 2075, and so becomes 1994, while 30
      // stays 2030.
      std::int64_t year = now_year - now_year % 100 + yy;
      if (year > now_year + 50) year -= 100;
      return to_unix(year, month, day, hh, mm, ss);
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  {
    Cursor c{text};
    c.one_of(kDayNames);
    c.lit(" ");
    const int month = c.one_of(kMonths) + 1;
    c.lit(" ");
    int day = 0;
    // A one-digit day is padded with a second space; otherwise two digits are required.
    if (c.ok && !c.s.empty() && c.s.front() == ' ') {
      c.lit(" ");
      day = c.digits(1);
    } else {
      day = c.digits(2);
    }
    c.lit(" ");
    time_of_day(c, hh, mm, ss);
    c.lit(" ");
    const int year = c.digits(4);
    if (c.ok && c.s.empty()) return to_unix(year, month, day, hh, mm, ss);
  }
  return std::nullopt;
}

std::optional<nanoseconds> parse_retry_after(std::optional<std::string_view> value,
                                             std::chrono::system_clock::time_point now) {
  if (!value) return std::nullopt;
  std::string_view v = trim_white_space(*value);
  // Delta-seconds.
  {
    std::string_view d = v;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    if (!d.empty() && std::all_of(d.begin(), d.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      std::uint64_t secs = 0;
      for (char ch : d) {
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
        // Tested before multiplying, so the sum cannot wrap. A number that fits but is large, such
        // as 999, is capped at 120 instead.
        if (secs > (UINT64_MAX - digit) / 10) return std::nullopt;  // does not fit in 64 bits
        secs = secs * 10 + digit;
      }
      const auto cap = static_cast<std::uint64_t>(kMaxBackoffPause.count());
      return seconds(static_cast<std::int64_t>(std::min(secs, cap)));
    }
  }
  // HTTP-date.
  if (auto date = parse_http_date(v, now)) {
    const auto now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // Compare in seconds first so that far-away dates never overflow.
    const std::int64_t now_secs = now_ns / 1'000'000'000;
    if (*date <= now_secs - 1) return nanoseconds::zero();
    if (*date - now_secs > kMaxBackoffPause.count()) return nanoseconds(kMaxBackoffPause);
    // The checks above leave a date at most 120 s ahead. With now at 100.4 s, date 103 gives 2.6
    // s, and date 100 gives -0.4 s, raised to 0 below.
    const nanoseconds ahead = seconds(*date) - nanoseconds(now_ns);
    return std::max(ahead, nanoseconds::zero());
  }
  return std::nullopt;
}

}  // namespace mlk
