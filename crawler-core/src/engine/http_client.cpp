#include "engine/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "util/text.h"

namespace mlk {

namespace {

// A response head larger than this ends the transfer with an error.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

void global_init_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

// The one place that decides how requests find their proxy. libcurl reads
// http_proxy, https_proxy, all_proxy and no_proxy from the environment by
// itself when no proxy is set on the handle, which is the behaviour wanted
// here; a platform with system proxy settings would set CURLOPT_PROXY here.
void apply_platform_proxy(CURL* /*easy*/) {}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

Error curl_error(CURLcode code, const char* errbuf) {
  std::string what = curl_easy_strerror(code);
  std::string detail = errbuf ? std::string(errbuf) : std::string();
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (detail.empty() || detail == what) return Error(std::move(what));
  return Error(std::move(detail)).context(std::move(what));
}

struct Completion {
  virtual ~Completion() = default;
  virtual void complete(std::unique_ptr<HttpClient::Transfer> t) = 0;
};

}  // namespace

struct HttpClient::Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  std::string url;
  BodyPolicy policy;
  std::chrono::steady_clock::time_point started;

  HttpResponse response;
  BodyPlan plan;
  bool head_done = false;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool stopped_by_plan = false;
  bool cancelled = false;
  bool shut_down = false;
  // Set by the cancel subscriptions from any thread, read when the transfer
  // is picked up: a cancel that comes before that is not lost.
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);

  std::optional<Error> error;  // no usable head
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<Completion> completion;
};

namespace {

// The most a body gets reserved from its Content-Length before it arrives.
constexpr std::uint64_t kMaxBodyReserve = std::uint64_t{1} << 20;

template <class Handler>
struct CompletionFor final : Completion {
  CompletionFor(Handler h, InFlightOps::Token t)
      : in_flight(std::move(t)),
        handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  // The work guard travels with the handler and ends after it has run on its
  // own executor: releasing it on this thread could touch a context that has
  // already finished and been destroyed. The in-flight token is released
  // only once the post has returned: until then the context cannot go.
  void complete(std::unique_ptr<HttpClient::Transfer> t) override {
    {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), t = std::move(t), w = std::move(work)]() mutable {
        std::move(h)(std::move(t));
      });
    }
    in_flight.release();
  }
  InFlightOps::Token in_flight;  // first member: the last one destroyed
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

bool bodyless(const HttpHead& head) {
  return head.status == 204 || head.status == 304 ||
         (head.declared_length && *head.declared_length == 0);
}

// The body ended before its declared length (a 204 or 304 has no body,
// whatever its Content-Length says).
bool ended_short(const HttpClient::Transfer& t) {
  const HttpHead& head = t.response.head;
  return t.head_done && !t.stopped_by_plan && !t.response.truncated && head.status != 204 &&
         head.status != 304 && head.declared_length && t.response.body_bytes < *head.declared_length;
}

void end_of_head(HttpClient::Transfer& t) {
  HttpHead& head = t.response.head;
  t.head_done = true;
  t.response.ttfb = std::chrono::steady_clock::now() - t.started;
  const std::string* encoding = head.find("content-encoding");
  const bool encoded = encoding && !trim_ows(*encoding).empty() && !ascii_iequals(trim_ows(*encoding), "identity");
  // With a transfer coding the Content-Length is not the body's length.
  const bool coded = head.find("transfer-encoding") != nullptr;
  if (const std::string* length = head.find("content-length"); length && !encoded && !coded) {
    head.declared_length = parse_decimal(*length);
  }
  t.plan = t.policy ? t.policy(head) : BodyPlan{};
}

size_t header_callback(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto& t = *static_cast<HttpClient::Transfer*>(userdata);
  const size_t total = size * nitems;
  if (t.head_done) return total;  // trailers
  t.head_bytes += total;
  if (t.head_bytes > kMaxHeadBytes) {
    t.head_too_large = true;
    return 0;
  }
  std::string_view line(buffer, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HttpHead& head = t.response.head;
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (interim 1xx heads come first).
    head.headers.clear();
    head.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      if (auto code = parse_decimal(line.substr(space + 1, 3))) head.status = static_cast<std::uint16_t>(*code);
    }
    return total;
  }
  if (line.empty()) {
    if (head.status >= 100 && head.status < 200) return total;  // interim head
    end_of_head(t);
    if (t.plan.mode == BodyPlan::Mode::kSkip && !bodyless(head)) {
      t.response.body_skipped = true;
      t.stopped_by_plan = true;
      return 0;  // ends the transfer here
    }
    if (t.plan.mode == BodyPlan::Mode::kSkip) t.response.body_skipped = true;
    // A kept body of a declared length gets its room at once (bounded: the
    // declaration is the server's word, not bytes that arrived).
    if (t.plan.mode == BodyPlan::Mode::kKeep && head.declared_length) {
      const std::uint64_t room = std::min({*head.declared_length, t.plan.limit, kMaxBodyReserve});
      t.response.body.reserve(static_cast<std::size_t>(room));
    }
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') return total;  // obsolete line folding
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;
  head.headers.push_back(
      HttpHeader{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return total;
}

size_t write_callback(char* data, size_t size, size_t nmemb, void* userdata) {
  auto& t = *static_cast<HttpClient::Transfer*>(userdata);
  const size_t n = size * nmemb;
  if (!t.head_done || t.plan.mode == BodyPlan::Mode::kSkip) {
    t.stopped_by_plan = t.head_done;
    return 0;  // ends the transfer
  }
  HttpResponse& r = t.response;
  const std::uint64_t room = t.plan.limit - std::min(t.plan.limit, r.body_bytes);
  const size_t take = static_cast<size_t>(std::min<std::uint64_t>(room, n));
  if (t.plan.mode == BodyPlan::Mode::kKeep && take > 0) {
    std::string& body = r.body;
    if (body.size() + take > body.capacity()) {
      // Grow geometrically, but never past the limit.
      const std::uint64_t want = std::max<std::uint64_t>(body.capacity() * 2, body.size() + take);
      body.reserve(static_cast<size_t>(std::min<std::uint64_t>(want, t.plan.limit)));
    }
    body.append(data, take);
  }
  r.body_bytes += take;
  if (take < n) {
    r.truncated = true;
    t.stopped_by_plan = true;
    return take;  // a short count ends the transfer
  }
  return n;
}

}  // namespace

const std::string* HttpHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

BodyPolicy fixed_body_plan(BodyPlan plan) {
  return [plan](const HttpHead&) { return plan; };
}

bool is_valid_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  auto fail = [](std::string why) { return Error(std::move(why)).context("building HTTP client"); };
  if (!is_valid_header_value(options.user_agent)) {
    return fail("the user agent holds a character that a header value cannot carry");
  }
  global_init_once();
  CURL* base = curl_easy_init();
  if (!base) return fail("libcurl could not create a handle");
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(base, opt, value);
  };
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout_secs) * 1000L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_HEADERFUNCTION, &header_callback);
  set(CURLOPT_WRITEFUNCTION, &write_callback);
  if (rc != CURLE_OK) {
    curl_easy_cleanup(base);
    return fail(curl_easy_strerror(rc));
  }
  apply_platform_proxy(base);
  CURLM* multi = curl_multi_init();
  if (!multi) {
    curl_easy_cleanup(base);
    return fail("libcurl could not create a multi handle");
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), multi, base));
}

HttpClient::HttpClient(HttpClientOptions options, void* multi, void* base)
    : options_(std::move(options)), multi_(multi), base_(base) {
  // The user agent string must outlive the handles: libcurl copies it, but
  // keep options_ stable anyway.
  thread_ = std::thread([this] { run(); });
}

HttpClient::~HttpClient() {
  shutdown();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  curl_easy_cleanup(static_cast<CURL*>(base_));
}

void HttpClient::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void HttpClient::fail(std::unique_ptr<Transfer> t, Error error) {
  t->error = std::move(error);
  auto completion = std::move(t->completion);
  completion->complete(std::move(t));
}

void HttpClient::submit(std::unique_ptr<Transfer> t) {
  {
    // The client thread reads stopping_ under this lock together with the
    // queue: a transfer queued here is always picked up, and one refused here
    // is failed at once.
    std::lock_guard lock(mu_);
    if (!stopping_) incoming_.push_back(std::move(t));
  }
  if (t) {
    fail(std::move(t), Error("HTTP client shut down"));
    return;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpClient::request_cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpClient::finish(Transfer* raw, int code_int) {
  const auto code = static_cast<CURLcode>(code_int);
  std::unique_ptr<Transfer> t;
  if (auto it = active_.find(raw->id); it != active_.end()) {
    t = std::move(it->second);
    active_.erase(it);
  }
  if (!t) return;
  bool request_sent = false;
  if (t->easy) {
    long request_bytes = 0;
    request_sent = curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &request_bytes) == CURLE_OK &&
                   request_bytes > 0;
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  if (t->cancelled) {
    t->error = Error("request cancelled");
  } else if (t->shut_down) {
    t->error = Error("HTTP client shut down");
  } else if (t->head_too_large) {
    t->error = Error("the response head is larger than 256 KiB");
  } else if (code == CURLE_OUT_OF_MEMORY && request_sent) {
    // libcurl refuses a header line over its own limit (100 KiB) with this
    // code and no message: name what happened.
    Error err("a response header line is too long");
    if (t->head_done) {
      t->response.body_error = std::move(err);  // a trailer line
    } else {
      t->error = std::move(err);
    }
  } else if (code != CURLE_OK && !(t->head_done && t->stopped_by_plan)) {
    Error err = curl_error(code, t->errbuf);
    if (t->head_done) {
      t->response.body_error = std::move(err);
    } else {
      t->error = std::move(err);
    }
  } else if (!t->head_done) {
    t->error = Error("the server sent no response head");
  }
  // The server closed the body early (curl: partial file), or declared a
  // length libcurl cannot honour (past 2^63 - 1), which it then ignores and
  // reads to the end of the connection without complaint.
  if (!t->error && (code == CURLE_OK || code == CURLE_PARTIAL_FILE) && ended_short(*t)) {
    t->response.short_body = true;
    if (!t->response.body_error) {
      t->response.body_error =
          Error("the body ended after " + std::to_string(t->response.body_bytes) + " of " +
                std::to_string(*t->response.head.declared_length) + " declared bytes");
    }
  }
  auto completion = std::move(t->completion);
  completion->complete(std::move(t));
}

void HttpClient::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> cancels;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      incoming.swap(incoming_);
      cancels.swap(cancels_);
      stopping = stopping_;
    }
    if (stopping) {
      for (auto& t : incoming) fail(std::move(t), Error("HTTP client shut down"));
      while (!active_.empty()) {
        Transfer* raw = active_.begin()->second.get();
        raw->shut_down = true;
        finish(raw, CURLE_ABORTED_BY_CALLBACK);
      }
      return;
    }
    for (auto& t : incoming) {
      if (t->cancel_requested->load(std::memory_order_acquire)) {
        fail(std::move(t), Error("request cancelled"));
        continue;
      }
      Transfer* raw = t.get();
      active_.emplace(raw->id, std::move(t));
      CURL* easy = curl_easy_duphandle(static_cast<CURL*>(base_));
      CURLcode rc = easy ? CURLE_OK : CURLE_OUT_OF_MEMORY;
      if (easy) {
        raw->easy = easy;
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_URL, raw->url.c_str());
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PRIVATE, raw);
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_HEADERDATA, raw);
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_WRITEDATA, raw);
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, raw->errbuf);
      }
      if (rc == CURLE_OK && curl_multi_add_handle(multi, easy) != CURLM_OK) rc = CURLE_FAILED_INIT;
      if (rc != CURLE_OK) {
        if (easy) {
          curl_easy_cleanup(easy);
          raw->easy = nullptr;
        }
        finish(raw, rc);
      }
    }
    for (std::uint64_t id : cancels) {
      if (auto it = active_.find(id); it != active_.end()) {
        it->second->cancelled = true;
        finish(it->second.get(), CURLE_ABORTED_BY_CALLBACK);
      }
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      const CURLcode result = msg->data.result;
      if (raw) finish(raw, result);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url, BodyPolicy policy,
                                                      std::shared_ptr<CancelSignal> cancel) {
  if (cancel && cancel->cancelled()) co_return Error("request cancelled");
  // The transfer counts as in flight on this coroutine's context, and ends
  // when that context is about to go.
  const std::shared_ptr<InFlightOps> ops = InFlightOps::of_executor(co_await asio::this_coro::executor);
  if (ops->cancel()->cancelled()) co_return Error("request cancelled");
  auto t = std::make_unique<Transfer>();
  t->url = std::move(url);
  t->policy = std::move(policy);
  {
    std::lock_guard lock(mu_);
    t->id = next_id_++;
  }
  // Nothing in this frame keeps the client alive: a client shut down while
  // the transfer runs fails it, and a cancel after that reaches nobody.
  auto on_cancel = [client = weak_from_this(), id = t->id, flag = t->cancel_requested] {
    flag->store(true, std::memory_order_release);
    if (auto c = client.lock()) c->request_cancel(id);
  };
  CancelSubscription sub(cancel, on_cancel);
  CancelSubscription context_sub(ops->cancel(), on_cancel);
  t->started = std::chrono::steady_clock::now();
  std::unique_ptr<Transfer> done =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::unique_ptr<Transfer>)>(
          [this, &t, &ops](auto handler) {
            t->completion =
                std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler), ops->enter());
            submit(std::move(t));
          },
          asio::use_awaitable);
  if (done->error) co_return std::move(*done->error);
  co_return std::move(done->response);
}

}  // namespace mlk
