// The fetch worker: `fetch_page` does the work of one queued URL and returns
// its `FetchResult` (resources row, links, extractor values, structured data,
// redirect target, or the entry to queue again). It writes nothing itself.
//
// Steps, in order: robots.txt test (internal URLs, `respect_robots` on);
// per-host rate limit; per-host back-off wait; GET; a 429/503 updates the
// back-off and, on attempts 1 and 2, asks for a retry; any other answer
// relaxes it; headers, redirect target; body (internal URLs only: kept up to
// `max_body_bytes` when the page will be extracted, i.e. a 2xx HTML page,
// otherwise counted up to the same cap; external bodies are not read);
// extraction on the blocking pool; with a browser, rendering and the merge
// of the raw and rendered pages (page_merge.h), whose render_diff row records
// a failed render (the raw page is then kept); indexability.
//
// Failures never escape: a request without a response is an "error" row; a
// body that fails after the head keeps the status and records the read error
// in `error` (a body that ends before its declared length is one, and the
// row's size is then what arrived); an extraction that fails records its
// error in `error` and leaves the page facts empty.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/backoff.h"
#include "engine/http_client.h"
#include "engine/rate_limiter.h"
#include "engine/robots_cache.h"
#include "engine/scope.h"
#include "engine/settings.h"
#include "engine/sitemap.h"
#include "runtime/runtime.h"
#include "runtime/waits.h"
#include "parse/page.h"
#include "store/crawl_store.h"
#include "util/error.h"
#include "util/url.h"

namespace mlk {

class RenderBrowser;  // the headless browser of a rendering crawl (render/render_browser.h)

// One queued URL.
struct FrontierEntry {
  Url url;
  std::string_view found_via = "link";  // "start", "link" or "sitemap"
  std::uint32_t depth = 0;
  bool internal = false;
  std::uint8_t attempts = 1;  // requests for this URL including the next one
};

// The link rules of a crawl that need no state of the crawl loop; fetch
// tasks apply them to a page's links before the loop sees them.
struct LinkRules {
  CrawlScope scope;
  PatternList include;
  PatternList exclude;
};

// Copies of a few fields of one stored resources row.
struct RecentFetch {
  std::string url;
  bool internal = false;
  std::optional<std::uint16_t> status;
  std::string outcome;  // "fetched", "blocked_by_robots", "error"
  std::optional<std::string> content_type;
  std::optional<std::string> title;
  std::optional<std::uint32_t> ttfb_ms;
  std::optional<std::uint64_t> size_bytes;
};

// One link of a page as the loop's link following needs it. Everything but
// the loop's own state (seen URLs and their depths, the depth and URL limits,
// query-string variants) is decided here. The link's URL is the to_url text
// of its links row: the loop parses it again only for a URL it queues, so a
// page's links are held once.
struct FoundLink {
  bool internal = false;    // in the crawl's scope
  bool followable = false;  // not an anchor marked nofollow
  // Internal: followable, and the URL passes the include and exclude
  // patterns (the depth limit is the loop's). External: followable with
  // check_external on.
  bool eligible = false;
  std::optional<std::string_view> shape_trap;  // url_shape_trap, internal and eligible links only
};

// A page's rows, built by its fetch task: the links rows (page order, the
// redirect last) with `found` in the same order, the extraction and
// structured-data rows, and the progress copy of the resources row.
struct PageRows {
  std::vector<LinkRow> links;
  std::vector<FoundLink> found;
  std::vector<ExtractionRow> extractions;
  std::vector<StructuredDataRow> structured_data;
  RecentFetch recent;
};

// Bounds the memory of the pages being extracted and of their rows: a parse
// takes tens of bytes per byte of a link-dense page, its rows a few more, so
// fifty large pages at once would need gigabytes. Before its extraction a
// page takes a share of the budget equal to its body size (a page larger
// than the whole budget takes all of it, and so is handled alone) and holds
// it in its FetchResult; the crawl loop keeps it until the page's rows are
// written. Shares are granted in arrival order, so a large page is not
// starved by small ones. Real pages (tens of kilobytes, even fifty at once)
// never wait. Used on the crawl's executor only.
class ExtractionBudget {
 public:
  explicit ExtractionBudget(std::uint64_t bytes) : budget_(bytes) {}
  ExtractionBudget(const ExtractionBudget&) = delete;
  ExtractionBudget& operator=(const ExtractionBudget&) = delete;

  // A granted share; gives it back when dropped.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { give_back(); }
    bool held() const { return budget_ != nullptr; }
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class ExtractionBudget;
    Share(std::shared_ptr<ExtractionBudget> budget, std::uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    void give_back();
    std::shared_ptr<ExtractionBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  // Waits for a share of min(bytes, budget); none when `cancel` was raised
  // first.
  static asio::awaitable<std::optional<Share>> acquire(std::shared_ptr<ExtractionBudget> self,
                                                       std::uint64_t bytes,
                                                       std::shared_ptr<CancelSignal> cancel);

  std::uint64_t budget() const { return budget_; }
  std::uint64_t in_use() const { return used_; }
  std::size_t waiting() const { return waiters_.size(); }
  // Called when a page starts to wait (the crawl loop then writes the rows
  // whose shares it holds at once).
  std::function<void()> on_wait;

 private:
  struct Waiter {
    std::uint64_t bytes = 0;
    std::shared_ptr<Wakeup> wakeup;
    bool granted = false;
  };
  void release(std::uint64_t bytes);
  void grant_waiters();

  std::uint64_t budget_;
  std::uint64_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The budget of a crawl's pages in extraction (see ExtractionBudget): with
// the pages' bodies, their rows buffered in the store and the store's writer,
// a crawl of fifty 10 MB pages of a million links each stays below 1.5 GB.
inline constexpr std::uint64_t kExtractionBudgetBytes = 8 * 1024 * 1024;
// A page whose body is this large is freed at once (to the system) when its
// rows have been written.
inline constexpr std::uint64_t kLargePageBytes = 1024 * 1024;

// What every fetch task of one crawl shares. Built once per run; only the
// limiter, the robots cache and the back-off map change, each under its own
// lock.
struct FetchContext {
  CrawlConfig settings;
  std::vector<CompiledExtractor> extractors;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<HostRateLimiter> limiter;
  std::shared_ptr<RobotsCache> robots;
  std::shared_ptr<HostBackoffMap> backoff;
  std::shared_ptr<const Clock> clock;
  // Raised when the crawl fails: waits and transfers end early.
  std::shared_ptr<CancelSignal> cancel;
  // The extraction of one page (page text, page URL). Empty: parse_page with
  // `extractors`. Runs on the blocking pool; an exception is an extraction
  // failure.
  std::function<ParsedPage(std::string html, const Url& page_url)> page_parser;
  // Set by a crawl run: the fetch task then hands over ready rows
  // (FetchResult::rows) instead of the raw links and values.
  std::shared_ptr<const LinkRules> link_rules;
  // Pages in extraction; none: no bound (a context built by hand).
  std::shared_ptr<ExtractionBudget> extraction_budget;
};

// The crawl's HTTP client from the settings (user agent, timeout). The error
// reads "building HTTP client: <reason>".
Result<std::shared_ptr<HttpClient>> make_http_client(const CrawlConfig& settings);

// Builds the shared context: the HTTP client, the rate limiter with
// n = max(1, max_rps), an empty robots cache for `robots_agent`, an empty
// back-off map, a fresh cancel signal and an extraction budget of
// kExtractionBudgetBytes.
Result<std::shared_ptr<FetchContext>> make_fetch_context(
    CrawlConfig settings, std::vector<CompiledExtractor> extractors,
    std::shared_ptr<const Clock> clock = system_clock_source());

struct FetchResult {
  ResourceRow row;
  std::vector<PageLink> links;
  std::vector<Extraction> extractions;
  std::vector<StructuredDataItem> structured_data;
  std::optional<RenderDiffRow> render_diff;
  std::optional<Url> redirect;            // resolved Location of a 3xx
  std::optional<FrontierEntry> requeue;   // request the URL again (429/503, attempts 1-2)
  // With link rules in the context: the page's rows; `links`,
  // `extractions` and `structured_data` are then moved into them.
  std::optional<PageRows> rows;
  // The page's share of the extraction budget, held until the result is
  // dropped.
  ExtractionBudget::Share extraction_share;
};

// The FoundLink of one link of an internal page: `url` and its text,
// whether it is in scope and whether it is followable.
FoundLink found_link(const LinkRules& rules, const CrawlConfig& settings, const Url& url, std::string_view text,
                     bool to_internal, bool followable);

// The rows of a handled page (see PageRows); `result.links`, `extractions`,
// `structured_data` and the redirect are moved in. Needs no loop state, so it
// runs in the fetch task.
PageRows prepare_page_rows(const FetchContext& ctx, const LinkRules& rules, FetchResult& result);

// The host part of a URL's serialisation, without port (lower-case domain,
// bracketed IPv6); empty without host. Key of the rate limiter and back-off.
std::string host_key(const Url& url);

// The first value of header `name` when every byte is visible ASCII (32-126)
// or tab; none otherwise or when the header is missing. Not trimmed further.
std::optional<std::string> header_text(const HttpHead& head, std::string_view name);

// The Content-Type as the row keeps it: header_text of "content-type",
// except that a charset parameter holding a byte header_text refuses is
// dropped with its separator (an unknown or malformed charset counts as
// none: the body is read as UTF-8 whatever the charset says), so
// "text/html; charset=<0xFF>" is the HTML page "text/html". Such a byte
// anywhere else still makes the header absent.
std::optional<std::string> content_type_text(const HttpHead& head);

// A Content-Type that begins with exactly "text/html".
bool is_html_content_type(const std::optional<std::string>& content_type);

// Why the page is not indexable ("non_200", "not_html", "noindex",
// "canonicalised"), none when it is; from the row's final values.
std::optional<std::string_view> indexability_of(const ResourceRow& row, bool is_html);

// What happens to a response body, decided from its head: an internal 2xx
// HTML page is kept up to `cap` (it will be extracted); other internal bodies
// are counted up to `cap`; external bodies, and 429/503 answers that will be
// retried (`attempts` below 3), are not read.
BodyPlan fetch_body_plan(bool internal, std::uint8_t attempts, std::uint64_t cap, const HttpHead& head);

// Runs extraction of one page body on the blocking pool (the body is decoded
// as UTF-8 with U+FFFD for invalid sequences), with ctx.page_parser or
// parse_page. A fault in extraction is an error "<what_failed>: <what>".
// A page that the HTML guard cut keeps the facts of the part before the cut,
// and its row's error records "extracting the page: the page was cut at byte
// N: <reason>".
// `then`, when given, runs on the same pool thread after a successful parse.
asio::awaitable<Result<ParsedPage>> extract_on_pool(std::string body, Url page_url,
                                                    const FetchContext& ctx,
                                                    std::string what_failed = "extracting the page",
                                                    std::function<void(ParsedPage&)> then = nullptr);

// The work of one queued URL. Never fails.
asio::awaitable<FetchResult> fetch_page(FrontierEntry entry, std::shared_ptr<const FetchContext> ctx,
                                        std::shared_ptr<RenderBrowser> browser = nullptr);

}  // namespace mlk
