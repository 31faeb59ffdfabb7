// One crawl run, from set-up to the read-back of its results.
//
// `run_crawl` validates the settings, builds the shared fetch context (HTTP
// client, per-host rate limiter, robots cache, back-off map) and the scope,
// opens the crawl database, then seeds the run: a new run queues the start
// URL, reads the sitemaps and writes the metadata (schema_version, start_url,
// config), the start URL's frontier row and the sitemap rows in one
// transaction; a resumed run rebuilds the queue, the seen set, the trap state
// and the counters (crawled, errors, the status classes, traps skipped,
// internal URLs discovered) from the stored frontier, resources and traps, so
// that its progress goes on from the tallies of the earlier runs (a file that
// holds nothing yet, because its first run died before that transaction, is
// seeded as a new run). It then hands everything to `crawl_loop` and, unless
// the run paused, reads back the issue rows, the internal URLs and the
// importance of each URL.
//
// Crash safety: the loop writes a page's rows (resources, values, structured
// data, links, the frontier and trap rows of what it found) only together, in
// one flush transaction, after the page's last push: when a buffer reached
// its limit, when rows have waited kMaxFlushInterval, or when a page waits
// for the extraction budget that buffered pages hold (fetch.h: a page's
// share is given back only once its rows are written). The flush itself runs
// on the store's writer thread while the loop fills new buffers; the next
// set is handed over only once the writer is done with the last, and the
// sitemap rows, the end sequence and a failed loop wait for the writer too.
// A failed write fails the crawl with the store's error. The sitemap URLs it
// queues commit with the `sitemaps_injected` mark. A process killed at any
// moment leaves a file that a resume completes to the same URL set: only the
// pages handled in the last few seconds are fetched again.
//
// `crawl_loop` keeps up to `concurrency` fetch tasks running on the crawl's
// executor; each finished task posts its result to a completion queue that the
// loop awaits, so results are handled in the order the tasks finish. A fetch
// task hands over its page's rows and what it could decide about each link
// without the loop's state (scope, include/exclude patterns, depth, the trap
// rules that read only the URL). The loop alone touches the queue, the seen
// set, the trap state, the counters and the store's buffers. The control byte (0 run, 1 stop, 2 pause) is read before each
// dispatch, before the sitemap URLs are queued and once in the end sequence;
// fetches in flight always finish and are handled in full. Progress goes out
// at most every 200 ms and once more at the end.
//
// Click depth: a URL's depth is its shortest click path over the links the
// crawl followed, whatever order the fetches end in. `seen` maps every URL
// met to its best depth so far. A link that reaches a known URL by a shorter
// path lowers it (in the one lookup that also decides whether the URL is
// new) and records the shorter depth in a frontier row. A URL still queued
// or in flight is stored with its lowered depth when its result is handled,
// and its links are followed from that depth; the depth limit is judged on
// it. A URL already handled is marked lowered. Whenever the loop runs dry
// (nothing in flight, nothing queued) it settles the lowered pages before
// anything else: it writes the buffered rows, reads their links back, carries
// the shorter depths on to what they link to (transitively), follows the
// links of pages that fell below the depth limit, and lowers their stored
// depths in the same transaction as the frontier rows of what it queued. So
// every stored depth, and the URLs crawled under a depth limit, do not depend
// on timing, as long as neither `max_urls` nor the trap rules' cap on query
// variants of a path is reached: which URLs those caps let in depends on the
// order in which the links arrive. The sitemap URLs are queued only after
// that, as roots of depth 0 that never shorten a path from the start URL: a
// URL queued after them counts its path from them. A resumed run takes each
// URL's smallest frontier depth and marks as lowered the stored pages whose
// depth is greater.
//
// Settling goes wave by wave (the pages lowered by the previous wave), and
// a long chain of pages makes many waves: between two waves it sends
// progress when due and reads the control byte. A pause or stop there ends
// it: the depths of the pages settled so far are written, the frontier rows
// of the pages still to settle (their shorter depths) with them, so that a
// resume marks those pages lowered again and finishes the work. A stopped
// run, which will not be resumed, also writes the shorter depths of the
// pages still to settle, but not of what they link to.
//
// How a queued URL was found (start, link, sitemap) is not a frontier
// column: a URL's first frontier row tells it. Links are queued at depth 1
// or more, so a first row of depth 0 is the start URL's or a sitemap URL's,
// and a resumed run gives its entries the found_via an uninterrupted run
// would have stored. (Files of earlier builds hold the same rows.)
//
// robots.txt answers: each origin's answer is written with the flush after
// it arrived and replaces only that origin's stored answer, so a resumed run
// keeps the answers of the earlier runs for the origins it did not ask
// again. The end sequence derives ai_bot_access from the stored answer of
// the start origin.
//
// When the loop fails, the fetch context's cancel signal is raised and every
// task in flight and the writer are awaited before the error is returned: no
// fetch task or write ever outlives the context, the store or the loop.
//
// Rendering: a crawl with `render` on first launches its own headless browser
// (render/render_browser.h; no browser path fails with kNoBrowserMessage, a
// browser that does not start with "starting Chromium: <cause>") and writes
// `chromium_version`; every fetch task gets the browser. The end sequence
// shuts it down after the final flush; a failed loop releases it once no
// fetch task is left. Either way the process is gone, reaped, and its
// profile folder deleted when the loop returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/fetch.h"
#include "engine/scope.h"
#include "engine/settings.h"
#include "engine/sitemap.h"
#include "render/render_browser.h"
#include "store/crawl_store.h"
#include "util/error.h"
#include "util/url.h"

namespace mlk {

// The control byte of a running crawl, written by whoever controls the crawl
// and only read by the engine.
using CrawlControl = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kControlRun = 0;
inline constexpr std::uint8_t kControlStop = 1;
inline constexpr std::uint8_t kControlPause = 2;

inline constexpr std::size_t kMaxRecentFetches = 100;
inline constexpr std::chrono::milliseconds kProgressInterval{200};
// Buffered rows are written at least this often: what a crash can cost.
inline constexpr std::chrono::seconds kMaxFlushInterval{5};

struct CrawlProgress {
  std::uint64_t crawled = 0;
  std::uint64_t pending = 0;
  std::uint64_t internal_discovered = 0;
  std::uint64_t errors = 0;
  std::uint64_t retries = 0;
  std::uint64_t traps_skipped = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t s2xx = 0;
  std::uint64_t s3xx = 0;
  std::uint64_t s4xx = 0;
  std::uint64_t s5xx = 0;
  std::uint64_t failed = 0;
  // The fetches handled since the previous report, oldest first, at most
  // kMaxRecentFetches.
  std::vector<RecentFetch> recent;
};

// The JSON form, compact, keys in this order: crawled, pending,
// internal_discovered, errors, retries, traps_skipped, elapsed_ms, statuses
// {s2xx, s3xx, s4xx, s5xx, failed}, recent [{url, internal, status, outcome,
// content_type, title, ttfb_ms, size_bytes}]. Invalid UTF-8 becomes U+FFFD.
std::string crawl_progress_to_json(const CrawlProgress& progress);

using ProgressCallback = std::function<void(const CrawlProgress&)>;

// How a run ended; the stored byte values.
enum class RunOutcome : std::uint8_t { completed = 0, stopped = 1, paused = 2 };
// "completed", "stopped", "paused".
std::string_view run_outcome_name(RunOutcome outcome);

// What the run builds once and lends to the loop; `shared` goes to every
// fetch task.
struct CrawlContext {
  CrawlScope scope;
  PatternList include;
  PatternList exclude;
  std::optional<std::string> browser_path;
  RenderDeadlines render_deadlines;
  std::shared_ptr<FetchContext> shared;
};

// A URL the crawl has met: queued, fetched, or recorded as a trap.
struct SeenUrl {
  // Its click depth: the shortest path known so far over the links the
  // crawl followed (0 for the start URL and the sitemap URLs).
  std::uint32_t depth = 0;
  std::uint8_t flags = 0;

  static constexpr std::uint8_t kInternal = 1;
  // Its result was handled: its resources row holds the depth it had then.
  static constexpr std::uint8_t kHandled = 2;
  // Handled, and its depth has fallen since: its stored row and what it
  // links to wait for the next correction (see the header comment).
  static constexpr std::uint8_t kLowered = 4;
  // Queued after the sitemap URLs were: such a URL's path counts from the
  // sitemap URLs, whose pages never shorten the paths from the start URL.
  static constexpr std::uint8_t kLate = 8;
  // Recorded as a trap (or not a URL): never queued, its depth never changes.
  static constexpr std::uint8_t kSkipped = 16;
};
using SeenUrls = std::unordered_map<std::string, SeenUrl>;

// What the run hands to the loop.
struct CrawlLoopState {
  std::deque<FrontierEntry> queue;
  SeenUrls seen;  // by URL text: every URL queued, stored or recorded as a trap
  CrawlProgress progress;
  std::vector<Url> sitemap_urls;  // to queue once the queue runs dry
  TrapState traps;
  std::uint64_t elapsed_before_ms = 0;
  bool url_limit_reached = false;
  // The sitemap URLs were queued (by this run or an earlier one): every URL
  // queued from now on is late (SeenUrl::kLate).
  bool sitemaps_injected = false;
};

struct CrawlLoopSummary {
  CrawlProgress final_progress;  // as sent in the final report
  bool url_limit_reached = false;
  RunOutcome outcome = RunOutcome::completed;
};

struct CrawlRunResult {
  CrawlProgress final_progress;
  bool url_limit_reached = false;
  RunOutcome outcome = RunOutcome::completed;
  // Absent when the run paused.
  std::optional<std::vector<IssueKeyRow>> issue_rows;
  std::optional<std::unordered_set<std::string>> internal_urls;
  std::optional<std::unordered_map<std::string, double>> importance_by_url;
};

// The reads that end a run that did not pause, in this order, on the crawl
// database's connection: `issue_rows`, `internal_urls`, `importance_by_url`.
// Each result is streamed into its container (room reserved up front), so
// the rows are never held twice at once.
Status read_end_rows(Connection& con, CrawlRunResult& result);

// Extras for tools and tests; none is needed by a normal run.
struct CrawlRunOptions {
  // Called on the crawl's thread after every handled result that was not a
  // retry, with the counters as they stand (its `recent` is not cleared).
  ProgressCallback on_result;
  // The clock of the fetch tasks (rate limit, back-off); the system clock
  // when null.
  std::shared_ptr<const Clock> clock;
  // Crash tests: the store's hook inside each flush transaction (see
  // CrawlStore::on_flush_step).
  std::function<void(std::string_view step)> on_flush_step;
  // The deadlines of each render (tests shorten them).
  RenderDeadlines render_deadlines;
  // Called on the crawl's thread between two waves of depth settling, just
  // before the control byte is read there.
  std::function<void()> on_settle_wave;
};

// The message of a rendering crawl without a browser.
inline constexpr std::string_view kNoBrowserMessage =
    "JavaScript rendering is on, but Chromium isn't installed";

// The loop of one run (see the header comment). `context` and `store` must
// outlive the returned operation.
asio::awaitable<Result<CrawlLoopSummary>> crawl_loop(CrawlLoopState state, const CrawlContext& context,
                                                     CrawlStore& store,
                                                     std::shared_ptr<CrawlControl> control,
                                                     ProgressCallback on_progress,
                                                     ProgressCallback on_result = nullptr,
                                                     std::function<void()> on_settle_wave = nullptr);

// One run on the calling coroutine's executor (the crawl's executor).
asio::awaitable<Result<CrawlRunResult>> run_crawl_async(CrawlConfig settings,
                                                        std::optional<std::string> browser_path,
                                                        ProgressCallback on_progress, bool resume,
                                                        std::filesystem::path db_path,
                                                        std::shared_ptr<CrawlControl> control,
                                                        CrawlRunOptions options = {});

// One run on a crawl executor of its own; blocks until the run has ended.
// `on_progress` is called on that executor's thread.
Result<CrawlRunResult> run_crawl(CrawlConfig settings, std::optional<std::string> browser_path,
                                 ProgressCallback on_progress, bool resume, std::filesystem::path db_path,
                                 std::shared_ptr<CrawlControl> control, CrawlRunOptions options = {});

// The `elapsed_ms` metadata value: a decimal unsigned 64-bit integer with at
// most one leading "+"; anything else (absent, empty, negative, letters, too
// large) reads as 0.
std::uint64_t parse_elapsed_ms(const std::optional<std::string>& text);

}  // namespace mlk
