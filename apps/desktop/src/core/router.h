// The command router: the one door through which the front end (the window's
// bridge, the loopback command host) reaches the application.
//
// - COMMANDS: the 32 commands in a fixed order: name, arguments (key and kind)
//   in reading order, where the handler runs (main or task) and whether it
//   takes the application state. Names are matched byte for byte.
// - invoke_handler(call) returns false for a name that is not a command (the
//   transport answers "command {name} not found"); otherwise it returns at
//   once and the call is answered exactly once, through its `answer`, from
//   another thread: no command runs on the calling thread.
// - Main commands run one at a time, in arrival order, on the router's one
//   command thread (their handlers may rely on that: nothing runs between two
//   statements of one handler). Task commands each run on a thread of their
//   own, so a long one never holds up the others.
// - Before a handler runs: the application state must be registered (every
//   command but rule_doc), then the arguments are read in table order with
//   the strict JSON reader's exact numbers; the first failure is the answer
//   and the handler does not run. Texts:
//     "command {name}: the application state is not registered"
//     "command {name}: missing argument {key}"
//     "command {name}: argument {key} must be {kind text}"
// - A handler answers its result as JSON (invalid UTF-8 replaced by U+FFFD)
//   or its error's outermost message; an exception answers its text; a
//   handler that is not set yet answers "command {name} is not implemented".
// - After a call's answer was handed to the transport, the call's `answered`
//   gate opens: work a handler starts (a crawl task) waits on it before its
//   first event, so no event overtakes the answer that announced the work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/rule_docs.h"
#include "engine/settings.h"
#include "state/app_state.h"
#include "util/error.h"
#include "util/json.h"

namespace mlk::desktop_lib {

using Json = nlohmann::ordered_json;

enum class ArgKind : std::uint8_t {
  integer,        // signed 64-bit
  count,          // unsigned 32-bit
  boolean,
  text,
  optional_text,  // absent or null: none
  texts,          // array of strings
  integers,       // array of signed 64-bit integers
  settings,       // a CrawlConfig read by crawl_config_from_value
};

// "a 64-bit integer", "a 32-bit unsigned integer", ... (settings: "crawl
// settings", followed by the reader's message).
std::string_view arg_kind_text(ArgKind kind);

enum class RunsOn : std::uint8_t { main, task };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  RunsOn runs = RunsOn::main;
  bool takes_state = true;
};

// The 32 commands, in their fixed order.
const std::vector<CommandSpec>& command_table();
// The command of exactly this name, or null.
const CommandSpec* find_command(std::string_view name);

// One argument as read.
using ArgValue = std::variant<std::int64_t, std::uint32_t, bool, std::string, std::optional<std::string>,
                              std::vector<std::string>, std::vector<std::int64_t>, CrawlConfig>;

// The arguments of one call, read and checked against the command's table
// row: the getters name a key of that row with its kind (anything else is a
// programming error and throws std::logic_error).
class CommandArgs {
 public:
  std::int64_t integer(std::string_view key) const { return get<std::int64_t>(key); }
  std::uint32_t count(std::string_view key) const { return get<std::uint32_t>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  const std::optional<std::string>& optional_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  const std::vector<std::string>& texts(std::string_view key) const { return get<std::vector<std::string>>(key); }
  const std::vector<std::int64_t>& integers(std::string_view key) const {
    return get<std::vector<std::int64_t>>(key);
  }
  const CrawlConfig& settings(std::string_view key) const { return get<CrawlConfig>(key); }

  void set(std::string_view key, ArgValue value) { values_.insert_or_assign(std::string(key), std::move(value)); }

 private:
  template <class T>
  const T& get(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw std::logic_error("no argument " + std::string(key));
    const T* v = std::get_if<T>(&it->second);
    if (!v) throw std::logic_error("argument " + std::string(key) + " read as another kind");
    return *v;
  }
  std::map<std::string, ArgValue, std::less<>> values_;
};

// Reads `args` (a JSON object; anything else reads as an empty one) for
// `command`; the first missing or wrong argument is the error.
Result<CommandArgs> read_command_args(const CommandSpec& command, const JsonValue& args);

// Opens once; waiters block until then.
class Gate {
 public:
  void open();
  void wait();
  bool is_open() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What a handler gets.
struct CommandContext {
  AppHandle& app;
  std::shared_ptr<AppState> state;  // null only for rule_doc
  const CommandArgs& args;
  // Opens once the call's answer has been handed to the transport.
  std::shared_ptr<Gate> answered;
};

// A result (its JSON) or an error (its outermost message is the answer).
using Handler = std::function<Result<Json>(CommandContext& ctx)>;

// The answer of one call: ok with the result as JSON text, or the error text.
struct CommandAnswer {
  bool ok = false;
  std::string body;
};

struct CommandCall {
  std::string command;
  // The argument object as read by the strict reader.
  JsonValue args;
  // Called exactly once, from a router thread.
  std::function<void(CommandAnswer)> answer;
};

class Router {
 public:
  explicit Router(AppHandle& app);
  // Waits for the calls in progress (main and task) to be answered.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Sets the handler of a command of the table (throws std::logic_error for
  // another name).
  void set_handler(std::string_view name, Handler handler);

  // See the header comment.
  bool invoke_handler(CommandCall call);

 private:
  struct Pending {
    const CommandSpec* spec;
    CommandCall call;
  };
  void main_loop();
  void run(Pending& p);
  void start_task(Pending p);

  AppHandle& app_;
  std::map<std::string_view, Handler> handlers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::size_t tasks_ = 0;
  std::condition_variable tasks_cv_;
  std::thread main_;
};

// The handler of rule_doc: the document of one rule, or null.
Result<Json> rule_doc_handler(CommandContext& ctx);
// rule_doc's answer for one document.
Json rule_doc_to_json(const RuleDoc& doc);

}  // namespace mlk::desktop_lib
