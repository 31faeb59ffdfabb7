/*
 * Checks command calls against one fixed table, runs their handlers on the router's threads and
 * turns each outcome into an answer. invoke_handler looks the name up, then either queues the call
 * for the single main_loop thread or gives it a detached thread; both paths end in run, which
 * reads the arguments, calls the handler and delivers. mu_ guards the handler map, the queue, the
 * stop flag and the task count, and is released while a handler runs. Destruction drains the queue
 * first and then waits for the task threads.
 */
#include "core/router.h"

#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

namespace mlk::desktop_lib {

namespace {

using K = ArgKind;

// The order of a row's arguments decides which error is answered: update_project with a wrong name
// and a wrong config reports the name. Rows that give no further fields take the CommandSpec
// defaults, main thread and application state.
std::vector<CommandSpec> build_table() {
  const ArgSpec project{"projectId", K::integer};
  const ArgSpec crawl{"crawlId", K::integer};
  const ArgSpec offset{"offset", K::count};
  const ArgSpec limit{"limit", K::count};
  const ArgSpec base{"base", K::integer};
  const ArgSpec target{"target", K::integer};
  return {
      {"list_projects", {}},
      {"create_project", {{"startUrl", K::text}}},
      {"update_project", {project, {"name", K::text}, {"config", K::settings}, {"keepCrawls", K::integer}}},
      {"delete_project", {project}},
      {"list_crawls", {project}},
      {"start_crawl", {project}},
      {"stop_crawl", {crawl}},
      {"pause_crawl", {crawl}},
      {"resume_crawl", {crawl, {"finish", K::boolean}}},
      {"set_crawl_pinned", {project, crawl, {"pinned", K::boolean}}},
      {"storage_usage", {}},
      {"finding_rules", {project, {"filter", K::text}}},
      {"list_findings", {project, {"rule", K::optional_text}, {"filter", K::text}, offset, limit}},
      {"set_finding_status", {project, {"ids", K::integers}, {"status", K::text}}},
      {"rule_doc", {{"id", K::text}}, RunsOn::main, false},
      {"chromium_status", {}},
      {"install_chromium", {}, RunsOn::task},
      {"crawl_overview", {crawl}},
      {"crawl_issues", {crawl}},
      {"crawl_issue_rows", {crawl, {"rule", K::text}, offset, limit}},
      {"crawl_resources",
       {crawl, {"view", K::text}, {"kind", K::text}, {"extract", K::texts}, {"search", K::text}, {"sort", K::text},
        {"desc", K::boolean}, offset, limit}},
      {"crawl_resource_kinds", {crawl, {"view", K::text}}},
      {"crawl_resource_detail", {crawl, {"url", K::text}}},
      {"crawl_extractors", {crawl}},
      {"crawl_schema", {crawl}},
      {"run_sql", {crawl, {"sql", K::text}}, RunsOn::task},
      {"compare_summary", {base, target}},
      {"compare_page",
       {base, target, {"change", K::text}, {"field", K::optional_text}, {"search", K::text}, offset, limit}},
      {"compare_issue_rows",
       {base, target, {"rule", K::text}, {"change", K::text}, {"search", K::text}, offset, limit}},
      {"export_crawl", {crawl, {"dataset", K::text}, {"format", K::text}, {"path", K::text}}, RunsOn::task},
      {"export_findings", {project, {"format", K::text}, {"path", K::text}}, RunsOn::task},
      {"generate_sitemap", {crawl, {"path", K::text}}, RunsOn::task},
  };
}

// A JSON integer in the signed 64-bit range (no fraction, no exponent).
std::optional<std::int64_t> as_int64(const JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  switch (v.number_kind()) {
    case JsonNumberKind::unsigned_integer:
      // 9223372036854775808 (2^63) fits the unsigned type but would turn negative in the cast, so
      // it is refused; one less is the largest value accepted.
      if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v.as_u64());
    case JsonNumberKind::signed_integer:
      return v.as_i64();
    case JsonNumberKind::floating:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<ArgValue> read_arg(ArgKind kind, const JsonValue& v) {
  // Worded to complete "argument {key} must be ", which read_command_args puts in front.
  const Error wrong{std::string(arg_kind_text(kind))};
  switch (kind) {
    case K::integer: {
      auto i = as_int64(v);
      if (!i) return wrong;
      return ArgValue(*i);
    }
    case K::count: {
      // The unsigned kind rules out -1 as well as 1.0; 4294967295 is the largest count that
      // passes.
      if (!v.is_number() || v.number_kind() != JsonNumberKind::unsigned_integer ||
          v.as_u64() > std::numeric_limits<std::uint32_t>::max()) {
        return wrong;
      }
      return ArgValue(static_cast<std::uint32_t>(v.as_u64()));
    }
    case K::boolean:
      if (!v.is_bool()) return wrong;
      return ArgValue(v.as_bool());
    case K::text:
      if (!v.is_string()) return wrong;
      return ArgValue(v.as_string());
    case K::optional_text:
      // The optional type is spelled out so that the variant holds that alternative. A plain
      // string would be stored as text, and CommandArgs::optional_text would then throw.
      if (v.is_null()) return ArgValue(std::optional<std::string>());
      if (!v.is_string()) return wrong;
      return ArgValue(std::optional<std::string>(v.as_string()));
    case K::texts: {
      if (!v.is_array()) return wrong;
      std::vector<std::string> out;
      out.reserve(v.items().size());
      for (const JsonValue& item : v.items()) {
        // One wrong item refuses the whole array, and the error names the argument, not the item.
        if (!item.is_string()) return wrong;
        out.push_back(item.as_string());
      }
      return ArgValue(std::move(out));
    }
    case K::integers: {
      if (!v.is_array()) return wrong;
      std::vector<std::int64_t> out;
      out.reserve(v.items().size());
      for (const JsonValue& item : v.items()) {
        auto i = as_int64(item);
        if (!i) return wrong;
        out.push_back(*i);
      }
      return ArgValue(std::move(out));
    }
    case K::settings: {
      auto config = crawl_config_from_value(v);
      if (!config) return Error("crawl settings: " + config.error().message());
      return ArgValue(std::move(config).value());
    }
  }
  return wrong;
}

// Compact JSON with non-ASCII text left unescaped. Without the replace handler, invalid UTF-8 in a
// result would throw and turn a successful command into an error answer.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The answer text of an error: its outermost message.
std::string answer_text(const Error& e) { return e.message(); }

}  // namespace

std::string_view arg_kind_text(ArgKind kind) {
  switch (kind) {
    case K::integer:
      return "a 64-bit integer";
    case K::count:
      return "a 32-bit unsigned integer";
    case K::boolean:
      return "true or false";
    case K::text:
      return "a string";
    case K::optional_text:
      return "a string or null";
    case K::texts:
      return "an array of strings";
    case K::integers:
      return "an array of 64-bit integers";
    case K::settings:
      return "crawl settings";
  }
  return "";
}

// Built on first use, which the language makes thread-safe, and not changed afterwards. The
// CommandSpec pointers in pending calls and the name views that key the handler map rely on this.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Keys the table row does not name are ignored, so a command without arguments accepts any value
// here.
Result<CommandArgs> read_command_args(const CommandSpec& command, const JsonValue& args) {
  CommandArgs out;
  const std::string prefix = "command " + std::string(command.name) + ": ";
  for (const ArgSpec& spec : command.args) {
    const JsonValue* v = args.is_object() ? args.find(spec.key) : nullptr;
    if (!v) {
      // Covers only the absent key; an explicit null goes through read_arg and gives the same
      // empty optional.
      if (spec.kind == K::optional_text) {
        out.set(spec.key, std::optional<std::string>());
        continue;
      }
      return Error(prefix + "missing argument " + std::string(spec.key));
    }
    auto value = read_arg(spec.kind, *v);
    if (!value) {
      return Error(prefix + "argument " + std::string(spec.key) + " must be " + value.error().message());
    }
    out.set(spec.key, std::move(value).value());
  }
  return out;
}

void Gate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  // Notified after the lock is released, so that woken waiters need not block on it again.
  cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mu_);
  // The condition makes a wait on an open gate return at once and sends a spurious wake-up back to
  // sleep.
  cv_.wait(lock, [this] { return open_; });
}

bool Gate::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

Router::Router(AppHandle& app) : app_(app) {
  // Needs no lock: the command thread starts only on the next line, when all other members exist.
  handlers_.emplace("rule_doc", rule_doc_handler);
  main_ = std::thread([this] { main_loop(); });
}

Router::~Router() {
  {
    std::unique_lock lock(mu_);
    // Set under the lock so that main_loop cannot miss the wake-up between testing its condition
    // and going to sleep.
    stopping_ = true;
    cv_.notify_all();
  }
  main_.join();
  std::unique_lock lock(mu_);
  // Task threads are detached and cannot be joined; this count is what keeps the router alive
  // while they still use it.
  tasks_cv_.wait(lock, [this] { return tasks_ == 0; });
}

void Router::set_handler(std::string_view name, Handler handler) {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::logic_error("no command " + std::string(name));
  std::lock_guard lock(mu_);
  // Keyed by the table's own name, not the caller's, because the map stores only a view. A handler
  // set earlier is replaced.
  handlers_[spec->name] = std::move(handler);
}

bool Router::invoke_handler(CommandCall call) {
  const CommandSpec* spec = find_command(call.command);
  // The call is dropped here without its `answer` being used; replying is left to the caller.
  if (!spec) return false;
  Pending p{spec, std::move(call)};
  if (spec->runs == RunsOn::task) {
    start_task(std::move(p));
    return true;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(p));
  }
  cv_.notify_one();
  return true;
}

void Router::main_loop() {
  for (;;) {
    Pending p;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Calls already queued are still answered before the router goes.
      if (queue_.empty()) return;
      p = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside the lock, so calls can be queued while this one runs.
    run(p);
  }
}

void Router::start_task(Pending p) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread exists; otherwise the destructor could see 0 while a task is about
    // to start.
    ++tasks_;
  }
  std::thread([this, p = std::move(p)]() mutable {
    run(p);
    std::lock_guard lock(mu_);
    // Notified with mu_ held: the destructor cannot return from its wait, and so cannot destroy
    // tasks_cv_, before this call is done.
    if (--tasks_ == 0) tasks_cv_.notify_all();
  }).detach();
}

void Router::run(Pending& p) {
  const std::string name(p.spec->name);
  auto gate = std::make_shared<Gate>();
  CommandAnswer answer;
  try {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(p.spec->name);
      // Copied, so that the lock is not held during the run and set_handler may replace the entry
      // meanwhile.
      if (it != handlers_.end()) handler = it->second;
    }
    std::shared_ptr<AppState> state;
    // The shared pointer keeps the state alive for this call.
    if (p.spec->takes_state) state = app_.state();
    if (p.spec->takes_state && !state) {
      answer.body = "command " + name + ": the application state is not registered";
    } else if (auto args = read_command_args(*p.spec, p.call.args); !args) {
      answer.body = answer_text(args.error());
    } else if (!handler) {
      answer.body = "command " + name + " is not implemented";
    } else {
      // The context refers to `args`, which lives until the end of this if chain; a handler that
      // leaves work running must copy what it needs. The gate is shared and may be kept.
      CommandContext ctx{app_, std::move(state), *args, gate};
      auto result = handler(ctx);
      if (result) {
        answer.ok = true;
        answer.body = dump(*result);
      } else {
        answer.body = answer_text(result.error());
      }
    }
  } catch (const std::exception& e) {
    // Replaces the whole answer, since `ok` may already be true when writing the JSON throws.
    answer = CommandAnswer{false, e.what()};
  } catch (...) {
    answer = CommandAnswer{false, "command " + name + " failed"};
  }
  try {
    if (p.call.answer) p.call.answer(std::move(answer));
  } catch (...) {
    // The transport's failure to deliver is its own.
  }
  // Reached after errors and failed deliveries too, so work waiting on the gate is never left
  // blocked.
  gate->open();
}

// Json keeps insertion order, so the order of these assignments is the key order of the answer.
Json rule_doc_to_json(const RuleDoc& doc) {
  Json j;
  j["id"] = doc.id;
  j["title"] = doc.title;
  j["severity"] = doc.severity;
  j["category"] = doc.category;
  j["summary"] = doc.summary;
  Json sections = Json::array();
  for (const RuleDocSection& s : doc.sections) {
    Json o;
    o["heading"] = s.heading;
    o["body"] = s.body;
    sections.push_back(std::move(o));
  }
  j["sections"] = std::move(sections);
  return j;
}

Result<Json> rule_doc_handler(CommandContext& ctx) {
  auto doc = rule_document(ctx.args.text("id"));
  // An unknown rule id is a successful null, not an error.
  if (!doc) return Json(nullptr);
  return rule_doc_to_json(*doc);
}

}  // namespace mlk::desktop_lib
