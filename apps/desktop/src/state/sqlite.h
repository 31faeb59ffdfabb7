// A small RAII layer over SQLite's C API for the application database.
//
// - SqliteDb: one connection. execute() runs a batch of statements;
//   prepare() gives a Statement with positional parameters numbered from 1.
// - Statement: bind values, step() through the rows, read columns. Column
//   reads are strict: an INTEGER read of a TEXT, REAL or NULL cell fails, a
//   TEXT read of anything but TEXT fails, and so on; the optional reads take
//   NULL as none. A REAL read accepts an INTEGER cell.
// - reset() rewinds a statement that is run once per row of a batch.
// - one_row() and collect() read a whole query; one_row() with no row fails
//   with kNoRowsMessage.
// Every error carries SQLite's own message (sqlite3_errmsg) or names the
// column and the storage classes involved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mlk::desktop_lib {

inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_null(int index);

  // Binds every argument from 1 on: integers, bools, doubles, texts,
  // std::nullopt and std::optional of those.
  template <class... Args>
  Status bind_all(const Args&... args);

  // Moves to the next row: true on a row, false once done.
  Result<bool> step();
  // Makes the statement ready to be bound and run again (after its last row
  // or a failure); the bindings stay until rebound.
  void reset();
  // Runs a statement that returns no rows (binding the arguments first).
  template <class... Args>
  Status execute(const Args&... args);

  int column_count() const;
  std::string column_name(int col) const;
  bool is_null(int col) const;
  Result<std::int64_t> get_int64(int col) const;
  Result<std::optional<std::int64_t>> get_opt_int64(int col) const;
  Result<double> get_double(int col) const;
  Result<std::string> get_text(int col) const;
  Result<std::optional<std::string>> get_opt_text(int col) const;
  // INTEGER, non-zero is true.
  Result<bool> get_bool(int col) const;
  // NULL is false.
  Result<bool> get_opt_bool(int col) const;

  // The first row through `map` (const Statement& -> Result<T>), or
  // kNoRowsMessage.
  template <class Map>
  auto one_row(Map&& map);
  // Every row through `map`; the first failing row fails the whole list.
  template <class Map>
  auto collect(Map&& map);

 private:
  friend class SqliteDb;
  Error error() const;
  Error type_error(int col, std::string_view wanted) const;
  template <class T>
  Status bind_value(int index, const T& value);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens read-write, creating the file, URI names accepted, without
  // SQLite's own connection mutex (the caller serialises use), extended
  // result codes on. A path that is not valid UTF-8 is refused.
  static Result<SqliteDb> open(const std::filesystem::path& path);

  Status busy_timeout(int milliseconds);
  // Runs a batch of statements separated by ";".
  Status execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Whether the existing file at `path` is not a sound database: SQLite finds
// it is no database or is corrupt, or its quick check finds a fault. The
// file is opened read-only and left as it is. A file that cannot be opened
// at all, or is locked by another connection, is not counted as damaged.
bool is_damaged_database(const std::filesystem::path& path);

// ---- templates -------------------------------------------------------------

template <class T>
Status Statement::bind_value(int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else {
    // std::optional<U>
    if (!value) return bind_null(index);
    return bind_value(index, *value);
  }
}

template <class... Args>
Status Statement::bind_all(const Args&... args) {
  Status st;
  int index = 0;
  auto one = [&](const auto& a) {
    ++index;
    if (st) st = bind_value(index, a);
  };
  (one(args), ...);
  (void)one;  // no arguments
  return st;
}

template <class... Args>
Status Statement::execute(const Args&... args) {
  MLK_TRY(bind_all(args...));
  for (;;) {
    MLK_TRY_ASSIGN(bool row, step());
    if (!row) return ok();
  }
}

namespace detail {
template <class R>
struct SqlResultValue;
template <class T>
struct SqlResultValue<Result<T>> {
  using type = T;
};
}  // namespace detail

template <class Map>
auto Statement::one_row(Map&& map) {
  using T = typename detail::SqlResultValue<std::invoke_result_t<Map&, const Statement&>>::type;
  auto row = step();
  if (!row) return Result<T>(std::move(row).error());
  if (!*row) return Result<T>(Error(std::string(kNoRowsMessage)));
  return map(static_cast<const Statement&>(*this));
}

template <class Map>
auto Statement::collect(Map&& map) {
  using T = typename detail::SqlResultValue<std::invoke_result_t<Map&, const Statement&>>::type;
  std::vector<T> out;
  for (;;) {
    auto row = step();
    if (!row) return Result<std::vector<T>>(std::move(row).error());
    if (!*row) break;
    auto value = map(static_cast<const Statement&>(*this));
    if (!value) return Result<std::vector<T>>(std::move(value).error());
    out.push_back(std::move(value).value());
  }
  return Result<std::vector<T>>(std::move(out));
}

}  // namespace mlk::desktop_lib
