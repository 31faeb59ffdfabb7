#include "views/crawl_db.h"

#include <duckdb.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "state/app_db.h"
#include "views/resource_grid.h"

namespace mlk::desktop_lib {

namespace {

// The registry's refusal of a file this process writes means its crawl is
// still running; every other failure is answered as it is.
Error open_failure(Error e) {
  if (e.message() == kHeldReadWriteMessage) return Error(std::string(kCrawlRunningMessage));
  return Error(e.message());
}

// Whether the main schema has the table `name`, from the catalog without a
// query (a query of information_schema costs milliseconds on a fresh
// instance of a large crawl, at every open of a crawl). Where the catalog's
// answer is not a plain "no such table", the query decides.
Result<bool> has_main_table(Connection& con, const char* name) {
  duckdb_table_description description = nullptr;
  const bool found = duckdb_table_description_create(con.raw(), "main", name, &description) == DuckDBSuccess;
  const char* why = found ? nullptr : duckdb_table_description_error(description);
  const bool missing = why != nullptr && std::string_view(why).starts_with("No table with that schema+name");
  duckdb_table_description_destroy(&description);
  if (found) return true;
  if (missing) return false;
  return table_exists(con, name);
}

// The schema_version of an open crawl database. None when the file holds no
// version (no crawl_meta table, no such key, NULL) or one that does not read
// as a number; a failure to read (a damaged file, an I/O error) is DuckDB's
// error, not a sign of an older layout.
Result<std::optional<std::uint32_t>> read_schema_version(Connection& con) {
  MLK_TRY_ASSIGN(bool has_meta, has_main_table(con, "crawl_meta"));
  if (!has_meta) return std::optional<std::uint32_t>();
  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare("SELECT value FROM crawl_meta WHERE key = 'schema_version'"));
  MLK_TRY_ASSIGN(QueryResult result, statement.run());
  if (!result.next()) {
    MLK_TRY(result.error());
    return std::optional<std::uint32_t>();
  }
  if (result.is_null(0)) return std::optional<std::uint32_t>();
  MLK_TRY_ASSIGN(std::string text, result.get_text(0));
  return parse_schema_version(text);
}

}  // namespace

Result<std::filesystem::path> ensure_not_running(const AppState& state, std::int64_t crawl_id) {
  if (state.running(crawl_id)) return Error(std::string(kCrawlRunningMessage));
  return crawl_db_path(state.data_dir(), crawl_id);
}

std::optional<std::uint32_t> parse_schema_version(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void warm_up_crawl_db(const Connection& con) { warm_up_kept_database(con.database(), warm_up_grid); }

Status crawl_db_found(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    return Error(std::string(kCrawlDataNotFoundMessage));
  }
  return ok();
}

Result<Connection> open_crawl_db(const std::filesystem::path& path, std::chrono::milliseconds keep_open) {
  MLK_TRY(crawl_db_found(path));
  DatabaseOptions options;
  options.access = DbAccess::read_only;
  options.keep_open = keep_open;
  auto db = open_database(path, options);
  if (!db) return open_failure(std::move(db).error());
  auto con = (*db)->connect();
  if (!con) return Error(con.error().message());
  auto version = read_schema_version(*con);
  if (!version) return Error(version.error().message());
  if (!*version || **version < kMinCrawlSchemaVersion) return Error(std::string(kOlderCrawlMessage));
  return std::move(con).value();
}

Result<AttachLease> lease_crawl_db(const std::filesystem::path& path) {
  MLK_TRY(crawl_db_found(path));
  auto lease = lease_attach(path, DbAccess::read_only);
  if (!lease) return open_failure(std::move(lease).error());
  return std::move(lease).value();
}

Status bind_params(PreparedStatement& statement, std::span<const QueryParam> params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const QueryParam& p = params[i];
    if (const auto* text = std::get_if<std::string>(&p)) {
      MLK_TRY(statement.bind_text(i + 1, *text));
    } else {
      MLK_TRY(statement.bind_uint32(i + 1, std::get<std::uint32_t>(p)));
    }
  }
  return ok();
}

Result<std::vector<Json>> query_rows(Connection& con, std::string_view sql, std::span<const QueryParam> params) {
  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(sql));
  MLK_TRY(bind_params(statement, params));
  MLK_TRY_ASSIGN(QueryResult result, statement.run());
  // The keys in byte order, each with the last column of its name.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t c = 0; c < result.column_count(); ++c) keys.emplace_back(result.column_name(c), c);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::size_t>> unique;
  for (auto& k : keys) {
    if (!unique.empty() && unique.back().first == k.first) {
      unique.back().second = k.second;
    } else {
      unique.push_back(std::move(k));
    }
  }
  std::vector<Json> rows;
  while (result.next()) {
    Json row = Json::object();
    for (const auto& [name, col] : unique) row.emplace(name, value_to_json(result, col));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::int64_t> count_of(Connection& con, std::string_view sql, std::span<const QueryParam> params) {
  MLK_TRY_ASSIGN(PreparedStatement statement, con.prepare(sql));
  MLK_TRY(bind_params(statement, params));
  MLK_TRY_ASSIGN(QueryResult result, statement.run());
  if (!result.next()) return Error("Query returned no rows");
  return result.get_int64(0);
}

Result<bool> table_exists(Connection& con, std::string_view name) {
  MLK_TRY_ASSIGN(PreparedStatement statement,
                 con.prepare("SELECT count(*) > 0 FROM information_schema.tables WHERE table_schema = 'main' AND "
                             "table_name = ?"));
  MLK_TRY_ASSIGN(QueryResult result, statement.query(name));
  if (!result.next()) return Error("Query returned no rows");
  return result.get_bool(0);
}

Result<Connection> memory_db() {
  MLK_TRY_ASSIGN(auto db, Database::open_in_memory());
  return db->connect();
}

Result<AttachedCrawlDb> attach_crawl_db(const std::filesystem::path& path) {
  AttachedCrawlDb out;
  MLK_TRY_ASSIGN(out.connection, memory_db());
  auto lease = out.connection.attach(path, "c", DbAccess::read_only);
  if (!lease) return open_failure(std::move(lease).error());
  out.lease = std::move(lease).value();
  return out;
}

std::string sql_quote(std::string_view text) { return quote_literal(text); }

}  // namespace mlk::desktop_lib
