#include "views/sql_worker.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sandbox.h"
#include "platform/worker_processes.h"
#include "util/json.h"
#include "util/text.h"

namespace mlk::desktop_lib {

namespace {

// ---- Frames ------------------------------------------------------------------

void put_bytes(std::string& out, std::string_view bytes) {
  platform::append_u64_le(out, bytes.size());
  out.append(bytes);
}

// Reads from the front of a frame; `ok` turns false once past its end.
class FrameReader {
 public:
  explicit FrameReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t u64() {
    if (bytes_.size() < 8) {
      ok_ = false;
      return 0;
    }
    const std::uint64_t v = platform::read_u64_le(bytes_);
    bytes_.remove_prefix(8);
    return v;
  }
  std::string_view bytes() {
    const std::uint64_t n = u64();
    if (!ok_ || n > bytes_.size()) {
      ok_ = false;
      return {};
    }
    std::string_view out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return out;
  }
  bool ok() const { return ok_; }

 private:
  std::string_view bytes_;
  bool ok_ = true;
};

// ---- The answer's size -----------------------------------------------------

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


// ---- Admission by parse tree ---------------------------------------------------

// The first refused function named in a parse tree as json_serialize_sql
// shows it.
class RefusedFunctionFinder : public JsonEventHandler {
 public:
  std::optional<std::string> refused;

  void begin_object(std::size_t) override { pending_.clear(); }
  void begin_array(std::size_t) override { pending_.clear(); }
  void key(std::string_view k, std::size_t) override { pending_ = std::string(k); }
  void string_value(std::string_view v, JsonSpan) override {
    if (pending_ == "function_name" && !refused && is_refused_sql_function(v)) refused = ascii_lower(v);
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Each statement of the text that DuckDB parses as a SELECT (nothing bound
// or run) names no refused function in its parse tree.
Status admit_parse_trees(Connection& con, std::string_view sql) {
  MLK_TRY_ASSIGN(PreparedStatement serialize, con.prepare("SELECT json_serialize_sql(?::VARCHAR)"));
  for (std::string_view part : split_statements(sql)) {
    MLK_TRY_ASSIGN(QueryResult r, serialize.query(part));
    if (!r.next() || r.is_null(0)) continue;
    RefusedFunctionFinder finder;
    JsonReadOptions options;
    options.max_depth = std::numeric_limits<std::size_t>::max();
    if (!read_json_events(r.text(0), finder, options)) continue;
    if (finder.refused) return Error(std::string(kSqlFunctionRefusedMessage) + *finder.refused);
  }
  return ok();
}


struct Rows {
  Json columns = Json::array();
  Json rows = Json::array();
  bool truncated = false;
};

// Statement i, prepared; a PRAGMA that acts is refused (one that reads is
// a SELECT by then).
Result<PreparedStatement> prepare_statement(const ExtractedStatements& statements, std::size_t i) {
  MLK_TRY_ASSIGN(PreparedStatement statement, statements.prepare(i));
  if (statement.statement_type() == DUCKDB_STATEMENT_TYPE_PRAGMA) {
    return Error(std::string(kSqlPragmaRefusedMessage));
  }
  return statement;
}

// Steps from extraction to the last row read.
Result<Rows> run_statements(Connection& con, std::string_view sql, std::size_t answer_bytes) {
  const std::string_view text = trim_sql(sql);
  MLK_TRY_ASSIGN(ExtractedStatements statements, con.extract_statements(text));
  if (statements.size() == 0) return Error(std::string(kNoSqlStatementMessage));
  MLK_TRY(admit_sql_text(text));
  MLK_TRY(admit_parse_trees(con, text));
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

unsigned console_threads() { return std::min(4u, std::max(1u, std::thread::hardware_concurrency())); }

std::vector<std::pair<std::string, std::string>> console_settings(const SqlLimits& limits) {
  // temp_directory must come before enable_external_access: DuckDB ignores
  // it silently afterwards. The lock comes last, so that nothing the user
  // runs can change any of them.
  return {{"temp_directory", ""},
          {"access_mode", "READ_ONLY"},
          {"enable_external_access", "false"},
          {"autoinstall_known_extensions", "0"},
          {"autoload_known_extensions", "0"},
          {"memory_limit", std::to_string(limits.memory_limit) + " bytes"},
          {"threads", std::to_string(console_threads())},
          {"lock_configuration", "true"}};
}

// `db` keeps the instance open past the answer, for a caller that ends
// the process instead of closing it.
Result<Json> query_answer(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits,
                          std::shared_ptr<Database>& db) {
  MLK_TRY_ASSIGN(db, Database::open_private(path, console_settings(limits)));
  MLK_TRY_ASSIGN(Connection con, db->connect());
  const auto start = std::chrono::steady_clock::now();
  MLK_TRY_ASSIGN(Rows rows, run_statements(con, sql, limits.answer_bytes));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Json answer = Json::object();
  answer["columns"] = std::move(rows.columns);
  answer["rows"] = std::move(rows.rows);
  answer["truncated"] = rows.truncated;
  answer["elapsed_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms));
  return answer;
}

// ---- The worker -------------------------------------------------------------

// DuckDB's out-of-memory text goes on to advise settings that the console
// locks (a temporary directory, a larger memory_limit, fewer threads): its
// first line, with the sizes, stays, and the console's own advice follows.
std::string console_error_text(std::string text) {
  if (!text.starts_with(kSqlOutOfMemoryPrefix) || text == kSqlOutOfMemoryMessage) return text;
  text.erase(std::min(text.find('\n'), text.size()));
  return text + std::string(kSqlOutOfMemoryAdvice);
}

Result<Json> guarded_query(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits,
                           std::shared_ptr<Database>& db) {
  try {
    Result<Json> answer = query_answer(path, sql, limits, db);
    if (!answer) return Error(console_error_text(answer.error().to_string()));
    return answer;
  } catch (const std::bad_alloc&) {
    return Error(std::string(kSqlOutOfMemoryMessage));
  } catch (const std::exception& e) {
    return Error(std::string(kSqlTaskFailedMessage) + ": " + e.what());
  }
}

// The query itself, on the engine's deep stack; the worker ends here.
[[noreturn]] void answer_job(platform::WorkerChannel& channel, const SqlJob& job) {
  // Whoever answers first (the query, or the watch on its memory) is the
  // only one who answers.
  static std::atomic<bool> answered{false};
  Status watched = platform::watch_resident_growth(job.limits.process_limit, [&channel] {
    if (answered.exchange(true)) return;
    (void)channel.send(kSqlErrorKind, std::string(kSqlOutOfMemoryMessage));
    ::_exit(0);
  });
  if (!watched) {
    (void)channel.send(kSqlErrorKind, watched.error().to_string());
    ::_exit(0);
  }
  // A backstop for a program that can no longer stop this worker.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(job.limits.deadline).count() + 10;
  ::alarm(static_cast<unsigned>(std::clamp<std::int64_t>(seconds, 1, 86'400)));
  std::shared_ptr<Database> db;
  const Result<Json> answer = guarded_query(job.path, job.sql, job.limits, db);
  // The watch has answered and is ending the process.
  if (answered.exchange(true)) {
    for (;;) ::pause();
  }
  if (answer) {
    (void)channel.send(kSqlAnswerKind, answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    (void)channel.send(kSqlErrorKind, answer.error().to_string());
  }
  // The answer is out: the worker ends at once, the instance still open.
  // Closing it would only risk the process for nothing (DuckDB's close has
  // been seen to crash in its allocator after deeply nested values).
  ::_exit(0);
}

// One worker's life: its job, its answer.
void serve_query(platform::WorkerChannel& channel, const Status& set_up) {
  const std::optional<platform::WorkerMessage> message = channel.receive();
  if (!message) return;
  if (!set_up) {
    (void)channel.send(kSqlErrorKind, set_up.error().to_string());
    return;
  }
  const std::optional<SqlJob> job =
      message->kind == kSqlJobKind ? decode_sql_job(message->payload) : std::nullopt;
  if (!job) {
    (void)channel.send(kSqlErrorKind, "the SQL worker received no job it could read");
    return;
  }
  // Nesting that DuckDB accepts (expressions up to its depth limit, JSON
  // values tens of thousands deep) recurses deeply while it parses, binds,
  // folds and runs them: the engine gets stacks that fit, its own threads
  // included.
  Status ran = platform::set_default_thread_stack(kSqlEngineThreadStack);
  if (ran) ran = platform::run_with_stack(kSqlEngineStack, [&] { answer_job(channel, *job); });
  if (!ran) (void)channel.send(kSqlErrorKind, "the SQL worker could not start its engine: " + ran.error().to_string());
}

}  // namespace

std::string encode_sql_job(const SqlJob& job) {
  std::string out;
  put_bytes(out, job.path.native());
  put_bytes(out, job.sql);
  platform::append_u64_le(out, static_cast<std::uint64_t>(std::max<std::int64_t>(0, job.limits.deadline.count())));
  platform::append_u64_le(out, job.limits.memory_limit);
  platform::append_u64_le(out, job.limits.process_limit);
  platform::append_u64_le(out, job.limits.answer_bytes);
  return out;
}

std::optional<SqlJob> decode_sql_job(std::string_view payload) {
  FrameReader in(payload);
  SqlJob job;
  job.path = std::filesystem::path(std::string(in.bytes()));
  job.sql = std::string(in.bytes());
  job.limits.deadline = std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(in.u64(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  job.limits.memory_limit = in.u64();
  job.limits.process_limit = in.u64();
  job.limits.answer_bytes = static_cast<std::size_t>(in.u64());
  if (!in.ok()) return std::nullopt;
  return job;
}

Result<Json> run_console_query(const std::filesystem::path& path, std::string_view sql, const SqlLimits& limits) {
  std::shared_ptr<Database> db;
  return guarded_query(path, sql, limits, db);
}

int run_sql_worker() {
  // Each worker confines itself before anything else runs in it: whatever
  // the engine does with a statement, it cannot change a file or reach the
  // network.
  return platform::serve_workers(serve_query, []() -> Status {
    auto entered = platform::enter_sandbox();
    if (!entered) return std::move(entered).error();
    return ok();
  });
}

}  // namespace mlk::desktop_lib
