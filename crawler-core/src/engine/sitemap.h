// Sitemap reading (Sitemaps protocol 0.9, plain or gzip): everything that does
// not fetch. The asynchronous step only fetches bytes and feeds them in:
//
//   SitemapReader reader(sitemap_candidates(robots, config.sitemaps, start_url));
//   while (auto file = reader.next_file()) reader.record(co_await fetch(*file));
//   store.write_sitemap_rows(reader.sitemap_rows(), reader.url_rows());
//   urls = filter_sitemap_urls(reader.url_rows(), scope, include, exclude);
//
// - Candidates: the robots.txt Sitemap lines in order, then the `sitemaps`
//   setting trimmed (blank entries skipped); when both give nothing, the start
//   origin + "/sitemap.xml", marked as guessed.
// - The reader keeps the queue of files and the set of every file text ever
//   queued (`known`), follows index files, stops after MAX_SITEMAP_FILES rows,
//   keeps at most MAX_SITEMAP_URLS url rows, and turns every answer into one
//   SitemapRow (kind "urlset", "index", "missing" for a guessed first file
//   answering 404 or 410, "invalid" otherwise, with its error text).
// - A body that could not be read to its end is "invalid" with the read error;
//   a body, or a gzip body whose members decode to more than MAX_SITEMAP_BYTES
//   together, is "invalid" with "larger than 60 MB". A cut document never
//   counts as a good one.
// - An index's children beyond what the file cap can still fetch are not
//   queued (they would never be fetched), so a huge index cannot grow the
//   queue without bound.
// - `parse_sitemap`: our own streaming XML tokenizer, no recursion and no DTD
//   entity expansion (see the function's comment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/robots.h"
#include "engine/scope.h"
#include "store/crawl_store.h"
#include "util/error.h"
#include "util/url.h"

namespace re2 {
class RE2;
}

namespace mlk {

inline constexpr std::size_t MAX_SITEMAP_FILES = 1000;
inline constexpr std::size_t MAX_SITEMAP_URLS = 500000;
inline constexpr std::size_t MAX_SITEMAP_BYTES = 62914560;  // 60 MiB

// One entry of a sitemap document.
struct SitemapEntry {
  std::string loc;                     // trimmed, never empty
  std::optional<std::string> lastmod;  // trimmed, as written (may be empty)

  friend bool operator==(const SitemapEntry&, const SitemapEntry&) = default;
};

struct ParsedSitemap {
  std::vector<SitemapEntry> entries;  // document order
  bool is_index = false;              // root sitemapindex (true) or urlset
};

// Parses a sitemap document. The error's message is the whole error text:
// - "invalid XML at byte {}: {}" for malformed markup, an end tag that does not
//   match, a document that ends inside markup or with elements still open, or
//   text that is not valid UTF-8 (the byte offset counts from the start of
//   `bytes`, a byte-order mark included);
// - "unknown entity &{}; at byte {}" or "unterminated entity reference at
//   byte {}" for a bad reference inside loc or lastmod (ignored elsewhere);
// - "not a sitemap: no <urlset> or <sitemapindex>" without such a root.
// Element names compare by their local part (after the first ":"), exactly.
// Empty-element tags, comments, processing instructions and the document type
// declaration have no effect; its internal subset is skipped, never expanded.
// A character reference naming no valid XML character is ignored.
Result<ParsedSitemap> parse_sitemap(std::string_view bytes);

// True when the body begins with the gzip magic bytes 1F 8B.
bool is_gzip(std::string_view body);

// Decodes a gzip file: every member in turn (RFC 1952 allows several, and
// their contents join), keeping at most `limit` decoded bytes in all (the rest
// is not decoded). Bytes after a complete member that do not begin with the
// magic bytes are ignored, as gzip(1) does with trailing garbage; bytes that
// do begin with them must be a whole member. The error is "not in gzip
// format" when `data` does not begin with the magic bytes, otherwise the
// decoder's message ("unexpected end of stream" for a cut member).
Result<std::string> decode_gzip(std::string_view data, std::size_t limit);

struct SitemapCandidates {
  std::vector<std::string> files;  // in order; a text named twice stays twice
  bool guessed = false;
};

SitemapCandidates sitemap_candidates(const RobotsFile& robots,
                                     const std::vector<std::string>& setting_sitemaps,
                                     const Url& start_url);

// What fetching one sitemap file gave.
struct SitemapAnswer {
  // The HTTP status; absent when the request failed or no response arrived.
  std::optional<std::uint16_t> status;
  // The bytes read. The fetcher may stop reading as soon as it holds more than
  // MAX_SITEMAP_BYTES bytes.
  std::string_view body;
  // Without a status: the HTTP client's message (a file text that does not
  // parse as a URL is such a failure too). With a status: the body could not
  // be read to its end, and this is the read error (a body over
  // MAX_SITEMAP_BYTES is "larger than 60 MB" whatever the error says).
  std::optional<std::string> error;
};

// The bookkeeping of one sitemap step. Call next_file() and record() in turn.
class SitemapReader {
 public:
  explicit SitemapReader(SitemapCandidates candidates);

  // The next file to fetch; none when the queue is empty or MAX_SITEMAP_FILES
  // rows are recorded (the rest of the queue is then dropped).
  std::optional<std::string> next_file();
  // Records the answer for the file that next_file() returned last.
  void record(const SitemapAnswer& answer);

  const std::vector<SitemapRow>& sitemap_rows() const { return sitemap_rows_; }
  const std::vector<SitemapUrlRow>& url_rows() const { return url_rows_; }
  std::vector<SitemapRow> take_sitemap_rows() { return std::move(sitemap_rows_); }
  std::vector<SitemapUrlRow> take_url_rows() { return std::move(url_rows_); }

 private:
  void fail(std::optional<std::uint16_t> status, std::string error);
  void record_document(std::uint16_t status, ParsedSitemap&& doc);

  std::deque<std::string> files_;
  std::unordered_set<std::string> known_;
  bool guessed_ = false;
  std::optional<std::string> current_;
  std::vector<SitemapRow> sitemap_rows_;
  std::vector<SitemapUrlRow> url_rows_;
};

using PatternList = std::vector<std::shared_ptr<const re2::RE2>>;

// The filter of listed URLs, one text at a time (lazy): a text already seen by
// this filter, one that does not parse, one out of scope, one that no include
// pattern matches (when there are include patterns) or one that an exclude
// pattern matches is refused. Patterns search anywhere in the URL's text.
// The filter keeps references to the scope and the patterns.
class SitemapUrlFilter {
 public:
  SitemapUrlFilter(const CrawlScope& scope, const PatternList& include,
                   const PatternList& exclude)
      : scope_(scope), include_(include), exclude_(exclude) {}

  std::optional<Url> admit(std::string_view text);

 private:
  const CrawlScope& scope_;
  const PatternList& include_;
  const PatternList& exclude_;
  std::unordered_set<std::string> seen_;
};

// The filter over every row or text, collected in input order.
std::vector<Url> filter_sitemap_urls(const std::vector<SitemapUrlRow>& rows,
                                     const CrawlScope& scope, const PatternList& include,
                                     const PatternList& exclude);
std::vector<Url> filter_url_list(const std::vector<std::string>& texts, const CrawlScope& scope,
                                 const PatternList& include, const PatternList& exclude);

}  // namespace mlk
