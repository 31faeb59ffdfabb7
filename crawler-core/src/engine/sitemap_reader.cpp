/*
 * Joins the HTTP client to the sitemap reader: one coroutine reduces a single exchange to status,
 * bytes and error text, and the other feeds these results to the reader until its queue is empty.
 * Files are fetched strictly in turn, because recording an index can add files to that queue.
 */
#include "engine/sitemap_reader.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/crawl.h"
#include "engine/robots_cache.h"
#include "engine/sitemap.h"

namespace mlk {

namespace {

// One fetched sitemap file as the reader needs it; `body` owns the bytes.
struct FetchedFile {
  std::optional<std::uint16_t> status;
  std::string body;
  std::optional<std::string> error;
};

asio::awaitable<FetchedFile> fetch_sitemap_file(HttpClient& client, const std::string& file,
                                                std::shared_ptr<CancelSignal> cancel) {
  BodyPolicy policy = [](const HttpHead& head) -> BodyPlan {
    // Skipping the body still leaves the status, so the reader can tell a 404 from a failed
    // request.
    if (head.status < 200 || head.status > 299) return {BodyPlan::Mode::kSkip, 0};
    return {BodyPlan::Mode::kKeep, MAX_SITEMAP_BYTES + 1};
  };
  FetchedFile out;
  auto answer = co_await client.get(file, std::move(policy), std::move(cancel));
  if (!answer) {
    // `status` stays unset here, which marks the error as a failed request rather than a broken
    // body.
    out.error = answer.error().to_string();
    co_return out;
  }
  HttpResponse& response = *answer;
  out.status = response.head.status;
  out.body = std::move(response.body);
  // A body cut by the size cap is judged by its size, not as a read error.
  if (response.body_error && !response.truncated) out.error = response.body_error->to_string();
  co_return out;
}

}  // namespace

asio::awaitable<SitemapRead> read_sitemaps(const CrawlContext& context, const Url& start_url) {
  const FetchContext& shared = *context.shared;
  auto robots = co_await robots_for_origin(*shared.robots, *shared.client, start_url, shared.cancel);

  SitemapReader reader(sitemap_candidates(*robots, shared.settings.sitemaps, start_url));
  while (auto file = reader.next_file()) {
    FetchedFile fetched = co_await fetch_sitemap_file(*shared.client, *file, shared.cancel);
    SitemapAnswer answer;
    answer.status = fetched.status;
    // Only a view: `fetched` must stay alive and unchanged until record() returns.
    answer.body = fetched.body;
    answer.error = std::move(fetched.error);
    reader.record(answer);
  }

  SitemapRead out;
  // Must run before take_url_rows(), which moves the rows out of the reader.
  out.queue = filter_sitemap_urls(reader.url_rows(), context.scope, context.include, context.exclude);
  out.sitemaps = reader.take_sitemap_rows();
  out.urls = reader.take_url_rows();
  co_return out;
}

}  // namespace mlk
