// Read-only access to crawl databases: the operations every command that
// reads a finished crawl goes through (views, SQL console, comparison,
// exports, sitemaps).
//
// - ensure_not_running(state, id): the crawl's database path, or
//   kCrawlRunningMessage while the crawl is in the running-crawls map (the
//   map's lock is held for the lookup only; no file is touched).
// - open_crawl_db(path, keep_open): a read-only connection (DuckDB `access_mode`
//   READ_ONLY, opened through the DuckDB layer's registry) to a crawl database
//   whose `schema_version` is at least kMinCrawlSchemaVersion. Failures, in
//   this order: the path's metadata cannot be read: kCrawlDataNotFoundMessage
//   (nothing is opened, so nothing is created); this process holds the file
//   read-write (its crawl still writes it): kCrawlRunningMessage; DuckDB
//   refuses the file: DuckDB's message; the version is missing (no
//   crawl_meta table, no key, NULL), not "[+]digits" within 32 bits or below
//   3: kOlderCrawlMessage; reading it fails otherwise (a damaged file):
//   DuckDB's message. The registry keeps the file's instance open for
//   `keep_open` (kKeepCrawlDbOpen unless given) after the command that
//   opened it ends, so the commands that follow (the next page, another
//   sort) find its catalog and cached blocks ready instead of reading the
//   file anew; a read-write open or
//   ATTACH of the file (a crawl resumed), or a change, replacement or removal
//   of the file, closes the kept instance first (see DatabaseOptions).
// - query_rows(con, sql, params): every result row as a JSON object from
//   column name to value_to_json of the cell, keys in ascending byte order (of
//   two columns with one name the later wins). Parameters bind positionally
//   (texts as VARCHAR, counts as UINTEGER).
// - count_of(con, sql, params): the first value of a count query's first
//   row, bound as query_rows binds.
// - value_to_json(cell): NULL -> null; BOOLEAN -> bool; the integer types ->
//   the exact integer; HUGEINT -> the integer inside the signed 64-bit range,
//   else its decimal digits as a text; FLOAT, DOUBLE -> the number (NaN and
//   the infinities -> null); VARCHAR -> the text (invalid UTF-8 -> U+FFFD);
//   every other type -> a text holding its debug rendering: Kind(payload),
//   e.g. Date32(19724), Decimal(12.50), Timestamp(Microsecond, 1),
//   Time64(Microsecond, 1), Blob([0, 255]), Enum("a"), UHugeInt(1),
//   Interval { months: 1, days: 2, nanos: 0 }, List([Int(1), Text("a"), Null])
//   (elements in the same rendering, any depth); STRUCT, MAP, UNION and
//   GEOMETRY show their type name only (Struct(<STRUCT>)); UUID and other
//   types their plain text. It never fails.
// - table_exists(con, name): whether schema main has a table or view `name`.
// - memory_db(): a connection to a fresh in-memory database.
// - attach_crawl_db(path): an in-memory connection with the crawl file
//   ATTACHed read-only as `c` (through the registry; no running or version
//   check: call ensure_not_running first). Its failure is DuckDB's message,
//   or kCrawlRunningMessage when this process holds the file read-write.
// - sql_quote(text): an SQL string literal ('it''s'), for the few texts a
//   statement embeds instead of binding (file paths, fixed rule lists).
// - read_crawl_db(state, id, read): the frame of a view command: the two
//   checks above, then `read` on the open connection, then
//   warm_up_crawl_db.
// - warm_up_crawl_db(con): once the first command on a kept instance has
//   answered, it starts reading ahead for the URL grid in the background
//   (warm_up_grid), so that the grid's first page, opened after another
//   view, finds what it reads ready (see warm_up_kept_database). It waits
//   for that command, so as not to slow the view the user opened first.
// - run_beside(con, read): `read` on a second connection to `con`'s
//   database, on a thread of its own, so that independent statements of one
//   view run at the same time; the future holds its answer. When no second
//   connection can be had, `read` runs at once on `con` itself.
//
// Connections live as long as the command that opened them; dropping the
// returned value closes everything it holds (the kept instance aside).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "store/duckdb.h"
#include "util/error.h"

namespace mlk::desktop_lib {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kCrawlRunningMessage = "crawl is still running";
inline constexpr std::string_view kCrawlDataNotFoundMessage = "crawl data not found";
inline constexpr std::string_view kOlderCrawlMessage =
    "This crawl was made with an older version of Marrowlark. Run a new crawl to see it.";
inline constexpr std::uint32_t kMinCrawlSchemaVersion = 3;
inline constexpr std::chrono::milliseconds kKeepCrawlDbOpen{60'000};

Result<std::filesystem::path> ensure_not_running(const AppState& state, std::int64_t crawl_id);

Result<Connection> open_crawl_db(const std::filesystem::path& path,
                                 std::chrono::milliseconds keep_open = kKeepCrawlDbOpen);

// Parts of open_crawl_db for a reader in another process (the SQL console's
// worker): crawl_db_found, the path's check (kCrawlDataNotFoundMessage);
// lease_crawl_db, the path's check and then the file reserved in this
// process's registry as an ATTACH reserves it (kCrawlRunningMessage while
// this process holds it read-write), without opening it here.
Status crawl_db_found(const std::filesystem::path& path);
Result<AttachLease> lease_crawl_db(const std::filesystem::path& path);

void warm_up_crawl_db(const Connection& con);

// A layout version text: an optional "+" and one or more ASCII digits, at
// most 4294967295; none for anything else.
std::optional<std::uint32_t> parse_schema_version(std::string_view text);

// A bound parameter: a text (VARCHAR) or a count (UINTEGER).
using QueryParam = std::variant<std::string, std::uint32_t>;

Result<std::vector<Json>> query_rows(Connection& con, std::string_view sql, std::span<const QueryParam> params = {});

// "Query returned no rows" when the count query answers none.
Result<std::int64_t> count_of(Connection& con, std::string_view sql, std::span<const QueryParam> params = {});
// Binds `params` to `statement` from parameter 1 on.
Status bind_params(PreparedStatement& statement, std::span<const QueryParam> params);

Json value_to_json(const QueryResult::Cell& cell);
inline Json value_to_json(const QueryResult& row, std::size_t col) { return value_to_json(row.cell(col)); }

Result<bool> table_exists(Connection& con, std::string_view name);

Result<Connection> memory_db();

// The in-memory connection and the registry's hold on the attached file;
// members close in reverse order: the connection first.
struct AttachedCrawlDb {
  AttachLease lease;
  Connection connection;
};
Result<AttachedCrawlDb> attach_crawl_db(const std::filesystem::path& path);

std::string sql_quote(std::string_view text);

// ensure_not_running, open_crawl_db, then read(connection) -> Result<T>; the
// connection is closed before this returns, on every path.
template <class Read>
auto read_crawl_db(const AppState& state, std::int64_t crawl_id, Read&& read)
    -> decltype(read(std::declval<Connection&>())) {
  MLK_TRY_ASSIGN(std::filesystem::path path, ensure_not_running(state, crawl_id));
  MLK_TRY_ASSIGN(Connection con, open_crawl_db(path));
  auto answer = read(con);
  warm_up_crawl_db(con);
  return answer;
}

template <class Read>
auto run_beside(Connection& con, Read read) -> std::future<decltype(read(std::declval<Connection&>()))> {
  using Answer = decltype(read(std::declval<Connection&>()));
  std::optional<Connection> second;
  if (const auto& db = con.database()) {
    if (auto c = db->connect()) second = std::move(c).value();
  }
  if (!second) {
    std::promise<Answer> done;
    done.set_value(read(con));
    return done.get_future();
  }
  return std::async(std::launch::async,
                    [read = std::move(read), c = std::move(*second)]() mutable -> Answer { return read(c); });
}

}  // namespace mlk::desktop_lib
