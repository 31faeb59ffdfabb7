#include "views/sql_console.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "engine/runtime.h"
#include "util/json.h"
#include "util/text.h"

// DuckDB's allocator is its own build of jemalloc, exported with a prefix.
// Weak: without it the console runs without its arena (DuckDB's memory_limit
// alone).
extern "C" int duckdb_je_mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                                 std::size_t newlen) __attribute__((weak));
// The process heap's, when the application runs on jemalloc.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace mlk::desktop_lib {

namespace {

// ---- Admission -------------------------------------------------------------

// Table functions a console statement may use: they compute rows or describe
// the database and change nothing. The file readers are here so that
// DuckDB's external-access refusal answers them, as for a file named in FROM.
constexpr std::array<std::string_view, 59> kSqlTableFunctions = {
    "range", "generate_series", "unnest", "repeat", "repeat_row", "json_each", "json_tree", "summary",
    "histogram", "histogram_values",
    // The catalog and the database.
    "duckdb_columns", "duckdb_constraints", "duckdb_databases", "duckdb_dependencies", "duckdb_functions",
    "duckdb_indexes", "duckdb_keywords", "duckdb_schemas", "duckdb_sequences", "duckdb_settings", "duckdb_tables",
    "duckdb_types", "duckdb_views", "duckdb_memory", "duckdb_optimizers", "duckdb_variables",
    "duckdb_temporary_files", "duckdb_approx_database_count", "duckdb_connection_count", "pragma_table_info",
    "pragma_show", "pragma_storage_info", "pragma_metadata_info", "pragma_database_size", "pragma_collations",
    "pragma_version", "pragma_platform", "pragma_user_agent", "pg_timezone_names", "icu_calendar_names",
    // Files: refused by enable_external_access.
    "read_csv", "read_csv_auto", "read_parquet", "parquet_scan", "parquet_metadata", "parquet_schema",
    "parquet_file_metadata", "parquet_kv_metadata", "read_json", "read_json_auto", "read_json_objects",
    "read_json_objects_auto", "read_ndjson", "read_ndjson_auto", "read_ndjson_objects", "read_text", "read_blob",
    "glob", "sniff_csv"};

// Scalar functions that write (to the instance's log) or hand SQL text of
// their own to DuckDB's binder, past this admission.
constexpr std::array<std::string_view, 2> kSqlRefusedScalars = {"write_log", "json_serialize_plan"};

// PRAGMAs that DuckDB replaces with a query that reads.
constexpr std::array<std::string_view, 14> kSqlReadingPragmas = {
    "table_info",   "show",         "show_tables",   "show_tables_expanded", "show_databases",
    "database_list", "database_size", "storage_info", "metadata_info",        "collations",
    "functions",    "version",      "platform",      "user_agent"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// A coarse SQL scanner after DuckDB's: words, quoted strings and identifiers
// (single, double and dollar quotes, E'' with backslash escapes), comments
// (-- and nested /* */) and single characters. It finds statement ends and
// the leading keywords; the parser decides everything else.
struct Token {
  enum class Kind { word, quoted, symbol, end } kind = Kind::end;
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool word_start(char c) { return is_ascii_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool word_char(char c) { return word_start(c) || (c >= '0' && c <= '9') || c == '$'; }

class SqlScanner {
 public:
  explicit SqlScanner(std::string_view text, std::size_t pos = 0) : s_(text), pos_(pos) {}

  Token next() {
    skip_space();
    Token t;
    t.begin = pos_;
    if (pos_ >= s_.size()) {
      t.end = pos_;
      return t;
    }
    const char c = s_[pos_];
    if (c == '\'') {
      quoted('\'', false);
      t.kind = Token::Kind::quoted;
    } else if (c == '"') {
      quoted('"', false);
      t.kind = Token::Kind::quoted;
    } else if (c == '$' && dollar_quote()) {
      t.kind = Token::Kind::quoted;
    } else if (word_start(c)) {
      while (pos_ < s_.size() && word_char(s_[pos_])) ++pos_;
      t.kind = Token::Kind::word;
      if (pos_ - t.begin == 1 && (c == 'e' || c == 'E') && pos_ < s_.size() && s_[pos_] == '\'') {
        quoted('\'', true);
        t.kind = Token::Kind::quoted;
      }
    } else if (c >= '0' && c <= '9') {
      while (pos_ < s_.size() && (word_char(s_[pos_]) || s_[pos_] == '.')) ++pos_;
      t.kind = Token::Kind::word;
    } else {
      ++pos_;
      t.kind = Token::Kind::symbol;
    }
    t.end = pos_;
    return t;
  }

  std::string_view text(const Token& t) const { return s_.substr(t.begin, t.end - t.begin); }

 private:
  void skip_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (s_.substr(pos_, 2) == "--") {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.substr(pos_, 2) == "/*") {
        std::size_t depth = 0;
        while (pos_ < s_.size()) {
          if (s_.substr(pos_, 2) == "/*") {
            ++depth;
            pos_ += 2;
          } else if (s_.substr(pos_, 2) == "*/") {
            pos_ += 2;
            if (--depth == 0) break;
          } else {
            ++pos_;
          }
        }
      } else {
        return;
      }
    }
  }

  // From the opening quote at pos_ to just past the closing one (a doubled
  // quote stays inside; with backslashes, a backslash escapes what follows).
  void quoted(char q, bool backslashes) {
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (backslashes && c == '\\') {
        if (pos_ < s_.size()) ++pos_;
      } else if (c == q) {
        if (pos_ < s_.size() && s_[pos_] == q) {
          ++pos_;
        } else {
          return;
        }
      }
    }
  }

  // $tag$ ... $tag$ (the tag may be empty); false, and nothing consumed, when
  // the $ at pos_ does not open one ($1 is a parameter).
  bool dollar_quote() {
    std::size_t i = pos_ + 1;
    if (i < s_.size() && word_start(s_[i])) {
      while (i < s_.size() && word_char(s_[i]) && s_[i] != '$') ++i;
    }
    if (i >= s_.size() || s_[i] != '$') return false;
    const std::string_view tag = s_.substr(pos_, i + 1 - pos_);
    const std::size_t close = s_.find(tag, i + 1);
    pos_ = close == std::string_view::npos ? s_.size() : close + tag.size();
    return true;
  }

  std::string_view s_;
  std::size_t pos_;
};

// The statements of `sql` cut at top-level semicolons; parts without any
// token (only white space and comments) are left out.
std::vector<std::string_view> split_statements(std::string_view sql) {
  std::vector<std::string_view> parts;
  SqlScanner scan(sql);
  std::size_t start = 0;
  bool any = false;
  for (;;) {
    const Token t = scan.next();
    if (t.kind == Token::Kind::end || (t.kind == Token::Kind::symbol && sql[t.begin] == ';')) {
      if (any) parts.push_back(sql.substr(start, t.begin - start));
      if (t.kind == Token::Kind::end) return parts;
      start = t.end;
      any = false;
    } else {
      any = true;
    }
  }
}

// What json_serialize_sql shows of a parsed text: whether it parsed as
// SELECT statements only, how many, and the first function the admission
// refuses.
class ParseTreeCheck : public JsonEventHandler {
 public:
  bool failed = false;  // "error": true, i.e. not only SELECTs
  std::size_t statements = 0;
  std::optional<std::string> refused;

  void begin_object(std::size_t) override { push(true); }
  void begin_array(std::size_t) override { push(false); }
  void end_array(std::size_t) override { frames_.pop_back(); }
  void end_object(std::size_t) override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.table_function && !listed(kSqlTableFunctions, f.table_function_name)) {
      refuse(f.table_function_name.empty() ? std::string("?") : f.table_function_name);
    }
    if (f.key == "function" && !frames_.empty()) frames_.back().table_function_name = f.function_name;
  }
  void key(std::string_view k, std::size_t) override { frames_.back().pending = std::string(k); }
  void string_value(std::string_view v, JsonSpan) override {
    Frame& f = frames_.back();
    if (!f.object) return;
    if (f.pending == "type" && v == "TABLE_FUNCTION") f.table_function = true;
    if (f.pending == "function_name") {
      f.function_name = std::string(v);
      if (listed(kSqlRefusedScalars, v)) refuse(f.function_name);
    }
  }
  void bool_value(bool v, JsonSpan) override {
    if (frames_.size() == 1 && frames_.back().pending == "error") failed = v;
  }

 private:
  struct Frame {
    bool object = false;
    std::string key;      // this container's key in its parent object
    std::string pending;  // the key whose value comes next
    bool table_function = false;
    std::string function_name;        // "function_name" of this object
    std::string table_function_name;  // "function_name" of its "function"
  };
  void push(bool object) {
    Frame f;
    f.object = object;
    if (!frames_.empty() && frames_.back().object) f.key = frames_.back().pending;
    // The statements: objects in the root's array "statements".
    if (object && frames_.size() == 2 && frames_[1].key == "statements") ++statements;
    frames_.push_back(std::move(f));
  }
  void refuse(std::string name) {
    if (!refused) refused = std::move(name);
  }
  std::vector<Frame> frames_;
};

// The parse tree of `text` as json_serialize_sql shows it (parsed only,
// nothing bound or run).
Result<ParseTreeCheck> check_parse_tree(Connection& con, std::string_view text) {
  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare("SELECT json_serialize_sql(?::VARCHAR)"));
  MLK_TRY_ASSIGN(QueryResult r, statement.query(text));
  if (!r.next()) return Error(std::string(kSqlStatementRefusedMessage));
  const std::string json = r.text(0);
  ParseTreeCheck check;
  JsonReadOptions options;
  options.max_depth = std::numeric_limits<std::size_t>::max();
  if (!read_json_events(json, check, options)) return Error(std::string(kSqlStatementRefusedMessage));
  return check;
}

// `text` is exactly one SELECT whose functions are all admitted.
Status admit_select(Connection& con, std::string_view text) {
  MLK_TRY_ASSIGN(ParseTreeCheck check, check_parse_tree(con, text));
  if (check.failed || check.statements != 1) return Error(std::string(kSqlStatementRefusedMessage));
  if (check.refused) return Error(std::string(kSqlFunctionRefusedMessage) + *check.refused);
  return ok();
}

// Admits one statement's text and gives the type its prepared statement
// must have.
Result<int> admit_statement(Connection& con, std::string_view text) {
  MLK_TRY_ASSIGN(ParseTreeCheck check, check_parse_tree(con, text));
  if (!check.failed) {
    if (check.statements != 1) return Error(std::string(kSqlSplitFailedMessage));
    if (check.refused) return Error(std::string(kSqlFunctionRefusedMessage) + *check.refused);
    return DUCKDB_STATEMENT_TYPE_SELECT;
  }
  SqlScanner scan(text);
  const Token first = scan.next();
  const std::string keyword = first.kind == Token::Kind::word ? ascii_lower(scan.text(first)) : std::string();
  if (keyword == "explain") {
    Token t = scan.next();
    if (t.kind == Token::Kind::word && ascii_lower(scan.text(t)) == "analyze") t = scan.next();
    if (t.kind == Token::Kind::symbol && text[t.begin] == '(') {
      for (int depth = 1; depth > 0;) {
        t = scan.next();
        if (t.kind == Token::Kind::end) return Error(std::string(kSqlStatementRefusedMessage));
        if (t.kind == Token::Kind::symbol && text[t.begin] == '(') ++depth;
        if (t.kind == Token::Kind::symbol && text[t.begin] == ')') --depth;
      }
      t = scan.next();
    }
    MLK_TRY(admit_select(con, text.substr(t.begin)));
    return DUCKDB_STATEMENT_TYPE_EXPLAIN;
  }
  if (keyword == "call") {
    MLK_TRY(admit_select(con, "SELECT * FROM " + std::string(text.substr(first.end))));
    return DUCKDB_STATEMENT_TYPE_CALL;
  }
  if (keyword == "pragma") {
    const Token name = scan.next();
    if (name.kind != Token::Kind::word || !listed(kSqlReadingPragmas, scan.text(name))) {
      return Error(std::string(kSqlPragmaRefusedMessage));
    }
    // DuckDB has replaced it with its query by the time it is prepared.
    return DUCKDB_STATEMENT_TYPE_SELECT;
  }
  return Error(std::string(kSqlStatementRefusedMessage));
}

// One admitted statement, extracted from its own text.
struct Admitted {
  ExtractedStatements extracted;
  int type = DUCKDB_STATEMENT_TYPE_INVALID;
};

// Splits the trimmed text into statements and admits every one before any
// runs. An empty list: no statement at all.
Result<std::vector<Admitted>> admit_all(Connection& con, std::string_view sql) {
  MLK_TRY_ASSIGN(ExtractedStatements whole, con.extract_statements(sql));
  std::vector<Admitted> out;
  if (whole.size() == 0) return out;
  std::vector<std::string_view> parts;
  if (whole.size() == 1) {
    parts.push_back(sql);
  } else {
    parts = split_statements(sql);
    if (parts.size() != whole.size()) return Error(std::string(kSqlSplitFailedMessage));
  }
  for (std::string_view part : parts) {
    Admitted a;
    if (parts.size() == 1) {
      a.extracted = std::move(whole);
    } else {
      MLK_TRY_ASSIGN(a.extracted, con.extract_statements(part));
      if (a.extracted.size() != 1) return Error(std::string(kSqlSplitFailedMessage));
    }
    MLK_TRY_ASSIGN(a.type, admit_statement(con, part));
    out.push_back(std::move(a));
  }
  return out;
}

// ---- Memory: arenas with a cap ---------------------------------------------

// jemalloc's extent hooks (jemalloc 5), as its header declares them.
struct ExtentHooks;
using ExtentAlloc = void*(ExtentHooks*, void*, std::size_t, std::size_t, bool*, bool*, unsigned);
using ExtentDalloc = bool(ExtentHooks*, void*, std::size_t, bool, unsigned);
using ExtentDestroy = void(ExtentHooks*, void*, std::size_t, bool, unsigned);
using ExtentCommit = bool(ExtentHooks*, void*, std::size_t, std::size_t, std::size_t, unsigned);
using ExtentSplit = bool(ExtentHooks*, void*, std::size_t, std::size_t, std::size_t, bool, unsigned);
using ExtentMerge = bool(ExtentHooks*, void*, std::size_t, void*, std::size_t, bool, unsigned);
struct ExtentHooks {
  ExtentAlloc* alloc;
  ExtentDalloc* dalloc;
  ExtentDestroy* destroy;
  ExtentCommit* commit;
  ExtentCommit* decommit;
  ExtentCommit* purge_lazy;
  ExtentCommit* purge_forced;
  ExtentSplit* split;
  ExtentMerge* merge;
};

using Mallctl = int(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc has at most 4095 arenas.
constexpr std::size_t kMaxArenas = 4096;

// The capped arenas of one jemalloc build: per arena index the bytes mapped
// and the cap (0: not a console arena). `hooks` comes first: jemalloc hands
// its address back to every hook, which finds the rest from it.
struct CappedAllocator {
  ExtentHooks hooks;
  Mallctl* mallctl;
  ExtentHooks* defaults;
  std::array<std::atomic<std::uint64_t>, kMaxArenas> mapped;
  std::array<std::atomic<std::uint64_t>, kMaxArenas> cap;
};
static_assert(std::is_standard_layout_v<CappedAllocator>);

CappedAllocator& allocator_of(ExtentHooks* hooks) { return *reinterpret_cast<CappedAllocator*>(hooks); }

// Maps through jemalloc's own hooks while the arena stays within its cap;
// nullptr makes jemalloc fail the allocation: DuckDB's allocator answers it
// with its out-of-memory error, the process heap with std::bad_alloc.
// jemalloc keeps what it maps for reuse (purging the pages it does not use),
// so an arena never maps more than its cap over its whole life.
void* arena_alloc(ExtentHooks* self, void* new_addr, std::size_t size, std::size_t alignment, bool* zero,
                  bool* commit, unsigned index) {
  CappedAllocator& a = allocator_of(self);
  if (index >= kMaxArenas) return nullptr;
  // Cap 0: the arena is being made (its own records); counted, not capped.
  const std::uint64_t cap = a.cap[index].load();
  if (a.mapped[index].fetch_add(size) + size > cap && cap != 0) {
    a.mapped[index].fetch_sub(size);
    return nullptr;
  }
  void* p = a.defaults->alloc(a.defaults, new_addr, size, alignment, zero, commit, index);
  if (p == nullptr) a.mapped[index].fetch_sub(size);
  return p;
}
bool arena_dalloc(ExtentHooks* self, void* addr, std::size_t size, bool committed, unsigned index) {
  CappedAllocator& a = allocator_of(self);
  const bool kept = a.defaults->dalloc == nullptr || a.defaults->dalloc(a.defaults, addr, size, committed, index);
  if (!kept && index < kMaxArenas) a.mapped[index].fetch_sub(size);
  return kept;
}
void arena_destroy(ExtentHooks* self, void* addr, std::size_t size, bool committed, unsigned index) {
  CappedAllocator& a = allocator_of(self);
  if (a.defaults->destroy != nullptr) a.defaults->destroy(a.defaults, addr, size, committed, index);
  if (index < kMaxArenas) a.mapped[index].fetch_sub(size);
}
bool arena_commit(ExtentHooks* self, void* p, std::size_t s, std::size_t o, std::size_t l, unsigned i) {
  ExtentHooks* d = allocator_of(self).defaults;
  return d->commit == nullptr || d->commit(d, p, s, o, l, i);
}
bool arena_decommit(ExtentHooks* self, void* p, std::size_t s, std::size_t o, std::size_t l, unsigned i) {
  ExtentHooks* d = allocator_of(self).defaults;
  return d->decommit == nullptr || d->decommit(d, p, s, o, l, i);
}
bool arena_purge_lazy(ExtentHooks* self, void* p, std::size_t s, std::size_t o, std::size_t l, unsigned i) {
  ExtentHooks* d = allocator_of(self).defaults;
  return d->purge_lazy == nullptr || d->purge_lazy(d, p, s, o, l, i);
}
bool arena_purge_forced(ExtentHooks* self, void* p, std::size_t s, std::size_t o, std::size_t l, unsigned i) {
  ExtentHooks* d = allocator_of(self).defaults;
  return d->purge_forced == nullptr || d->purge_forced(d, p, s, o, l, i);
}
bool arena_split(ExtentHooks* self, void* p, std::size_t s, std::size_t sa, std::size_t sb, bool c, unsigned i) {
  ExtentHooks* d = allocator_of(self).defaults;
  return d->split == nullptr || d->split(d, p, s, sa, sb, c, i);
}
bool arena_merge(ExtentHooks* self, void* p, std::size_t sa, void* q, std::size_t sb, bool c, unsigned i) {
  ExtentHooks* d = allocator_of(self).defaults;
  return d->merge == nullptr || d->merge(d, p, sa, q, sb, c, i);
}

CappedAllocator* make_allocator(Mallctl* mallctl) {
  auto* a = new CappedAllocator{{arena_alloc, arena_dalloc, arena_destroy, arena_commit, arena_decommit,
                                 arena_purge_lazy, arena_purge_forced, arena_split, arena_merge},
                                mallctl,
                                nullptr,
                                {},
                                {}};
  for (std::size_t i = 0; i < kMaxArenas; ++i) {
    a->mapped[i].store(0);
    a->cap[i].store(0);
  }
  return a;
}

// DuckDB's allocator (its own jemalloc build) and the process heap (the
// application links jemalloc as its malloc; sanitizer builds do not). Never
// destroyed: arenas outlive everything.
CappedAllocator* duckdb_allocator() {
  static CappedAllocator* a = duckdb_je_mallctl != nullptr ? make_allocator(duckdb_je_mallctl) : nullptr;
  return a;
}
CappedAllocator* heap_allocator() {
  static CappedAllocator* a = mallctl != nullptr ? make_allocator(mallctl) : nullptr;
  return a;
}

void purge_arena(CappedAllocator& a, unsigned index) {
  const std::string name = "arena." + std::to_string(index) + ".purge";
  a.mallctl(name.c_str(), nullptr, nullptr, nullptr, 0);
}

// Console arenas of one allocator are made once and reused (jemalloc cannot
// safely drop an arena that other threads' caches may still point into);
// each serves one console query at a time, and only arenas made with the
// same cap are shared.
class ArenaPool {
 public:
  explicit ArenaPool(CappedAllocator* allocator) : a_(allocator) {}

  // An idle arena with this cap (made when none is idle); none when the
  // allocator is absent or cannot give one.
  std::optional<unsigned> acquire(std::uint64_t cap) {
    if (a_ == nullptr) return std::nullopt;
    std::lock_guard g(mu_);
    for (Slot& s : slots_) {
      if (!s.busy && s.cap == cap) {
        s.busy = true;
        purge_arena(*a_, s.index);
        return s.index;
      }
    }
    if (a_->defaults == nullptr) {
      ExtentHooks* defaults = nullptr;
      std::size_t len = sizeof(defaults);
      if (a_->mallctl("arena.0.extent_hooks", &defaults, &len, nullptr, 0) != 0 || defaults == nullptr) {
        return std::nullopt;
      }
      a_->defaults = defaults;
    }
    unsigned index = 0;
    std::size_t len = sizeof(index);
    ExtentHooks* hooks = &a_->hooks;
    if (a_->mallctl("arenas.create", &index, &len, &hooks, sizeof(hooks)) != 0 || index >= kMaxArenas) {
      return std::nullopt;
    }
    a_->cap[index].store(cap);
    slots_.push_back({index, cap, true});
    return index;
  }

  void release(unsigned index) {
    purge_arena(*a_, index);
    std::lock_guard g(mu_);
    for (Slot& s : slots_) {
      if (s.index == index) s.busy = false;
    }
  }

 private:
  struct Slot {
    unsigned index;
    std::uint64_t cap;
    bool busy;
  };
  CappedAllocator* a_;
  std::mutex mu_;
  std::vector<Slot> slots_;
};

ArenaPool& duckdb_pool() {
  static ArenaPool* pool = new ArenaPool(duckdb_allocator());
  return *pool;
}
ArenaPool& heap_pool() {
  static ArenaPool* pool = new ArenaPool(heap_allocator());
  return *pool;
}

// The arenas of one query, by allocator.
struct ConsoleArenas {
  std::optional<unsigned> duckdb;
  std::optional<unsigned> heap;
};

// Makes the calling thread allocate from `arena` of `a` until destroyed;
// then its cached blocks go back and its former arena is restored.
class ArenaBinding {
 public:
  ArenaBinding(CappedAllocator* a, std::optional<unsigned> arena) : a_(a) {
    if (!arena || a_ == nullptr) return;
    unsigned index = *arena;
    std::size_t len = sizeof(previous_);
    bound_ = a_->mallctl("thread.arena", &previous_, &len, &index, sizeof(index)) == 0;
  }
  ~ArenaBinding() {
    if (!bound_) return;
    a_->mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    a_->mallctl("thread.arena", nullptr, nullptr, &previous_, sizeof(previous_));
  }
  ArenaBinding(const ArenaBinding&) = delete;
  ArenaBinding& operator=(const ArenaBinding&) = delete;

 private:
  CappedAllocator* a_;
  unsigned previous_ = 0;
  bool bound_ = false;
};

// Both bindings of a console thread.
struct ConsoleBinding {
  explicit ConsoleBinding(const ConsoleArenas& arenas)
      : duckdb(duckdb_allocator(), arenas.duckdb), heap(heap_allocator(), arenas.heap) {}
  ArenaBinding duckdb;
  ArenaBinding heap;
};

// The console arenas for the length of one query.
class ArenaLease {
 public:
  explicit ArenaLease(const SqlLimits& limits)
      : arenas_{duckdb_pool().acquire(limits.memory_limit), heap_pool().acquire(limits.heap_limit)} {}
  ~ArenaLease() {
    if (arenas_.duckdb) duckdb_pool().release(*arenas_.duckdb);
    if (arenas_.heap) heap_pool().release(*arenas_.heap);
  }
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  const ConsoleArenas& arenas() const { return arenas_; }

 private:
  ConsoleArenas arenas_;
};

// ---- Threads ---------------------------------------------------------------

unsigned console_threads() { return std::min(4u, std::max(1u, std::thread::hardware_concurrency())); }

// The console's instance starts no threads of its own (external_threads =
// threads): the calling thread and these run its tasks, all bound to the
// console's arena. Stops and joins them when destroyed.
class TaskThreads {
 public:
  TaskThreads(duckdb_database db, unsigned count, const ConsoleArenas& arenas) {
    for (unsigned i = 0; i < count; ++i) {
      duckdb_task_state state = duckdb_create_task_state(db);
      if (state == nullptr) break;
      states_.push_back(state);
    }
    for (duckdb_task_state state : states_) {
      threads_.emplace_back([this, state, arenas] {
        {
          ConsoleBinding bound(arenas);
          duckdb_execute_tasks_state(state);
        }
        ended_.fetch_add(1);
      });
    }
  }
  ~TaskThreads() {
    // A wake-up goes to any waiting thread, so keep sending them until every
    // thread has seen that it is to stop.
    while (ended_.load() < threads_.size()) {
      for (duckdb_task_state state : states_) duckdb_finish_execution(state);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& t : threads_) t.join();
    for (duckdb_task_state& state : states_) duckdb_destroy_task_state(state);
  }
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

 private:
  std::vector<duckdb_task_state> states_;
  std::atomic<std::size_t> ended_{0};
  std::vector<std::thread> threads_;
};

std::vector<std::pair<std::string, std::string>> console_settings(const SqlLimits& limits) {
  const std::string threads = std::to_string(console_threads());
  // temp_directory must come before enable_external_access: DuckDB ignores
  // it silently afterwards. The lock comes last, so that nothing the user
  // runs can change any of them.
  return {{"temp_directory", ""},
          {"access_mode", "READ_ONLY"},
          {"enable_external_access", "false"},
          {"autoinstall_known_extensions", "0"},
          {"autoload_known_extensions", "0"},
          {"memory_limit", std::to_string(limits.memory_limit) + " bytes"},
          {"threads", threads},
          {"external_threads", threads},
          {"lock_configuration", "true"}};
}

// ---- Running ---------------------------------------------------------------

// Interrupts `con` once `deadline` has passed, and again every 50 ms until
// stopped (an interrupt that lands between two statements is not kept by
// DuckDB). Stops and joins when destroyed.
class Watchdog {
 public:
  Watchdog(Connection& con, std::chrono::steady_clock::time_point deadline)
      : thread_([this, &con, deadline] {
          std::unique_lock lock(mu_);
          if (cv_.wait_until(lock, deadline, [this] { return stop_; })) return;
          fired_.store(true);
          do {
            con.interrupt();
          } while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; }));
        }) {}
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void stop() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: starts once the members above exist
};

// ---- The answer's size --------------------------------------------------------

// An upper bound of the JSON text of `bytes` as a string, its quotes
// included: alone (value_to_json's text) or, `nested`, inside a value's debug
// rendering (quoted and escaped there, then escaped again as part of the
// rendering's JSON string). Stops counting once past `budget`.
std::size_t text_bound(std::string_view bytes, bool nested, std::size_t budget) {
  const std::size_t quotes = nested ? 4 : 2;
  if (bytes.size() + quotes > budget) return budget + 1;
  // Invalid UTF-8 is read lossily: a byte may become U+FFFD, three bytes.
  const std::size_t high = is_valid_utf8(bytes) ? 1 : 3;
  std::size_t n = quotes;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      n += nested ? 4 : 2;
    } else if (u < 0x20 || (nested && u == 0x7f)) {
      n += nested ? 7 : 6;
    } else {
      n += u >= 0x80 ? high : 1;
    }
    if (n > budget) return budget + 1;
  }
  return n;
}

std::size_t digit_count(__int128 v) {
  std::size_t n = v < 0 ? 2 : 1;
  while (v >= 10 || v <= -10) {
    v /= 10;
    ++n;
  }
  return n;
}

// An upper bound of the debug rendering of a value that is not a list, as
// part of a JSON string.
std::size_t scalar_bound(const QueryResult::Cell& cell, std::size_t budget) {
  if (cell.is_null()) return 4;
  if (is_integer_type(cell.type_id())) return 11 + digit_count(cell.integer().value_or(0));
  switch (cell.type_id()) {
    case DUCKDB_TYPE_VARCHAR:
      return 6 + text_bound(cell.bytes().value_or(std::string_view()), true, budget);
    case DUCKDB_TYPE_BLOB:
      return 8 + 5 * cell.bytes().value_or(std::string_view()).size();
    case DUCKDB_TYPE_ENUM:
      return 6 + text_bound(cell.enum_label().value_or(std::string_view()), true, budget);
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_DATE:
      return 20;
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
      return 40;
    case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_DECIMAL:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_NS:
    case DUCKDB_TYPE_TIME_TZ:
    case DUCKDB_TYPE_INTERVAL:
    case DUCKDB_TYPE_UUID:
      return 96;
    default:
      // The kind's name and the type's name in angle brackets.
      return 16 + 6 * cell.type_name().size();
  }
}

bool is_list_value(const QueryResult::Cell& cell) {
  return (cell.type_id() == DUCKDB_TYPE_LIST || cell.type_id() == DUCKDB_TYPE_ARRAY) && !cell.is_null();
}

// An upper bound of the JSON text of value_to_json(cell), read before the
// value is converted; budget + 1 as soon as it is past `budget`, so at most
// about budget / 2 list elements are visited. Nested lists are walked with
// an explicit stack.
std::size_t json_bound(const QueryResult::Cell& cell, std::size_t budget) {
  if (cell.is_null()) return 4;
  const int type = cell.type_id();
  if (type == DUCKDB_TYPE_VARCHAR) return text_bound(cell.bytes().value_or(std::string_view()), false, budget);
  if (is_integer_type(type) || type == DUCKDB_TYPE_BOOLEAN || type == DUCKDB_TYPE_FLOAT || type == DUCKDB_TYPE_DOUBLE) {
    return 48;
  }
  if (!is_list_value(cell)) return 2 + scalar_bound(cell, budget);
  struct Open {
    QueryResult::Cell list;
    std::size_t size;
    std::size_t next;
  };
  std::vector<Open> stack;
  std::size_t n = 2 + 8;  // the string's quotes, "List([" and "])"
  stack.push_back(Open{cell, cell.list_size(), 0});
  while (!stack.empty() && n <= budget) {
    Open& open = stack.back();
    if (open.next == open.size) {
      stack.pop_back();
      continue;
    }
    if (open.next > 0) n += 2;
    const QueryResult::Cell element = open.list.element(open.next++);
    if (is_list_value(element)) {
      n += 8;
      stack.push_back(Open{element, element.list_size(), 0});  // `open` is not used after this
    } else {
      n += scalar_bound(element, budget);
    }
  }
  return n > budget ? budget + 1 : n;
}

struct Rows {
  Json columns = Json::array();
  Json rows = Json::array();
  bool truncated = false;
};

// Statement i of the admitted ones, prepared; its type must be the one its
// admission expects.
Result<PreparedStatement> prepare_statement(const std::vector<Admitted>& statements, std::size_t i) {
  MLK_TRY_ASSIGN(PreparedStatement statement, statements[i].extracted.prepare(0));
  if (statement.statement_type() != statements[i].type) {
    return Error(std::string(statement.statement_type() == DUCKDB_STATEMENT_TYPE_PRAGMA ? kSqlPragmaRefusedMessage
                                                                                        : kSqlStatementRefusedMessage));
  }
  return statement;
}

// Steps from extraction to the last row read.
Result<Rows> run_statements(Connection& con, std::string_view sql, std::size_t answer_bytes) {
  MLK_TRY_ASSIGN(std::vector<Admitted> statements, admit_all(con, trim_sql(sql)));
  if (statements.empty()) return Error(std::string(kNoSqlStatementMessage));
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    MLK_TRY_ASSIGN(PreparedStatement earlier, prepare_statement(statements, i));
    auto ran = earlier.run();
    if (!ran) return std::move(ran).error();
  }
  MLK_TRY_ASSIGN(PreparedStatement last, prepare_statement(statements, statements.size() - 1));
  if (const std::size_t n = last.parameter_count(); n > 0) {
    return Error("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(n));
  }
  MLK_TRY_ASSIGN(QueryResult result, last.run_streaming());
  Rows out;
  // An upper bound of the answer's JSON text so far: its keys and the other
  // members, the column names, then each value before it is converted.
  std::size_t size = 64;
  auto add = [&size, answer_bytes](std::size_t bytes) {
    size += bytes + 1;  // and the comma or bracket after it
    return size <= answer_bytes;
  };
  for (const ColumnInfo& c : result.columns()) {
    if (!add(text_bound(c.name, false, answer_bytes))) return Error(std::string(kSqlAnswerTooLargeMessage));
    out.columns.push_back(c.name);
  }
  while (result.next()) {
    if (out.rows.size() == kSqlRowCap) {
      out.truncated = true;
      break;
    }
    Json row = Json::array();
    for (std::size_t c = 0; c < result.column_count(); ++c) {
      const QueryResult::Cell cell = result.cell(c);
      if (!add(json_bound(cell, answer_bytes - std::min(size, answer_bytes)))) {
        return Error(std::string(kSqlAnswerTooLargeMessage));
      }
      row.push_back(value_to_json(cell));
    }
    if (!add(1)) return Error(std::string(kSqlAnswerTooLargeMessage));
    out.rows.push_back(std::move(row));
  }
  if (!out.truncated) MLK_TRY(result.status());
  return out;
}

// Thrown to release a connection that failed its closing check while an
// exception is in flight (see the header).
struct ConnectionBroken {
  Error error;
};

// From the console's open to its answer; every DuckDB object of the query
// lives in here.
Result<Json> run_console(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits,
                         const ConsoleArenas& arenas) {
  MLK_TRY_ASSIGN(std::shared_ptr<Database> db, Database::open_private(path, console_settings(limits)));
  TaskThreads helpers(db->raw(), console_threads() - 1, arenas);
  MLK_TRY_ASSIGN(Connection con, db->connect());
  const auto start = std::chrono::steady_clock::now();
  Result<Rows> rows = [&] {
    Watchdog watchdog(con, start + limits.deadline);
    Result<Rows> r = run_statements(con, sql, limits.answer_bytes);
    watchdog.stop();
    if (!r && watchdog.fired()) return Result<Rows>(Error(std::string(kSqlDeadlineMessage)));
    return r;
  }();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (auto closing = con.query("SELECT 1"); !closing) {
    throw ConnectionBroken{rows ? std::move(closing).error() : std::move(rows).error()};
  }
  if (!rows) return std::move(rows).error();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  Json answer = Json::object();
  answer["columns"] = std::move(rows->columns);
  answer["rows"] = std::move(rows->rows);
  answer["truncated"] = rows->truncated;
  answer["elapsed_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms));
  return answer;
}

}  // namespace

std::string_view trim_sql(std::string_view sql) {
  std::string_view t = trim_white_space(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  return t;
}

Result<Json> run_sql_blocking(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits) {
  {
    MLK_TRY_ASSIGN(Connection check, open_crawl_db(path));
  }
  ArenaLease lease(limits);
  ConsoleBinding bound(lease.arenas());
  try {
    return run_console(path, sql, limits, lease.arenas());
  } catch (ConnectionBroken& broken) {
    return std::move(broken.error);
  } catch (const std::bad_alloc&) {
    return Error(std::string(kSqlOutOfMemoryMessage));
  } catch (const std::exception& e) {
    return Error(std::string(kSqlTaskFailedMessage) + ": " + e.what());
  }
}

Result<Json> run_sql(const AppState& state, std::int64_t crawl_id, std::string_view sql) {
  MLK_TRY_ASSIGN(std::filesystem::path path, ensure_not_running(state, crawl_id));
  auto job = std::make_shared<std::packaged_task<Result<Json>()>>(
      [path = std::move(path), text = std::string(sql)] { return run_sql_blocking(path, text); });
  auto answer = job->get_future();
  asio::post(blocking_pool(), [job] { (*job)(); });
  try {
    return answer.get();
  } catch (const std::exception& e) {
    return Error(std::string(kSqlTaskFailedMessage) + ": " + e.what());
  } catch (...) {
    return Error(std::string(kSqlTaskFailedMessage));
  }
}

}  // namespace mlk::desktop_lib
