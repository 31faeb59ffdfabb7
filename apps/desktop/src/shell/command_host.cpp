#include "shell/command_host.h"

#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <httplib.h>

#include "util/json.h"
#include "util/text.h"

namespace mlk::desktop_lib {

namespace {

using httplib::DataSink;
using httplib::Request;
using httplib::Response;
using Routed = httplib::Server::HandlerResponse;

// How often an idle event stream checks that its client is still there.
constexpr std::chrono::milliseconds kStreamCheck{500};

void answer_text(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

Routed refuse(Response& res, int status, const std::string& text) {
  answer_text(res, status, text);
  return Routed::Handled;
}

// Equal lengths first (the length is no secret), then the bytes in constant
// time.
bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// "application/json", parameters allowed ("; charset=utf-8").
bool is_json_media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return ascii_iequals(value, "application/json");
}

// The first key that an object holds twice, if any.
std::optional<std::string> repeated_key(const JsonValue& object) {
  const auto& members = object.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[j].key == members[i].key) return members[i].key;
    }
  }
  return std::nullopt;
}

struct InvokeRequest {
  std::string command;
  JsonValue args;
};

Result<InvokeRequest> read_invoke_body(std::string_view body) {
  auto value = read_json(body);
  if (!value) return Error(value.error().message());
  if (!value->is_object()) return Error("the body must be a JSON object");
  if (auto key = repeated_key(*value)) return Error("duplicate key `" + *key + "`");
  const JsonValue* command = value->find("command");
  if (!command || !command->is_string()) return Error("`command` must be a string");
  InvokeRequest out{command->as_string(), JsonValue::object()};
  if (const JsonValue* args = value->find("args")) {
    if (!args->is_object()) return Error("`args` must be an object");
    if (auto key = repeated_key(*args)) return Error("duplicate key `" + *key + "` in `args`");
    out.args = *args;
  }
  return out;
}

}  // namespace

Result<std::string> new_host_token() {
  if (sodium_init() < 0) return Error("libsodium cannot be initialised");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex);
}

struct CommandHost::Impl {
  Impl(AppHandle& app, Router& router, const EmbeddedTable& table) : app(app), router(router), files(table), hub(app) {}

  Routed pre_route(const Request& req, Response& res);
  bool host_allowed(const Request& req) const;
  bool authorized(const Request& req) const;
  void invoke(const Request& req, Response& res);
  void events(Response& res);
  Routed front_end(const Request& req, Response& res);
  bool take_task_slot();
  void free_task_slot();

  AppHandle& app;
  Router& router;
  EmbeddedFiles files;
  EventHub hub;
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listening_ended{false};
  bool started = false;
  bool stopped = false;

  std::string token;
  std::string bearer;  // "Bearer " + token
  std::uint16_t port = 0;
  std::string host_ip;     // "127.0.0.1:PORT"
  std::string host_name;   // "localhost:PORT"
  std::chrono::milliseconds keep_alive{15000};

  std::mutex mu;
  std::size_t waiting_tasks = 0;
};

bool CommandHost::Impl::host_allowed(const Request& req) const {
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = req.get_header_value("Host");
  if (host != host_ip && host != host_name) return false;
  const std::size_t origins = req.get_header_value_count("Origin");
  if (origins == 0) return true;
  return origins == 1 && req.get_header_value("Origin") == "http://" + host;
}

bool CommandHost::Impl::authorized(const Request& req) const {
  const std::size_t headers = req.get_header_value_count("Authorization");
  if (headers == 1) return same_secret(req.get_header_value("Authorization"), bearer);
  if (headers > 1) return false;
  // EventSource cannot send headers: the event stream also takes the token
  // in its address.
  return req.path == "/events" && req.get_param_value_count("token") == 1 &&
         same_secret(req.get_param_value("token"), token);
}

Routed CommandHost::Impl::front_end(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    return refuse(res, 405, "method not allowed");
  }
  const std::string_view target = req.target;
  auto served = resolve_request(files, target.substr(0, target.find_first_of("?#")));
  if (!served) return refuse(res, 404, "not found");
  if (is_html_type(served->content_type)) {
    const bool by_address = req.get_header_value_count("Authorization") == 0 &&
                            req.get_param_value_count("token") == 1 &&
                            same_secret(req.get_param_value("token"), token);
    if (!by_address && !authorized(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      return refuse(res, 401, "unauthorized: open the address with the token that the program printed");
    }
    res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
  }
  res.status = 200;
  res.set_content(std::move(served->content), served->content_type);
  return Routed::Handled;
}

Routed CommandHost::Impl::pre_route(const Request& req, Response& res) {
  if (!host_allowed(req)) return refuse(res, 403, "forbidden: this host or origin is not served");
  if (req.path != "/invoke" && req.path != "/events") return front_end(req, res);
  if (!authorized(req)) {
    res.set_header("WWW-Authenticate", "Bearer");
    return refuse(res, 401, "unauthorized: the token is missing or wrong");
  }
  const char* allowed = req.path == "/invoke" ? "POST" : "GET";
  if (req.method == allowed) return Routed::Unhandled;
  res.set_header("Allow", allowed);
  return refuse(res, 405, "method not allowed");
}

bool CommandHost::Impl::take_task_slot() {
  std::lock_guard lock(mu);
  if (waiting_tasks >= kMaxWaitingTaskCalls) return false;
  ++waiting_tasks;
  return true;
}

void CommandHost::Impl::free_task_slot() {
  std::lock_guard lock(mu);
  --waiting_tasks;
}

void CommandHost::Impl::invoke(const Request& req, Response& res) {
  if (!is_json_media_type(req.get_header_value("Content-Type"))) {
    answer_text(res, 415, "the body must be application/json");
    return;
  }
  auto call = read_invoke_body(req.body);
  if (!call) {
    answer_text(res, 400, "malformed request: " + call.error().message());
    return;
  }
  // The window's plug-ins (dialogs, the opener, updates, restart) have no
  // place in a browser.
  if (call->command.starts_with("plugin:")) {
    answer_text(res, 422, "not available");
    return;
  }
  const CommandSpec* spec = find_command(call->command);
  const bool task = spec && spec->runs == RunsOn::task;
  if (task && !take_task_slot()) {
    answer_text(res, 503, "too many task commands are in progress");
    return;
  }
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  std::future<CommandAnswer> answered = answer->get_future();
  const bool handled = router.invoke_handler(
      CommandCall{call->command, std::move(call->args), [answer](CommandAnswer a) { answer->set_value(std::move(a)); }});
  if (!handled) {
    if (task) free_task_slot();
    answer_text(res, 422, "command " + call->command + " not found");
    return;
  }
  CommandAnswer a = answered.get();
  if (task) free_task_slot();
  if (a.ok) {
    res.status = 200;
    res.set_content(std::move(a.body), "application/json");
  } else {
    answer_text(res, 422, a.body);
  }
}

void CommandHost::Impl::events(Response& res) {
  std::shared_ptr<EventSubscription> sub = hub.subscribe();
  if (!sub) {
    answer_text(res, 503, "too many event streams");
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [sub, wait = keep_alive, subscribed = false](std::size_t, DataSink& sink) mutable -> bool {
        auto send = [&sink](std::string_view text) { return sink.write(text.data(), text.size()); };
        if (!subscribed) {
          subscribed = true;
          return send(": subscribed\n\n");
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::string frame;
        for (;;) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          switch (sub->next(std::clamp(left, std::chrono::milliseconds(0), kStreamCheck), frame)) {
            case EventSubscription::Next::frame:
              return send(frame);
            case EventSubscription::Next::ended:
              sink.done();
              return true;
            case EventSubscription::Next::idle:
              // A client that went away frees its stream now, not at the
              // next keep-alive.
              if (!sink.is_writable()) return false;
              if (std::chrono::steady_clock::now() >= deadline) return send(": keep-alive\n\n");
              break;
          }
        }
      });
}

CommandHost::CommandHost(AppHandle& app, Router& router, const EmbeddedTable& files)
    : impl_(std::make_unique<Impl>(app, router, files)) {}

CommandHost::~CommandHost() { stop(); }

Status CommandHost::start(const CommandHostOptions& options) {
  Impl& m = *impl_;
  if (m.started) return Error("the command host was started already");
  m.started = true;
  MLK_TRY_ASSIGN(m.token, new_host_token());
  m.bearer = "Bearer " + m.token;
  m.keep_alive = options.keep_alive;
  // A client that closes its connection must not end the process: writes to
  // it fail instead.
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server& server = m.server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kHostThreads); };
  // cpp-httplib sets SO_REUSEPORT by default, which would let a second host
  // bind the same port and take a share of this one's connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(kMaxInvokeBody);
  server.set_keep_alive_timeout(5);
  server.set_pre_routing_handler([&m](const Request& req, Response& res) { return m.pre_route(req, res); });
  server.Post("/invoke", [&m](const Request& req, Response& res) { m.invoke(req, res); });
  server.Get("/events", [&m](const Request&, Response& res) { m.events(res); });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return Error("cannot listen on 127.0.0.1:" + std::to_string(options.port));
  m.port = static_cast<std::uint16_t>(port);
  m.host_ip = "127.0.0.1:" + std::to_string(port);
  m.host_name = "localhost:" + std::to_string(port);
  m.listener = std::thread([&m] {
    m.server.listen_after_bind();
    m.listening_ended = true;
  });
  // stop() must find the server running, or it would not end it.
  while (!server.is_running() && !m.listening_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server.is_running()) {
    m.listener.join();
    return Error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return ok();
}

void CommandHost::stop() {
  Impl& m = *impl_;
  if (!m.started || m.stopped) return;
  m.stopped = true;
  m.hub.close();
  m.server.stop();
  if (m.listener.joinable()) m.listener.join();
}

std::uint16_t CommandHost::port() const { return impl_->port; }

const std::string& CommandHost::token() const { return impl_->token; }

std::string CommandHost::url() const { return "http://" + impl_->host_ip; }

std::string CommandHost::page_url() const { return url() + "/?token=" + token(); }

std::string CommandHost::announcement() const {
  Json line;
  line["url"] = url();
  line["token"] = token();
  line["page"] = page_url();
  return line.dump();
}

}  // namespace mlk::desktop_lib
