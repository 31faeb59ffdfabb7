// The sitemap step of a new crawl run: `read_sitemaps` fetches the start
// origin's robots.txt (filling the run's robots cache), then the candidate
// sitemap files one at a time with the run's HTTP client, feeds each answer to
// the `SitemapReader` of engine/sitemap.h and returns the sitemaps and
// sitemap_urls rows (the caller writes them with the rest of the run's seed,
// in one transaction) and the listed URLs that are in scope and pass the
// include and exclude patterns, in listing order.
//
// Fetching a file: no robots.txt rule, rate limit or back-off applies; a 2xx
// body is kept up to MAX_SITEMAP_BYTES + 1 bytes (so an oversized file is
// recognised without holding more); other answers are not read. A body that
// fails midway is handed over with its read error (recorded as "invalid").
// Fetch and parse failures become rows; nothing here fails.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "store/crawl_store.h"
#include "util/error.h"
#include "util/url.h"

namespace mlk {

struct CrawlContext;

struct SitemapRead {
  std::vector<SitemapRow> sitemaps;  // for the sitemaps table
  std::vector<SitemapUrlRow> urls;   // for the sitemap_urls table
  std::vector<Url> queue;            // the URLs to queue, in listing order
};

// `start_url` is the start URL without its fragment.
asio::awaitable<SitemapRead> read_sitemaps(const CrawlContext& context, const Url& start_url);

}  // namespace mlk
