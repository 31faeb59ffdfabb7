#include "views/resource_grid.h"


#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace mlk::desktop_lib {

namespace {

// The branches of the kind expression in their order: a URL is of the first
// kind whose test holds, "other" when none does (a NULL content type makes
// every test NULL).
struct KindBranch {
  std::string_view kind;
  std::string_view test;
};
constexpr std::array<KindBranch, 6> kKindBranches = {{
    {"html", "r.content_type ILIKE 'text/html%' OR r.content_type ILIKE 'application/xhtml%'"},
    {"js", "r.content_type ILIKE '%javascript%' OR r.content_type ILIKE '%ecmascript%'"},
    {"css", "r.content_type ILIKE 'text/css%'"},
    {"image", "r.content_type ILIKE 'image/%'"},
    {"pdf", "r.content_type ILIKE 'application/pdf%'"},
    {"font", "r.content_type ILIKE 'font/%' OR r.content_type ILIKE '%font-%' OR r.content_type ILIKE '%woff%'"},
}};

const std::string& kind_case_text() {
  static const std::string text = [] {
    std::string t = "CASE\n";
    for (const KindBranch& b : kKindBranches) {
      t += "    WHEN ";
      t += b.test;
      t += " THEN '";
      t += b.kind;
      t += "'\n";
    }
    t += "    ELSE 'other' END";
    return t;
  }();
  return text;
}

}  // namespace

const std::string_view kResourceKindSql = kind_case_text();

namespace {

constexpr std::array<GridColumn, 16> kGridColumns = {{
    {"url", "r.url"},
    {"status", "r.status"},
    {"indexability", "coalesce(r.indexability, 'indexable')"},
    {"title", "r.title"},
    {"meta_description", "r.meta_description"},
    {"h1", "r.h1"},
    {"word_count", "r.word_count"},
    {"depth", "r.depth"},
    {"inlinks", "coalesce(i.inlinks, 0)"},
    {"importance", "round(u.importance * 100)"},
    {"ttfb_ms", "r.ttfb_ms"},
    {"size_bytes", "r.size_bytes"},
    {"content_type", "r.content_type"},
    {"canonical", "r.canonical"},
    {"redirect_to", "r.redirect_to"},
    {"outcome", "r.outcome"},
}};

// The columns of resources that the grid shows.
constexpr std::string_view kPageColumns =
    "r.url, r.status, r.indexability, r.title, r.meta_description, r.h1, r.word_count, r.depth, r.ttfb_ms, "
    "r.size_bytes, r.content_type, r.canonical, r.redirect_to, r.outcome";

// Distinct pages linking to a URL with an anchor, self-links not counted.
constexpr std::string_view kInlinksSelect =
    "SELECT to_url, count(DISTINCT from_url) AS inlinks FROM links WHERE kind = 'a' AND from_url <> to_url";

// A statement text with its bound parameters, numbered $1, $2 ... in the
// order they are added, wherever they sit in the text.
class SqlText {
 public:
  SqlText& operator<<(std::string_view text) {
    text_ += text;
    return *this;
  }
  // Appends the placeholder of a new parameter.
  SqlText& bind(QueryParam value) {
    text_ += placeholder(std::move(value));
    return *this;
  }
  // The placeholder of a new parameter, for use in several places.
  std::string placeholder(QueryParam value) {
    params_.push_back(std::move(value));
    std::string p = "$";
    p += std::to_string(params_.size());
    return p;
  }
  const std::string& text() const { return text_; }
  std::span<const QueryParam> params() const { return params_; }

 private:
  std::string text_;
  std::vector<QueryParam> params_;
};

// "x0", "x1" ...: the name of extraction column k.
std::string extraction_alias(std::size_t k) {
  std::string alias = "x";
  alias += std::to_string(k);
  return alias;
}

// "<kind expression> = <kind>" written out branch by branch, each branch
// guarded by a test of the bound kind: only the asked kind's tests run on
// each row, instead of the whole CASE.
void append_kind_test(SqlText& s, const std::string& kind) {
  const std::string k = s.placeholder(kind);
  s << "(";
  for (std::size_t j = 0; j < kKindBranches.size(); ++j) {
    s << "(" << k << " = '" << kKindBranches[j].kind << "' AND ";
    for (std::size_t i = 0; i < j; ++i) s << "NOT (" << kKindBranches[i].test << ") AND ";
    s << "(" << kKindBranches[j].test << ")) OR ";
  }
  s << "(" << k << " = 'other' AND (r.content_type IS NULL OR NOT (";
  for (std::size_t i = 0; i < kKindBranches.size(); ++i) {
    if (i > 0) s << " OR ";
    s << kKindBranches[i].test;
  }
  s << "))))";
}

// The view, search and kind condition over resources `r`.
void append_condition(SqlText& s, const ResourcesQuery& q) {
  s << view_condition(q.view);
  if (!q.search.empty()) {
    const std::string text = s.placeholder(q.search);
    s << " AND (contains(lower(r.url), lower(" << text << ")) OR contains(lower(r.title), lower(" << text << ")))";
  }
  if (!q.kind.empty()) {
    s << " AND ";
    append_kind_test(s, q.kind);
  }
}

// What the page is sorted by: one of the grid columns, or an extraction
// column (index into `extract`).
struct SortKey {
  const GridColumn* column = nullptr;
  std::optional<std::size_t> extraction;
};

SortKey sort_key(const ResourcesQuery& q, std::size_t extract_count) {
  for (const GridColumn& c : kGridColumns) {
    if (q.sort == c.name) return SortKey{&c, std::nullopt};
  }
  for (std::size_t k = 0; k < extract_count; ++k) {
    if (q.sort == extraction_alias(k)) return SortKey{nullptr, k};
  }
  return SortKey{&kGridColumns[0], std::nullopt};
}

Result<std::int64_t> count_resources(Connection& con, const ResourcesQuery& q) {
  SqlText s;
  s << "SELECT count(*) FROM resources r WHERE ";
  append_condition(s, q);
  return count_of(con, s.text(), s.params());
}

// The page is read in two statements. The first picks the page's rows in
// their order (row id, URL and, for an extraction sort, the sort text),
// joined only with what the sort needs: importance, the one extraction
// column, or, for an inlinks sort, the whole inlink aggregate.
//
// With `candidates` (an importance sort only), the rows are picked among the
// URLs of the first `candidates` importance rows in the sort's order whose
// rounded importance is not null, instead of among all: see page_rows.
SqlText pick_statement(const ResourcesQuery& q, const SortKey& key, std::optional<std::uint32_t> candidates = {}) {
  const bool by_inlinks = key.column && key.column->name == "inlinks";
  const bool by_importance = key.column && key.column->name == "importance";
  SqlText s;
  s << "SELECT r.rowid AS rid, r.url";
  if (key.extraction) s << ", x.v";
  s << " FROM resources r";
  if (by_inlinks) {
    s << "\nLEFT JOIN (" << kInlinksSelect << " GROUP BY 1) i ON i.to_url = r.url";
  } else if (by_importance && candidates) {
    s << "\nJOIN (SELECT url, importance FROM url_importance WHERE round(importance * 100) IS NOT NULL ORDER BY "
         "round(importance * 100)"
      << (q.desc ? " DESC" : " ASC") << ", url LIMIT ";
    s.bind(*candidates);
    s << ") u ON u.url = r.url";
  } else if (by_importance) {
    s << "\nLEFT JOIN url_importance u ON u.url = r.url";
  } else if (key.extraction) {
    s << "\nLEFT JOIN (SELECT url, string_agg(value, ' | ') AS v FROM extractions WHERE name = ";
    s.bind(q.extract[*key.extraction]);
    s << " GROUP BY url) x ON x.url = r.url";
  }
  s << "\nWHERE ";
  append_condition(s, q);
  s << "\nORDER BY ";
  if (key.column) {
    s << key.column->sql;
  } else {
    s << "x.v";
  }
  s << (q.desc ? " DESC" : " ASC") << " NULLS LAST, r.url LIMIT ";
  s.bind(q.limit);
  s << " OFFSET ";
  s.bind(q.offset);
  return s;
}

// One picked row: its row id, URL and, for an extraction sort, sort text.
struct PickedRow {
  std::int64_t rid = 0;
  std::string url;
  std::optional<std::string> sort_text;
};

// Inlink counts of many linking pages, kept in memory per crawl file. Such a
// count (the home page's, linked from every page) costs most of a page that
// shows it, and the same few URLs come back on many pages. A count is kept
// only for a file opened read-only (no writer in this process can change it
// while open, and another process cannot write it while it is open here) and
// only while the file and its write-ahead log keep the size, change time and
// identity they had when it was counted: any write between two commands
// drops the file's counts.
std::atomic<std::int64_t> g_kept_from{1'000};

class KeptInlinks {
 public:
  // The crawl file of `con` when its counts may be kept, with its stamp now.
  static std::optional<std::pair<std::string, DatabaseFileStamp>> file_of(Connection& con) {
    const auto& db = con.database();
    if (!db || db->access() != DbAccess::read_only || db->path().empty()) return std::nullopt;
    std::string path = db->path().string();
    DatabaseFileStamp stamp = database_file_stamp(db->path());
    if (!stamp.db.exists) return std::nullopt;
    return std::pair{std::move(path), stamp};
  }

  // The kept count of each URL (nothing where none is kept).
  std::vector<std::optional<std::int64_t>> find(const std::string& path, const DatabaseFileStamp& stamp,
                                                std::span<const std::string> urls) {
    std::vector<std::optional<std::int64_t>> out(urls.size());
    std::lock_guard lock(mutex_);
    Entry* e = entry(path, stamp);
    for (std::size_t k = 0; k < urls.size(); ++k) {
      auto it = e->counts.find(urls[k]);
      if (it != e->counts.end()) out[k] = it->second;
    }
    return out;
  }

  // Keeps the counts of at least the threshold among `counted`, as counted
  // while the file had `stamp`.
  void keep(const std::string& path, const DatabaseFileStamp& stamp,
            std::span<const std::pair<std::string, std::int64_t>> counted) {
    const std::int64_t from = g_kept_from.load();
    std::lock_guard lock(mutex_);
    Entry* e = entry(path, stamp);
    for (const auto& [url, count] : counted) {
      if (count < from || e->counts.size() >= kUrlsPerFile) continue;
      e->counts.emplace(url, count);
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr std::size_t kFiles = 8;
  static constexpr std::size_t kUrlsPerFile = 10'000;

  struct Entry {
    DatabaseFileStamp stamp;
    std::unordered_map<std::string, std::int64_t> counts;
    std::uint64_t used = 0;
  };

  // The entry of `path`, emptied when the file's stamp changed; the least
  // recently used file's entry makes room.
  Entry* entry(const std::string& path, const DatabaseFileStamp& stamp) {
    auto it = entries_.find(path);
    if (it == entries_.end()) {
      if (entries_.size() >= kFiles) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        entries_.erase(oldest);
      }
      it = entries_.emplace(path, Entry{stamp, {}, 0}).first;
    } else if (!(it->second.stamp == stamp)) {
      it->second.stamp = stamp;
      it->second.counts.clear();
    }
    it->second.used = ++clock_;
    return &it->second;
  }

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t clock_ = 0;
};

KeptInlinks& kept_inlinks() {
  static KeptInlinks kept;
  return kept;
}

// The second statement reads the shown columns of the picked rows alone, in
// the picked order: their resources rows by row id (numbers this code read,
// written as literals), and their importance and extraction values looked up
// by URL, the page's URLs bound as a list, so that the scans of
// url_importance and extractions test each row against the page's URLs as
// they read it instead of building a table of every URL. The inlinks are
// counted by a statement of their own (inlinks_statement) and filled in
// afterwards; this one shows 0 for them.
SqlText columns_statement(const ResourcesQuery& q, const SortKey& key, std::span<const PickedRow> picked) {
  const std::size_t n = std::min(q.extract.size(), kMaxExtractColumns);
  SqlText s;
  std::string urls;
  for (std::size_t k = 0; k < picked.size(); ++k) {
    if (k > 0) urls += ", ";
    urls += s.placeholder(picked[k].url);
  }
  s << "WITH page(pos, rid, sort_text) AS (VALUES ";
  for (std::size_t k = 0; k < picked.size(); ++k) {
    if (k > 0) s << ", ";
    s << "(" << std::to_string(k) << ", " << std::to_string(picked[k].rid) << "::BIGINT, ";
    if (picked[k].sort_text) {
      s.bind(*picked[k].sort_text);
      s << "::VARCHAR)";
    } else {
      s << "NULL::VARCHAR)";
    }
  }
  s << ")\nSELECT ";
  bool first = true;
  for (const GridColumn& c : kGridColumns) {
    if (!first) s << ", ";
    first = false;
    s << (c.name == "inlinks" ? std::string_view("0::BIGINT") : c.sql) << " AS " << c.name;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::string alias = extraction_alias(k);
    s << ", ";
    // The sorted extraction column shows the very text it was sorted by.
    if (key.extraction == k) {
      s << "p.sort_text";
    } else {
      s << "e." << alias;
    }
    s << " AS " << alias;
  }
  s << "\nFROM page p JOIN (SELECT r.rowid AS rid, " << kPageColumns << " FROM resources r WHERE r.rowid IN (";
  for (std::size_t k = 0; k < picked.size(); ++k) {
    if (k > 0) s << ", ";
    s << std::to_string(picked[k].rid);
  }
  s << ")) r ON r.rid = p.rid";
  s << "\nLEFT JOIN (SELECT url, importance FROM url_importance WHERE url IN (" << urls << ")) u ON u.url = r.url";
  if (n > 0) {
    s << "\nLEFT JOIN (SELECT url";
    for (std::size_t k = 0; k < n; ++k) {
      s << ", string_agg(value, ' | ') FILTER (WHERE name = ";
      s.bind(q.extract[k]);
      s << ") AS " << extraction_alias(k);
    }
    s << " FROM extractions WHERE url IN (" << urls << ") GROUP BY url) e ON e.url = r.url";
  }
  s << "\nORDER BY p.pos";
  return s;
}

// The inlink counts of `urls` (URLs without anchors to them have none), in
// one pass over the links: each link's target is tested against the bound
// list as it is read.
Result<std::unordered_map<std::string, std::int64_t>> count_inlinks(Connection& con,
                                                                    std::span<const std::string> urls) {
  std::unordered_map<std::string, std::int64_t> counts;
  if (urls.empty()) return counts;
  SqlText s;
  s << kInlinksSelect << " AND to_url IN (";
  for (std::size_t k = 0; k < urls.size(); ++k) {
    if (k > 0) s << ", ";
    s.bind(urls[k]);
  }
  s << ") GROUP BY 1";
  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(s.text()));
  MLK_TRY(bind_params(statement, s.params()));
  MLK_TRY_ASSIGN(QueryResult result, statement.run());
  while (result.next()) {
    MLK_TRY_ASSIGN(std::string url, result.get_text(0));
    MLK_TRY_ASSIGN(std::int64_t count, result.get_int64(1));
    counts.emplace(std::move(url), count);
  }
  return counts;
}

Result<std::vector<PickedRow>> pick_rows(Connection& con, const SortKey& key, const SqlText& pick) {
  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(pick.text()));
  MLK_TRY(bind_params(statement, pick.params()));
  MLK_TRY_ASSIGN(QueryResult result, statement.run());
  std::vector<PickedRow> picked;
  while (result.next()) {
    PickedRow row;
    MLK_TRY_ASSIGN(row.rid, result.get_int64(0));
    MLK_TRY_ASSIGN(row.url, result.get_text(1));
    if (key.extraction) {
      MLK_TRY_ASSIGN(row.sort_text, result.get_opt_text(2));
    }
    picked.push_back(std::move(row));
  }
  return picked;
}

// The number of importance rows an early page sorted by importance is first
// picked among, or nothing when the page lies too deep for that to pay.
std::optional<std::uint32_t> importance_candidates(const ResourcesQuery& q) {
  constexpr std::uint64_t kDeepest = 50'000;
  const std::uint64_t end = std::uint64_t{q.offset} + q.limit;
  if (end > kDeepest) return std::nullopt;
  return static_cast<std::uint32_t>(4 * end + 1'000);
}

Result<std::vector<Json>> page_rows(Connection& con, const ResourcesQuery& q) {
  const std::size_t n = std::min(q.extract.size(), kMaxExtractColumns);
  const SortKey key = sort_key(q, n);
  std::vector<PickedRow> picked;
  bool picked_early = false;
  // An importance sort joins every URL with its importance to order them.
  // An early page is first picked among the first importance rows in the
  // sort's order alone (null importance excluded): every URL outside them
  // sorts after all of them (its rounded importance is further on, equal
  // with a later URL, or null, which sorts last), so when that pick fills
  // the page it is the page. A page it leaves short is picked among all.
  if (key.column && key.column->name == "importance") {
    if (const auto candidates = importance_candidates(q)) {
      MLK_TRY_ASSIGN(picked, pick_rows(con, key, pick_statement(q, key, candidates)));
      picked_early = picked.size() == q.limit;
    }
  }
  if (!picked_early) {
    MLK_TRY_ASSIGN(picked, pick_rows(con, key, pick_statement(q, key)));
  }
  if (picked.empty()) return std::vector<Json>{};
  // Inlink counts kept from earlier pages are taken as they are; the other
  // URLs' links are counted on a second connection while this one reads the
  // page's other columns.
  const auto file = KeptInlinks::file_of(con);
  std::vector<std::string> urls;
  for (const PickedRow& row : picked) urls.push_back(row.url);
  std::vector<std::optional<std::int64_t>> known(picked.size());
  if (file) known = kept_inlinks().find(file->first, file->second, urls);
  std::vector<std::string> to_count;
  for (std::size_t k = 0; k < picked.size(); ++k) {
    if (!known[k]) to_count.push_back(urls[k]);
  }
  auto counting = run_beside(con, [to_count = std::move(to_count)](Connection& c) { return count_inlinks(c, to_count); });
  const SqlText columns = columns_statement(q, key, picked);
  Result<std::vector<Json>> read = query_rows(con, columns.text(), columns.params());
  Result<std::unordered_map<std::string, std::int64_t>> counted = counting.get();
  if (!read) return std::move(read).error();
  if (!counted) return std::move(counted).error();
  std::vector<Json> rows = std::move(read).value();
  if (rows.size() != picked.size()) return Error("the page's rows changed while they were read");
  std::vector<std::pair<std::string, std::int64_t>> fresh;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::int64_t inlinks = 0;
    if (known[k]) {
      inlinks = *known[k];
    } else if (auto it = counted->find(urls[k]); it != counted->end()) {
      inlinks = it->second;
      fresh.emplace_back(urls[k], inlinks);
    }
    rows[k]["inlinks"] = inlinks;
  }
  if (file) kept_inlinks().keep(file->first, file->second, fresh);
  return rows;
}

// What the grid's first page reads, in the order of its cost: the links
// its inlinks are counted from, then the columns of resources it filters,
// sorts and shows, the importance and the extraction values. Each aggregate
// needs every value of its columns, so each of their blocks is read once.
constexpr std::array<std::string_view, 4> kWarmUpReads = {
    "SELECT max(length(to_url)), max(length(from_url)), max(length(kind)) FROM links",
    "SELECT bool_or(internal), max(length(url)), max(length(title)), max(length(content_type)), "
    "max(length(indexability)), max(length(meta_description)), max(length(h1)), max(length(canonical)), "
    "max(length(redirect_to)), max(length(outcome)), max(status), max(word_count), max(depth), max(ttfb_ms), "
    "max(size_bytes) FROM resources",
    "SELECT max(length(url)), max(importance) FROM url_importance",
    "SELECT max(length(url)), max(length(name)), max(length(value)) FROM extractions",
};

// The links sampled to find the URLs with many inlinks: one in a hundred
// when there are more than kSampleFrom, else all. The warm-up counts at most
// about kWarmUpCountedLinks links for those URLs (the benchmark's home page
// has 900,000 of its 16,000,000).
constexpr int kSamplePercent = 1;
constexpr std::int64_t kSampleFrom = 250'000;
constexpr std::int64_t kWarmUpCountedLinks = 4'000'000;

}  // namespace

void warm_up_grid(Connection& con) {
  for (std::string_view sql : kWarmUpReads) {
    if (!con.query(sql)) return;
  }
  // URLs that many pages link to (the home page, the menu's pages) cost most
  // of a page that shows them, as each of their linking pages is counted
  // once; their counts are kept per file. A sample of the links names the
  // likely ones (a URL with as many links as a kept count needs is expected
  // that many times the sampled share; half that suffices), and their exact
  // counts are kept as a page would keep them. The sample only picks what is
  // counted ahead: a URL it misses is counted by the page that shows it.
  const auto file = KeptInlinks::file_of(con);
  if (!file) return;
  const auto link_rows = count_of(con, "SELECT count(*) FROM links");
  if (!link_rows) return;
  const int percent = *link_rows > kSampleFrom ? kSamplePercent : 100;
  const std::int64_t from = g_kept_from.load();
  const std::int64_t in_sample = std::max<std::int64_t>(1, from * percent / 200);
  SqlText s;
  s << "SELECT to_url, count(*) AS n FROM links";
  if (percent < 100) s << " TABLESAMPLE " << std::to_string(percent) << " PERCENT (system)";
  s << " WHERE kind = 'a' AND from_url <> to_url GROUP BY 1 HAVING count(*) >= ";
  s.bind(static_cast<std::uint32_t>(std::min<std::int64_t>(in_sample, std::numeric_limits<std::uint32_t>::max())));
  s << " ORDER BY n DESC, to_url LIMIT 100";
  auto statement = con.prepare(s.text());
  if (!statement || !bind_params(*statement, s.params())) return;
  auto result = statement->run();
  if (!result) return;
  std::vector<std::string> hubs;
  std::int64_t links = 0;
  while (result->next()) {
    auto url = result->get_text(0);
    auto n = result->get_int64(1);
    if (!url || !n) return;
    links += *n * (100 / percent);
    if (links > kWarmUpCountedLinks && !hubs.empty()) break;
    hubs.push_back(std::move(url).value());
  }
  auto counted = count_inlinks(con, hubs);
  if (!counted) return;
  const std::vector<std::pair<std::string, std::int64_t>> fresh(counted->begin(), counted->end());
  kept_inlinks().keep(file->first, file->second, fresh);
}

std::string_view view_condition(std::string_view view) {
  if (view == "all") return "TRUE";
  if (view == "external") return "NOT r.internal";
  return "r.internal";
}

std::span<const GridColumn> grid_columns() { return kGridColumns; }

namespace testing {
void keep_inlinks_from(std::int64_t count) {
  g_kept_from.store(count);
  kept_inlinks().clear();
}

std::optional<std::int64_t> kept_inlinks_of(Connection& con, const std::string& url) {
  const auto file = KeptInlinks::file_of(con);
  if (!file) return std::nullopt;
  return kept_inlinks().find(file->first, file->second, std::span(&url, 1)).front();
}
}  // namespace testing

Result<Json> crawl_resources(Connection& con, const ResourcesQuery& query) {
  // The count runs beside the page, on a second connection to the same
  // database; its failure is answered first, as if it had run first.
  auto counted = run_beside(con, [&query](Connection& c) { return count_resources(c, query); });
  Result<std::vector<Json>> rows = page_rows(con, query);
  Result<std::int64_t> total = counted.get();
  if (!total) return std::move(total).error();
  if (!rows) return std::move(rows).error();
  Json out = Json::object();
  out["total"] = *total;
  out["rows"] = std::move(rows).value();
  return out;
}

Result<Json> crawl_resources(const AppState& state, std::int64_t crawl_id, const ResourcesQuery& query) {
  return read_crawl_db(state, crawl_id, [&](Connection& con) { return crawl_resources(con, query); });
}

Result<Json> crawl_resource_kinds(Connection& con, std::string_view view) {
  std::string sql = "SELECT ";
  sql += kResourceKindSql;
  sql += " AS kind, count(*) FROM resources r WHERE ";
  sql += view_condition(view);
  sql += " GROUP BY 1 ORDER BY 1";
  MLK_TRY_ASSIGN(QueryResult result, con.query(sql));
  Json out = Json::array();
  while (result.next()) {
    MLK_TRY_ASSIGN(std::string kind, result.get_text(0));
    MLK_TRY_ASSIGN(std::int64_t count, result.get_int64(1));
    out.push_back(Json::array({std::move(kind), count}));
  }
  return out;
}

Result<Json> crawl_resource_kinds(const AppState& state, std::int64_t crawl_id, std::string_view view) {
  return read_crawl_db(state, crawl_id, [&](Connection& con) { return crawl_resource_kinds(con, view); });
}

}  // namespace mlk::desktop_lib
