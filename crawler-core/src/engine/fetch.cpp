#include "engine/fetch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include <asio/this_coro.hpp>
#include <re2/re2.h>

#include "engine/page_merge.h"
#include "parse/extractors.h"
#include "render/render_browser.h"
#include "util/text.h"

namespace mlk {

namespace {

bool is_throttle_status(std::uint16_t status) { return status == 429 || status == 503; }

std::uint32_t whole_millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

void add_error(ResourceRow& row, const std::string& failure) {
  row.error = row.error ? *row.error + "; " + failure : failure;
}

// Step 14: render the page and merge the result with the raw page. A page
// the guard cut is recorded in the row, as the raw page's cut is.
asio::awaitable<MergedPage> render_and_merge(const RenderBrowser& browser, const Url& url, ParsedPage raw,
                                             const FetchContext& ctx, ResourceRow& row) {
  auto html = co_await render_page(browser, url);
  if (!html) co_return merge_failed_render(row.url, std::move(raw), html.error());
  auto rendered = co_await extract_on_pool(std::move(html).value(), url, ctx, "extracting the rendered page");
  if (!rendered) co_return merge_failed_render(row.url, std::move(raw), rendered.error());
  if (rendered->cut) add_error(row, Error(to_string(*rendered->cut)).context("extracting the rendered page").to_string());
  co_return merge_rendered_page(row.url, std::move(raw), std::move(rendered).value());
}

bool any_match(const PatternList& patterns, std::string_view text) {
  for (const auto& re : patterns) {
    if (re && RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

std::string_view structured_format(const std::string& format) {
  return format == "microdata" ? std::string_view("microdata") : std::string_view("json-ld");
}

// Step 15: the page's facts go into the row and the result.
void take_page_facts(ParsedPage&& page, FetchResult& result) {
  ResourceRow& row = result.row;
  row.title = std::move(page.title);
  row.meta_description = std::move(page.meta_description);
  row.meta_robots = std::move(page.meta_robots);
  if (page.canonical) row.canonical = page.canonical->href();
  row.h1 = std::move(page.h1);
  row.h1_count = page.h1_count;
  row.h2_count = page.h2_count;
  row.word_count = page.word_count;
  row.content_hash = std::move(page.content_hash);
  result.links = std::move(page.links);
  result.extractions = std::move(page.extractions);
  result.structured_data = std::move(page.structured_data);
}

void set_cancelled(ResourceRow& row) {
  row.outcome = "error";
  row.error = "request cancelled";
  row.indexability = "no_response";
  row.indexable = false;
}

}  // namespace

// ---------------------------------------------------------------------------

ExtractionBudget::Share& ExtractionBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    give_back();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ExtractionBudget::Share::give_back() {
  if (budget_) budget_->release(bytes_);
  budget_.reset();
  bytes_ = 0;
}

asio::awaitable<std::optional<ExtractionBudget::Share>> ExtractionBudget::acquire(
    std::shared_ptr<ExtractionBudget> self, std::uint64_t bytes, std::shared_ptr<CancelSignal> cancel) {
  if (cancel && cancel->cancelled()) co_return std::nullopt;
  const std::uint64_t want = std::min(bytes, self->budget_);
  if (self->waiters_.empty() && self->used_ + want <= self->budget_) {
    self->used_ += want;
    co_return Share(self, want);
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = want;
  waiter->wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  self->waiters_.push_back(waiter);
  if (self->on_wait) self->on_wait();
  co_await Wakeup::wait(waiter->wakeup, std::chrono::steady_clock::time_point::max(), cancel);
  if (waiter->granted) co_return Share(self, want);
  // Cancelled before its turn: leave the line, and let those behind it on.
  self->waiters_.erase(std::remove(self->waiters_.begin(), self->waiters_.end(), waiter), self->waiters_.end());
  self->grant_waiters();
  co_return std::nullopt;
}

void ExtractionBudget::release(std::uint64_t bytes) {
  used_ -= std::min(used_, bytes);
  grant_waiters();
}

void ExtractionBudget::grant_waiters() {
  while (!waiters_.empty()) {
    const std::shared_ptr<Waiter>& first = waiters_.front();
    // A waiter whose wait already ended (cancelled) takes nothing.
    if (first->wakeup->woken()) {
      waiters_.pop_front();
      continue;
    }
    if (used_ + first->bytes > budget_) return;
    used_ += first->bytes;
    first->granted = true;
    first->wakeup->wake();
    waiters_.pop_front();
  }
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<HttpClient>> make_http_client(const CrawlConfig& settings) {
  HttpClientOptions options;
  options.user_agent = settings.user_agent;
  options.timeout_secs = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(settings.timeout_secs, std::numeric_limits<std::uint32_t>::max()));
  return HttpClient::create(std::move(options));
}

Result<std::shared_ptr<FetchContext>> make_fetch_context(CrawlConfig settings,
                                                         std::vector<CompiledExtractor> extractors,
                                                         std::shared_ptr<const Clock> clock) {
  auto client = make_http_client(settings);
  if (!client) return std::move(client).error();
  auto ctx = std::make_shared<FetchContext>();
  ctx->client = std::move(client).value();
  ctx->limiter = std::make_shared<HostRateLimiter>(settings.max_rps, clock);
  ctx->robots = std::make_shared<RobotsCache>(settings.robots_agent);
  ctx->backoff = std::make_shared<HostBackoffMap>();
  ctx->clock = std::move(clock);
  ctx->cancel = std::make_shared<CancelSignal>();
  ctx->extraction_budget = std::make_shared<ExtractionBudget>(kExtractionBudgetBytes);
  ctx->settings = std::move(settings);
  ctx->extractors = std::move(extractors);
  return ctx;
}

std::string host_key(const Url& url) { return std::string(url.host()); }

std::optional<std::string> header_text(const HttpHead& head, std::string_view name) {
  const std::string* value = head.find(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
  }
  return *value;
}

namespace {

bool is_header_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 32 && b <= 126);
}

bool all_header_bytes(std::string_view text) { return std::all_of(text.begin(), text.end(), is_header_byte); }

// The name of a parameter segment ("; name=value"): before "=", without the
// white space around it, ASCII lower-cased.
std::string parameter_name(std::string_view segment) {
  return ascii_lower(trim_blanks(segment.substr(0, segment.find('='))));
}

}  // namespace

std::optional<std::string> content_type_text(const HttpHead& head) {
  const std::string* value = head.find("content-type");
  if (!value) return std::nullopt;
  if (all_header_bytes(*value)) return *value;
  // Segments between ";": the media type, then the parameters.
  std::string kept;
  std::size_t begin = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = std::min(value->find(';', begin), value->size());
    const std::string_view segment = std::string_view(*value).substr(begin, end - begin);
    if (first) {
      if (!all_header_bytes(segment)) return std::nullopt;
      kept.assign(segment);
    } else if (all_header_bytes(segment)) {
      kept += ';';
      kept += segment;
    } else if (parameter_name(segment) != "charset") {
      return std::nullopt;
    }
    if (end == value->size()) break;
    begin = end + 1;
  }
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t')) kept.pop_back();
  return kept;
}

bool is_html_content_type(const std::optional<std::string>& content_type) {
  return content_type && std::string_view(*content_type).substr(0, 9) == "text/html";
}

std::optional<std::string_view> indexability_of(const ResourceRow& row, bool is_html) {
  if (row.status != std::optional<std::uint16_t>(200)) return "non_200";
  if (!is_html) return "not_html";
  const bool meta_noindex = row.meta_robots && ascii_lower(*row.meta_robots).find("noindex") != std::string::npos;
  const bool header_noindex =
      row.x_robots_tag && ascii_lower(*row.x_robots_tag).find("noindex") != std::string::npos;
  if (meta_noindex || header_noindex) return "noindex";
  if (row.canonical && *row.canonical != row.url) return "canonicalised";
  return std::nullopt;
}

BodyPlan fetch_body_plan(bool internal, std::uint8_t attempts, std::uint64_t cap, const HttpHead& head) {
  if (!internal) return {BodyPlan::Mode::kSkip, 0};
  if (is_throttle_status(head.status) && attempts < 3) return {BodyPlan::Mode::kSkip, 0};
  const bool extract =
      head.status >= 200 && head.status <= 299 && is_html_content_type(content_type_text(head));
  return {extract ? BodyPlan::Mode::kKeep : BodyPlan::Mode::kCount, cap};
}

asio::awaitable<Result<ParsedPage>> extract_on_pool(std::string body, Url page_url, const FetchContext& ctx,
                                                    std::string what_failed,
                                                    std::function<void(ParsedPage&)> then) {
  std::exception_ptr failure;
  std::optional<Result<ParsedPage>> page;
  try {
    // A named job, not a temporary inside the co_await expression.
    auto job = [body = std::move(body), page_url = std::move(page_url), &ctx,
                then = std::move(then)]() mutable -> Result<ParsedPage> {
      // try_parse_page repairs invalid UTF-8 itself.
      Result<ParsedPage> parsed = [&]() -> Result<ParsedPage> {
        if (ctx.page_parser) return ctx.page_parser(std::move(body), page_url);
        const std::vector<PageExtractor> views = make_page_extractors(ctx.extractors);
        return try_parse_page(std::move(body), page_url, views);
      }();
      if (parsed && then) then(*parsed);
      return parsed;
    };
    page = co_await run_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (page) {
    if (*page) co_return std::move(**page);
    co_return std::move(*page).error().context(std::move(what_failed));
  }
  std::string what = "the extraction job failed";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  co_return Error(std::move(what)).context(std::move(what_failed));
}

FoundLink found_link(const LinkRules& rules, const CrawlConfig& settings, const Url& url, std::string_view text,
                     bool to_internal, bool followable) {
  FoundLink found;
  found.internal = to_internal;
  found.followable = followable;
  if (to_internal) {
    found.eligible = followable && (rules.include.empty() || any_match(rules.include, text)) &&
                     !any_match(rules.exclude, text);
    if (found.eligible) found.shape_trap = url_shape_trap(url);
  } else {
    found.eligible = followable && settings.check_external;
  }
  return found;
}

PageRows prepare_page_rows(const FetchContext& ctx, const LinkRules& rules, FetchResult& result) {
  PageRows rows;
  const ResourceRow& row = result.row;
  const std::string& page_url = row.url;

  RecentFetch& recent = rows.recent;
  recent.url = row.url;
  recent.internal = row.internal;
  recent.status = row.status;
  recent.outcome = std::string(row.outcome);
  recent.content_type = row.content_type;
  recent.title = row.title;
  recent.ttfb_ms = row.ttfb_ms;
  recent.size_bytes = row.size_bytes;

  rows.extractions.reserve(result.extractions.size());
  for (Extraction& e : result.extractions) {
    rows.extractions.push_back(ExtractionRow{page_url, std::move(e.name), std::move(e.value)});
  }
  result.extractions.clear();
  rows.structured_data.reserve(result.structured_data.size());
  for (StructuredDataItem& item : result.structured_data) {
    rows.structured_data.push_back(
        StructuredDataRow{page_url, structured_format(item.format), std::move(item.types), std::move(item.error)});
  }
  result.structured_data.clear();

  if (result.redirect) {
    PageLink redirect;
    redirect.url = *result.redirect;
    redirect.kind = LinkKind::redirect;
    result.links.push_back(std::move(redirect));
  }
  const CrawlConfig& settings = ctx.settings;
  const bool page_internal = row.internal;
  rows.links.reserve(result.links.size());
  if (page_internal) rows.found.reserve(result.links.size());
  const SharedText from_url(page_url);
  for (PageLink& link : result.links) {
    const bool to_internal = in_scope(rules.scope, link.url);
    LinkRow& lr = rows.links.emplace_back();
    lr.from_url = from_url;
    lr.to_url = link.url.href();
    lr.kind = link_kind_name(link.kind);
    lr.text = std::move(link.text);
    lr.nofollow = link.nofollow;
    lr.to_internal = to_internal;
    lr.hreflang = std::move(link.hreflang);
    lr.rendered_only = link.rendered_only;
    // Only an internal page's links are followed.
    if (!page_internal) continue;
    rows.found.push_back(
        found_link(rules, settings, link.url, lr.to_url, to_internal, link.kind != LinkKind::a || !link.nofollow));
  }
  // Released here, not when the result goes: the rows hold what is kept.
  std::vector<PageLink>().swap(result.links);
  return rows;
}

// ---------------------------------------------------------------------------

asio::awaitable<FetchResult> fetch_page(FrontierEntry entry, std::shared_ptr<const FetchContext> ctx,
                                        std::shared_ptr<RenderBrowser> browser) {
  const FetchContext& c = *ctx;
  FetchResult result;
  ResourceRow& row = result.row;

  // 1. Start the row.
  row.url = entry.url.href();
  row.internal = entry.internal;
  row.depth = entry.depth;
  row.found_via = entry.found_via;
  row.indexable = false;

  // 2. robots.txt, internal URLs only.
  if (entry.internal && c.settings.respect_robots) {
    auto file = co_await robots_for_origin(*c.robots, *c.client, entry.url, c.cancel);
    if (!robots_allows(*file, row.url)) {
      row.outcome = "blocked_by_robots";
      row.indexability = "blocked_by_robots";
      co_return result;
    }
  }

  const std::string host = host_key(entry.url);

  // 3. Rate limit.
  const bool admitted = co_await c.limiter->until_ready(host, c.cancel);
  if (!admitted) {
    set_cancelled(row);
    co_return result;
  }

  // 4. Back-off wait (the map is only read here, never held while sleeping).
  const auto wait = c.backoff->wait_for(host, c.clock->now());
  if (wait > std::chrono::nanoseconds::zero()) {
    const bool slept = co_await c.clock->sleep_for(wait, c.cancel);
    if (!slept) {
      set_cancelled(row);
      co_return result;
    }
  }

  // 5. GET. What happens to the body is decided when the head arrives: only
  // a page that will be extracted (internal, 2xx, HTML) is kept in memory;
  // other internal bodies are counted up to the same cap; external bodies
  // and answers that will be retried are not read.
  const bool internal = entry.internal;
  BodyPolicy policy = [internal, attempts = entry.attempts,
                       cap = c.settings.max_body_bytes](const HttpHead& head) {
    return fetch_body_plan(internal, attempts, cap, head);
  };
  auto answer = co_await c.client->get(row.url, std::move(policy), c.cancel);

  // 6. No response.
  if (!answer) {
    row.outcome = "error";
    row.error = answer.error().to_string();
    row.indexability = "no_response";
    co_return result;
  }
  HttpResponse& response = *answer;

  // 7. Response head.
  row.ttfb_ms = whole_millis(response.ttfb);
  row.outcome = "fetched";
  row.status = response.head.status;

  // 8 and 9. Back-off.
  if (is_throttle_status(response.head.status)) {
    const auto retry_after =
        parse_retry_after(header_text(response.head, "retry-after"), c.clock->wall_now());
    c.backoff->record_throttled(host, retry_after, c.clock->now());
    if (entry.attempts < 3) {
      FrontierEntry again = std::move(entry);
      again.attempts = static_cast<std::uint8_t>(again.attempts + 1);
      result.requeue = std::move(again);
      co_return result;
    }
  } else {
    c.backoff->record_other_answer(host);
  }

  // 10. Headers and redirect target.
  row.content_type = content_type_text(response.head);
  row.x_robots_tag = header_text(response.head, "x-robots-tag");
  if (response.head.status >= 300 && response.head.status <= 399) {
    if (auto location = header_text(response.head, "location")) {
      if (auto target = resolve_href(entry.url, *location)) {
        row.redirect_to = target->href();
        result.redirect = std::move(*target);
      }
    }
  }

  // 11. HTML?
  const bool is_html = is_html_content_type(row.content_type);

  // 12. Size. Internal: what was read (kept or counted), or the declared
  // length when larger; but only what was read when the body ended before
  // its declared length (a read error). External: the declared length only.
  const auto declared = response.head.declared_length;
  if (internal) {
    row.size_bytes =
        response.short_body ? response.body_bytes : std::max(response.body_bytes, declared.value_or(0));
    if (response.body_error) {
      // The head arrived but the body did not: the row keeps its status and
      // says what went wrong instead of passing as a clean fetch.
      row.error = Error(*response.body_error).context("reading the response body").to_string();
    }
  } else {
    row.size_bytes = declared;
  }

  // 13. Extraction: internal 2xx HTML pages.
  const bool extract = internal && response.head.status >= 200 && response.head.status <= 299 && is_html;
  ParsedPage page;
  // Without a render, the page's facts and rows are made on the pool
  // thread that parsed it.
  bool taken = false;
  if (extract) {
    // The page waits for its share of the extraction budget (see
    // ExtractionBudget); the result holds it until the loop has its rows.
    if (c.extraction_budget) {
      auto share = co_await ExtractionBudget::acquire(c.extraction_budget, response.body.size(), c.cancel);
      if (!share) {
        set_cancelled(row);
        co_return result;
      }
      result.extraction_share = std::move(*share);
    }
    std::function<void(ParsedPage&)> then;
    if (!browser && c.link_rules) {
      then = [&c, &result, &taken](ParsedPage& parsed) {
        take_page_facts(std::move(parsed), result);
        result.rows = prepare_page_rows(c, *c.link_rules, result);
        taken = true;
      };
    }
    auto parsed = co_await extract_on_pool(std::move(response.body), entry.url, c, "extracting the page",
                                           std::move(then));
    // A failed extraction, or one of a page cut short by the HTML guard, is
    // recorded: the row must not pass for a whole, cleanly read page.
    std::optional<std::string> failure;
    if (parsed) {
      page = std::move(parsed).value();
      if (page.cut) failure = Error(to_string(*page.cut)).context("extracting the page").to_string();
    } else {
      failure = parsed.error().to_string();
    }
    if (failure) add_error(row, *failure);

    // 14. Rendering: the rendered page becomes the page of record; a failed
    // render keeps the raw one. Either way render_diff says what happened.
    if (browser) {
      MergedPage merged = co_await render_and_merge(*browser, entry.url, std::move(page), c, row);
      page = std::move(merged.page);
      result.render_diff = std::move(merged.diff);
    }

    // 15. Page facts.
    if (!taken) take_page_facts(std::move(page), result);
    if (c.link_rules && !result.rows) {
      auto job = [&c, &result] { return prepare_page_rows(c, *c.link_rules, result); };
      result.rows = co_await run_blocking(std::move(job));
    }
  }
  // Pages without a body to parse have at most their redirect.
  if (c.link_rules && !result.rows) result.rows = prepare_page_rows(c, *c.link_rules, result);

  // 16. Indexability.
  if (auto reason = indexability_of(row, is_html)) {
    row.indexability = std::string(*reason);
    row.indexable = false;
  } else {
    row.indexability.reset();
    row.indexable = true;
  }
  co_return result;
}

}  // namespace mlk
