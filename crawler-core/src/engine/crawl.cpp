#include "engine/crawl.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <limits>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "analysis/importance.h"
#include "analysis/rules.h"
#include "engine/robots.h"
#include "engine/robots_cache.h"
#include "engine/sitemap_reader.h"
#include "render/render_browser.h"
#include "util/memory.h"

namespace mlk {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

std::uint64_t whole_millis_since(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string describe_fault(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown fault";
}

// ---------------------------------------------------------------------------
// Completion queue: fetch tasks post their outcome here (on the crawl's
// executor); the loop awaits the first one.

struct TaskDone {
  FetchResult result;
  std::exception_ptr fault;
};

class Completions {
 public:
  explicit Completions(asio::any_io_executor ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

  void push(TaskDone done) {
    done_.push_back(std::move(done));
    timer_.cancel();
  }

  asio::awaitable<TaskDone> pop() {
    for (;;) {
      std::optional<TaskDone> d = co_await pop_until(std::chrono::steady_clock::time_point::max());
      if (d) co_return std::move(*d);
    }
  }

  // Ends the current (or next) pop_until early, without an outcome.
  void poke() {
    poked_ = true;
    timer_.cancel();
  }

  // The first outcome, or none once `deadline` has passed or after a poke().
  asio::awaitable<std::optional<TaskDone>> pop_until(std::chrono::steady_clock::time_point deadline) {
    while (done_.empty()) {
      if (std::exchange(poked_, false)) co_return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      timer_.expires_at(deadline);
      co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    TaskDone d = std::move(done_.front());
    done_.pop_front();
    co_return d;
  }

 private:
  std::deque<TaskDone> done_;
  asio::steady_timer timer_;
  bool poked_ = false;
};

// ---------------------------------------------------------------------------

class CrawlLoop {
  using SeenNode = SeenUrls::value_type;

 public:
  CrawlLoop(CrawlLoopState state, const CrawlContext& context, CrawlStore& store,
            std::shared_ptr<CrawlControl> control, ProgressCallback on_progress, ProgressCallback on_result,
            std::function<void()> on_settle_wave, asio::any_io_executor ex)
      : s_(std::move(state)),
        ctx_(context),
        settings_(context.shared->settings),
        store_(store),
        control_(std::move(control)),
        on_progress_(std::move(on_progress)),
        on_result_(std::move(on_result)),
        on_settle_wave_(std::move(on_settle_wave)),
        ex_(std::move(ex)),
        done_(std::make_shared<Completions>(ex_)),
        writer_wake_(ex_, std::chrono::steady_clock::time_point::max()) {
    // A page waiting for its share of the extraction budget ends the loop's
    // wait, so that the rows holding shares are written at once.
    if (budget()) budget()->on_wait = [done = done_] { done->poke(); };
  }

  ~CrawlLoop() {
    if (budget()) budget()->on_wait = nullptr;
  }

  asio::awaitable<Result<CrawlLoopSummary>> run() {
    std::optional<Result<CrawlLoopSummary>> outcome;
    std::exception_ptr fault;
    try {
      outcome.emplace(co_await body());
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) outcome.emplace(Error(describe_fault(fault)).context("crawl loop failed"));
    if (!*outcome) {
      // Every fetch still running is told to stop and awaited, so none of
      // them outlives the context or this loop.
      ctx_.shared->cancel->cancel();
      while (in_flight_ > 0) {
        (void)co_await done_->pop();
        --in_flight_;
      }
      // The writer still holds the store.
      (void)co_await writer_idle();
      // The browser goes without the shutdown steps: its pipe is closed,
      // and it is killed if it does not exit; no process or profile folder
      // is left behind.
      if (browser_) co_await release_render_browser(std::move(browser_));
    }
    co_return std::move(*outcome);
  }

 private:
  std::uint8_t control() const { return control_ ? control_->load(std::memory_order_acquire) : kControlRun; }

  asio::awaitable<Result<CrawlLoopSummary>> body() {
    started_ = std::chrono::steady_clock::now();
    last_report_ = started_;
    last_flush_ = started_;
    // Pages an earlier run lowered after storing them.
    for (SeenNode& node : s_.seen) {
      if (node.second.flags & SeenUrl::kLowered) lowered_.push_back(&node);
    }

    if (settings_.render) {
      auto launched = co_await launch_browser();
      if (!launched) co_return std::move(launched).error();
    }

    for (;;) {
      // 1. Dispatch.
      while (in_flight_ < std::max<std::uint64_t>(settings_.concurrency, 1)) {
        if (control() != kControlRun) break;
        if (s_.queue.empty()) break;
        dispatch(std::move(s_.queue.front()));
        s_.queue.pop_front();
      }
      // 2. Wait for the first task to finish.
      if (in_flight_ > 0) {
        // Rows waiting in the buffers are written after kMaxFlushInterval
        // even while every fetch in flight is slow.
        // (Plain statements: g++ 12 mishandles co_await inside ?:.)
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
        if (store_.has_buffered_rows()) deadline = last_flush_ + kMaxFlushInterval;
        std::optional<TaskDone> next = co_await done_->pop_until(deadline);
        if (!next) {
          Status flushed = co_await flush_if_due();
          if (!flushed) co_return std::move(flushed).error();
          continue;
        }
        TaskDone d = std::move(*next);
        --in_flight_;
        if (d.fault) co_return Error(describe_fault(d.fault)).context("fetch task panicked");
        handle(std::move(d.result));
        // Every row of the page is buffered: a flush now cannot split it.
        Status flushed = co_await flush_if_due();
        if (!flushed) co_return std::move(flushed).error();
        if (on_result_) on_result_(s_.progress);
        report_if_due();
        continue;
      }
      // 3. Nothing in flight, nothing queued that may be dispatched. A
      // stopped or paused run leaves the lowered pages to the end sequence
      // (stop) or to its resume (pause).
      if (!lowered_.empty() && control() == kControlRun) {
        Status settled = co_await settle_lowered();
        if (!settled) co_return std::move(settled).error();
        continue;
      }
      if (!s_.sitemap_urls.empty() && control() == kControlRun) {
        Status idle = co_await writer_idle();
        if (!idle) co_return std::move(idle).error();
        Status injected = inject_sitemaps();
        if (!injected) co_return std::move(injected).error();
        continue;
      }
      break;
    }
    co_return co_await end_sequence();
  }

  // The headless browser of a rendering crawl, and its version in the
  // metadata.
  asio::awaitable<Status> launch_browser() {
    if (!ctx_.browser_path) co_return Error(std::string(kNoBrowserMessage));
    RenderBrowserOptions options;
    options.executable = *ctx_.browser_path;
    options.user_agent = settings_.user_agent;
    options.max_body_bytes = settings_.max_body_bytes;
    options.cancel = ctx_.shared->cancel;
    options.deadlines = ctx_.render_deadlines;
    auto launched = co_await launch_render_browser(std::move(options));
    if (!launched) co_return std::move(launched).error();
    browser_ = std::move(launched).value();
    co_return store_.set_meta("chromium_version", browser_->version());
  }

  void dispatch(FrontierEntry entry) {
    ++in_flight_;
    std::shared_ptr<const FetchContext> shared = ctx_.shared;
    auto done = done_;
    asio::co_spawn(ex_, fetch_page(std::move(entry), std::move(shared), browser_),
                   asio::bind_executor(ex_, [done](std::exception_ptr fault, FetchResult result) {
                     done->push(TaskDone{std::move(result), fault});
                   }));
  }

  // One finished fetch: counters, link following and the page's rows into
  // the store's buffers.
  void handle(FetchResult r) {
    CrawlProgress& p = s_.progress;
    if (r.requeue) {
      ++p.retries;
      s_.queue.push_back(std::move(*r.requeue));
      return;
    }
    // Results that ended before their page was read carry no rows yet.
    if (!r.rows) r.rows = prepare_page_rows(*ctx_.shared, link_rules(), r);
    PageRows& rows = *r.rows;
    ResourceRow& row = r.row;
    // The page's share of the extraction budget stays held until its rows
    // are written.
    if (r.extraction_share.held()) buffered_shares_.push_back(std::move(r.extraction_share));
    ++p.crawled;
    if (row.outcome == "error" || (row.status && *row.status >= 400)) ++p.errors;
    if (!row.status || *row.status < 200) {
      ++p.failed;
    } else if (*row.status <= 299) {
      ++p.s2xx;
    } else if (*row.status <= 399) {
      ++p.s3xx;
    } else if (*row.status <= 499) {
      ++p.s4xx;
    } else {
      ++p.s5xx;
    }
    if (p.recent.size() >= kMaxRecentFetches) {
      p.recent.erase(p.recent.begin(), p.recent.begin() + static_cast<std::ptrdiff_t>(p.recent.size() -
                                                                                       kMaxRecentFetches + 1));
    }
    p.recent.push_back(std::move(rows.recent));

    // The page's shortest path may have been found while it was queued or
    // fetched: it is stored, and its links followed, with that depth.
    bool late = false;
    if (auto it = s_.seen.find(row.url); it != s_.seen.end()) {
      SeenUrl& seen = it->second;
      row.depth = std::min(row.depth, seen.depth);
      seen.depth = row.depth;
      seen.flags |= SeenUrl::kHandled;
      late = (seen.flags & SeenUrl::kLate) != 0;
    }
    if (row.internal) {
      for (std::size_t i = 0; i < rows.found.size(); ++i) {
        follow(rows.found[i], rows.links[i].to_url, row.url, row.depth, late);
      }
    }
    store_.push_resource(std::move(row));
    if (!rows.extractions.empty()) store_.push_extractions(std::move(rows.extractions));
    if (!rows.structured_data.empty()) store_.push_structured_data(std::move(rows.structured_data));
    if (r.render_diff) store_.push_render_diff(std::move(*r.render_diff));
    if (!rows.links.empty()) store_.push_links(std::move(rows.links));
  }

  const LinkRules& link_rules() const { return *ctx_.shared->link_rules; }
  ExtractionBudget* budget() const { return ctx_.shared->extraction_budget.get(); }

  // Link following of one link of an internal page at `page_depth`; `text`
  // is the link's URL text, `page_late` whether the page is a late URL.
  void follow(const FoundLink& link, const std::string& text, std::string_view page_url, std::uint32_t page_depth,
              bool page_late) {
    const std::uint32_t depth =
        page_depth == std::numeric_limits<std::uint32_t>::max() ? page_depth : page_depth + 1;
    if (link.internal) {
      if (link.followable && s_.progress.internal_discovered >= settings_.max_urls) {
        // No new URL, but a shorter path to a known one still counts.
        auto it = s_.seen.find(text);
        if (it == s_.seen.end()) {
          s_.url_limit_reached = true;
        } else if (link.eligible && page_depth < settings_.max_depth) {
          lower(*it, depth, page_late);
        }
        return;
      }
      if (!link.eligible || page_depth >= settings_.max_depth) return;
    } else if (!link.eligible) {
      return;
    }
    std::uint8_t flags = link.internal ? SeenUrl::kInternal : 0;
    if (s_.sitemaps_injected) flags |= SeenUrl::kLate;
    auto [it, inserted] = s_.seen.try_emplace(text, SeenUrl{depth, flags});
    if (!inserted) {
      lower(*it, depth, page_late);
      return;
    }
    // The text is the serialisation of a parsed URL, so it parses again to
    // the same URL; only URLs met for the first time get here.
    auto url = parse_url(text);
    if (!url) {
      it->second.flags |= SeenUrl::kSkipped;
      return;
    }
    if (link.internal) {
      std::optional<std::string_view> reason = link.shape_trap;
      if (!reason) reason = query_variant_trap(s_.traps, *url);
      if (reason) {
        it->second.flags |= SeenUrl::kSkipped;
        ++s_.progress.traps_skipped;
        store_.push_trap(TrapRow{std::string(page_url), text, *reason});
        return;
      }
      ++s_.progress.internal_discovered;
    }
    store_.push_frontier_row(text, depth, link.internal);
    s_.queue.push_back(FrontierEntry{std::move(url).value(), "link", depth, link.internal, 1});
  }

  // A path of `depth` to a URL already met, from a page that is late or
  // not. Paths from late pages do not shorten those of URLs that are not.
  void lower(SeenNode& node, std::uint32_t depth, bool from_late) {
    SeenUrl& seen = node.second;
    if (depth >= seen.depth || (seen.flags & SeenUrl::kSkipped)) return;
    if (from_late && !(seen.flags & SeenUrl::kLate)) return;
    seen.depth = depth;
    // A resume takes the smallest depth of a URL's frontier rows.
    store_.push_frontier_row(node.first, depth, (seen.flags & SeenUrl::kInternal) != 0);
    if ((seen.flags & (SeenUrl::kHandled | SeenUrl::kLowered)) == SeenUrl::kHandled) {
      seen.flags |= SeenUrl::kLowered;
      lowered_.push_back(&node);
    }
  }

  // Settles the pages lowered after they were handled (see the header
  // comment): with every row written, their links are read back and
  // followed again from their new depth, wave after wave while that lowers
  // further handled pages; then the stored depths of all of them are lowered
  // in one transaction with the rows this queued. Between waves it reports
  // progress when due and ends early on a pause or a stop: the pages whose
  // links were followed from their depth get it stored, and the pages still
  // lowered keep their stored depth above their frontier rows' for the end
  // sequence or a resume.
  asio::awaitable<Status> settle_lowered() {
    Status idle = co_await writer_idle();
    if (!idle) co_return idle;
    take_robots_rows();
    Status flushed = store_.flush_buffers();
    if (!flushed) co_return flushed;
    buffered_shares_.clear();
    last_flush_ = std::chrono::steady_clock::now();

    std::vector<SeenNode*> settled;
    std::uint64_t links_read = 0;
    while (!lowered_.empty()) {
      if (!settled.empty()) {
        if (on_settle_wave_) on_settle_wave_();
        report_if_due();
        if (control() != kControlRun) break;
      }
      std::vector<SeenNode*> wave = std::move(lowered_);
      lowered_.clear();
      std::unordered_map<std::string_view, SeenNode*> pages;
      std::vector<std::string_view> internal_pages;
      for (SeenNode* node : wave) {
        node->second.flags &= static_cast<std::uint8_t>(~SeenUrl::kLowered);
        settled.push_back(node);
        if ((node->second.flags & SeenUrl::kInternal) && pages.emplace(node->first, node).second) {
          internal_pages.push_back(node->first);
        }
      }
      std::string to_url;
      Status read = store_.stream_links_from(internal_pages, [&](const CrawlStore::StoredLink& link) -> Status {
        // A wave of many pages reads many links.
        if (++links_read % 4096 == 0) report_if_due();
        auto page = pages.find(link.from_url);
        if (page == pages.end()) return ok();
        auto url = parse_url(link.to_url);
        if (!url) return ok();
        to_url.assign(link.to_url);
        const FoundLink found = found_link(link_rules(), settings_, *url, to_url, link.to_internal,
                                           link.kind != "a" || !link.nofollow);
        const SeenUrl& from = page->second->second;
        follow(found, to_url, page->first, from.depth, (from.flags & SeenUrl::kLate) != 0);
        return ok();
      });
      if (!read) co_return read;
    }

    // A page lowered again by a later wave and not yet settled from its new
    // depth keeps its stored depth (see above).
    std::vector<std::pair<std::string_view, std::uint32_t>> depths;
    depths.reserve(settled.size());
    for (const SeenNode* node : settled) {
      if (!(node->second.flags & SeenUrl::kLowered)) depths.emplace_back(node->first, node->second.depth);
    }
    take_robots_rows();
    Status written = store_.flush_buffers_with([&] { return store_.lower_resource_depths(depths); });
    if (!written) co_return written;
    last_flush_ = std::chrono::steady_clock::now();
    co_return ok();
  }

  // A stopped run's pages still to settle: their own shorter depths are
  // stored (what they link to is not settled).
  Status store_unsettled_depths() {
    if (lowered_.empty()) return ok();
    std::vector<std::pair<std::string_view, std::uint32_t>> depths;
    depths.reserve(lowered_.size());
    for (const SeenNode* node : lowered_) depths.emplace_back(node->first, node->second.depth);
    return store_.flush_buffers_with([&] { return store_.lower_resource_depths(depths); });
  }

  // robots.txt answers that arrived since the last flush go with the next.
  void take_robots_rows() {
    for (RobotsRow& row : ctx_.shared->robots->take_new_rows()) store_.push_robots_row(std::move(row));
  }

  // Hands the buffers to the writer when a buffer is at its limit, when
  // rows have waited kMaxFlushInterval (a crash loses at most that much
  // work), or when a page waits for extraction budget that buffered rows
  // hold.
  asio::awaitable<Status> flush_if_due() {
    const auto now = std::chrono::steady_clock::now();
    const bool budget_wanted = !buffered_shares_.empty() && budget() && budget()->waiting() > 0;
    if (store_.buffers_full() || budget_wanted ||
        (store_.has_buffered_rows() && now - last_flush_ >= kMaxFlushInterval)) {
      last_flush_ = now;
      Status handed = co_await hand_to_writer();
      co_return handed;
    }
    if (!store_.has_buffered_rows()) last_flush_ = now;
    co_return ok();
  }

  // The store's writer: a thread of its own writes each handed-over set of
  // buffers in one flush transaction, in the order of hand-over, while the
  // loop fills new buffers. A set is handed over only once the writer is
  // idle, so at most one set waits beside the one being filled. Everything
  // else that uses the connection (sitemap rows, the end sequence, a failed
  // loop) first waits for the writer. A failed write fails the crawl at the
  // next hand-over or wait.
  asio::awaitable<Status> hand_to_writer() {
    Status idle = co_await writer_idle();
    if (!idle) co_return idle;
    take_robots_rows();
    if (!store_.has_buffered_rows()) {
      buffered_shares_.clear();
      co_return ok();
    }
    writing_ = true;
    writing_shares_ = std::move(buffered_shares_);
    buffered_shares_.clear();
    asio::co_spawn(ex_, write_rows(store_.take_rows()), asio::detached);
    co_return ok();
  }

  asio::awaitable<void> write_rows(CrawlRows rows) {
    CrawlStore& store = store_;
    auto job = [&store, &rows]() -> Status {
      try {
        return store.write_rows(rows);
      } catch (...) {
        return Error(describe_fault(std::current_exception())).context("writing the crawl's rows");
      }
    };
    Status written = co_await run_on(writer_, std::move(job));
    if (written) {
      store_.recycle_rows(std::move(rows));
    } else if (!write_error_) {
      write_error_ = std::move(written).error();
    }
    // The set of a large page is gone, and so is its parse: the allocator
    // would otherwise keep their pages for a while beside the next page's.
    const bool large = std::any_of(writing_shares_.begin(), writing_shares_.end(),
                                   [](const ExtractionBudget::Share& s) { return s.bytes() >= kLargePageBytes; });
    writing_shares_.clear();
    if (large) release_free_memory();
    writing_ = false;
    writer_wake_.cancel();
  }

  // Waits until the writer holds no set; the first write error, if any.
  asio::awaitable<Status> writer_idle() {
    while (writing_) {
      writer_wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await writer_wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (write_error_) co_return *write_error_;
    co_return ok();
  }

  Status inject_sitemaps() {
    std::vector<Url> list = std::move(s_.sitemap_urls);
    s_.sitemap_urls.clear();
    // From here on every URL queued is late, these first.
    s_.sitemaps_injected = true;
    for (Url& url : list) {
      const std::string& text = url.href();
      if (s_.seen.contains(text)) continue;
      if (trap_reason(s_.traps, url)) continue;
      if (s_.progress.internal_discovered >= settings_.max_urls) {
        s_.url_limit_reached = true;
        break;
      }
      s_.seen.emplace(text, SeenUrl{0, SeenUrl::kInternal | SeenUrl::kLate});
      ++s_.progress.internal_discovered;
      store_.push_frontier_row(text, 0, true);
      s_.queue.push_back(FrontierEntry{std::move(url), "sitemap", 0, true, 1});
    }
    // The queued URLs and the mark that they were queued commit together.
    last_flush_ = std::chrono::steady_clock::now();
    take_robots_rows();
    Status flushed = store_.flush_buffers_with([this] { return store_.set_meta("sitemaps_injected", "true"); });
    if (flushed) buffered_shares_.clear();
    return flushed;
  }

  void report_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < kProgressInterval) return;
    s_.progress.pending = in_flight_ + s_.queue.size();
    s_.progress.elapsed_ms = saturating_add(s_.elapsed_before_ms, whole_millis_since(started_));
    if (on_progress_) on_progress_(s_.progress);
    s_.progress.recent.clear();
    last_report_ = now;
  }

  asio::awaitable<Result<CrawlLoopSummary>> end_sequence() {
    Status idle = co_await writer_idle();
    if (!idle) co_return std::move(idle).error();
    take_robots_rows();
    Status flushed = store_.flush_buffers();
    if (!flushed) co_return std::move(flushed).error();
    buffered_shares_.clear();
    // By now no fetch task holds the browser.
    if (browser_) co_await shutdown_render_browser(std::move(browser_));
    co_return end_rows();
  }

  Result<CrawlLoopSummary> end_rows() {
    MLK_TRY(store_.write_ai_bot_rows(settings_.start_url.href(), [](std::string_view body, std::string_view start_url) {
      std::vector<AiBotRow> rows;
      for (AiBotAccess& a : check_ai_bot_access(body, start_url)) {
        rows.push_back(AiBotRow{std::move(a.bot), a.allowed});
      }
      return rows;
    }));
    // The byte is read once: a pause arriving now cannot turn into a stop
    // that empties the frontier.
    const std::uint8_t byte = control();
    RunOutcome outcome = RunOutcome::completed;
    if (byte == kControlPause) {
      outcome = RunOutcome::paused;
    } else {
      outcome = byte == kControlRun ? RunOutcome::completed : RunOutcome::stopped;
      MLK_TRY(store_unsettled_depths());
      // Only memory is at stake: a refusal does not fail the run.
      (void)store_.prepare_analysis();
      // The fetch threads are idle from now on: what they freed goes back
      // to the system before the analysis's own peak, and so does the
      // ranking's graph before the rules run.
      release_free_memory();
      MLK_TRY(compute_importance(store_));
      release_free_memory();
      MLK_TRY(run_rules(store_));
      MLK_TRY(store_.delete_frontier());
    }
    const std::uint64_t total = saturating_add(s_.elapsed_before_ms, whole_millis_since(started_));
    MLK_TRY(store_.set_meta("outcome", run_outcome_name(outcome)));
    MLK_TRY(store_.set_meta("url_limit_reached", s_.url_limit_reached ? "true" : "false"));
    MLK_TRY(store_.set_meta("elapsed_ms", std::to_string(total)));

    s_.progress.pending = s_.queue.size();
    s_.progress.elapsed_ms = total;
    if (on_progress_) on_progress_(s_.progress);

    CrawlLoopSummary summary;
    summary.final_progress = std::move(s_.progress);
    summary.url_limit_reached = s_.url_limit_reached;
    summary.outcome = outcome;
    return summary;
  }

  CrawlLoopState s_;
  // Handled pages whose depth fell since (SeenUrl::kLowered); the nodes of
  // s_.seen stay where they are while it grows.
  std::vector<SeenNode*> lowered_;
  const CrawlContext& ctx_;
  const CrawlConfig& settings_;
  CrawlStore& store_;
  std::shared_ptr<CrawlControl> control_;
  ProgressCallback on_progress_;
  ProgressCallback on_result_;
  std::function<void()> on_settle_wave_;
  asio::any_io_executor ex_;
  std::shared_ptr<Completions> done_;
  std::uint64_t in_flight_ = 0;
  std::shared_ptr<RenderBrowser> browser_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_report_;
  std::chrono::steady_clock::time_point last_flush_;
  // The store's writer (see hand_to_writer).
  asio::thread_pool writer_{1};
  bool writing_ = false;
  std::optional<Error> write_error_;
  // Extraction-budget shares of the pages whose rows are in the store's
  // buffers, and of those the writer is writing.
  std::vector<ExtractionBudget::Share> buffered_shares_;
  std::vector<ExtractionBudget::Share> writing_shares_;
  asio::steady_timer writer_wake_;
};

// ---------------------------------------------------------------------------
// Run set-up and seeding

template <class Map>
auto read_rows(CrawlStore& store, std::string_view sql, Map&& map) {
  using Rows = decltype(std::declval<QueryResult&>().collect(map));
  auto q = store.connection().query(sql);
  if (!q) return Rows(std::move(q).error());
  return q->collect(std::forward<Map>(map));
}

// The row count of `sql` (a count(*) query): an upper bound to reserve room
// for, so the containers are not regrown (old and new arrays side by side)
// on large crawls.
Result<std::size_t> room_for(Connection& con, std::string_view sql) {
  MLK_TRY_ASSIGN(QueryResult rows, con.query(sql));
  if (!rows.next()) return std::size_t{0};
  MLK_TRY_ASSIGN(std::int64_t n, rows.get_int64(0));
  return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
}

// A new run's seed: the metadata, the start URL's frontier row and, with
// sitemaps on, the sitemap rows, written in one transaction before the first
// fetch of the loop. A run that dies before it commits leaves a file that
// holds nothing, which a resume seeds again.
asio::awaitable<Result<CrawlLoopState>> seed_new_run(const CrawlContext& context, CrawlStore& store,
                                                     const Url& start) {
  const CrawlConfig& settings = context.shared->settings;
  CrawlLoopState state;
  state.seen.emplace(start.href(), SeenUrl{0, SeenUrl::kInternal});
  store.push_frontier_row(start.href(), 0, true);
  state.queue.push_back(FrontierEntry{start, "start", 0, true, 1});
  state.progress.internal_discovered = 1;
  std::optional<SitemapRead> sitemaps;
  if (settings.use_sitemaps) {
    sitemaps.emplace(co_await read_sitemaps(context, start));
    state.sitemap_urls = std::move(sitemaps->queue);
    // The start origin's robots.txt, read for its Sitemap lines.
    for (RobotsRow& row : context.shared->robots->take_new_rows()) store.push_robots_row(std::move(row));
  }
  Status written = store.flush_buffers_with([&]() -> Status {
    MLK_TRY(store.set_meta("schema_version", CRAWL_SCHEMA_VERSION));
    MLK_TRY(store.set_meta("start_url", settings.start_url.href()));
    MLK_TRY(store.set_meta("config", crawl_config_to_json(settings)));
    if (sitemaps) MLK_TRY(store.write_sitemap_rows(sitemaps->sitemaps, sitemaps->urls));
    return ok();
  });
  if (!written) co_return std::move(written).error();
  co_return state;
}

// How a URL whose first frontier row is `row` was found: links are queued at
// depth 1 or more, so a first row of depth 0 is the start URL's or a sitemap
// URL's.
std::string_view found_via_of(const std::string& text, const FrontierRow& row, const std::string& start) {
  if (text == start) return "start";
  return row.depth == 0 ? "sitemap" : "link";
}

Result<CrawlLoopState> seed_resumed_run(const CrawlContext& context, CrawlStore& store, const Url& start) {
  const CrawlConfig& settings = context.shared->settings;
  MLK_TRY_ASSIGN(std::vector<FrontierRow> frontier,
                 read_rows(store, "SELECT url, depth, internal FROM frontier ORDER BY seq", map_frontier_row));
  // The stored depth of each URL fetched (the smallest, should a URL have
  // two rows).
  std::unordered_map<std::string, std::uint32_t> done;
  {
    MLK_TRY_ASSIGN(std::size_t room, room_for(store.connection(), "SELECT count(*) FROM resources"));
    done.reserve(room);
    MLK_TRY(store.connection().stream("SELECT url, min(depth) FROM resources GROUP BY url",
                                      [&](const QueryResult& row) -> Status {
                                        MLK_TRY_ASSIGN(std::string url, row.get_text(0));
                                        MLK_TRY_ASSIGN(std::uint32_t depth, row.get_uint32(1));
                                        done.emplace(std::move(url), depth);
                                        return ok();
                                      }));
  }
  MLK_TRY_ASSIGN(std::vector<std::string> trap_urls, read_rows(store, "SELECT url FROM traps", map_url_row));
  // The tallies of the earlier runs, classed as handle() classes each result,
  // so that the progress goes on from them.
  std::uint64_t errors = 0;
  std::array<std::uint64_t, 5> classes{};  // 2xx, 3xx, 4xx, 5xx, failed
  {
    MLK_TRY_ASSIGN(QueryResult q,
                   store.connection().query(
                       "SELECT count(*) FILTER (WHERE outcome = 'error' OR status >= 400),"
                       " count(*) FILTER (WHERE status BETWEEN 200 AND 299),"
                       " count(*) FILTER (WHERE status BETWEEN 300 AND 399),"
                       " count(*) FILTER (WHERE status BETWEEN 400 AND 499),"
                       " count(*) FILTER (WHERE status >= 500),"
                       " count(*) FILTER (WHERE status IS NULL OR status < 200) FROM resources"));
    if (q.next()) {
      MLK_TRY_ASSIGN(errors, q.get_uint64(0));
      for (std::size_t i = 0; i < classes.size(); ++i) {
        MLK_TRY_ASSIGN(classes[i], q.get_uint64(i + 1));
      }
    }
  }
  MLK_TRY_ASSIGN(std::optional<std::string> limit_text, store.get_meta("url_limit_reached"));
  MLK_TRY_ASSIGN(std::optional<std::string> elapsed_text, store.get_meta("elapsed_ms"));
  bool injected = false;
  if (settings.use_sitemaps) {
    MLK_TRY_ASSIGN(std::optional<std::string> mark, store.get_meta("sitemaps_injected"));
    injected = mark && *mark == "true";
  }

  // Once the sitemap URLs were queued, the URLs first queued from the first
  // of them on (the first row of depth 0 after the start URL's) are late.
  std::size_t late_from = frontier.size();
  if (injected) {
    for (std::size_t i = 1; i < frontier.size(); ++i) {
      if (frontier[i].depth == 0) {
        late_from = i;
        break;
      }
    }
  }

  CrawlLoopState state;
  state.sitemaps_injected = injected;
  for (std::string& url : trap_urls) state.seen.emplace(std::move(url), SeenUrl{0, SeenUrl::kSkipped});
  std::uint64_t internal_discovered = 0;
  for (std::size_t i = 0; i < frontier.size(); ++i) {
    FrontierRow& row = frontier[i];
    auto url = parse_url(row.url);
    if (!url) {
      if (row.internal) ++internal_discovered;
      continue;
    }
    const std::string& text = url->href();
    std::uint8_t flags = row.internal ? SeenUrl::kInternal : 0;
    if (i >= late_from) flags |= SeenUrl::kLate;
    auto [it, inserted] = state.seen.try_emplace(text, SeenUrl{row.depth, flags});
    if (!inserted) {
      // A later row of a URL records a shorter path to it.
      SeenUrl& seen = it->second;
      if (!(seen.flags & SeenUrl::kSkipped)) seen.depth = std::min(seen.depth, row.depth);
      continue;
    }
    if (row.internal) {
      ++internal_discovered;
      // Restores the trap state's counters only; nothing is recorded.
      (void)trap_reason(state.traps, *url);
    }
    if (done.contains(text)) {
      it->second.flags |= SeenUrl::kHandled;
      continue;
    }
    const std::string_view found_via = found_via_of(text, row, start.href());
    state.queue.push_back(FrontierEntry{std::move(url).value(), found_via, row.depth, row.internal, 1});
  }
  // Queued entries start from their URL's shortest depth; a stored page
  // whose frontier records a shorter path than its row is still to settle.
  for (FrontierEntry& entry : state.queue) entry.depth = state.seen.find(entry.url.href())->second.depth;
  for (const auto& [text, depth] : done) {
    auto it = state.seen.find(text);
    if (it == state.seen.end() || !(it->second.flags & SeenUrl::kHandled)) continue;
    SeenUrl& seen = it->second;
    if (seen.depth < depth) {
      seen.flags |= SeenUrl::kLowered;
    } else {
      seen.depth = depth;
    }
  }
  state.progress.crawled = done.size();
  state.progress.errors = errors;
  state.progress.s2xx = classes[0];
  state.progress.s3xx = classes[1];
  state.progress.s4xx = classes[2];
  state.progress.s5xx = classes[3];
  state.progress.failed = classes[4];
  state.progress.traps_skipped = trap_urls.size();
  state.progress.internal_discovered = internal_discovered;
  state.elapsed_before_ms = parse_elapsed_ms(elapsed_text);
  state.url_limit_reached = limit_text && *limit_text == "true";

  if (settings.use_sitemaps && !injected) {
    MLK_TRY_ASSIGN(std::vector<std::string> texts,
                   read_rows(store, "SELECT DISTINCT url FROM sitemap_urls ORDER BY url", map_url_row));
    state.sitemap_urls = filter_url_list(texts, context.scope, context.include, context.exclude);
  }
  return state;
}

Result<CrawlRunResult> end_reads(CrawlStore& store, CrawlLoopSummary summary) {
  MLK_TRY(store.flush_buffers());
  CrawlRunResult result;
  result.final_progress = std::move(summary.final_progress);
  result.url_limit_reached = summary.url_limit_reached;
  result.outcome = summary.outcome;
  if (summary.outcome == RunOutcome::paused) return result;
  // The analysis's rows (importance, issues) are still only in the
  // write-ahead log; closing the store would write them while the rows read
  // below are held. Written now, before the reads. A failure here is not the
  // run's: the close writes them all the same.
  (void)store.checkpoint();
  // The loop's state is gone by now.
  release_free_memory();
  MLK_TRY(read_end_rows(store.connection(), result));
  return result;
}

}  // namespace

Status read_end_rows(Connection& con, CrawlRunResult& result) {
  std::vector<IssueKeyRow> issues;
  MLK_TRY_ASSIGN(std::size_t issue_room, room_for(con, "SELECT count(*) FROM issues"));
  issues.reserve(issue_room);
  MLK_TRY(con.stream("SELECT DISTINCT rule, url, coalesce(element, ''), severity FROM issues",
                      [&](const QueryResult& row) -> Status {
                        MLK_TRY_ASSIGN(IssueKeyRow issue, map_issue_row(row));
                        issues.push_back(std::move(issue));
                        return ok();
                      }));
  result.issue_rows = std::move(issues);

  std::unordered_set<std::string> internal;
  MLK_TRY_ASSIGN(std::size_t internal_room, room_for(con, "SELECT count(*) FROM resources WHERE internal"));
  internal.reserve(internal_room);
  MLK_TRY(con.stream("SELECT url FROM resources WHERE internal", [&](const QueryResult& row) -> Status {
    MLK_TRY_ASSIGN(std::string url, map_url_row(row));
    internal.insert(std::move(url));
    return ok();
  }));
  result.internal_urls = std::move(internal);

  std::unordered_map<std::string, double> importance;
  MLK_TRY_ASSIGN(std::size_t importance_room, room_for(con, "SELECT count(*) FROM url_importance"));
  importance.reserve(importance_room);
  MLK_TRY(con.stream("SELECT url, importance FROM url_importance", [&](const QueryResult& row) -> Status {
    MLK_TRY_ASSIGN(std::string url, row.get_text(0));
    MLK_TRY_ASSIGN(double value, row.get_double(1));
    importance[std::move(url)] = value;
    return ok();
  }));
  result.importance_by_url = std::move(importance);
  return ok();
}

// ---------------------------------------------------------------------------

std::string_view run_outcome_name(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::completed:
      return "completed";
    case RunOutcome::stopped:
      return "stopped";
    case RunOutcome::paused:
      return "paused";
  }
  return "completed";
}

std::string crawl_progress_to_json(const CrawlProgress& p) {
  using nlohmann::ordered_json;
  ordered_json recent = ordered_json::array();
  for (const RecentFetch& r : p.recent) {
    ordered_json o;
    o["url"] = r.url;
    o["internal"] = r.internal;
    o["status"] = r.status ? ordered_json(*r.status) : ordered_json(nullptr);
    o["outcome"] = r.outcome.empty() ? ordered_json(nullptr) : ordered_json(r.outcome);
    o["content_type"] = r.content_type ? ordered_json(*r.content_type) : ordered_json(nullptr);
    o["title"] = r.title ? ordered_json(*r.title) : ordered_json(nullptr);
    o["ttfb_ms"] = r.ttfb_ms ? ordered_json(*r.ttfb_ms) : ordered_json(nullptr);
    o["size_bytes"] = r.size_bytes ? ordered_json(*r.size_bytes) : ordered_json(nullptr);
    recent.push_back(std::move(o));
  }
  ordered_json j;
  j["crawled"] = p.crawled;
  j["pending"] = p.pending;
  j["internal_discovered"] = p.internal_discovered;
  j["errors"] = p.errors;
  j["retries"] = p.retries;
  j["traps_skipped"] = p.traps_skipped;
  j["elapsed_ms"] = p.elapsed_ms;
  ordered_json statuses;
  statuses["s2xx"] = p.s2xx;
  statuses["s3xx"] = p.s3xx;
  statuses["s4xx"] = p.s4xx;
  statuses["s5xx"] = p.s5xx;
  statuses["failed"] = p.failed;
  j["statuses"] = std::move(statuses);
  j["recent"] = std::move(recent);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t parse_elapsed_ms(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

asio::awaitable<Result<CrawlLoopSummary>> crawl_loop(CrawlLoopState state, const CrawlContext& context,
                                                     CrawlStore& store, std::shared_ptr<CrawlControl> control,
                                                     ProgressCallback on_progress, ProgressCallback on_result,
                                                     std::function<void()> on_settle_wave) {
  auto ex = co_await asio::this_coro::executor;
  CrawlLoop loop(std::move(state), context, store, std::move(control), std::move(on_progress),
                 std::move(on_result), std::move(on_settle_wave), ex);
  co_return co_await loop.run();
}

asio::awaitable<Result<CrawlRunResult>> run_crawl_async(CrawlConfig settings,
                                                        std::optional<std::string> browser_path,
                                                        ProgressCallback on_progress, bool resume,
                                                        std::filesystem::path db_path,
                                                        std::shared_ptr<CrawlControl> control,
                                                        CrawlRunOptions options) {
  // Set-up. Nothing touches the file system before the settings validate.
  auto compiled = validate_settings(settings);
  if (!compiled) co_return std::move(compiled).error();

  CrawlContext context;
  // The start URL as crawled: the setting without its fragment.
  Url start = settings.start_url;
  if (auto stripped = parse_url(settings.start_url.href_without_fragment())) start = std::move(stripped).value();
  context.scope = make_crawl_scope(start, settings.scope);
  context.include = std::move(compiled->include);
  context.exclude = std::move(compiled->exclude);
  context.browser_path = std::move(browser_path);
  context.render_deadlines = options.render_deadlines;
  {
    auto shared = make_fetch_context(settings, std::move(compiled->extractors),
                                     options.clock ? options.clock : system_clock_source());
    if (!shared) co_return std::move(shared).error();
    context.shared = std::move(shared).value();
  }
  context.shared->link_rules = std::make_shared<LinkRules>(LinkRules{context.scope, context.include, context.exclude});

  auto opened = open_crawl_store(db_path, resume ? StoreOpen::resume : StoreOpen::create);
  if (!opened) co_return std::move(opened).error();
  CrawlStore store = std::move(opened).value();
  store.on_flush_step = std::move(options.on_flush_step);

  // Seeding.
  std::optional<CrawlLoopState> state;
  if (!resume || !store.seeded()) {
    auto seeded = co_await seed_new_run(context, store, start);
    if (!seeded) co_return std::move(seeded).error();
    state.emplace(std::move(seeded).value());
  } else {
    auto seeded = seed_resumed_run(context, store, start);
    if (!seeded) co_return std::move(seeded).error();
    state.emplace(std::move(seeded).value());
  }

  auto summary = co_await crawl_loop(std::move(*state), context, store, std::move(control),
                                     std::move(on_progress), std::move(options.on_result),
                                     std::move(options.on_settle_wave));
  if (!summary) co_return std::move(summary).error();
  co_return end_reads(store, std::move(summary).value());
}

Result<CrawlRunResult> run_crawl(CrawlConfig settings, std::optional<std::string> browser_path,
                                 ProgressCallback on_progress, bool resume, std::filesystem::path db_path,
                                 std::shared_ptr<CrawlControl> control, CrawlRunOptions options) {
  CrawlExecutor executor;
  auto future = executor.spawn(run_crawl_async(std::move(settings), std::move(browser_path),
                                               std::move(on_progress), resume, std::move(db_path),
                                               std::move(control), std::move(options)));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return Error(e.what()).context("crawl run failed");
  } catch (...) {
    return Error("unknown fault").context("crawl run failed");
  }
}

}  // namespace mlk
