/*
 * Wraps the DuckDB C API in owning C++ objects: SQL goes in through a Connection, directly, as
 * prepared or extracted statements, or as appended rows, and answers come back as a QueryResult
 * read row by row. Objects made from a Connection share its ConnectionHandle, which holds the
 * Database, so they may outlive the Connection itself. DuckDB's messages are copied into an Error
 * before the object holding them is destroyed. An Appender fills its own data chunk when the
 * column types allow it, otherwise it hands values to DuckDB singly. On the reading side next()
 * loads a chunk and its pointers, which cells decode in place.
 */
#include "store/duckdb.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "store/db_registry.h"
#include "util/text.h"

namespace mlk {

namespace {

// Valid UTF-8 for DuckDB: the text itself, or its repaired copy in `scratch`.
std::string_view valid_utf8(std::string_view text, std::string& scratch) {
  if (is_valid_utf8(text)) return text;
  // The returned view may point into `scratch`, so the caller keeps `scratch` alive and unchanged
  // for as long as it uses the view.
  scratch = decode_utf8_lossy(text);
  return scratch;
}

}  // namespace

namespace detail {

// One DuckDB connection, shared by the Connection and everything made from it.
// It disconnects before it lets go of the database, so the instance closes
// (and leaves the registry) only once nothing uses it.
struct ConnectionHandle {
  duckdb_connection con = nullptr;
  std::shared_ptr<Database> db;

  ConnectionHandle() = default;
  // The body runs before the members are destroyed, so the disconnect happens while `db` still
  // holds the database open. When connecting failed, `con` is null and there is nothing to
  // disconnect.
  ~ConnectionHandle() {
    if (con) duckdb_disconnect(&con);
  }
  // A copy would disconnect the same connection twice; sharing goes through shared_ptr instead.
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
};

}  // namespace detail

// Needs a Database that is itself owned by a shared_ptr, because shared_from_this() gives the
// handle its share of the ownership. That share is what keeps the instance open while any
// connection, statement, appender or result made from it is alive.
Result<Connection> Database::connect() {
  auto handle = std::make_shared<detail::ConnectionHandle>();
  if (duckdb_connect(db_, &handle->con) != DuckDBSuccess) return Error("could not connect to database " + path_.string());
  handle->db = shared_from_this();
  Connection c;
  c.con_ = std::move(handle);
  return c;
}

// ---- Connection -----------------------------------------------------------

duckdb_connection Connection::raw() const { return con_ ? con_->con : nullptr; }

const std::shared_ptr<Database>& Connection::database() const {
  // The method returns a reference, so a closed connection needs an empty pointer that lives on
  // after the call.
  static const std::shared_ptr<Database> none;
  return con_ ? con_->db : none;
}

Result<QueryResult> Connection::query(std::string_view sql) {
  if (!con_) return Error("connection is closed");
  // The C API takes a NUL-terminated string, which a string_view does not promise, hence the copy.
  std::string text(sql);
  duckdb_result raw;
  if (duckdb_query(con_->con, text.c_str(), &raw) != DuckDBSuccess) {
    const char* msg = duckdb_result_error(&raw);
    Error e(msg ? msg : "query failed");
    // A failed query still fills in `raw`, which has to be destroyed as well. The message belongs
    // to that result, so it is copied into the Error first.
    duckdb_destroy_result(&raw);
    return e;
  }
  // The result gets its own share of the connection handle and can be read after this Connection
  // is gone.
  return QueryResult::from(raw, con_);
}

Status Connection::execute(std::string_view sql) {
  // The result, if any, is destroyed on return; only success or the error is passed on.
  auto r = query(sql);
  if (!r) return std::move(r).error();
  return ok();
}

Result<PreparedStatement> Connection::prepare(std::string_view sql) {
  if (!con_) return Error("connection is closed");
  std::string text(sql);
  PreparedStatement ps;
  if (duckdb_prepare(con_->con, text.c_str(), &ps.stmt_) != DuckDBSuccess) {
    // DuckDB leaves a statement object behind even when preparing fails, and the message is stored
    // in it. error_text() copies the message out, then the destructor of `ps` frees the statement.
    return ps.error_text("could not prepare statement");
  }
  ps.con_ = con_;
  return ps;
}

Result<ExtractedStatements> Connection::extract_statements(std::string_view sql) {
  if (!con_) return Error("connection is closed");
  std::string text(sql);
  ExtractedStatements out;
  out.con_ = con_;
  out.count_ = duckdb_extract_statements(con_->con, text.c_str(), &out.stmts_);
  // A count of zero has two meanings: the text did not parse, in which case there is a message, or
  // it held no statement at all, such as an empty string. The second case is returned as an empty
  // set, not as an error.
  if (out.count_ == 0) {
    const char* msg = out.stmts_ ? duckdb_extract_statements_error(out.stmts_) : nullptr;
    if (msg) return Error(msg);
  }
  return out;
}

Result<Appender> Connection::appender(std::string_view table, std::string_view schema) {
  if (!con_) return Error("connection is closed");
  std::string t(table), s(schema);
  Appender a;
  // An empty schema is passed as null, which leaves it to DuckDB to find the table by its default
  // lookup, whereas an empty name would be taken as a schema name.
  if (duckdb_appender_create(con_->con, s.empty() ? nullptr : s.c_str(), t.c_str(), &a.app_) != DuckDBSuccess) {
    Error e = a.error_text("could not create an appender on " + t);
    return e;
  }
  // Set before setup_chunks(), so that if that step fails the destructor of `a` still destroys the
  // appender while the connection is held.
  a.con_ = con_;
  MLK_TRY(a.setup_chunks());
  return a;
}

Result<AttachLease> Connection::attach(const std::filesystem::path& path, std::string_view alias, DbAccess access) {
  MLK_TRY_ASSIGN(detail::DbFile file, detail::resolve_db_file(path));
  // The lease is taken before the ATTACH runs, so the registry knows of the use before DuckDB
  // opens the file. If the ATTACH fails, the local lease is dropped on the way out. On success the
  // caller has to hold the returned lease for as long as the file stays attached.
  MLK_TRY_ASSIGN(AttachLease lease, lease_attach(file.path, access));
  // A path that is not valid UTF-8 is named with U+FFFD in place of its
  // invalid bytes (DuckDB takes UTF-8 statements only).
  const std::string path_text = file.path.string();
  std::string scratch;
  // ATTACH takes its path and alias as part of the statement text, so both are quoted here rather
  // than bound as parameters.
  std::string sql = "ATTACH " + quote_literal(valid_utf8(path_text, scratch)) + " AS " + quote_identifier(alias);
  if (access == DbAccess::read_only) sql += " (READ_ONLY)";
  MLK_TRY(execute(sql));
  return lease;
}

void Connection::interrupt() {
  if (con_) duckdb_interrupt(con_->con);
}

// ---- PreparedStatement ----------------------------------------------------

PreparedStatement::~PreparedStatement() {
  if (stmt_) duckdb_destroy_prepare(&stmt_);
}

// The old statement is destroyed before con_ is replaced, since replacing con_ may drop the last
// share of the connection that statement belongs to. The source is left with a null statement, so
// its destructor does nothing.
PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) duckdb_destroy_prepare(&stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    con_ = std::move(other.con_);
  }
  return *this;
}

// Prefers the message DuckDB stored in the statement and uses `fallback` when there is no
// statement or no message.
Error PreparedStatement::error_text(std::string_view fallback) const {
  const char* msg = stmt_ ? duckdb_prepare_error(stmt_) : nullptr;
  return Error(msg ? std::string(msg) : std::string(fallback));
}

std::size_t PreparedStatement::parameter_count() const { return stmt_ ? duckdb_nparams(stmt_) : 0; }

int PreparedStatement::statement_type() const {
  return stmt_ ? static_cast<int>(duckdb_prepared_statement_type(stmt_)) : DUCKDB_STATEMENT_TYPE_INVALID;
}

namespace {
// The outcome of binding parameter `index`.
Status bound(duckdb_state state, std::size_t index) {
  // Only the parameter's index is reported. DuckDB numbers parameters from 1, so the first one
  // reads as "could not bind parameter 1".
  if (state != DuckDBSuccess) return Error("could not bind parameter " + std::to_string(index));
  return ok();
}
}  // namespace

// DuckDB copies the bound text, so neither `value` nor the local `scratch` has to live until the
// statement runs.
Status PreparedStatement::bind_text(std::size_t index, std::string_view value) {
  std::string scratch;
  std::string_view v = valid_utf8(value, scratch);
  return bound(duckdb_bind_varchar_length(stmt_, index, v.data(), v.size()), index);
}

Status PreparedStatement::bind_int64(std::size_t index, std::int64_t value) {
  return bound(duckdb_bind_int64(stmt_, index, value), index);
}

Status PreparedStatement::bind_uint32(std::size_t index, std::uint32_t value) {
  return bound(duckdb_bind_uint32(stmt_, index, value), index);
}

Status PreparedStatement::bind_double(std::size_t index, double value) {
  return bound(duckdb_bind_double(stmt_, index, value), index);
}

Status PreparedStatement::bind_bool(std::size_t index, bool value) {
  return bound(duckdb_bind_boolean(stmt_, index, value), index);
}

Status PreparedStatement::bind_null(std::size_t index) {
  return bound(duckdb_bind_null(stmt_, index), index);
}

Status PreparedStatement::clear_bindings() {
  if (duckdb_clear_bindings(stmt_) != DuckDBSuccess) return Error("could not clear bindings");
  return ok();
}

Result<QueryResult> PreparedStatement::run() {
  if (!stmt_) return Error("statement is closed");
  duckdb_result raw;
  if (duckdb_execute_prepared(stmt_, &raw) != DuckDBSuccess) {
    const char* msg = duckdb_result_error(&raw);
    Error e(msg ? msg : "statement failed");
    duckdb_destroy_result(&raw);
    return e;
  }
  // The result shares the connection handle, not the statement, so the statement can be destroyed
  // or run again while the result is read.
  return QueryResult::from(raw, con_);
}

// Runs the statement so that rows are produced while next() fetches them, instead of being
// collected first. An error can therefore still turn up after this method has succeeded, and a
// caller that reads to the end should ask status() afterwards.
Result<QueryResult> PreparedStatement::run_streaming() {
  duckdb_pending_result pending = nullptr;
  if (duckdb_pending_prepared_streaming(stmt_, &pending) != DuckDBSuccess) {
    const char* msg = pending ? duckdb_pending_error(pending) : nullptr;
    Error e(msg ? msg : "statement failed");
    // The pending object is destroyed on failure too, because it owns the message just copied.
    duckdb_destroy_pending(&pending);
    return e;
  }
  duckdb_result raw;
  const duckdb_state state = duckdb_execute_pending(pending, &raw);
  // Executing does not consume the pending object, so it is released here before the outcome is
  // looked at, which covers both paths below.
  duckdb_destroy_pending(&pending);
  if (state != DuckDBSuccess) {
    const char* msg = duckdb_result_error(&raw);
    Error e(msg ? msg : "statement failed");
    duckdb_destroy_result(&raw);
    return e;
  }
  // The flag tells from() not to ask for the number of changed rows, which is not meaningful for a
  // streamed result.
  return QueryResult::from(raw, con_, true);
}


// ---- ExtractedStatements --------------------------------------------------

ExtractedStatements::~ExtractedStatements() {
  if (stmts_) duckdb_destroy_extracted(&stmts_);
}

// Frees the statements held so far, then takes over the other's pointer and nulls it there, so the
// set is destroyed once.
ExtractedStatements& ExtractedStatements::operator=(ExtractedStatements&& other) noexcept {
  if (this != &other) {
    if (stmts_) duckdb_destroy_extracted(&stmts_);
    stmts_ = other.stmts_;
    con_ = other.con_;
    count_ = other.count_;
    other.stmts_ = nullptr;
  }
  return *this;
}

// `i` counts from 0. DuckDB looks up tables and columns while preparing, so a statement that uses
// a table created by an earlier one in the same text must be prepared after that earlier one has
// run.
Result<PreparedStatement> ExtractedStatements::prepare(std::size_t i) const {
  if (i >= count_) return Error("no statement " + std::to_string(i));
  PreparedStatement ps;
  if (duckdb_prepare_extracted_statement(con_->con, stmts_, i, &ps.stmt_) != DuckDBSuccess) {
    return ps.error_text("could not prepare statement");
  }
  ps.con_ = con_;
  return ps;
}

// ---- value formatting -----------------------------------------------------

namespace {

// Gives the bare name without parameters: a DECIMAL's width and scale are added by type_levels(),
// and a list is just "LIST". An id that is not known here comes out as its number, for example
// "TYPE_99".
std::string type_name_of(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DECIMAL: return "DECIMAL";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_ENUM: return "ENUM";
    case DUCKDB_TYPE_LIST: return "LIST";
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_ARRAY: return "ARRAY";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_UNION: return "UNION";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_BIGNUM: return "BIGNUM";
    case DUCKDB_TYPE_SQLNULL: return "NULL";
    case DUCKDB_TYPE_TIME_NS: return "TIME_NS";
    default: break;
  }
  if (static_cast<int>(t) == 40) return "GEOMETRY";
  return "TYPE_" + std::to_string(static_cast<int>(t));
}


std::string int128_to_string(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest __int128, whose positive
  // counterpart does not fit the signed type.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                            : static_cast<unsigned __int128>(v);
  // Digits are written from the end backwards, as the remainders come out lowest first. A 128-bit
  // value has at most 39 digits plus a sign, so 48 bytes are enough.
  char buf[48];
  int pos = sizeof(buf);
  while (u > 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, sizeof(buf) - pos);
}

std::string uint128_to_string(unsigned __int128 u) {
  if (u == 0) return "0";
  char buf[48];
  int pos = sizeof(buf);
  while (u > 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  return std::string(buf + pos, sizeof(buf) - pos);
}

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// so 0.1 gives "0.1", and it does not depend on the locale.
std::string double_to_string(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, r.ptr);
}

// Pads on the left with zeros up to `width` and never cuts: 7 with width 2 gives "07", 12345 with
// width 4 stays "12345". A minus sign would count as a digit, so callers pass values that are not
// negative.
void append_padded(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void append_date(std::string& out, std::int64_t days) {
  // Moves the origin to 0000-03-01. With years starting in March the leap day is the last day of
  // the year, so the month lengths before it follow one fixed pattern. Day 0 becomes 719468, which
  // gives era 4, day 135080 of the era, year 369 of the era, day 306 of the year and month index
  // 10: 1 January, and 1970 after the correction below.
  days += 719468;
  // An era is 400 years or 146097 days. Subtracting 146096 from a negative count makes the
  // division round down, so `doe` stays within 0 to 146096 for dates before the origin as well.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // The terms take out the leap days counted so far, so that the division by 365 gives the year
  // within the era, 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // `mp` counts months from March as 0, so 0 to 9 are March to December, and 10 and 11 are January
  // and February.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began the year before, so the
  // calendar year is one higher.
  if (m <= 2) ++y;
  // Year 0 of this count is 1 BC, hence 1 - y: year 0 prints as "0001" and year -1 as "0002", with
  // " (BC)" added after the day.
  if (y <= 0) {
    append_padded(out, 1 - y, 4);
  } else {
    append_padded(out, y, 4);
  }
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
  if (y <= 0) out += " (BC)";
}

// Expects a count that is not negative. Hours are not wrapped at 24, because Cell::text() also
// uses this for intervals: 90000000000 microseconds print as "25:00:00".
void append_time_of_day(std::string& out, std::int64_t micros) {
  append_padded(out, micros / 3600000000LL, 2);
  out += ':';
  append_padded(out, micros / 60000000LL % 60, 2);
  out += ':';
  append_padded(out, micros / 1000000LL % 60, 2);
  std::int64_t frac = micros % 1000000LL;
  if (frac != 0) {
    std::string f;
    // Padded to six digits before the trailing zeros go, so that leading zeros keep their place:
    // 500000 gives ".5" and 50 gives ".00005".
    append_padded(f, frac, 6);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
}

std::string timestamp_to_string(std::int64_t micros, bool tz) {
  // DuckDB stores infinite timestamps as the largest 64-bit value and its negative. They have to
  // be caught before the arithmetic, which would turn them into ordinary dates.
  if (micros == std::numeric_limits<std::int64_t>::max()) return "infinity";
  if (micros == -std::numeric_limits<std::int64_t>::max()) return "-infinity";
  constexpr std::int64_t day = 86400000000LL;
  std::int64_t days = micros / day;
  std::int64_t rem = micros % day;
  // Division truncates toward zero, so a moment before 1970 leaves a negative remainder. Borrowing
  // a day fixes that: -1 microsecond becomes day -1 with 86399999999 left, printed as 1969-12-31
  // 23:59:59.999999.
  if (rem < 0) {
    rem += day;
    --days;
  }
  std::string out;
  append_date(out, days);
  out += ' ';
  append_time_of_day(out, rem);
  // The stored value is in UTC, so the offset is fixed and no session time zone is applied.
  if (tz) out += "+00";
  return out;
}

std::string uuid_to_string(duckdb_hugeint h) {
  // DuckDB stores a UUID as a signed 128-bit integer with the top bit flipped, so that integer
  // order matches the order of the text. Flipping it again restores the original first digit.
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  const std::uint64_t lower = h.lower;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  auto put = [&](std::uint64_t v, int nibbles_from, int nibbles_to) {
    // Digit 0 is the highest four bits: i = 0 shifts by 60, i = 15 by 0. The two halves supply 16
    // digits each, and with four dashes that makes the 36 characters reserved above.
    for (int i = nibbles_from; i < nibbles_to; ++i) out += hex[(v >> (60 - 4 * i)) & 0xF];
  };
  put(upper, 0, 8);
  out += '-';
  put(upper, 8, 12);
  out += '-';
  put(upper, 12, 16);
  out += '-';
  put(lower, 0, 4);
  out += '-';
  put(lower, 4, 16);
  return out;
}

std::string decimal_to_string(__int128 v, std::uint8_t scale) {
  // A DECIMAL has at most 38 digits, so its negation always fits. The sign is set aside here and
  // put back last, so that it does not count as a digit below.
  std::string digits = int128_to_string(v < 0 ? -v : v);
  if (scale > 0) {
    // Makes sure a digit stands before the point. For -5 with scale 2, "5" gets two zeros and
    // becomes "005", then "0.05", and finally "-0.05".
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  if (v < 0) digits.insert(0, 1, '-');
  return digits;
}

}  // namespace

// The signed and unsigned integer types of up to 64 bits, and HUGEINT.
bool is_integer_type(int t) {
  // UHUGEINT is left out because its upper half does not fit the signed __int128 in which
  // integer() returns values; it has its own accessor, uhugeint().
  switch (t) {
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_HUGEINT: return true;
    default: return false;
  }
}

// ---- Appender -------------------------------------------------------------

namespace {

// The column types that the append methods can write straight into a chunk. One column of another
// type, such as a DATE or DECIMAL, puts the whole appender on DuckDB's value-by-value interface. A
// type added here also needs a case in put_integer() and in the other append methods that should
// accept it.
bool chunk_column_type(int t) {
  if (is_integer_type(t)) return t != DUCKDB_TYPE_HUGEINT;
  switch (t) {
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_BLOB: return true;
    default: return false;
  }
}

template <class T>
bool put_in_range(void* data, std::size_t row, __int128 v) {
  // The comparison is made in 128 bits, so signed and unsigned sources are treated alike: 300 for
  // an int8_t or -1 for a uint8_t is refused and nothing is stored.
  if (v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      v > static_cast<__int128>(std::numeric_limits<T>::max())) {
    return false;
  }
  static_cast<T*>(data)[row] = static_cast<T>(v);
  return true;
}

// The failure of a value (`what`: "an integer", "a text", ...) that a column
// of type `type` cannot take.
std::string cannot_append(std::string_view what, int type, std::size_t column) {
  return "Conversion Error: cannot append " + std::string(what) + " to " +
         type_name_of(static_cast<duckdb_type>(type)) + " column " + std::to_string(column);
}

}  // namespace

Appender::~Appender() { release(); }

// Shared by the destructor and move assignment. After close() app_ is null and this returns at
// once, so nothing is written or freed twice.
void Appender::release() {
  if (!app_) return;
  // Whole rows accepted so far still reach the table, as DuckDB's own
  // appender does when it is destroyed.
  if (chunk_ && chunk_rows_ > 0 && !closed_) {
    duckdb_data_chunk_set_size(chunk_, chunk_rows_);
    duckdb_append_data_chunk(app_, chunk_);
  }
  // The chunk and the appender go before con_, since the appender still needs its connection while
  // it is being destroyed.
  if (chunk_) duckdb_destroy_data_chunk(&chunk_);
  duckdb_appender_destroy(&app_);
  con_.reset();
}

Appender& Appender::operator=(Appender&& other) noexcept {
  if (this != &other) {
    // What this appender still holds is written out and freed before the members are overwritten.
    // The source ends up with null app_ and chunk_, so its own release() has nothing to do.
    release();
    con_ = std::move(other.con_);
    app_ = std::exchange(other.app_, nullptr);
    failed_ = other.failed_;
    closed_ = other.closed_;
    error_ = std::move(other.error_);
    chunk_ = std::exchange(other.chunk_, nullptr);
    cols_ = std::move(other.cols_);
    chunk_rows_ = other.chunk_rows_;
    capacity_ = other.capacity_;
    col_ = other.col_;
  }
  return *this;
}

// Decides once, for the appender's whole life, how values travel: a non-null chunk_ afterwards
// means they are written into chunk memory, a null one means they go through DuckDB's calls one by
// one. The append methods and end_row() branch on that.
Status Appender::setup_chunks() {
  const idx_t n = duckdb_appender_column_count(app_);
  std::vector<duckdb_logical_type> types(n, nullptr);
  bool fast = n > 0;
  for (idx_t i = 0; i < n; ++i) {
    types[i] = duckdb_appender_column_type(app_, i);
    // The loop carries on after an unsuitable column; entries it did not fill stay null and are
    // skipped when the types are freed.
    if (!types[i] || !chunk_column_type(static_cast<int>(duckdb_get_type_id(types[i])))) fast = false;
  }
  if (fast) {
    chunk_ = duckdb_create_data_chunk(types.data(), n);
    cols_.resize(n);
    for (idx_t i = 0; i < n; ++i) cols_[i].type = static_cast<int>(duckdb_get_type_id(types[i]));
    capacity_ = duckdb_vector_size();
  }
  // The logical types are owned by this function and are freed here, before any return, whichever
  // way was chosen. The chunk does not need them once it has been created.
  for (auto& t : types) {
    if (t) duckdb_destroy_logical_type(&t);
  }
  if (fast && !chunk_) return Error("could not create an appender data chunk");
  if (chunk_) prepare_chunk();
  return ok();
}

// Makes the chunk empty and looks up its memory again. Pointers from before the reset must not be
// used, so this runs after creation and after each chunk handed to DuckDB.
void Appender::prepare_chunk() {
  duckdb_data_chunk_reset(chunk_);
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    ChunkColumn& c = cols_[i];
    c.vector = duckdb_data_chunk_get_vector(chunk_, i);
    // A vector without NULLs may have no validity mask, and its pointer would then be null. Asking
    // for a writable mask first lets the append methods set bits without a check.
    duckdb_vector_ensure_validity_writable(c.vector);
    c.validity = duckdb_vector_get_validity(c.vector);
    c.data = duckdb_vector_get_data(c.vector);
  }
  chunk_rows_ = 0;
}

Status Appender::write_chunk() {
  if (chunk_rows_ == 0) return ok();
  duckdb_data_chunk_set_size(chunk_, chunk_rows_);
  const duckdb_state st = duckdb_append_data_chunk(app_, chunk_);
  // The chunk is emptied even when the append failed, so that release() does not offer the same
  // rows a second time.
  prepare_chunk();
  if (st != DuckDBSuccess) {
    failed_ = true;
    return error_text("append failed");
  }
  return ok();
}

// The first failure is kept and later ones are ignored, because the first is the cause. There is
// no way back: once failed_ is set, the append methods do nothing and end_row(), flush() and
// close() return the error.
void Appender::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
}

Appender::ChunkColumn* Appender::next_cell(std::string_view what) {
  if (col_ >= cols_.size()) {
    fail("Invalid Input Error: too many values appended to one row (appending " + std::string(what) + ")");
    return nullptr;
  }
  // Moves on to the next column at once, so an error message about the cell just taken has to name
  // col_ - 1.
  return &cols_[col_++];
}

Error Appender::error_text(std::string_view fallback) const {
  // A message set by fail() comes first, since DuckDB knows nothing of errors found on this side.
  // Otherwise DuckDB's own message is used if it is not empty, and then the fallback.
  if (!error_.empty()) return Error(error_);
  const char* msg = app_ ? duckdb_appender_error(app_) : nullptr;
  return Error(msg && *msg ? std::string(msg) : std::string(fallback));
}

std::size_t Appender::column_count() const { return app_ ? duckdb_appender_column_count(app_) : 0; }

// Used for value-by-value appending. It records just that a call failed; the message stays in
// DuckDB's appender until error_text() fetches it from there.
void Appender::note(duckdb_state state) {
  if (state != DuckDBSuccess) failed_ = true;
}

// Takes __int128 so that one function serves the full range of both int64_t and uint64_t.
void Appender::put_integer(__int128 v) {
  ChunkColumn* c = next_cell("an integer");
  if (!c) return;
  duckdb_validity_set_row_valid(c->validity, chunk_rows_);
  bool in_range = true;
  switch (c->type) {
    case DUCKDB_TYPE_TINYINT: in_range = put_in_range<std::int8_t>(c->data, chunk_rows_, v); break;
    case DUCKDB_TYPE_SMALLINT: in_range = put_in_range<std::int16_t>(c->data, chunk_rows_, v); break;
    case DUCKDB_TYPE_INTEGER: in_range = put_in_range<std::int32_t>(c->data, chunk_rows_, v); break;
    case DUCKDB_TYPE_BIGINT: in_range = put_in_range<std::int64_t>(c->data, chunk_rows_, v); break;
    case DUCKDB_TYPE_UTINYINT: in_range = put_in_range<std::uint8_t>(c->data, chunk_rows_, v); break;
    case DUCKDB_TYPE_USMALLINT: in_range = put_in_range<std::uint16_t>(c->data, chunk_rows_, v); break;
    case DUCKDB_TYPE_UINTEGER: in_range = put_in_range<std::uint32_t>(c->data, chunk_rows_, v); break;
    case DUCKDB_TYPE_UBIGINT: in_range = put_in_range<std::uint64_t>(c->data, chunk_rows_, v); break;
    // FLOAT and DOUBLE columns have no range check, and large integers are rounded to the nearest
    // value the type can hold.
    case DUCKDB_TYPE_FLOAT: static_cast<float*>(c->data)[chunk_rows_] = static_cast<float>(v); break;
    case DUCKDB_TYPE_DOUBLE: static_cast<double*>(c->data)[chunk_rows_] = static_cast<double>(v); break;
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_BLOB: {
      // Text columns get the decimal digits, and DuckDB copies them into the vector, so the local
      // string may go.
      const std::string text = int128_to_string(v);
      duckdb_vector_assign_string_element_len(c->vector, chunk_rows_, text.data(), text.size());
      break;
    }
    default:
      fail(cannot_append("an integer", c->type, col_ - 1));
      return;
  }
  // The cell was left unwritten, but the row cannot reach the table: failed_ is now set and
  // end_row() will not count it.
  if (!in_range) {
    fail("Conversion Error: value " + int128_to_string(v) + " is out of range for " +
         type_name_of(static_cast<duckdb_type>(c->type)) + " column " + std::to_string(col_ - 1));
  }
}

Appender& Appender::append_null() {
  if (failed_) return *this;
  if (!chunk_) {
    note(duckdb_append_null(app_));
    return *this;
  }
  // NULL fits a column of any type, so the type is not looked at; the cell's data is left as it
  // was.
  if (ChunkColumn* c = next_cell("NULL")) duckdb_validity_set_row_invalid(c->validity, chunk_rows_);
  return *this;
}

Appender& Appender::append_text(std::string_view value) {
  if (failed_) return *this;
  std::string scratch;
  std::string_view v = valid_utf8(value, scratch);
  if (!chunk_) {
    note(duckdb_append_varchar_length(app_, v.data(), v.size()));
    return *this;
  }
  ChunkColumn* c = next_cell("a text");
  if (!c) return *this;
  if (c->type != DUCKDB_TYPE_VARCHAR && c->type != DUCKDB_TYPE_BLOB) {
    fail(cannot_append("a text", c->type, col_ - 1));
    return *this;
  }
  duckdb_validity_set_row_valid(c->validity, chunk_rows_);
  duckdb_vector_assign_string_element_len(c->vector, chunk_rows_, v.data(), v.size());
  return *this;
}

// `append_row_value` is the DuckDB function matching T. It is called when there is no chunk;
// otherwise the value is widened and range-checked against the column in put_integer().
template <class T>
Appender& Appender::append_integer(T value, duckdb_state (*append_row_value)(duckdb_appender, T)) {
  if (failed_) return *this;
  if (!chunk_) {
    note(append_row_value(app_, value));
  } else {
    put_integer(value);
  }
  return *this;
}

Appender& Appender::append_int64(std::int64_t value) { return append_integer(value, duckdb_append_int64); }
Appender& Appender::append_uint64(std::uint64_t value) { return append_integer(value, duckdb_append_uint64); }
Appender& Appender::append_int32(std::int32_t value) { return append_integer(value, duckdb_append_int32); }
Appender& Appender::append_uint32(std::uint32_t value) { return append_integer(value, duckdb_append_uint32); }

Appender& Appender::append_double(double value) {
  if (failed_) return *this;
  if (!chunk_) {
    note(duckdb_append_double(app_, value));
    return *this;
  }
  ChunkColumn* c = next_cell("a double");
  if (!c) return *this;
  duckdb_validity_set_row_valid(c->validity, chunk_rows_);
  if (c->type == DUCKDB_TYPE_DOUBLE) {
    static_cast<double*>(c->data)[chunk_rows_] = value;
  } else if (c->type == DUCKDB_TYPE_FLOAT) {
    static_cast<float*>(c->data)[chunk_rows_] = static_cast<float>(value);
  } else if (c->type == DUCKDB_TYPE_VARCHAR) {
    const std::string text = double_to_string(value);
    duckdb_vector_assign_string_element_len(c->vector, chunk_rows_, text.data(), text.size());
  } else {
    // An integer column refuses a double instead of rounding it, even when the value is whole.
    fail(cannot_append("a double", c->type, col_ - 1));
  }
  return *this;
}

Appender& Appender::append_bool(bool value) {
  if (failed_) return *this;
  if (!chunk_) {
    note(duckdb_append_bool(app_, value));
    return *this;
  }
  ChunkColumn* c = next_cell("a boolean");
  if (!c) return *this;
  duckdb_validity_set_row_valid(c->validity, chunk_rows_);
  if (c->type == DUCKDB_TYPE_BOOLEAN) {
    static_cast<bool*>(c->data)[chunk_rows_] = value;
  } else if (c->type == DUCKDB_TYPE_VARCHAR) {
    const std::string_view text = value ? "true" : "false";
    duckdb_vector_assign_string_element_len(c->vector, chunk_rows_, text.data(), text.size());
  } else {
    // Gives back the column just taken, because put_integer() takes it again. A TINYINT column
    // thus receives 1 or 0, while the VARCHAR case above receives "true" or "false".
    --col_;
    put_integer(value ? 1 : 0);
  }
  return *this;
}

Status Appender::end_row() {
  if (!app_ || closed_) return Error("appender is closed");
  if (failed_) return error_text("append failed");
  if (!chunk_) {
    if (duckdb_appender_end_row(app_) != DuckDBSuccess) {
      failed_ = true;
      return error_text("append failed");
    }
    return ok();
  }
  // With a chunk, DuckDB does not see single rows, so the count is checked here. A row of 2 values
  // for 3 columns fails with "row ended after 2 of 3 columns".
  if (col_ != cols_.size()) {
    fail("Invalid Input Error: row ended after " + std::to_string(col_) + " of " + std::to_string(cols_.size()) +
         " columns");
    return error_text("append failed");
  }
  col_ = 0;
  // Raising chunk_rows_ is what accepts the row; cells of a row that was not ended lie beyond the
  // count and are not written. A full chunk is passed on at once, so there is always room for the
  // next row.
  if (++chunk_rows_ == capacity_) return write_chunk();
  return ok();
}

Status Appender::flush() {
  if (!app_ || closed_) return Error("appender is closed");
  if (failed_) return error_text("append failed");
  // The chunk has to go to DuckDB's appender first, as the flush after it covers only rows that
  // DuckDB has already been given.
  if (chunk_) MLK_TRY(write_chunk());
  if (duckdb_appender_flush(app_) != DuckDBSuccess) {
    failed_ = true;
    return error_text("appender flush failed");
  }
  return ok();
}

// Unlike the destructor, this reports whether the last rows were written. The appender is released
// whatever the outcome, so later calls to end_row(), flush() or close() return "appender is
// closed".
Status Appender::close() {
  if (!app_ || closed_) return Error("appender is closed");
  // After a failure the rows still waiting in the chunk are not written, and the error that was
  // kept is returned.
  Status written = failed_ ? Status(error_text("append failed")) : (chunk_ ? write_chunk() : ok());
  closed_ = true;
  // The error text is read before the appender is destroyed below, because the message lives in
  // it.
  if (written && duckdb_appender_close(app_) != DuckDBSuccess) written = error_text("appender close failed");
  if (chunk_) duckdb_destroy_data_chunk(&chunk_);
  duckdb_appender_destroy(&app_);
  con_.reset();
  return written;
}

// ---- QueryResult ----------------------------------------------------------

QueryResult::~QueryResult() {
  // Runs before con_ is released as a member, so the chunk and the result are destroyed while
  // their connection still exists.
  if (chunk_) duckdb_destroy_data_chunk(&chunk_);
  if (owns_) duckdb_destroy_result(&result_);
}

QueryResult::QueryResult(QueryResult&& other) noexcept { *this = std::move(other); }

QueryResult& QueryResult::operator=(QueryResult&& other) noexcept {
  if (this == &other) return *this;
  // The old chunk and result are freed before con_ is replaced, which may let go of the last share
  // of their connection.
  if (chunk_) duckdb_destroy_data_chunk(&chunk_);
  if (owns_) duckdb_destroy_result(&result_);
  con_ = std::move(other.con_);
  result_ = other.result_;
  owns_ = other.owns_;
  columns_ = std::move(other.columns_);
  levels_ = std::move(other.levels_);
  chunk_ = other.chunk_;
  chunk_size_ = other.chunk_size_;
  row_ = other.row_;
  started_ = other.started_;
  rows_changed_ = other.rows_changed_;
  // result_ was copied as a plain struct, so both objects point to the same data for a moment.
  // Clearing the source makes this object the only owner; the source then reads as a result
  // without rows.
  other.owns_ = false;
  other.chunk_ = nullptr;
  other.chunk_size_ = 0;
  other.result_ = {};
  return *this;
}

namespace {

// The levels of one column's type, from the column's own down through LIST
// and ARRAY element types (a loop: nesting depth costs no stack). Takes
// ownership of `type`.
template <class Level>
std::vector<Level> type_levels(duckdb_logical_type type, duckdb_type fallback) {
  // For an array of three INTEGER lists the levels are ARRAY with size 3, LIST, INTEGER. STRUCT,
  // MAP and UNION are not followed, so they end the chain. The vector always has at least one
  // entry, which from() relies on when it calls front().
  std::vector<Level> levels;
  if (!type) {
    Level l;
    l.type_id = l.physical = static_cast<int>(fallback);
    l.type_name = type_name_of(fallback);
    levels.push_back(std::move(l));
    return levels;
  }
  for (duckdb_logical_type cur = type; cur;) {
    Level l;
    const duckdb_type t = duckdb_get_type_id(cur);
    l.type_id = l.physical = static_cast<int>(t);
    l.type_name = type_name_of(t);
    duckdb_logical_type child = nullptr;
    if (t == DUCKDB_TYPE_DECIMAL) {
      l.scale = duckdb_decimal_scale(cur);
      // The type that holds the unscaled number in memory, which physical_integer() has to read. A
      // DECIMAL(9,2), for example, is kept in an INTEGER, so 12.50 is stored as 1250.
      l.physical = static_cast<int>(duckdb_decimal_internal_type(cur));
      l.type_name = "DECIMAL(" + std::to_string(duckdb_decimal_width(cur)) + "," + std::to_string(l.scale) + ")";
    } else if (t == DUCKDB_TYPE_ENUM) {
      // The vector holds positions in the dictionary, in an unsigned type whose width depends on
      // the number of labels.
      l.physical = static_cast<int>(duckdb_enum_internal_type(cur));
      const std::uint32_t size = duckdb_enum_dictionary_size(cur);
      l.dictionary.reserve(size);
      for (std::uint32_t k = 0; k < size; ++k) {
        char* v = duckdb_enum_dictionary_value(cur, k);
        // DuckDB allocates each label for the caller, so it is copied and then freed. A missing
        // label still takes an entry, which keeps the positions in step with the stored indexes.
        l.dictionary.emplace_back(v ? v : "");
        if (v) duckdb_free(v);
      }
    } else if (t == DUCKDB_TYPE_LIST) {
      child = duckdb_list_type_child_type(cur);
    } else if (t == DUCKDB_TYPE_ARRAY) {
      l.array_size = duckdb_array_type_array_size(cur);
      child = duckdb_array_type_child_type(cur);
    }
    l.has_child = child != nullptr;
    levels.push_back(std::move(l));
    // The child is a separate object owned by this loop, so the parent can be freed before moving
    // on to it.
    duckdb_destroy_logical_type(&cur);
    cur = child;
  }
  return levels;
}

}  // namespace

// Takes over `raw` and empties it, so the caller must not destroy it afterwards. Names and types
// are read once here, while the data pointers in the levels are filled in by next() for each
// chunk.
Result<QueryResult> QueryResult::from(duckdb_result& raw, std::shared_ptr<detail::ConnectionHandle> con, bool streamed) {
  QueryResult r;
  r.con_ = std::move(con);
  r.result_ = raw;
  r.owns_ = true;
  raw = {};
  const idx_t n = duckdb_column_count(&r.result_);
  // DuckDB reads the count of a streamed result as if it were materialised.
  r.rows_changed_ = streamed ? 0 : duckdb_rows_changed(&r.result_);
  r.columns_.resize(n);
  r.levels_.reserve(n);
  for (idx_t i = 0; i < n; ++i) {
    ColumnInfo& info = r.columns_[i];
    const char* name = duckdb_column_name(&r.result_, i);
    info.name = name ? name : "";
    r.levels_.push_back(
        type_levels<Level>(duckdb_column_logical_type(&r.result_, i), duckdb_column_type(&r.result_, i)));
    info.type_id = r.levels_.back().front().type_id;
    info.type_name = r.levels_.back().front().type_name;
  }
  return r;
}

Status QueryResult::error() const {
  if (!owns_) return ok();
  const char* msg = duckdb_result_error(const_cast<duckdb_result*>(&result_));
  if (msg && *msg) return Error(msg);
  return ok();
}

// Has to be called before the first row is read, and moves one row on with each call. False means
// that no further chunk was fetched, which does not tell the end from a failure; status() does.
// Cells and text views taken earlier must not be used after the call, as the chunk behind them may
// be gone.
bool QueryResult::next() {
  if (!owns_) return false;
  if (chunk_ && row_ + 1 < chunk_size_) {
    ++row_;
    return true;
  }
  for (;;) {
    if (chunk_) duckdb_destroy_data_chunk(&chunk_);
    chunk_ = duckdb_fetch_chunk(result_);
    if (!chunk_) {
      chunk_size_ = 0;
      return false;
    }
    chunk_size_ = duckdb_data_chunk_get_size(chunk_);
    // An empty chunk does not mean the end, so the loop fetches another one instead of returning.
    if (chunk_size_ == 0) continue;
    for (std::size_t c = 0; c < levels_.size(); ++c) {
      duckdb_vector v = duckdb_data_chunk_get_vector(chunk_, c);
      // Follows the nested vectors from the column down to its innermost elements, in step with
      // the levels. A child vector holds the elements of all rows in the chunk one after the
      // other, so one pointer per level serves every row; element() works out the position.
      for (Level& l : levels_[c]) {
        l.data = duckdb_vector_get_data(v);
        l.validity = duckdb_vector_get_validity(v);
        if (!l.has_child) break;
        v = l.type_id == DUCKDB_TYPE_LIST ? duckdb_list_vector_get_child(v) : duckdb_array_vector_get_child(v);
      }
    }
    row_ = 0;
    return true;
  }
}

Status QueryResult::status() const {
  if (!owns_) return ok();
  const char* msg = duckdb_result_error(const_cast<duckdb_result*>(&result_));
  if (msg) return Error(msg);
  return ok();
}

// Checks neither the column nor whether there is a current row, so the callers in this class test
// chunk_ first. The Cell points into levels_ and must not outlive the result.
QueryResult::Cell QueryResult::cell(std::size_t col) const { return Cell(levels_[col].data(), row_); }

bool QueryResult::is_null(std::size_t col) const {
  // Without a current row, before the first next() or after the last, each column counts as NULL,
  // so the get_ methods return an error instead of reading freed memory.
  if (!chunk_) return true;
  return cell(col).is_null();
}

std::string_view QueryResult::text_view(std::size_t col) const {
  if (!chunk_) return {};
  return cell(col).bytes().value_or(std::string_view());
}

bool QueryResult::read_integer(std::size_t col, __int128& out) const {
  return chunk_ && cell(col).physical_integer(out);
}

std::string QueryResult::text(std::size_t col) const {
  if (!chunk_) return {};
  return cell(col).text();
}

std::optional<std::string> QueryResult::opt_text(std::size_t col) const {
  // text() gives an empty string for NULL as well as for an empty value; this method keeps the two
  // apart.
  if (is_null(col)) return std::nullopt;
  return text(col);
}

// ---- QueryResult::Cell ----------------------------------------------------

int QueryResult::Cell::type_id() const { return level_->type_id; }

const std::string& QueryResult::Cell::type_name() const { return level_->type_name; }

bool QueryResult::Cell::is_null() const {
  // DuckDB leaves the mask out when a vector has no NULLs, so a missing mask means that the values
  // are valid. The exception is the type of a bare NULL, which has no other value.
  if (!level_->validity) return level_->type_id == DUCKDB_TYPE_SQLNULL;
  return !duckdb_validity_row_is_valid(level_->validity, row_);
}

// Reads the stored integer whatever it stands for: a DECIMAL gives its unscaled number and an ENUM
// its dictionary position. It does not check for NULL, so callers do that first, and it returns
// false for types not kept as one of these integers.
bool QueryResult::Cell::physical_integer(__int128& out) const {
  const void* d = level_->data;
  const std::size_t r = row_;
  switch (level_->physical) {
    case DUCKDB_TYPE_TINYINT: out = static_cast<const std::int8_t*>(d)[r]; return true;
    case DUCKDB_TYPE_SMALLINT: out = static_cast<const std::int16_t*>(d)[r]; return true;
    case DUCKDB_TYPE_INTEGER: out = static_cast<const std::int32_t*>(d)[r]; return true;
    case DUCKDB_TYPE_BIGINT: out = static_cast<const std::int64_t*>(d)[r]; return true;
    case DUCKDB_TYPE_UTINYINT: out = static_cast<const std::uint8_t*>(d)[r]; return true;
    case DUCKDB_TYPE_USMALLINT: out = static_cast<const std::uint16_t*>(d)[r]; return true;
    case DUCKDB_TYPE_UINTEGER: out = static_cast<const std::uint32_t*>(d)[r]; return true;
    case DUCKDB_TYPE_UBIGINT: out = static_cast<const std::uint64_t*>(d)[r]; return true;
    case DUCKDB_TYPE_HUGEINT: {
      const duckdb_hugeint h = static_cast<const duckdb_hugeint*>(d)[r];
      // The upper half carries the sign and the lower half is unsigned, so it is widened without
      // sign extension: upper -1 with all lower bits set gives -1.
      out = (static_cast<__int128>(h.upper) << 64) | static_cast<__int128>(h.lower);
      return true;
    }
    default: return false;
  }
}

std::optional<bool> QueryResult::Cell::boolean() const {
  if (is_null() || level_->type_id != DUCKDB_TYPE_BOOLEAN) return std::nullopt;
  return static_cast<const bool*>(level_->data)[row_];
}

std::optional<__int128> QueryResult::Cell::integer() const {
  __int128 v = 0;
  // The type is tested by its logical id, so a DECIMAL or ENUM does not pass as an integer
  // although it is stored as one.
  if (!is_integer_type(level_->type_id) || is_null() || !physical_integer(v)) return std::nullopt;
  return v;
}

std::optional<unsigned __int128> QueryResult::Cell::uhugeint() const {
  if (is_null() || level_->type_id != DUCKDB_TYPE_UHUGEINT) return std::nullopt;
  const duckdb_uhugeint h = static_cast<const duckdb_uhugeint*>(level_->data)[row_];
  return (static_cast<unsigned __int128>(h.upper) << 64) | h.lower;
}

std::optional<DecimalValue> QueryResult::Cell::decimal() const {
  DecimalValue v;
  if (is_null() || level_->type_id != DUCKDB_TYPE_DECIMAL || !physical_integer(v.unscaled)) return std::nullopt;
  v.scale = level_->scale;
  return v;
}

std::optional<double> QueryResult::Cell::floating() const {
  if (is_null()) return std::nullopt;
  if (level_->type_id == DUCKDB_TYPE_DOUBLE) return static_cast<const double*>(level_->data)[row_];
  if (level_->type_id == DUCKDB_TYPE_FLOAT) return static_cast<double>(static_cast<const float*>(level_->data)[row_]);
  return std::nullopt;
}

std::optional<std::int32_t> QueryResult::Cell::date_days() const {
  if (is_null() || level_->type_id != DUCKDB_TYPE_DATE) return std::nullopt;
  return static_cast<const std::int32_t*>(level_->data)[row_];
}

std::optional<TimeCount> QueryResult::Cell::time_of_day() const {
  if (is_null()) return std::nullopt;
  // The cast is harmless for other types, because `v` is read only in the cases where the column
  // really holds 64-bit counts.
  const auto* v = static_cast<const std::int64_t*>(level_->data);
  switch (level_->type_id) {
    case DUCKDB_TYPE_TIME: return TimeCount{TimeUnit::microsecond, v[row_]};
    case DUCKDB_TYPE_TIME_NS: return TimeCount{TimeUnit::nanosecond, v[row_]};
    case DUCKDB_TYPE_TIME_TZ: {
      // The zone offset is packed into the same 64 bits and is dropped here, so the result is the
      // local time of day. 01:02:03 gives ((1 * 60 + 2) * 60 + 3) * 1000000 = 3723000000
      // microseconds.
      const duckdb_time_tz_struct tz = duckdb_from_time_tz(static_cast<const duckdb_time_tz*>(level_->data)[row_]);
      const duckdb_time_struct& t = tz.time;
      return TimeCount{TimeUnit::microsecond,
                       ((std::int64_t{t.hour} * 60 + t.min) * 60 + t.sec) * 1000000 + t.micros};
    }
    default: return std::nullopt;
  }
}

std::optional<TimeCount> QueryResult::Cell::timestamp() const {
  if (is_null()) return std::nullopt;
  const auto* v = static_cast<const std::int64_t*>(level_->data);
  switch (level_->type_id) {
    case DUCKDB_TYPE_TIMESTAMP_S: return TimeCount{TimeUnit::second, v[row_]};
    case DUCKDB_TYPE_TIMESTAMP_MS: return TimeCount{TimeUnit::millisecond, v[row_]};
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ: return TimeCount{TimeUnit::microsecond, v[row_]};
    case DUCKDB_TYPE_TIMESTAMP_NS: return TimeCount{TimeUnit::nanosecond, v[row_]};
    default: return std::nullopt;
  }
}

std::optional<IntervalValue> QueryResult::Cell::interval() const {
  if (is_null() || level_->type_id != DUCKDB_TYPE_INTERVAL) return std::nullopt;
  const duckdb_interval iv = static_cast<const duckdb_interval*>(level_->data)[row_];
  return IntervalValue{iv.months, iv.days, iv.micros};
}

std::optional<std::string_view> QueryResult::Cell::bytes() const {
  const int t = level_->type_id;
  if ((t != DUCKDB_TYPE_VARCHAR && t != DUCKDB_TYPE_BLOB) || is_null()) return std::nullopt;
  // A pointer and not a copy: a short string is stored inside the entry itself, so a view into a
  // local copy would dangle on return. The view stays valid until the next call to next().
  auto* s = static_cast<duckdb_string_t*>(level_->data) + row_;
  const std::uint32_t len = duckdb_string_t_length(*s);
  const char* data = duckdb_string_is_inlined(*s) ? s->value.inlined.inlined : s->value.pointer.ptr;
  return std::string_view(data, len);
}

std::optional<std::string_view> QueryResult::Cell::enum_label() const {
  if (is_null() || level_->type_id != DUCKDB_TYPE_ENUM) return std::nullopt;
  __int128 idx = -1;
  // An index outside the dictionary gives no label instead of reading past its end.
  if (!physical_integer(idx) || idx < 0 || idx >= static_cast<__int128>(level_->dictionary.size())) {
    return std::nullopt;
  }
  // The view points into the dictionary copied when the result was made, not into the chunk, so it
  // is still good after next().
  return std::string_view(level_->dictionary[static_cast<std::size_t>(idx)]);
}

std::size_t QueryResult::Cell::list_size() const {
  // NULL and types without elements count as empty, so a loop up to list_size() never reaches
  // element() for them.
  if (!level_->has_child || is_null()) return 0;
  if (level_->type_id == DUCKDB_TYPE_ARRAY) return static_cast<std::size_t>(level_->array_size);
  return static_cast<std::size_t>(static_cast<const duckdb_list_entry*>(level_->data)[row_].length);
}

QueryResult::Cell QueryResult::Cell::element(std::size_t i) const {
  // Arrays are stored back to back without entries: element 1 of row 2 in an array of size 3 is at
  // 2 * 3 + 1 = 7. A list instead names its start in its entry, so offset 5 puts element 1 at 6.
  // `i` must be below list_size(), as it is not checked.
  if (level_->type_id == DUCKDB_TYPE_ARRAY) return Cell(level_ + 1, row_ * level_->array_size + i);
  return Cell(level_ + 1, static_cast<const duckdb_list_entry*>(level_->data)[row_].offset + i);
}

std::string QueryResult::Cell::text() const {
  // With NULL out of the way, the accessors that are dereferenced below without a test can only be
  // asked for their own type, so they always hold a value.
  if (is_null()) return {};
  if (auto i = integer()) return int128_to_string(*i);
  const void* d = level_->data;
  const std::size_t r = row_;
  switch (level_->type_id) {
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_BLOB: return std::string(*bytes());
    case DUCKDB_TYPE_BOOLEAN: return *boolean() ? "true" : "false";
    case DUCKDB_TYPE_UHUGEINT: return uint128_to_string(*uhugeint());
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE: return double_to_string(*floating());
    case DUCKDB_TYPE_DECIMAL: {
      const auto v = decimal();
      if (!v) break;
      return decimal_to_string(v->unscaled, v->scale);
    }
    case DUCKDB_TYPE_DATE: {
      const std::int32_t days = *date_days();
      // As with timestamps, the largest value and its negative stand for infinite dates.
      if (days == std::numeric_limits<std::int32_t>::max()) return "infinity";
      if (days == -std::numeric_limits<std::int32_t>::max()) return "-infinity";
      std::string out;
      append_date(out, days);
      return out;
    }
    case DUCKDB_TYPE_TIME: {
      std::string out;
      append_time_of_day(out, static_cast<const std::int64_t*>(d)[r]);
      return out;
    }
    case DUCKDB_TYPE_TIMESTAMP: return timestamp_to_string(static_cast<const std::int64_t*>(d)[r], false);
    case DUCKDB_TYPE_TIMESTAMP_TZ: return timestamp_to_string(static_cast<const std::int64_t*>(d)[r], true);
    case DUCKDB_TYPE_TIMESTAMP_S: {
      const std::int64_t v = static_cast<const std::int64_t*>(d)[r];
      // Scaling to microseconds could overflow, so counts too large for it leave the switch and
      // print as "<TIMESTAMP_S>". The milliseconds case below does the same with its own limit.
      if (v > std::numeric_limits<std::int64_t>::max() / 1000000 || v < -std::numeric_limits<std::int64_t>::max() / 1000000) break;
      return timestamp_to_string(v * 1000000, false);
    }
    case DUCKDB_TYPE_TIMESTAMP_MS: {
      const std::int64_t v = static_cast<const std::int64_t*>(d)[r];
      if (v > std::numeric_limits<std::int64_t>::max() / 1000 || v < -std::numeric_limits<std::int64_t>::max() / 1000) break;
      return timestamp_to_string(v * 1000, false);
    }
    case DUCKDB_TYPE_TIMESTAMP_NS: {
      const std::int64_t v = static_cast<const std::int64_t*>(d)[r];
      // Rounds down to whole microseconds, since plain division would move times before 1970
      // forward: -1 gives 0 - 1 = -1 microsecond and not 0.
      std::string out = timestamp_to_string(v / 1000 - (v % 1000 < 0 ? 1 : 0), false);
      return out;
    }
    case DUCKDB_TYPE_INTERVAL: {
      const IntervalValue iv = *interval();
      std::string out;
      // Months and days are left out when zero, but the time part is always written: 14 months and
      // 3 days give "14 months 3 days 00:00:00". Months are not turned into years.
      if (iv.months != 0) out += std::to_string(iv.months) + " months ";
      if (iv.days != 0) out += std::to_string(iv.days) + " days ";
      std::int64_t m = iv.micros;
      if (m < 0) {
        out += '-';
        // The smallest value cannot be negated, so the largest is used in its place, one
        // microsecond short.
        m = m == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -m;
      }
      append_time_of_day(out, m);
      return out;
    }
    case DUCKDB_TYPE_UUID: return uuid_to_string(static_cast<const duckdb_hugeint*>(d)[r]);
    case DUCKDB_TYPE_ENUM: {
      if (auto label = enum_label()) return std::string(*label);
      break;
    }
    default: break;
  }
  // Reached by types without a text form here, such as STRUCT or LIST, and by values that left the
  // switch; the type's name stands in for the value.
  return "<" + level_->type_name + ">";
}

Error QueryResult::conversion_error(std::size_t col, std::string_view target) const {
  // Also says NULL when there is no current row. A NULL in column 0 named n reads "Conversion
  // Error: column 0 (n): cannot read NULL as BIGINT".
  std::string what = is_null(col) ? std::string("NULL") : columns_[col].type_name;
  return Error("Conversion Error: column " + std::to_string(col) + " (" + columns_[col].name + "): cannot read " +
               what + " as " + std::string(target));
}

Result<std::string> QueryResult::get_text(std::size_t col) const {
  if (is_null(col)) return conversion_error(col, "text");
  return text(col);
}

Result<std::int64_t> QueryResult::get_int64(std::size_t col) const {
  if (is_null(col)) return conversion_error(col, "BIGINT");
  __int128 v = 0;
  bool is_int = read_integer(col, v);
  // A DECIMAL is accepted when it has no fraction. With scale 2, 12.00 is stored as 1200 and gives
  // 12, while 12.50 is stored as 1250, leaves 50 and is refused. The scale is at most 38, and 10
  // to the power of 38 still fits __int128.
  if (is_int && columns_[col].type_id == DUCKDB_TYPE_DECIMAL) {
    const std::uint8_t scale = levels_[col].front().scale;
    __int128 p = 1;
    for (std::uint8_t i = 0; i < scale; ++i) p *= 10;
    if (v % p != 0) is_int = false;
    v /= p;
  }
  // An ENUM is stored as an integer too, but its dictionary position is not a value the caller
  // should see. The range test is needed for UBIGINT, HUGEINT and DECIMAL columns, which can go
  // beyond int64_t.
  if (!is_int || columns_[col].type_id == DUCKDB_TYPE_ENUM || v > std::numeric_limits<std::int64_t>::max() ||
      v < std::numeric_limits<std::int64_t>::min()) {
    return conversion_error(col, "BIGINT");
  }
  return static_cast<std::int64_t>(v);
}

Result<std::uint64_t> QueryResult::get_uint64(std::size_t col) const {
  if (is_null(col)) return conversion_error(col, "UBIGINT");
  __int128 v = 0;
  // Stricter than get_int64(): a DECIMAL is refused even when it is a whole number. The type tests
  // come before read_integer(), which would accept both types by their stored integer.
  if (columns_[col].type_id == DUCKDB_TYPE_DECIMAL || columns_[col].type_id == DUCKDB_TYPE_ENUM ||
      !read_integer(col, v) || v < 0 || v > std::numeric_limits<std::uint64_t>::max()) {
    return conversion_error(col, "UBIGINT");
  }
  return static_cast<std::uint64_t>(v);
}

Result<std::uint32_t> QueryResult::get_uint32(std::size_t col) const {
  auto v = get_uint64(col);
  // Makes a new error in place of the one from get_uint64(), so that the message names UINTEGER as
  // the target.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return conversion_error(col, "UINTEGER");
  return static_cast<std::uint32_t>(*v);
}

Result<double> QueryResult::get_double(std::size_t col) const {
  if (is_null(col)) return conversion_error(col, "DOUBLE");
  const Cell c = cell(col);
  // Tries the numeric readings in turn; each accessor answers only for its own types, so their
  // order does not change the result. Integers beyond 2 to the power of 53 may be rounded.
  if (auto f = c.floating()) return *f;
  if (auto u = c.uhugeint()) return static_cast<double>(*u);
  if (auto dec = c.decimal()) {
    double out = static_cast<double>(dec->unscaled);
    // Moves the decimal point one place at a time: 1250 with scale 2 becomes 125 and then 12.5.
    for (std::uint8_t i = 0; i < dec->scale; ++i) out /= 10.0;
    return out;
  }
  if (auto i = c.integer()) return static_cast<double>(*i);
  return conversion_error(col, "DOUBLE");
}

Result<bool> QueryResult::get_bool(std::size_t col) const {
  if (is_null(col)) return conversion_error(col, "BOOLEAN");
  // Only a BOOLEAN column is accepted; an integer 0 or 1 is an error.
  if (auto b = cell(col).boolean()) return *b;
  return conversion_error(col, "BOOLEAN");
}

Result<std::optional<std::string>> QueryResult::get_opt_text(std::size_t col) const {
  if (is_null(col)) return std::optional<std::string>();
  return std::optional<std::string>(text(col));
}

Result<std::optional<std::int64_t>> QueryResult::get_opt_int64(std::size_t col) const {
  // In the optional getters NULL is an empty value and not an error, but a value of the wrong type
  // or out of range still fails as in the plain getter.
  if (is_null(col)) return std::optional<std::int64_t>();
  MLK_TRY_ASSIGN(auto v, get_int64(col));
  return std::optional<std::int64_t>(v);
}

Result<std::optional<double>> QueryResult::get_opt_double(std::size_t col) const {
  if (is_null(col)) return std::optional<double>();
  MLK_TRY_ASSIGN(auto v, get_double(col));
  return std::optional<double>(v);
}

Result<std::optional<bool>> QueryResult::get_opt_bool(std::size_t col) const {
  if (is_null(col)) return std::optional<bool>();
  MLK_TRY_ASSIGN(auto v, get_bool(col));
  return std::optional<bool>(v);
}

// ---- quoting --------------------------------------------------------------

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling the quote keeps it part of the name: a"b becomes "a""b". Quoting also preserves
    // reserved words, spaces and dots in a name.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // The same doubling for string literals: it's becomes 'it''s'. A backslash needs no care, as
    // it is an ordinary character in a plain SQL literal in DuckDB.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace mlk
