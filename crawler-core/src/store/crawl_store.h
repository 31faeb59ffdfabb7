// The crawl database (`crawl.duckdb`, one file per crawl) and `CrawlStore`,
// the handle through which a running crawl writes it.
//
// - The layout: fourteen tables (CRAWL_SCHEMA_SQL, all CREATE TABLE IF NOT
//   EXISTS, so reopening a file changes nothing) and the metadata keys of
//   crawl_meta; the layout version is CRAWL_SCHEMA_VERSION ("5").
// - Bulk rows (resources, links, traps, frontier, extractions, structured
//   data, render differences, robots.txt answers) are buffered and written
//   through appenders by flush_buffers(), in the order frontier, render_diff,
//   structured_data, extractions, traps, resources, links, robots_files, all
//   in ONE transaction: after a crash each table holds exactly what the
//   others hold. A failed flush rolls back: nothing of it reaches the file
//   and every row stays buffered.
// - Pushes only buffer; they never flush. The writer asks flush_if_full()
//   once it has pushed everything of one unit of work (a page: its resources
//   row, values, structured data, links, frontier and trap rows), so a flush
//   never splits a page. The limits: 1,000 rows for resources, render_diff,
//   traps; 10,000 for the others (robots.txt answers, a few per crawl, have
//   none).
// - flush_buffers_with(also) runs `also` (metadata writes, sitemap rows,
//   lowered depths) in the same transaction as the buffered rows.
// - A writer of its own: take_rows() hands the filled buffers over as one
//   `CrawlRows` set (the store goes on with empty buffers that keep the
//   capacity of an earlier set given back by recycle_rows()), and
//   write_rows() writes such a set in the flush order, in one transaction,
//   on whatever thread the owner chooses; meanwhile nothing else may use the
//   connection.
// - Frontier rows get `seq` = ++frontier_seq when they are handed to the
//   appender; frontier_seq starts at the largest seq in the file. A URL may
//   have several frontier rows: its first one queued it, each later one
//   records a shorter click path found to it (a resume takes the smallest
//   depth). A first row of depth 0 is the start URL's or a sitemap URL's
//   (links are queued at depth 1 or more): a resume reads how each URL was
//   found from it.
// - robots.txt answers are buffered rows too: each replaces the row of its
//   origin in robots_files, in the same transaction as the pages fetched
//   under it, so the answers of earlier runs of a crawl stay for the origins
//   a later run did not ask again. ai_bot_access is derived from the start
//   origin's row at the end of each run (write_ai_bot_rows).
// - Text columns receive valid UTF-8 only (invalid bytes become U+FFFD).
// - Counts too large for their INTEGER/BIGINT column are stored as the
//   column's largest value.
// - Enumeration fields (outcome, kind, found_via, format, reason, sitemap
//   kind) are static texts: string literals or other text that outlives the
//   store.
// - No lock: one store has one user (the task of its crawl). Dropping the store
//   closes the connection without flushing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/duckdb.h"
#include "util/error.h"

namespace mlk {

inline constexpr std::string_view CRAWL_SCHEMA_VERSION = "5";

// The fourteen CREATE TABLE IF NOT EXISTS statements, in table order.
extern const std::string_view CRAWL_SCHEMA_SQL;

inline constexpr std::size_t RESOURCES_FLUSH_ROWS = 1000;
inline constexpr std::size_t RENDER_DIFF_FLUSH_ROWS = 1000;
inline constexpr std::size_t TRAPS_FLUSH_ROWS = 1000;
inline constexpr std::size_t LINKS_FLUSH_ROWS = 10000;
inline constexpr std::size_t EXTRACTIONS_FLUSH_ROWS = 10000;
inline constexpr std::size_t STRUCTURED_DATA_FLUSH_ROWS = 10000;
inline constexpr std::size_t FRONTIER_FLUSH_ROWS = 10000;

struct ResourceRow {
  std::string url;
  bool internal = false;
  std::uint32_t depth = 0;
  std::string_view outcome = "fetched";  // "fetched", "blocked_by_robots", "error"
  std::optional<std::uint16_t> status;
  std::optional<std::string> error;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint32_t> ttfb_ms;
  std::optional<std::string> redirect_to;
  std::optional<std::string> title;
  std::optional<std::string> meta_description;
  std::optional<std::string> meta_robots;
  std::optional<std::string> x_robots_tag;
  std::optional<std::string> canonical;
  std::optional<std::string> h1;
  std::uint32_t h1_count = 0;
  std::uint32_t h2_count = 0;
  std::uint32_t word_count = 0;
  std::optional<std::string> content_hash;
  bool indexable = false;
  std::optional<std::string> indexability;
  std::string_view found_via = "link";  // "start", "link", "sitemap"
};

// A text that many rows hold, kept once: the page URL of the link rows of
// one page (a page may have hundreds of thousands of links). Copies share the
// one text; it is never changed.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}
  SharedText(std::string_view text) : SharedText(std::string(text)) {}

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> text_;
};

struct LinkRow {
  SharedText from_url;  // the page's URL, shared by its link rows
  std::string to_url;
  std::string_view kind = "a";  // a, img, css, js, canonical, hreflang, redirect
  std::optional<std::string> text;
  bool nofollow = false;
  bool to_internal = false;
  std::optional<std::string> hreflang;
  bool rendered_only = false;
};

struct TrapRow {
  std::string from_url;
  std::string url;
  std::string_view reason;
};

// `seq` is not part of the row: it is given when the row is written.
struct FrontierRow {
  std::string url;
  std::uint32_t depth = 0;
  bool internal = false;
};

struct ExtractionRow {
  std::string url;
  std::string name;
  std::string value;
};

struct StructuredDataRow {
  std::string url;
  std::string_view format;  // "json-ld" or "microdata"
  std::string types;
  std::optional<std::string> error;
};

struct RenderDiffRow {
  std::string url;
  std::optional<std::string> raw_title;
  std::optional<std::string> raw_canonical;
  std::optional<std::string> raw_meta_robots;
  std::optional<std::string> raw_h1;
  std::uint32_t raw_word_count = 0;
  std::uint32_t rendered_word_count = 0;
  std::uint32_t js_only_links = 0;
  std::optional<std::string> error;
};

struct SitemapRow {
  std::string url;
  std::optional<std::uint16_t> status;
  std::string_view kind;  // "urlset", "index", "invalid", "missing"
  std::optional<std::string> error;
  std::uint64_t url_count = 0;
};

struct SitemapUrlRow {
  std::string sitemap;
  std::string url;
  std::optional<std::string> lastmod;
};

// One origin's kept robots.txt answer, as stored in robots_files.
struct RobotsRow {
  std::string origin;
  std::optional<std::uint16_t> status;
  std::optional<std::string> body;
};

// One AI crawler's access to the start URL, as stored in ai_bot_access.
struct AiBotRow {
  std::string bot;
  bool allowed = true;
};

// The AI-crawler check of a robots.txt text for the start URL (the engine's
// check_ai_bot_access): (robots body, start URL text) -> rows in order.
using AiBotCheck = std::function<std::vector<AiBotRow>(std::string_view body, std::string_view start_url)>;

// "SELECT DISTINCT rule, url, coalesce(element, ''), severity FROM issues".
struct IssueKeyRow {
  std::string rule;
  std::string url;
  std::string element;
  std::string severity;
};

enum class StoreOpen {
  // A new run: the file is created when missing and the schema applied.
  create,
  // Resuming a crawl: the file must hold this program's layout
  // (schema_version CRAWL_SCHEMA_VERSION); an older or newer layout is refused
  // before anything is written. A file that holds nothing yet opens with
  // seeded() false.
  resume,
};

// The buffered rows of a store, in flush order of their tables: frontier,
// render_diff, structured_data, extractions, traps, resources, links,
// robots_files.
struct CrawlRows {
  std::vector<ResourceRow> resources;
  std::vector<LinkRow> links;
  std::vector<TrapRow> traps;
  std::vector<FrontierRow> frontier;
  std::vector<ExtractionRow> extractions;
  std::vector<StructuredDataRow> structured_data;
  std::vector<RenderDiffRow> render_diff;
  std::vector<RobotsRow> robots;  // each replaces its origin's row

  bool empty() const;
  // Empties every vector, keeping its capacity.
  void clear();
};

class CrawlStore : public CrawlRows {
 public:
  CrawlStore(CrawlStore&&) noexcept = default;
  CrawlStore& operator=(CrawlStore&&) noexcept = default;
  CrawlStore(const CrawlStore&) = delete;
  CrawlStore& operator=(const CrawlStore&) = delete;

  // The buffers are the CrawlRows members (read them, push through the
  // functions below).

  // The connection to the file: importance ranking, the issue rules and the
  // crawl run's reads run on it.
  Connection& connection() { return connection_; }
  // The last seq given to a frontier row.
  std::uint64_t frontier_seq() const { return frontier_seq_; }
  // False when a file opened to resume holds nothing yet: its first run died
  // before its seed was written (no metadata, no frontier, no resources).
  // Such a file is seeded again as a new run.
  bool seeded() const { return seeded_; }

  // "SELECT value FROM crawl_meta WHERE key = ?": none when there is no row.
  Result<std::optional<std::string>> get_meta(std::string_view key);
  // "INSERT OR REPLACE INTO crawl_meta VALUES (?, ?)", written at once.
  Status set_meta(std::string_view key, std::string_view value);

  // Buffered pushes: they only buffer.
  void push_frontier_row(std::string_view url, std::uint32_t depth, bool internal);
  void push_resource(ResourceRow row);
  void push_trap(TrapRow row);
  void push_render_diff(RenderDiffRow row);
  // One origin's robots.txt answer; written, it replaces that origin's row.
  void push_robots_row(RobotsRow row);
  // One page's batch each.
  void push_links(std::vector<LinkRow>&& rows);
  void push_extractions(std::vector<ExtractionRow>&& rows);
  void push_structured_data(std::vector<StructuredDataRow>&& rows);

  // Some buffer holds its limit or more.
  bool buffers_full() const;
  // Some buffer holds a row.
  bool has_buffered_rows() const;
  // flush_buffers() when buffers_full(); else nothing.
  Status flush_if_full();

  // Writes every non-empty buffer in one transaction (see the header
  // comment); with all buffers empty it does nothing.
  Status flush_buffers();
  // BEGIN, `also`, every non-empty buffer, COMMIT, then the buffers are
  // emptied; on any failure ROLLBACK and the first error, buffers untouched.
  Status flush_buffers_with(const std::function<Status()>& also);

  // The buffered rows as one set; the buffers start over empty, with the
  // capacity of the last set given back.
  CrawlRows take_rows();
  // Gives a written set's vectors back for reuse; a vector grown past twice
  // its flush size (by one page of very many links) is freed instead.
  void recycle_rows(CrawlRows rows);
  // Writes `rows` in one transaction in the flush order (frontier rows get
  // their seq here). On failure: ROLLBACK, nothing of the set reaches the
  // file, the set is left as it was and the first error is returned. Only
  // the owner of the store decides which thread calls it; nothing else may
  // use the connection meanwhile.
  Status write_rows(const CrawlRows& rows);

  // For crash tests: called inside the flush transaction after each table's
  // rows were appended, with the table's name, and with "committed" once the
  // transaction has committed.
  std::function<void(std::string_view step)> on_flush_step;

  // Before the end-of-crawl analysis: from then on DuckDB's allocator hands
  // the pages that finished queries freed back to the system in the
  // background ("SET GLOBAL allocator_background_threads = true"), instead
  // of keeping them until its threads allocate again. The analysis's large
  // joins and aggregates would otherwise stay resident beside the rows the
  // run reads at its end. DuckDB's allocator is one per process: the
  // setting stays on for every database of the process.
  Status prepare_analysis();

  // "CHECKPOINT": writes what is only in the write-ahead log into the file.
  // Closing the database does the same, so doing it while little else is
  // held keeps it from adding to a later peak.
  Status checkpoint();

  // "DELETE FROM frontier".
  Status delete_frontier();

  // Replaces ai_bot_access from robots_files: when the row of the start
  // URL's origin (WHATWG origin serialisation) has a body, ai_bot_access gets
  // check(body, start_url)'s rows for that origin; otherwise it is left
  // empty. One transaction; stops at the first database error.
  Status write_ai_bot_rows(std::string_view start_url, const AiBotCheck& check);

  // Streams the links rows of `pages` (from_url among them) to `each`, in no
  // particular order: from_url, to_url, kind, nofollow, to_internal. Rows
  // still buffered are not seen.
  struct StoredLink {
    std::string_view from_url;
    std::string_view to_url;
    std::string_view kind;
    bool nofollow = false;
    bool to_internal = false;
  };
  Status stream_links_from(std::span<const std::string_view> pages,
                           const std::function<Status(const StoredLink&)>& each);

  // Lowers the stored depth of resources rows: each (url, depth) sets the
  // depth of that URL's rows whose depth is greater. Rows still buffered are
  // not changed. No transaction of its own (use it inside
  // flush_buffers_with to make it atomic with the frontier rows that record
  // the same depths).
  Status lower_resource_depths(std::span<const std::pair<std::string_view, std::uint32_t>> depths);

  // Appends to sitemaps, then to sitemap_urls (no transaction of its own: use
  // it inside flush_buffers_with to make it atomic).
  Status write_sitemap_rows(const std::vector<SitemapRow>& sitemaps, const std::vector<SitemapUrlRow>& urls);

 private:
  friend Result<CrawlStore> open_crawl_store(const std::filesystem::path& path, StoreOpen mode);
  CrawlStore() = default;

  Status write_buffers(const CrawlRows& rows);
  Status flush_frontier(const std::vector<FrontierRow>& rows);
  Status write_robots(const std::vector<RobotsRow>& rows);

  CrawlRows spare_;  // emptied vectors of a written set, for the next buffers

  Connection connection_;
  std::uint64_t frontier_seq_ = 0;
  bool seeded_ = true;
  std::optional<PreparedStatement> get_meta_stmt_;
  std::optional<PreparedStatement> set_meta_stmt_;
};

// Opens (creating when missing) the crawl database at `path` through the
// database registry, applies the schema and reads the frontier sequence.
// Nothing is left open on failure.
Result<CrawlStore> open_crawl_store(const std::filesystem::path& path, StoreOpen mode = StoreOpen::create);

// The schema_version stored in crawl_meta of the connection's current
// database; none when the table or the key is missing (a file of an old
// layout or not a crawl database).
Result<std::optional<std::string>> crawl_schema_version(Connection& con);

// Row readers for the crawl run's reads; a row that does not read as these
// types gives the conversion error.
Result<FrontierRow> map_frontier_row(const QueryResult& row);  // url, depth, internal
Result<std::string> map_url_row(const QueryResult& row);        // one text column
Result<IssueKeyRow> map_issue_row(const QueryResult& row);      // rule, url, element, severity

}  // namespace mlk
