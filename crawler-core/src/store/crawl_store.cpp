/*
 * Keeps a crawl in a DuckDB file: rows gather in memory, one vector per table, and reach the file
 * in batches, each inside one transaction. open_crawl_store decides whether an old file can be
 * resumed, creates missing tables and picks up the frontier numbering. After that, rows go in
 * through the push calls and out by one of two routes. The flush calls write the store's own
 * buffers, while take_rows, write_rows and recycle_rows, in that order, move a full set out, write
 * it and return its memory. Both routes end in write_buffers, which needs an open transaction.
 */
#include "store/crawl_store.h"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

namespace mlk {

// Column order matters here: the appenders fill columns by position, so a column added, removed or
// moved must be matched in write_buffers, flush_frontier or write_sitemap_rows. IF NOT EXISTS lets
// the batch run on each open, but it leaves an existing table's columns as they are, which is why
// a layout change also needs a new CRAWL_SCHEMA_VERSION.
const std::string_view CRAWL_SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS crawl_meta (key VARCHAR PRIMARY KEY, value VARCHAR);\n"
    "CREATE TABLE IF NOT EXISTS resources (url VARCHAR, internal BOOLEAN, depth INTEGER, outcome VARCHAR, "
    "status INTEGER, error VARCHAR, content_type VARCHAR, size_bytes BIGINT, ttfb_ms INTEGER, "
    "redirect_to VARCHAR, title VARCHAR, meta_description VARCHAR, meta_robots VARCHAR, x_robots_tag VARCHAR, "
    "canonical VARCHAR, h1 VARCHAR, h1_count INTEGER, h2_count INTEGER, word_count INTEGER, "
    "content_hash VARCHAR, indexable BOOLEAN, indexability VARCHAR, found_via VARCHAR);\n"
    "CREATE TABLE IF NOT EXISTS sitemaps (url VARCHAR, status INTEGER, kind VARCHAR, error VARCHAR, "
    "url_count INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS sitemap_urls (sitemap VARCHAR, url VARCHAR, lastmod VARCHAR);\n"
    "CREATE TABLE IF NOT EXISTS extractions (url VARCHAR, name VARCHAR, value VARCHAR);\n"
    "CREATE TABLE IF NOT EXISTS structured_data (url VARCHAR, format VARCHAR, types VARCHAR, error VARCHAR);\n"
    "CREATE TABLE IF NOT EXISTS ai_bot_access (origin VARCHAR, bot VARCHAR, allowed BOOLEAN);\n"
    "CREATE TABLE IF NOT EXISTS robots_files (origin VARCHAR, status INTEGER, body VARCHAR);\n"
    "CREATE TABLE IF NOT EXISTS links (from_url VARCHAR, to_url VARCHAR, kind VARCHAR, text VARCHAR, "
    "nofollow BOOLEAN, to_internal BOOLEAN, hreflang VARCHAR, rendered_only BOOLEAN);\n"
    "CREATE TABLE IF NOT EXISTS render_diff (url VARCHAR, raw_title VARCHAR, raw_canonical VARCHAR, "
    "raw_meta_robots VARCHAR, raw_h1 VARCHAR, raw_word_count INTEGER, rendered_word_count INTEGER, "
    "js_only_links INTEGER, error VARCHAR);\n"
    "CREATE TABLE IF NOT EXISTS frontier (seq BIGINT, url VARCHAR, depth INTEGER, internal BOOLEAN);\n"
    "CREATE TABLE IF NOT EXISTS traps (from_url VARCHAR, url VARCHAR, reason VARCHAR);\n"
    "CREATE TABLE IF NOT EXISTS url_importance (url VARCHAR, pagerank DOUBLE, importance DOUBLE);\n"
    "CREATE TABLE IF NOT EXISTS issues (rule VARCHAR, severity VARCHAR, url VARCHAR, element VARCHAR, "
    "detail VARCHAR);\n";

namespace {

// Counts beyond the range of their INTEGER / BIGINT column are stored as the
// column's largest value instead of failing the whole flush.
std::int32_t int32_column(std::uint64_t v) {
  // The comparison is made in 64 unsigned bits, before the narrowing cast: 3,000,000,000 is stored
  // as 2,147,483,647 and does not wrap to a negative number.
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(v);
}
std::int64_t int64_column(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

template <class T>
void append_opt_int32(Appender& a, const std::optional<T>& v) {
  // An absent value becomes NULL, which keeps it apart from a real 0. One of the two branches must
  // append, or the later values of the row would slide into the wrong columns.
  if (v) {
    a.append_int32(int32_column(*v));
  } else {
    a.append_null();
  }
}

// Writes one buffer through one appender; the rows stay in the buffer until
// the flush transaction commits.
template <class Row, class AppendRow>
Status write_buffer(Connection& con, const char* table, const std::vector<Row>& buffer, AppendRow&& append_row) {
  // An empty buffer opens no appender, so a flush pays only for the tables that have rows.
  if (buffer.empty()) return ok();
  MLK_TRY_ASSIGN(Appender app, con.appender(table, "main"));
  for (const Row& row : buffer) {
    // append_row hands back no status; errors are picked up from end_row, flush and close. The
    // first one ends the write and leaves the rollback to the caller that opened the transaction.
    append_row(app, row);
    MLK_TRY(app.end_row());
  }
  MLK_TRY(app.flush());
  return app.close();
}

}  // namespace

// Empty when crawl_meta is missing, has no schema_version row, or holds NULL there;
// open_crawl_store treats these alike. The catalogue is asked first because selecting from a
// missing table would be an error, not an empty answer.
Result<std::optional<std::string>> crawl_schema_version(Connection& con) {
  MLK_TRY_ASSIGN(auto tables,
                 con.query("SELECT count(*) FROM duckdb_tables() WHERE database_name = current_database() "
                           "AND schema_name = 'main' AND table_name = 'crawl_meta'"));
  if (!tables.next()) return std::optional<std::string>();
  MLK_TRY_ASSIGN(auto count, tables.get_int64(0));
  if (count == 0) return std::optional<std::string>();
  MLK_TRY_ASSIGN(auto rows, con.query("SELECT value FROM crawl_meta WHERE key = 'schema_version'"));
  if (!rows.next()) return std::optional<std::string>();
  return rows.get_opt_text(0);
}

namespace {

// True when none of crawl_meta, frontier and resources holds a row (or
// exists): a first run that died before its seed transaction committed.
Result<bool> holds_no_crawl(Connection& con) {
  MLK_TRY_ASSIGN(auto tables,
                 con.query("SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() "
                           "AND schema_name = 'main' AND table_name IN ('crawl_meta', 'frontier', 'resources')"));
  // The names are collected first, so the listing is read to its end before the loop below runs
  // further queries on the same connection. With none of the tables present the loop does nothing
  // and the answer is true.
  std::vector<std::string> names;
  while (tables.next()) {
    MLK_TRY_ASSIGN(auto name, tables.get_text(0));
    names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    // The inner LIMIT 1 makes the count 0 or 1, so a resources table with millions of rows is not
    // counted in full just to learn that it isn't empty.
    MLK_TRY_ASSIGN(auto rows, con.query("SELECT count(*) FROM (SELECT 1 FROM main." + quote_identifier(name) +
                                        " LIMIT 1)"));
    if (!rows.next()) return Error("could not count the rows of " + name);
    MLK_TRY_ASSIGN(auto count, rows.get_int64(0));
    if (count > 0) return false;
  }
  return true;
}

}  // namespace

Result<CrawlStore> open_crawl_store(const std::filesystem::path& path, StoreOpen mode) {
  CrawlStore store;
  if (mode == StoreOpen::resume) {
    std::error_code ec;
    // Checked before open_database, so a wrong path ends here with a clear message. The error_code
    // overload does not throw; a path that can't be examined counts as missing.
    if (!std::filesystem::exists(path, ec)) {
      return Error("The crawl database to resume does not exist: " + path.string());
    }
  }
  {
    // The database handle lives only to the end of this block; the store keeps the connection
    // alone.
    MLK_TRY_ASSIGN(auto db, open_database(path));
    MLK_TRY_ASSIGN(store.connection_, db->connect());
  }
  Connection& con = store.connection_;
  if (mode == StoreOpen::resume) {
    MLK_TRY_ASSIGN(bool unseeded, holds_no_crawl(con));
    // With seeded_ false the version check below is skipped, since such a file may have no version
    // to compare. The schema batch then adds whatever tables are missing, and the caller can see
    // that the crawl still needs its seeds.
    if (unseeded) store.seeded_ = false;
  }
  if (mode == StoreOpen::resume && store.seeded_) {
    // Checked before the schema batch, which would otherwise add this
    // layout's tables to an old file; the appenders would then fail on the
    // old tables' columns.
    MLK_TRY_ASSIGN(auto version, crawl_schema_version(con));
    if (!version || *version != CRAWL_SCHEMA_VERSION) {
      int stored = 0;
      int current = 0;
      // A version counts as a number only if from_chars consumes all of it; the empty text is
      // ruled out first because it would pass that test with 0. Were the current version 3, a
      // stored "4" would give the newer-version message, while "2", "4b" or no version at all
      // would give the older-version one.
      const bool numeric = version && !version->empty() &&
                           std::from_chars(version->data(), version->data() + version->size(), stored).ptr ==
                               version->data() + version->size();
      std::from_chars(CRAWL_SCHEMA_VERSION.data(), CRAWL_SCHEMA_VERSION.data() + CRAWL_SCHEMA_VERSION.size(), current);
      if (numeric && stored > current) {
        return Error("This crawl was made with a newer version of Marrowlark and can't be resumed.");
      }
      return Error("This crawl was made with an older version of Marrowlark and can't be resumed. Run a new crawl.");
    }
  }
  MLK_TRY(con.execute(CRAWL_SCHEMA_SQL));
  // Numbering goes on from the highest stored seq, so rows added after a resume sort behind those
  // already there. An empty table gives 0, and as flush_frontier increments before it writes, the
  // first row gets 1.
  MLK_TRY_ASSIGN(auto seq, con.query("SELECT coalesce(max(seq), 0) FROM frontier"));
  if (!seq.next()) return Error("could not read the frontier sequence");
  MLK_TRY_ASSIGN(auto last, seq.get_int64(0));
  store.frontier_seq_ = last < 0 ? 0 : static_cast<std::uint64_t>(last);
  return store;
}

Result<std::optional<std::string>> CrawlStore::get_meta(std::string_view key) {
  // Prepared on the first call and kept for later ones. A missing key and a stored NULL both come
  // back as an empty optional.
  if (!get_meta_stmt_) {
    MLK_TRY_ASSIGN(auto stmt, connection_.prepare("SELECT value FROM crawl_meta WHERE key = ?"));
    get_meta_stmt_.emplace(std::move(stmt));
  }
  MLK_TRY_ASSIGN(auto rows, get_meta_stmt_->query(key));
  if (!rows.next()) return std::optional<std::string>();
  return rows.get_opt_text(0);
}

// Replacing works through the primary key on crawl_meta.key, so a key has one row at most. The
// statement runs on the store's connection: called from the `also` of flush_buffers_with, it
// commits or rolls back together with the buffered rows.
Status CrawlStore::set_meta(std::string_view key, std::string_view value) {
  if (!set_meta_stmt_) {
    MLK_TRY_ASSIGN(auto stmt, connection_.prepare("INSERT OR REPLACE INTO crawl_meta VALUES (?, ?)"));
    set_meta_stmt_.emplace(std::move(stmt));
  }
  return set_meta_stmt_->execute(key, value);
}

// Copies the URL, so the caller's text need not outlive the call. Like the other push calls it
// only buffers; nothing is written until a flush, so callers should follow up with flush_if_full
// or check buffers_full.
void CrawlStore::push_frontier_row(std::string_view url, std::uint32_t depth, bool internal) {
  frontier.push_back(FrontierRow{std::string(url), depth, internal});
}

void CrawlStore::push_resource(ResourceRow row) { resources.push_back(std::move(row)); }

void CrawlStore::push_trap(TrapRow row) { traps.push_back(std::move(row)); }

void CrawlStore::push_render_diff(RenderDiffRow row) { render_diff.push_back(std::move(row)); }

void CrawlStore::push_robots_row(RobotsRow row) { robots.push_back(std::move(row)); }

namespace {
template <class Row>
void move_append(std::vector<Row>& buffer, std::vector<Row>&& rows) {
  // An empty buffer without room takes the page's vector as it is.
  if (buffer.empty() && buffer.capacity() < rows.size()) {
    // Taking the vector saves moving the rows one by one. A buffer that already has the room keeps
    // it: with capacity for 1,000 rows and 50 arriving, the 50 are moved in and the larger block
    // stays in use.
    buffer = std::move(rows);
    return;
  }
  buffer.insert(buffer.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  rows.clear();
}
}  // namespace

void CrawlStore::push_links(std::vector<LinkRow>&& rows) { move_append(links, std::move(rows)); }

void CrawlStore::push_extractions(std::vector<ExtractionRow>&& rows) { move_append(extractions, std::move(rows)); }

void CrawlStore::push_structured_data(std::vector<StructuredDataRow>&& rows) {
  move_append(structured_data, std::move(rows));
}

bool CrawlStore::buffers_full() const {
  // One full buffer is enough, and the flush then writes them all. Robots rows have no limit here:
  // they never trigger a flush but go out with the next one.
  return resources.size() >= RESOURCES_FLUSH_ROWS || render_diff.size() >= RENDER_DIFF_FLUSH_ROWS ||
         traps.size() >= TRAPS_FLUSH_ROWS || links.size() >= LINKS_FLUSH_ROWS ||
         extractions.size() >= EXTRACTIONS_FLUSH_ROWS || structured_data.size() >= STRUCTURED_DATA_FLUSH_ROWS ||
         frontier.size() >= FRONTIER_FLUSH_ROWS;
}

bool CrawlStore::has_buffered_rows() const { return !CrawlRows::empty(); }

Status CrawlStore::flush_if_full() { return buffers_full() ? flush_buffers() : ok(); }

Status CrawlStore::flush_buffers() {
  if (!has_buffered_rows()) return ok();
  return flush_buffers_with(nullptr);
}

// Runs `also` first and then the buffered rows in one transaction, so both reach the file or
// neither does. Unlike flush_buffers it does not return early when nothing is buffered, because
// `also` may have work of its own. A failed COMMIT takes the same rollback path as a failed write.
Status CrawlStore::flush_buffers_with(const std::function<Status()>& also) {
  MLK_TRY(connection_.execute("BEGIN TRANSACTION"));
  Status st = [&]() -> Status {
    if (also) MLK_TRY(also());
    MLK_TRY(write_buffers(*this));
    return connection_.execute("COMMIT");
  }();
  if (!st) {
    // Nothing of this flush reaches the file; the rows stay buffered.
    (void)connection_.execute("ROLLBACK");
    return st;
  }
  if (on_flush_step) on_flush_step("committed");
  // clear() keeps each buffer's capacity for the next rows.
  CrawlRows::clear();
  return st;
}

CrawlRows CrawlStore::take_rows() {
  // The cast to the base moves the row vectors alone; the connection, statements and numbering
  // stay. The spare set then becomes the live buffers, bringing its reserved memory along, and the
  // final clear makes sure the store starts empty. The caller now owns the taken rows, and they
  // are lost unless it passes them to write_rows.
  CrawlRows taken = std::move(static_cast<CrawlRows&>(*this));
  static_cast<CrawlRows&>(*this) = std::move(spare_);
  spare_ = CrawlRows();
  CrawlRows::clear();
  return taken;
}

namespace {
// Empties `rows`; keeps its room for the next set unless one outsized page
// (hundreds of thousands of links) grew it far beyond a flush's size.
template <class Row>
void empty_for_reuse(std::vector<Row>& rows, std::size_t flush_rows) {
  // clear() would keep the memory, so an outsized vector is swapped with an empty one to free it.
  // With a flush size of 1,000, a capacity of 2,000 is kept and 2,001 is released.
  if (rows.capacity() > 2 * flush_rows) {
    std::vector<Row>().swap(rows);
  } else {
    rows.clear();
  }
}
}  // namespace

// Takes back a set from take_rows once it is written; its rows are dropped here. Only one spare is
// held, so a second call before the next take_rows replaces the first set.
void CrawlStore::recycle_rows(CrawlRows rows) {
  empty_for_reuse(rows.resources, RESOURCES_FLUSH_ROWS);
  empty_for_reuse(rows.links, LINKS_FLUSH_ROWS);
  empty_for_reuse(rows.traps, TRAPS_FLUSH_ROWS);
  empty_for_reuse(rows.frontier, FRONTIER_FLUSH_ROWS);
  empty_for_reuse(rows.extractions, EXTRACTIONS_FLUSH_ROWS);
  empty_for_reuse(rows.structured_data, STRUCTURED_DATA_FLUSH_ROWS);
  empty_for_reuse(rows.render_diff, RENDER_DIFF_FLUSH_ROWS);
  rows.robots.clear();
  spare_ = std::move(rows);
}

// Writes a set the caller owns and touches none of the store's own buffers. The rows are not
// cleared: after an error the caller still has them and can try again, and after success it can
// hand them to recycle_rows.
Status CrawlStore::write_rows(const CrawlRows& rows) {
  if (rows.empty()) return ok();
  MLK_TRY(connection_.execute("BEGIN TRANSACTION"));
  Status st = [&]() -> Status {
    MLK_TRY(write_buffers(rows));
    return connection_.execute("COMMIT");
  }();
  if (!st) {
    (void)connection_.execute("ROLLBACK");
    return st;
  }
  if (on_flush_step) on_flush_step("committed");
  return st;
}

bool CrawlRows::empty() const {
  // A new row vector must be added here, in clear() and in write_buffers. If it were left out
  // here, a set holding only such rows would be taken for empty and never written.
  return resources.empty() && render_diff.empty() && traps.empty() && links.empty() && extractions.empty() &&
         structured_data.empty() && frontier.empty() && robots.empty();
}

void CrawlRows::clear() {
  resources.clear();
  links.clear();
  traps.clear();
  frontier.clear();
  extractions.clear();
  structured_data.clear();
  render_diff.clear();
  robots.clear();
}

// Expects an open transaction and stops at the first error, since the tables written before it are
// undone only by the caller's ROLLBACK.
Status CrawlStore::write_buffers(const CrawlRows& rows) {
  // Reports a table once its rows are written, though not yet committed; "committed" follows from
  // the caller. Empty buffers are reported too, except robots_files, which is skipped when it has
  // no rows.
  const auto step = [this](Status st, std::string_view table) -> Status {
    if (st && on_flush_step) on_flush_step(table);
    return st;
  };
  Connection& con = connection_;
  MLK_TRY(step(flush_frontier(rows.frontier), "frontier"));
  MLK_TRY(step(write_buffer(con, "render_diff", rows.render_diff, [](Appender& a, const RenderDiffRow& r) {
    a.append_text(r.url)
        .append_opt_text(r.raw_title)
        .append_opt_text(r.raw_canonical)
        .append_opt_text(r.raw_meta_robots)
        .append_opt_text(r.raw_h1)
        .append_int32(int32_column(r.raw_word_count))
        .append_int32(int32_column(r.rendered_word_count))
        .append_int32(int32_column(r.js_only_links))
        .append_opt_text(r.error);
  }), "render_diff"));
  MLK_TRY(step(write_buffer(con, "structured_data", rows.structured_data, [](Appender& a, const StructuredDataRow& r) {
    a.append_text(r.url).append_text(r.format).append_text(r.types).append_opt_text(r.error);
  }), "structured_data"));
  MLK_TRY(step(write_buffer(con, "extractions", rows.extractions, [](Appender& a, const ExtractionRow& r) {
    a.append_text(r.url).append_text(r.name).append_text(r.value);
  }), "extractions"));
  MLK_TRY(step(write_buffer(con, "traps", rows.traps, [](Appender& a, const TrapRow& r) {
    a.append_text(r.from_url).append_text(r.url).append_text(r.reason);
  }), "traps"));
  MLK_TRY(step(write_buffer(con, "resources", rows.resources, [](Appender& a, const ResourceRow& r) {
    a.append_text(r.url).append_bool(r.internal).append_int32(int32_column(r.depth)).append_text(r.outcome);
    append_opt_int32(a, r.status);
    a.append_opt_text(r.error).append_opt_text(r.content_type);
    if (r.size_bytes) {
      a.append_int64(int64_column(*r.size_bytes));
    } else {
      a.append_null();
    }
    append_opt_int32(a, r.ttfb_ms);
    a.append_opt_text(r.redirect_to)
        .append_opt_text(r.title)
        .append_opt_text(r.meta_description)
        .append_opt_text(r.meta_robots)
        .append_opt_text(r.x_robots_tag)
        .append_opt_text(r.canonical)
        .append_opt_text(r.h1)
        .append_int32(int32_column(r.h1_count))
        .append_int32(int32_column(r.h2_count))
        .append_int32(int32_column(r.word_count))
        .append_opt_text(r.content_hash)
        .append_bool(r.indexable)
        .append_opt_text(r.indexability)
        .append_text(r.found_via);
  }), "resources"));
  MLK_TRY(step(write_buffer(con, "links", rows.links, [](Appender& a, const LinkRow& r) {
    a.append_text(r.from_url)
        .append_text(r.to_url)
        .append_text(r.kind)
        .append_opt_text(r.text)
        .append_bool(r.nofollow)
        .append_bool(r.to_internal)
        .append_opt_text(r.hreflang)
        .append_bool(r.rendered_only);
  }), "links"));
  if (rows.robots.empty()) return ok();
  return step(write_robots(rows.robots), "robots_files");
}

Status CrawlStore::flush_frontier(const std::vector<FrontierRow>& rows) {
  return write_buffer(connection_, "frontier", rows, [this](Appender& a, const FrontierRow& r) {
    // The counter is not set back by a rollback. If rows numbered 11 to 15 fail and are flushed
    // again, they get 16 to 20: gaps can appear, but the order holds and no number is used twice.
    ++frontier_seq_;
    a.append_int64(int64_column(frontier_seq_)).append_text(r.url).append_int32(int32_column(r.depth)).append_bool(r.internal);
  });
}

Status CrawlStore::prepare_analysis() {
  // GLOBAL applies to the whole database instance, not just this connection, and nothing here
  // turns it off again.
  return connection_.execute("SET GLOBAL allocator_background_threads = true");
}

Status CrawlStore::checkpoint() { return connection_.execute("CHECKPOINT"); }

// Removes the rows but keeps the table and the counter, so later rows in this store still count
// upwards. A store opened afterwards on the empty table starts again from 1.
Status CrawlStore::delete_frontier() { return connection_.execute("DELETE FROM frontier"); }

// Reads the stored links only; rows still buffered are not seen, so flush first. The page list
// goes through a temporary table, which spares building a long IN list into the SQL. A URL given
// twice does not repeat its links, and the links come in no set order.
Status CrawlStore::stream_links_from(std::span<const std::string_view> pages,
                                     const std::function<Status(const StoredLink&)>& each) {
  if (pages.empty()) return ok();
  MLK_TRY(connection_.execute("CREATE OR REPLACE TEMP TABLE link_pages (url VARCHAR)"));
  Status st = [&]() -> Status {
    {
      // No schema: the temporary table is found on the search path.
      MLK_TRY_ASSIGN(Appender app, connection_.appender("link_pages", ""));
      for (std::string_view url : pages) {
        app.append_text(url);
        MLK_TRY(app.end_row());
      }
      // The appender must be closed before the query runs, or rows it still holds would be missing
      // from link_pages.
      MLK_TRY(app.close());
    }
    return connection_.stream(
        "SELECT from_url, to_url, kind, nofollow, to_internal FROM main.links "
        "WHERE from_url IN (SELECT url FROM temp.main.link_pages)",
        [&](const QueryResult& row) -> Status {
          StoredLink link;
          // These texts are read as views of the current row; treat them as valid only while
          // `each` runs and copy what must last.
          link.from_url = row.text_view(0);
          link.to_url = row.text_view(1);
          link.kind = row.text_view(2);
          MLK_TRY_ASSIGN(link.nofollow, row.get_bool(3));
          MLK_TRY_ASSIGN(link.to_internal, row.get_bool(4));
          return each(link);
        });
  }();
  (void)connection_.execute("DROP TABLE IF EXISTS temp.main.link_pages");
  return st;
}

// Only rows already in the file change, so buffered resources must be flushed before. URLs without
// a resources row are ignored.
Status CrawlStore::lower_resource_depths(std::span<const std::pair<std::string_view, std::uint32_t>> depths) {
  if (depths.empty()) return ok();
  MLK_TRY(connection_.execute("CREATE OR REPLACE TEMP TABLE lowered_depths (url VARCHAR, depth INTEGER)"));
  Status st = [&]() -> Status {
    {
      MLK_TRY_ASSIGN(Appender app, connection_.appender("lowered_depths", ""));
      for (const auto& [url, depth] : depths) {
        app.append_text(url).append_int32(int32_column(depth));
        MLK_TRY(app.end_row());
      }
      MLK_TRY(app.close());
    }
    // min() settles duplicates, and the last condition lets a depth only fall. For a stored depth
    // of 5, the inputs 4 and 3 give 3, while a lone 7 leaves the 5 in place.
    return connection_.execute(
        "UPDATE main.resources SET depth = d.depth FROM (SELECT url, min(depth) AS depth "
        "FROM temp.main.lowered_depths GROUP BY url) d "
        "WHERE resources.url = d.url AND resources.depth > d.depth");
  }();
  (void)connection_.execute("DROP TABLE IF EXISTS temp.main.lowered_depths");
  return st;
}

// Bypasses the buffers and on_flush_step and opens no transaction itself. Either list may be
// empty. The first appender is finished and gone before the one for sitemap_urls is opened.
Status CrawlStore::write_sitemap_rows(const std::vector<SitemapRow>& sitemaps, const std::vector<SitemapUrlRow>& urls) {
  {
    MLK_TRY_ASSIGN(Appender app, connection_.appender("sitemaps", "main"));
    for (const SitemapRow& r : sitemaps) {
      app.append_text(r.url);
      append_opt_int32(app, r.status);
      app.append_text(r.kind).append_opt_text(r.error).append_int32(int32_column(r.url_count));
      MLK_TRY(app.end_row());
    }
    MLK_TRY(app.flush());
    MLK_TRY(app.close());
  }
  MLK_TRY_ASSIGN(Appender app, connection_.appender("sitemap_urls", "main"));
  for (const SitemapUrlRow& r : urls) {
    app.append_text(r.sitemap).append_text(r.url).append_opt_text(r.lastmod);
    MLK_TRY(app.end_row());
  }
  MLK_TRY(app.flush());
  return app.close();
}

// Reads by position, so the query must select url, depth, internal in that order, without the
// leading seq of the table.
Result<FrontierRow> map_frontier_row(const QueryResult& row) {
  FrontierRow out;
  MLK_TRY_ASSIGN(out.url, row.get_text(0));
  MLK_TRY_ASSIGN(out.depth, row.get_uint32(1));
  MLK_TRY_ASSIGN(out.internal, row.get_bool(2));
  return out;
}

Result<std::string> map_url_row(const QueryResult& row) { return row.get_text(0); }

// The expected order is rule, url, element, severity, which differs from the issues table, where
// severity comes second. A SELECT * would therefore put values in the wrong fields.
Result<IssueKeyRow> map_issue_row(const QueryResult& row) {
  IssueKeyRow out;
  MLK_TRY_ASSIGN(out.rule, row.get_text(0));
  MLK_TRY_ASSIGN(out.url, row.get_text(1));
  MLK_TRY_ASSIGN(out.element, row.get_text(2));
  MLK_TRY_ASSIGN(out.severity, row.get_text(3));
  return out;
}

}  // namespace mlk
