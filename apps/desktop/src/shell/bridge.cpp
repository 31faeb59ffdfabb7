/*
 * Takes a page's message through checks to one answer. handle() tests the sender's address and the
 * message's shape, dispatch() passes plain names to the router and granted plug-in names to
 * run_plugin(), and answers, events and channel messages go to the page through one main queue,
 * which fixes their order. Calls made before serve() are parked in waiting_; that list and
 * serving_ have no lock, so handle() and serve() must share the main thread. Slow plug-in work
 * runs on detached threads, counted in workers_ so that the destructor can wait for them.
 */
#include "shell/bridge.h"

#include <string>

#include "shell/app_context.h"

namespace mlk::desktop_lib {

namespace {

using Reply = std::shared_ptr<BridgeReply>;
using Queue = std::shared_ptr<platform::MainQueue>;

// Invalid UTF-8, as a file path may hold, is replaced instead of making the dump throw; indent -1
// keeps the text on one line.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Answers once, on the main thread.
void post_answer(const Queue& main, const Reply& reply, bool ok, std::string body) {
  main->post([reply, ok, body = std::move(body)]() mutable {
    // Both callbacks are emptied before either runs, so a second answer to the same reply finds
    // nothing to call.
    auto resolve = std::exchange(reply->resolve, nullptr);
    auto reject = std::exchange(reply->reject, nullptr);
    if (ok && resolve) resolve(std::move(body));
    if (!ok && reject) reject(std::move(body));
  });
}

// A string member, or nothing.
const std::string* text_arg(const JsonValue& args, std::string_view key) {
  // The result points into `args` and is valid only as long as that value.
  const JsonValue* v = args.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// Reals give nothing, even whole ones. An unsigned 9223372036854775808 is one above INT64_MAX and
// also gives nothing, where a bare cast would turn it negative.
std::optional<std::int64_t> integer_arg(const JsonValue& args, std::string_view key) {
  const JsonValue* v = args.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->number_kind() == JsonNumberKind::signed_integer) return v->as_i64();
  if (v->number_kind() == JsonNumberKind::unsigned_integer && v->as_u64() <= INT64_MAX) {
    return static_cast<std::int64_t>(v->as_u64());
  }
  return std::nullopt;
}

// Absent or null options mean the defaults. A title or path of the wrong type is ignored, but one
// malformed filter fails the whole call.
Result<platform::SaveDialogOptions> save_options(const JsonValue& args) {
  platform::SaveDialogOptions out;
  const JsonValue* options = args.find("options");
  if (!options || options->is_null()) return out;
  if (!options->is_object()) return Error("plugin:dialog|save: `options` must be an object");
  if (const std::string* title = text_arg(*options, "title")) out.title = *title;
  if (const std::string* path = text_arg(*options, "defaultPath")) out.default_path = *path;
  if (const JsonValue* filters = options->find("filters"); filters && !filters->is_null()) {
    if (!filters->is_array()) return Error("plugin:dialog|save: `filters` must be an array");
    for (const JsonValue& f : filters->items()) {
      const std::string* name = f.is_object() ? text_arg(f, "name") : nullptr;
      const JsonValue* exts = f.is_object() ? f.find("extensions") : nullptr;
      if (!name || !exts || !exts->is_array()) {
        return Error("plugin:dialog|save: a filter must be {name, extensions}");
      }
      platform::SaveFilter filter{*name, {}};
      for (const JsonValue& e : exts->items()) {
        if (!e.is_string()) return Error("plugin:dialog|save: extensions must be texts");
        filter.extensions.push_back(e.as_string());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

}  // namespace

bool is_app_address(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Bridge::Bridge(AppHandle& app, Router& router, BridgeServices services, std::shared_ptr<platform::MainQueue> main)
    : app_(app), router_(router), services_(std::move(services)), main_(std::move(main)) {
  // The listener captures copies of the queue and the page function, not `this`, so an event still
  // queued when the bridge is destroyed can run. The name is copied because its view may end with
  // the callback.
  listener_ = app_.listen([main = main_, call = services_.call_page](std::string_view name, const std::string& payload) {
    main->post([call, name = std::string(name), payload] {
      call(kEventFunctionBody, {{"name", name}, {"payload", payload}});
    });
  });
}

Bridge::~Bridge() {
  // Events stop first; then the wait keeps the members alive for the workers, which use `this`. A
  // long download therefore delays destruction.
  app_.unlisten(listener_);
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return workers_ == 0; });
}

void Bridge::serve() {
  // Set before the loop, so a call that arrives during a dispatch runs at once instead of joining
  // a list already taken.
  serving_ = true;
  std::vector<Call> waiting = std::move(waiting_);
  for (Call& call : waiting) dispatch(std::move(call));
}

void Bridge::handle(std::string json, std::string page_uri, BridgeReply reply) {
  // Shared, so that each copy of the reply sees the same emptied callbacks once it is answered.
  auto shared = std::make_shared<BridgeReply>(std::move(reply));
  if (!is_app_address(page_uri)) {
    post_answer(main_, shared, false, "this page may not call the application");
    return;
  }
  auto value = read_json(json);
  if (!value) {
    post_answer(main_, shared, false, "malformed call: " + value.error().message());
    return;
  }
  const std::string* cmd = value->is_object() ? text_arg(*value, "cmd") : nullptr;
  const JsonValue* args = value->is_object() ? value->find("args") : nullptr;
  if (!cmd || (args && !args->is_null() && !args->is_object())) {
    post_answer(main_, shared, false, "malformed call: expected {cmd: string, args: object}");
    return;
  }
  Call call{*cmd, args && args->is_object() ? *args : JsonValue::object(), shared};
  // Refusals above are answered even before serve(); only well-formed calls wait.
  if (!serving_) {
    waiting_.push_back(std::move(call));
    return;
  }
  dispatch(std::move(call));
}

void Bridge::answer_ok(const std::shared_ptr<BridgeReply>& reply, std::string json) {
  post_answer(main_, reply, true, std::move(json));
}

void Bridge::answer_error(const std::shared_ptr<BridgeReply>& reply, std::string text) {
  post_answer(main_, reply, false, std::move(text));
}

void Bridge::dispatch(Call call) {
  if (!call.cmd.starts_with("plugin:")) {
    const std::string name = call.cmd;
    Reply reply = call.reply;
    // The name and reply are copied because the arguments are moved away and a declined call still
    // needs an answer. The callback does without `this`, so it may run after the bridge is gone.
    const bool handled = router_.invoke_handler(CommandCall{
        name, std::move(call.args), [main = main_, reply](CommandAnswer a) {
          post_answer(main, reply, a.ok, std::move(a.body));
        }});
    if (!handled) answer_error(reply, "command " + name + " not found");
    return;
  }
  // run_plugin() makes no grant check of its own, so it must be reached only through here.
  if (!is_granted(call.cmd, kMainWindowLabel, true)) {
    answer_error(call.reply, call.cmd + " is not allowed");
    return;
  }
  run_plugin(std::move(call));
}

void Bridge::run_plugin(Call call) {
  // These references end when this function returns; work for another thread must capture its own
  // copies.
  const std::string& cmd = call.cmd;
  const JsonValue& args = call.args;
  Reply reply = call.reply;

  if (cmd == "plugin:opener|open_url") {
    const std::string* url = text_arg(args, "url");
    if (!url) return answer_error(reply, "plugin:opener|open_url: `url` must be a text");
    auto address = opener_address(*url);
    if (!address) return answer_error(reply, "opening " + *url + " is not allowed");
    Status st = services_.open_url ? services_.open_url(*address) : Status(Error(std::string(kNotAvailable)));
    return st ? answer_ok(reply, "null") : answer_error(reply, st.error().to_string());
  }
  if (cmd == "plugin:opener|reveal_item_in_dir") {
    const std::string* path = text_arg(args, "path");
    if (!path || !std::filesystem::path(*path).is_absolute()) {
      return answer_error(reply, "plugin:opener|reveal_item_in_dir: `path` must be an absolute path");
    }
    return run_off_main([this, reply, path = std::filesystem::path(*path)] {
      Status st = services_.reveal ? services_.reveal(path) : Status(Error(std::string(kNotAvailable)));
      st ? answer_ok(reply, "null") : answer_error(reply, st.error().to_string());
    });
  }
  if (cmd == "plugin:dialog|save") {
    auto options = save_options(args);
    if (!options) return answer_error(reply, options.error().to_string());
    if (!services_.save_dialog) return answer_error(reply, std::string(kNotAvailable));
    // Cancelling is a success with null. A chosen path goes back as a quoted JSON string, and the
    // callback holds no `this`, since the dialog may outlast the bridge.
    return services_.save_dialog(*options, [main = main_, reply](std::optional<std::filesystem::path> chosen) {
      post_answer(main, reply, true, chosen ? dump(Json(chosen->string())) : "null");
    });
  }
  if (cmd == "plugin:updater|check" || cmd == "plugin:updater|download_and_install") {
    if (!services_.updater) {
      return answer_error(reply, services_.updater_error.empty() ? std::string(kNotAvailable) : services_.updater_error);
    }
    if (cmd == "plugin:updater|check") {
      return run_off_main([this, reply] {
        auto found = services_.updater->check();
        found ? answer_ok(reply, dump(*found)) : answer_error(reply, found.error().to_string());
      });
    }
    const auto rid = integer_arg(args, "rid");
    const auto channel = integer_arg(args, "onEvent");
    if (!rid || !channel || *channel < 0) {
      return answer_error(reply,
                          "plugin:updater|download_and_install: `rid` and `onEvent` must be non-negative integers");
    }
    return run_off_main([this, reply, rid = *rid, id = std::to_string(*channel)] {
      update::UpdateChannel send = [main = main_, call = services_.call_page, id](const Json& message) {
        // The message is turned into text before posting, because the reference is lent only for
        // this call.
        main->post([call, id, text = dump(message)] { call(kChannelFunctionBody, {{"id", id}, {"message", text}}); });
      };
      auto done = services_.updater->download_and_install(rid, send);
      done ? answer_ok(reply, "null") : answer_error(reply, done.error().to_string());
    });
  }
  if (cmd == "plugin:process|restart") {
    return run_off_main([this, reply] {
      // Holds the state while restart_program() works with the bare pointer, which may be null.
      const auto state = app_.state();
      Status st = update::restart_program(state.get(), services_.program, services_.exec, services_.restart_pause_limit);
      st ? answer_ok(reply, "null") : answer_error(reply, st.error().to_string());
    });
  }
  answer_error(reply, std::string(kNotAvailable));
}

void Bridge::run_off_main(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread starts, so the destructor cannot see zero while work is about to
    // begin.
    ++workers_;
  }
  std::thread([this, work = std::move(work)] {
    work();
    // Notifying under the lock keeps the destructor from finishing its wait, and destroying idle_,
    // before notify_all() has returned. An exception from `work` would end the process.
    std::lock_guard lock(mu_);
    if (--workers_ == 0) idle_.notify_all();
  }).detach();
}

}  // namespace mlk::desktop_lib
