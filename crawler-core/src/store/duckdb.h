// A small RAII layer over the DuckDB C API.
//
// - Database: one open DuckDB instance. File databases are opened through the
//   process-wide registry (open_database, db_registry.h), which keeps exactly
//   one instance per file, however the path reaches it (another spelling, a
//   symbolic or hard link): a second open of the same file in this process
//   gets the same instance (same access mode) or a clear error (other access
//   mode, or the file is ATTACHed elsewhere; kHeldReadWriteMessage when this
//   process holds it read-write). Extension auto-install/auto-load are always
//   off.
// - Connection: execute() runs SQL text (several statements allowed), query()
//   returns a QueryResult, prepare() a PreparedStatement with positional
//   parameters ($1 or ?, numbered from 1). attach() ATTACHes a file database
//   through the registry (a path that is not valid UTF-8 is named with U+FFFD
//   in place of its invalid bytes).
// - Lifetimes: every PreparedStatement, Appender and QueryResult keeps the
//   connection it came from, and so its Database, alive: each may outlive the
//   Connection and Database it was made from and keeps working. A file's
//   instance closes (and leaves the registry) when the last of them is gone.
// - QueryResult: a cursor read chunk by chunk straight from DuckDB's vectors.
//   next() moves to the next row; typed getters convert or return an error
//   carrying the conversion failure. text() of nested or unknown types is an
//   opaque "<TYPE>"; cast them to VARCHAR in SQL to see their values. cell()
//   gives the raw value of a cell for callers that convert values themselves
//   (128-bit integers, DECIMAL digits, dates, times and timestamps with their
//   unit, intervals, BLOB bytes, ENUM labels, LIST and ARRAY elements);
//   STRUCT, MAP, UNION and unknown types stay opaque there too.
// - Database::open_private(path, settings): a read-only instance of a file
//   outside the registry, handed to no one else (a console that runs the
//   user's own SQL with its own locked settings); refused like an ATTACH
//   while this process holds the file read-write, and while it is open a
//   read-write open or ATTACH of the file is refused.
// - Connection::extract_statements() splits SQL text into statements the way
//   DuckDB's parser does; PreparedStatement::run_streaming() runs a statement whose
//   rows are computed chunk by chunk as next() asks for them (a read error
//   ends next(); QueryResult::status() then carries DuckDB's text).
// - Appender: bulk inserts into one table, columns in table order. When every
//   column is BOOLEAN, an integer type, FLOAT, DOUBLE, VARCHAR or BLOB, rows
//   are written straight into data chunks (fast path; numbers and booleans
//   appended to a VARCHAR column become their text, integers must fit their
//   column); otherwise each value goes through DuckDB's own casts. The first
//   failing append makes end_row() fail; after any failure the appender must
//   be dropped. Dropping an appender that was not closed writes the whole rows
//   it accepted.
// Text handed to DuckDB (bound parameters, appended values) is valid UTF-8:
// invalid bytes are replaced with U+FFFD first.
// Every error carries DuckDB's own error text.
#pragma once

#include <duckdb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

namespace mlk {

enum class DbAccess { read_write, read_only };

struct DatabaseOptions {
  DbAccess access = DbAccess::read_write;
  // Further DuckDB settings (name, value), e.g. {"threads", "4"}. Unknown
  // names make the open fail with DuckDB's message.
  std::vector<std::pair<std::string, std::string>> settings;
  // For a read-only open that starts a new instance: how long the registry
  // keeps that instance open after its last holder lets go, so that the next
  // read-only open of the file finds its catalog and cached blocks ready
  // (each read-only open made while it is kept starts the time again). A
  // kept instance is closed first when anything else needs the file: a
  // read-write open or ATTACH of it, and an open that finds the file or its
  // write-ahead log no longer as it was kept (other size, change time or
  // identity, or gone); the registry keeps at most two files. Zero: the
  // instance closes with its last holder.
  std::chrono::milliseconds keep_open{0};
};

class Connection;
namespace detail {
struct ConnectionHandle;  // a DuckDB connection shared by what is made from it
}

class Database : public std::enable_shared_from_this<Database> {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A new in-memory database (not shared, not registered).
  static Result<std::shared_ptr<Database>> open_in_memory(const DatabaseOptions& options = {});

  // A read-only instance of the file at `path` that is not registered, so no
  // other opener is handed it. `settings` are set in their order (access_mode
  // READ_ONLY first unless they name it; another access_mode is refused) and
  // nothing else is set. Failures: "failed to
  // create config"; "set {name}:{value} error" for a refused setting; the
  // registry's refusal while this process holds the file read-write;
  // DuckDB's open error.
  static Result<std::shared_ptr<Database>> open_private(
      const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& settings);

  // Opens one connection to this database.
  Result<Connection> connect();

  // The file's path with every symbolic link resolved (for a file with several
  // hard links, the name it was first opened under); empty for an in-memory
  // database.
  const std::filesystem::path& path() const { return path_; }
  DbAccess access() const { return access_; }
  duckdb_database raw() const { return db_; }

 private:
  friend class DatabaseRegistry;
  Database() = default;
  duckdb_database db_ = nullptr;
  std::filesystem::path path_;
  DbAccess access_ = DbAccess::read_write;
  std::function<void()> on_close_;
};

// The outermost message of the registry's refusal to open or attach a file
// that this process holds read-write (opened read-write, or attached
// read-write elsewhere); the canonical path is its cause.
inline constexpr std::string_view kHeldReadWriteMessage = "database file is held read-write in this process";

// Opens the file database at `path` through the process-wide registry (see
// the header comment). A read-write open creates the file when missing (a
// dangling symbolic link: at its target); a read-only open of a missing file
// fails. The instance closes when the last shared_ptr (and everything made
// from it: connections, statements, appenders, results) is gone, or, opened
// with `keep_open`, when the registry stops keeping it.
Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path,
                                                const DatabaseOptions& options = {});

// Stops keeping every instance kept open (DatabaseOptions::keep_open); each
// closes unless something else still holds it.
void close_kept_databases();

// Starts `warm_up` on `db` when the registry keeps it (keep_open) and no
// warm-up has started on it yet; otherwise does nothing. It runs in the
// background, on a thread and a connection of its own, to read ahead what
// the instance's holders are about to ask for (the blocks it reads stay in
// the instance's cache). When the registry stops keeping the instance it
// interrupts the connection's statements, again and again until `warm_up`
// returns, and only then lets go of it: a warm-up ends at its first failed
// statement.
void warm_up_kept_database(const std::shared_ptr<Database>& db, std::function<void(Connection&)> warm_up);

// Waits until every warm-up started so far has ended: for tests and
// benchmarks.
void wait_for_warm_ups();

// How a database file and its write-ahead log (the path plus ".wal") stand on
// disk: identity, size, modification and change times. Any write,
// replacement or removal of either changes it.
struct DatabaseFileStamp {
  struct File {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const File&) const = default;
  };
  File db;
  File wal;
  bool operator==(const DatabaseFileStamp&) const = default;
};

DatabaseFileStamp database_file_stamp(const std::filesystem::path& path);

// Held while a file is ATTACHed to some database; see Connection::attach.
class AttachLease {
 public:
  AttachLease() = default;
  ~AttachLease();
  AttachLease(AttachLease&& other) noexcept : release_(std::move(other.release_)) { other.release_ = nullptr; }
  AttachLease& operator=(AttachLease&& other) noexcept;
  AttachLease(const AttachLease&) = delete;
  AttachLease& operator=(const AttachLease&) = delete;

 private:
  friend class DatabaseRegistry;
  std::function<void()> release_;
};

// Reserves the file at `path` (matched like open_database) for an ATTACH in
// this process: refused while the file is open read-write here (or attached
// read-write elsewhere), and a read-write reservation is refused while the
// file is open or attached at all. Prefer Connection::attach, which takes the
// lease itself.
Result<AttachLease> lease_attach(const std::filesystem::path& path, DbAccess access);

// Whether a DuckDB type id is one of the signed and unsigned integer types of
// up to 64 bits, or HUGEINT.
bool is_integer_type(int type_id);

// One result column: name and DuckDB type id (ids unknown to this header can
// appear, e.g. 40 for GEOMETRY).
struct ColumnInfo {
  std::string name;
  int type_id = 0;
  std::string type_name;  // "VARCHAR", "BIGINT", "DECIMAL(18,3)", "TYPE_40" ...
};

// The unit of a TIME or TIMESTAMP value and its count of those units (since
// midnight, or since the Unix epoch).
enum class TimeUnit : std::uint8_t { second, millisecond, microsecond, nanosecond };
struct TimeCount {
  TimeUnit unit = TimeUnit::microsecond;
  std::int64_t count = 0;
};

struct IntervalValue {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t micros = 0;
};

// A DECIMAL as its unscaled integer and scale: 12.50 is {1250, 2}.
struct DecimalValue {
  __int128 unscaled = 0;
  std::uint8_t scale = 0;
};

class QueryResult {
  struct Level;

 public:
  // One value of the current row: a cell, or an element of a LIST or ARRAY
  // cell. Valid until the next call of next(). Each read answers none when
  // the value is NULL or of another type.
  class Cell {
   public:
    // DuckDB's type id (DUCKDB_TYPE_*; ids beyond the header's list can
    // appear) and the type's name as in ColumnInfo.
    int type_id() const;
    const std::string& type_name() const;
    bool is_null() const;

    std::optional<bool> boolean() const;
    // TINYINT ... BIGINT, UTINYINT ... UBIGINT and HUGEINT, exact.
    std::optional<__int128> integer() const;
    std::optional<unsigned __int128> uhugeint() const;
    std::optional<DecimalValue> decimal() const;
    // FLOAT (widened) and DOUBLE.
    std::optional<double> floating() const;
    // DATE: days since 1970-01-01.
    std::optional<std::int32_t> date_days() const;
    // TIME (microseconds), TIME_NS (nanoseconds), TIME WITH TIME ZONE (its
    // local microseconds).
    std::optional<TimeCount> time_of_day() const;
    // TIMESTAMP_S, _MS, TIMESTAMP (microseconds), _NS and TIMESTAMP WITH TIME
    // ZONE (microseconds, UTC).
    std::optional<TimeCount> timestamp() const;
    std::optional<IntervalValue> interval() const;
    // The bytes of a VARCHAR or BLOB, without a copy.
    std::optional<std::string_view> bytes() const;
    std::optional<std::string_view> enum_label() const;
    // LIST and ARRAY: the number of elements (0 for NULL and other types)
    // and element i < list_size().
    std::size_t list_size() const;
    Cell element(std::size_t i) const;
    // As QueryResult::text.
    std::string text() const;

   private:
    friend class QueryResult;
    Cell(const Level* level, std::size_t row) : level_(level), row_(row) {}
    bool physical_integer(__int128& out) const;
    const Level* level_;
    std::size_t row_;
  };

  QueryResult() = default;
  ~QueryResult();
  QueryResult(QueryResult&& other) noexcept;
  QueryResult& operator=(QueryResult&& other) noexcept;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;

  std::size_t column_count() const { return columns_.size(); }
  const std::vector<ColumnInfo>& columns() const { return columns_; }
  const std::string& column_name(std::size_t col) const { return columns_[col].name; }
  int column_type(std::size_t col) const { return columns_[col].type_id; }
  // Rows changed by an INSERT/UPDATE/DELETE.
  std::uint64_t rows_changed() const { return rows_changed_; }

  // Moves to the next row (the first call moves to the first row). False at
  // the end.
  bool next();
  // DuckDB's error once next() stopped early (a streaming result whose
  // query failed part-way); ok otherwise.
  Status error() const;

  // Accessors of the current row. `col` must be < column_count().
  Cell cell(std::size_t col) const;
  bool is_null(std::size_t col) const;
  // Any type as text ("" for NULL): numbers in decimal, booleans "true" /
  // "false", dates and times in ISO form, BLOB bytes as they are.
  std::string text(std::size_t col) const;
  std::optional<std::string> opt_text(std::size_t col) const;
  // The bytes of a VARCHAR/BLOB cell without a copy, valid until next();
  // empty for NULL and for other types.
  std::string_view text_view(std::size_t col) const;

  // Typed reads: NULL and values that do not convert give an error naming
  // the column. Integers read from any integer type (HUGEINT and UBIGINT
  // included) and integral DECIMALs when in range; doubles from any number;
  // booleans from BOOLEAN only; texts from any type.
  Result<std::string> get_text(std::size_t col) const;
  Result<std::int64_t> get_int64(std::size_t col) const;
  Result<std::uint64_t> get_uint64(std::size_t col) const;
  Result<std::uint32_t> get_uint32(std::size_t col) const;
  Result<double> get_double(std::size_t col) const;
  Result<bool> get_bool(std::size_t col) const;
  // As above, NULL giving none.
  Result<std::optional<std::string>> get_opt_text(std::size_t col) const;
  Result<std::optional<std::int64_t>> get_opt_int64(std::size_t col) const;
  Result<std::optional<double>> get_opt_double(std::size_t col) const;
  Result<std::optional<bool>> get_opt_bool(std::size_t col) const;

  // DuckDB's error when reading a streamed result failed (next() then
  // answered false); ok otherwise.
  Status status() const;

  // Reads every remaining row through `map` (const QueryResult& -> Result<T>);
  // stops at the first error.
  template <class Map>
  auto collect(Map&& map);

 private:
  friend class Connection;
  friend class PreparedStatement;
  // One level of a column's type: the column's own, then for a LIST or
  // ARRAY the elements' type, and so on down (a chain: other nested types end
  // it). Levels of one column are contiguous, the column's first.
  struct Level {
    int type_id = 0;
    int physical = 0;         // type id the vector data is laid out as
    std::uint8_t scale = 0;   // DECIMAL
    std::uint64_t array_size = 0;  // ARRAY
    std::string type_name;
    std::vector<std::string> dictionary;  // ENUM
    bool has_child = false;   // the next level holds this one's elements
    // The current chunk's vector of this level.
    void* data = nullptr;
    std::uint64_t* validity = nullptr;
  };
  static Result<QueryResult> from(duckdb_result& raw, std::shared_ptr<detail::ConnectionHandle> con,
                                  bool streamed = false);
  Error conversion_error(std::size_t col, std::string_view target) const;
  // The integer value of an integer column (wide enough for HUGEINT; the
  // unscaled value of a DECIMAL, the index of an ENUM).
  bool read_integer(std::size_t col, __int128& out) const;

  std::shared_ptr<detail::ConnectionHandle> con_;  // kept alive while the result lives
  duckdb_result result_{};
  bool owns_ = false;
  std::vector<ColumnInfo> columns_;
  std::vector<std::vector<Level>> levels_;  // per column
  duckdb_data_chunk chunk_ = nullptr;
  std::size_t chunk_size_ = 0;
  std::size_t row_ = 0;
  bool started_ = false;
  std::uint64_t rows_changed_ = 0;
};

class PreparedStatement {
 public:
  PreparedStatement() = default;
  ~PreparedStatement();
  PreparedStatement(PreparedStatement&& other) noexcept
      : con_(std::move(other.con_)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  PreparedStatement& operator=(PreparedStatement&& other) noexcept;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  std::size_t parameter_count() const;
  // DuckDB's statement type (DUCKDB_STATEMENT_TYPE_*) as prepared: a PRAGMA
  // that reads (table_info, show_tables ...) is a SELECT by then, one that
  // acts (enable_profiling ...) stays a PRAGMA.
  int statement_type() const;

  // Parameters are numbered from 1.
  Status bind_text(std::size_t index, std::string_view value);
  Status bind_int64(std::size_t index, std::int64_t value);
  // As UINTEGER.
  Status bind_uint32(std::size_t index, std::uint32_t value);
  Status bind_double(std::size_t index, double value);
  Status bind_bool(std::size_t index, bool value);
  Status bind_null(std::size_t index);
  Status clear_bindings();

  // Binds all parameters from 1 on (texts, integers, doubles, bools,
  // std::nullopt / std::optional<...>), then runs the statement.
  template <class... Args>
  Result<QueryResult> query(const Args&... args);
  template <class... Args>
  Status execute(const Args&... args);

  // Runs with the parameters bound so far.
  Result<QueryResult> run();
  // The same as a streaming result: chunks are produced as next() asks for
  // them, so the whole result is never held at once. Check the result's
  // error() once next() returns false.
  Result<QueryResult> run_streaming();

 private:
  friend class Connection;
  friend class ExtractedStatements;
  Status bind_value(std::size_t index, std::string_view v) { return bind_text(index, v); }
  Status bind_value(std::size_t index, const std::string& v) { return bind_text(index, v); }
  Status bind_value(std::size_t index, const char* v) { return bind_text(index, v); }
  Status bind_value(std::size_t index, bool v) { return bind_bool(index, v); }
  Status bind_value(std::size_t index, double v) { return bind_double(index, v); }
  Status bind_value(std::size_t index, std::nullopt_t) { return bind_null(index); }
  template <class I>
    requires std::is_integral_v<I>
  Status bind_value(std::size_t index, I v) {
    return bind_int64(index, static_cast<std::int64_t>(v));
  }
  template <class T>
  Status bind_value(std::size_t index, const std::optional<T>& v) {
    if (!v) return bind_null(index);
    return bind_value(index, *v);
  }
  template <class... Args>
  Status bind_all(const Args&... args);
  Error error_text(std::string_view fallback) const;

  std::shared_ptr<detail::ConnectionHandle> con_;
  duckdb_prepared_statement stmt_ = nullptr;
};

// The statements of one SQL text, in order; see Connection::extract_statements.
class ExtractedStatements {
 public:
  ExtractedStatements() = default;
  ~ExtractedStatements();
  ExtractedStatements(ExtractedStatements&& other) noexcept
      : stmts_(other.stmts_), con_(other.con_), count_(other.count_) {
    other.stmts_ = nullptr;
  }
  ExtractedStatements& operator=(ExtractedStatements&& other) noexcept;
  ExtractedStatements(const ExtractedStatements&) = delete;
  ExtractedStatements& operator=(const ExtractedStatements&) = delete;

  std::size_t size() const { return count_; }
  // Prepares statement i < size() on the connection that extracted them
  // (which must outlive this); its failure is DuckDB's text.
  Result<PreparedStatement> prepare(std::size_t i) const;

 private:
  friend class Connection;
  duckdb_extracted_statements stmts_ = nullptr;
  std::shared_ptr<detail::ConnectionHandle> con_;
  std::size_t count_ = 0;
};

class Appender {
 public:
  Appender() = default;
  ~Appender();
  Appender(Appender&& other) noexcept { *this = std::move(other); }
  Appender& operator=(Appender&& other) noexcept;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  std::size_t column_count() const;

  // One value each, in column order. A failure is remembered and reported by
  // end_row(); later values of that row are ignored.
  Appender& append_null();
  Appender& append_text(std::string_view value);
  Appender& append_int64(std::int64_t value);
  Appender& append_uint64(std::uint64_t value);
  Appender& append_int32(std::int32_t value);
  Appender& append_uint32(std::uint32_t value);
  Appender& append_double(double value);
  Appender& append_bool(bool value);
  Appender& append_opt_text(const std::optional<std::string>& value) {
    return value ? append_text(*value) : append_null();
  }
  template <class T, class F>
  Appender& append_opt(const std::optional<T>& value, F&& append_one) {
    if (!value) return append_null();
    std::forward<F>(append_one)(*this, *value);
    return *this;
  }

  // Ends the row; returns the first failure of its appends or DuckDB's error.
  Status end_row();
  // Writes the rows appended so far to the table.
  Status flush();
  // Flushes and closes; the appender is then unusable.
  Status close();

 private:
  friend class Connection;
  struct ChunkColumn {
    duckdb_vector vector = nullptr;
    void* data = nullptr;
    std::uint64_t* validity = nullptr;
    int type = 0;
  };
  Status setup_chunks();
  void prepare_chunk();
  Status write_chunk();
  ChunkColumn* next_cell(std::string_view what);
  void fail(std::string message);
  void put_integer(__int128 value);
  // An integer through DuckDB's own casts (`append_row_value`) or into the
  // current chunk.
  template <class T>
  Appender& append_integer(T value, duckdb_state (*append_row_value)(duckdb_appender, T));
  void note(duckdb_state state);
  Error error_text(std::string_view fallback) const;
  void release();

  std::shared_ptr<detail::ConnectionHandle> con_;
  duckdb_appender app_ = nullptr;
  bool failed_ = false;
  bool closed_ = false;
  std::string error_;  // the failure text of the fast path
  duckdb_data_chunk chunk_ = nullptr;  // null: values go through DuckDB's casts
  std::vector<ChunkColumn> cols_;
  std::size_t chunk_rows_ = 0;
  std::size_t capacity_ = 0;
  std::size_t col_ = 0;
};

class Connection {
 public:
  Connection() = default;
  ~Connection() = default;
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text that may hold several statements separated by ";".
  Status execute(std::string_view sql);
  // Runs SQL text; the result of its last statement.
  Result<QueryResult> query(std::string_view sql);
  Result<PreparedStatement> prepare(std::string_view sql);
  // Runs `sql` streaming and hands each row to `each` (const QueryResult& ->
  // Status), stopping at the first error: DuckDB produces the rows chunk by
  // chunk as they are read, instead of holding the whole result beside what
  // the caller builds from it.
  template <class Each>
  Status stream(std::string_view sql, Each&& each);
  // Splits `sql` into its statements with DuckDB's parser: none for a text
  // without any (empty, only ";" and comments); a text that does not parse
  // fails with DuckDB's parse error.
  Result<ExtractedStatements> extract_statements(std::string_view sql);
  // Opens an appender on schema.table.
  Result<Appender> appender(std::string_view table, std::string_view schema = "main");

  // ATTACHes the file database at `path` as `alias` (read-only unless
  // read_write) after reserving it in the registry; the returned lease must
  // outlive the attachment (DETACH first, then drop the lease).
  Result<AttachLease> attach(const std::filesystem::path& path, std::string_view alias,
                             DbAccess access = DbAccess::read_only);

  // Stops a query running on this connection (from another thread).
  void interrupt();

  duckdb_connection raw() const;
  const std::shared_ptr<Database>& database() const;

 private:
  friend class Database;
  // Shared with the statements, appenders and results made here; the DuckDB
  // connection ends when the last of them is gone.
  std::shared_ptr<detail::ConnectionHandle> con_;
};

// Quotes an SQL identifier ("a""b") and a string literal ('it''s').
std::string quote_identifier(std::string_view name);
std::string quote_literal(std::string_view text);

// ---- templates -------------------------------------------------------------

namespace detail {
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};
}  // namespace detail

template <class Map>
auto QueryResult::collect(Map&& map) {
  using T = typename detail::ResultValue<std::invoke_result_t<Map&, const QueryResult&>>::type;
  std::vector<T> out;
  while (next()) {
    auto r = map(static_cast<const QueryResult&>(*this));
    if (!r) return Result<std::vector<T>>(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return Result<std::vector<T>>(std::move(out));
}

template <class Each>
Status Connection::stream(std::string_view sql, Each&& each) {
  MLK_TRY_ASSIGN(PreparedStatement statement, prepare(sql));
  MLK_TRY_ASSIGN(QueryResult rows, statement.run_streaming());
  while (rows.next()) MLK_TRY(each(static_cast<const QueryResult&>(rows)));
  return rows.error();
}

template <class... Args>
Status PreparedStatement::bind_all(const Args&... args) {
  Status st;
  std::size_t index = 0;
  auto one = [&](const auto& a) {
    ++index;
    if (st) st = bind_value(index, a);
  };
  (one(args), ...);
  return st;
}

template <class... Args>
Result<QueryResult> PreparedStatement::query(const Args&... args) {
  MLK_TRY(bind_all(args...));
  return run();
}

template <class... Args>
Status PreparedStatement::execute(const Args&... args) {
  MLK_TRY(bind_all(args...));
  auto r = run();
  if (!r) return std::move(r).error();
  return ok();
}

}  // namespace mlk
