/*
 * Turns SQLite's C calls into Status and Result values and ties its handles to object lifetimes.
 * SqliteDb::open yields the connection, prepare yields a Statement that borrows it, and step moves
 * to the row that the column reads then inspect. Failure texts mostly come from the connection's
 * last error, so they must be fetched before another call on that connection replaces them. The
 * damage check stands apart and uses a read-only connection of its own.
 */
#include "state/sqlite.h"

#include <sqlite3.h>

#include "util/text.h"

namespace mlk::desktop_lib {

namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

Error db_error(sqlite3* db, std::string_view fallback) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  // Copies the message, since SQLite owns the text and may overwrite it on the next call.
  return Error(message && *message ? std::string(message) : std::string(fallback));
}

}  // namespace

// ---- Statement -------------------------------------------------------------

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    // Without this both destructors would finalize the same statement. The source's db_ can stay,
    // as a Statement never closes the connection.
    other.stmt_ = nullptr;
  }
  return *this;
}

Error Statement::error() const { return db_error(db_, "SQLite error"); }

Error Statement::type_error(int col, std::string_view wanted) const {
  return Error("column " + std::to_string(col) + " (" + column_name(col) + "): expected " + std::string(wanted) +
               ", found " + std::string(storage_class_name(sqlite3_column_type(stmt_, col))));
}

Status Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error();
  return ok();
}

Status Statement::bind_double(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return error();
  return ok();
}

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
  // The length is passed along, so no terminating NUL is needed.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return error();
  }
  return ok();
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return error();
  return ok();
}

void Statement::reset() {
  // The return code is dropped because it only repeats the failure of the last step, which step()
  // has already reported.
  if (stmt_) sqlite3_reset(stmt_);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "?";
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::int64_t> Statement::get_int64(int col) const {
  // Checked first because SQLite would otherwise convert silently: a TEXT cell '12' would read as
  // 12 and NULL as 0.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return type_error(col, "INTEGER");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Statement::get_opt_int64(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>();
  MLK_TRY_ASSIGN(std::int64_t v, get_int64(col));
  return std::optional<std::int64_t>(v);
}

Result<double> Statement::get_double(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return type_error(col, "REAL");
  return sqlite3_column_double(stmt_, col);
}

Result<std::string> Statement::get_text(int col) const {
  // The type must be tested before sqlite3_column_text, which would turn an INTEGER 42 into the
  // text "42".
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col, "TEXT");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked after the text call, so it counts the bytes of the UTF-8 form; using it keeps any NUL
  // inside the value.
  const int size = sqlite3_column_bytes(stmt_, col);
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::get_opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  MLK_TRY_ASSIGN(std::string v, get_text(col));
  return std::optional<std::string>(std::move(v));
}

Result<bool> Statement::get_bool(int col) const {
  MLK_TRY_ASSIGN(std::int64_t v, get_int64(col));
  return v != 0;
}

Result<bool> Statement::get_opt_bool(int col) const {
  // Only NULL gets this default; a TEXT or REAL cell still fails in get_bool.
  if (is_null(col)) return false;
  return get_bool(col);
}

// ---- SqliteDb --------------------------------------------------------------

SqliteDb::~SqliteDb() {
  // With statements still unfinalized, sqlite3_close_v2 puts off the release until the last one is
  // finalized, where sqlite3_close would refuse.
  if (db_) sqlite3_close_v2(db_);
}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (!is_valid_utf8(name)) return Error("the database path is not valid UTF-8: " + path.string());
  SqliteDb out;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &out.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the detailed message lives
    // in it. The error is therefore built before `out` goes out of scope and closes the handle;
    // without a handle only the code's general text is left.
    Error e = out.db_ ? db_error(out.db_, sqlite3_errstr(rc)) : Error(sqlite3_errstr(rc));
    return e;
  }
  sqlite3_extended_result_codes(out.db_, 1);
  return out;
}

Status SqliteDb::busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return db_error(db_, "busy timeout");
  return ok();
}

Status SqliteDb::execute(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated text.
  const std::string text(sql);
  char* message = nullptr;
  // Execution stops at the first failing statement. Earlier ones keep their effect unless the
  // batch or the caller has a transaction open that is rolled back.
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e(message ? std::string(message) : std::string(sqlite3_errstr(rc)));
    // The message was allocated by SQLite and must go back through its own free, which accepts
    // null.
    sqlite3_free(message);
    return e;
  }
  return ok();
}

Result<Statement> SqliteDb::prepare(std::string_view sql) {
  Statement out;
  out.db_ = db_;
  // Compiles the first statement only; with no tail pointer requested, any text after it is
  // ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &out.stmt_, nullptr) != SQLITE_OK) {
    return db_error(db_, "could not prepare the statement");
  }
  // Text holding nothing but spaces or comments compiles successfully to a null statement, which
  // is refused here so that later calls have a real one.
  if (!out.stmt_) return Error("empty statement");
  return out;
}

bool is_damaged_database(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // Opening reads little or nothing of the file, so a file that is no database often shows up only
  // at prepare or step. For that reason `rc` is overwritten at each stage and judged once at the
  // end.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(check);
      if (rc == SQLITE_ROW) {
        const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        // A sound file gives a single row "ok"; otherwise the rows describe faults, so the first
        // one is enough to decide.
        damaged = first == nullptr || std::string_view(first) != "ok";
      }
    }
    sqlite3_finalize(check);
  }
  // The low eight bits hold the primary code, so extended codes match too: 267
  // (SQLITE_CORRUPT_VTAB) & 0xff is 11, SQLITE_CORRUPT.
  const int primary = rc & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) damaged = true;
  // Needed after a failed open as well, since that can still leave a handle; null does nothing.
  sqlite3_close_v2(db);
  return damaged;
}

// Stays 0 until this connection has inserted a row.
std::int64_t SqliteDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

}  // namespace mlk::desktop_lib
