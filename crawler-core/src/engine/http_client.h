// HttpClient: the HTTP client of one crawl, on one libcurl multi handle that
// a thread of the client drives (curl_multi_poll / curl_multi_wakeup). A
// coroutine awaits `get`; the transfer's completion resumes it on its own
// executor.
//
// Fixed behaviour: redirects are not followed (a 3xx is returned as it is);
// `timeout_secs` bounds each request as a whole, connection to last body
// byte; every content encoding libcurl decodes is offered; HTTP/1.1 and
// HTTP/2 (over TLS, by ALPN); TLS verified against the system CA bundle;
// proxies from the environment (http_proxy, https_proxy, no_proxy ...); only
// http and https URLs are requested.
//
// Bodies: when the final response head has arrived, the request's
// `BodyPolicy` decides from it what happens to the body: skip it (the
// transfer ends at the head), count it, or keep it, each up to a limit of
// decoded bytes. Reaching the limit ends the transfer (this also stops
// decompression bombs); nothing is reserved in advance. A failure after the
// head (timeout, reset) keeps the head and reports `body_error`.
//
// A body that ends before its declared length (the server closed the
// connection early, or declared a length libcurl cannot honour and so reads
// to the end) is a failure after the head: `short_body` is set and
// `body_error` says so.
//
// Time to first byte runs from the call to `get` to the end of the final
// response head, measured on the client's thread.
//
// Shutdown: `shutdown` (or dropping the last owner) fails every transfer
// still running with "HTTP client shut down" and joins the client's thread.
// A suspended `get` does not keep the client alive. Each transfer counts as
// in flight on its coroutine's context (InFlightOps) until its completion is
// posted, and ends early when that context's cancel signal is raised, so
// clients and executors may be destroyed in either order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "util/error.h"

namespace mlk {

struct HttpClientOptions {
  std::string user_agent;            // sent exactly as given
  std::uint32_t timeout_secs = 30;   // 0: no limit
};

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // without the white space around it
};

// The final response head (interim 1xx heads are dropped).
struct HttpHead {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  // The body's length as the server declared it (Content-Length, up to
  // 2^64 - 1) and the body is neither content-encoded (decoded bytes are
  // what we count) nor sent with a transfer coding.
  std::optional<std::uint64_t> declared_length;

  // The first value of the header `name` (case-insensitive), if any.
  const std::string* find(std::string_view name) const;
};

struct BodyPlan {
  enum class Mode : std::uint8_t {
    kSkip,   // end the transfer at the head
    kCount,  // count decoded bytes up to `limit`, keep none
    kKeep,   // keep decoded bytes up to `limit`
  };
  Mode mode = Mode::kSkip;
  std::uint64_t limit = 0;
};

// Decides, on the client's thread, what to do with the body of a response.
using BodyPolicy = std::function<BodyPlan(const HttpHead&)>;

// A policy that gives the same plan to every response.
BodyPolicy fixed_body_plan(BodyPlan plan);

struct HttpResponse {
  HttpHead head;
  std::chrono::nanoseconds ttfb{0};
  std::string body;             // the kept bytes (mode kKeep)
  std::uint64_t body_bytes = 0; // decoded bytes read and counted or kept
  bool truncated = false;       // the body went on past the plan's limit
  bool body_skipped = false;    // the plan skipped the body
  // The transfer failed after the head: the body is what arrived before.
  std::optional<Error> body_error;
  // The body ended before the declared length (body_error is set): the
  // declared length is not the body's size.
  bool short_body = false;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Builds the client. Fails, as "building HTTP client" with the reason as
  // its cause, when the user agent holds a byte that a header value cannot
  // carry (a control character other than tab, or DEL) or libcurl cannot
  // be set up.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

  // Shuts the client down (see `shutdown`).
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Ends every transfer still running (they fail with "HTTP client shut
  // down") and joins the client's thread; later requests fail the same way
  // at once. Any thread but the client's own (not from a BodyPolicy); more
  // calls do nothing.
  void shutdown();

  // GET `url`. The error (no response head) reads "<what failed>: <detail>",
  // e.g. "Timeout was reached: Operation timed out after ...". A header line
  // longer than libcurl accepts (100 KiB) is "a response header line is too
  // long"; a head over 256 KiB "the response head is larger than 256 KiB".
  // Raising `cancel`, or the cancel signal of the awaiting coroutine's
  // context, ends the transfer with the error "request cancelled".
  asio::awaitable<Result<HttpResponse>> get(std::string url, BodyPolicy policy,
                                            std::shared_ptr<CancelSignal> cancel = nullptr);

  const HttpClientOptions& options() const { return options_; }

  struct Transfer;  // one request in flight (client thread state)

 private:
  HttpClient(HttpClientOptions options, void* multi, void* base);
  void run();
  void submit(std::unique_ptr<Transfer> t);
  void request_cancel(std::uint64_t id);
  void finish(Transfer* t, int code);
  static void fail(std::unique_ptr<Transfer> t, Error error);

  HttpClientOptions options_;
  void* multi_;  // CURLM*
  void* base_;   // CURL* holding the shared options, duplicated per request

  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::uint64_t next_id_ = 1;

  std::mutex join_mu_;  // one joiner of thread_ at a time

  // Client thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::thread thread_;
};

// True when `text` may be sent as a header value: no control character other
// than tab, no DEL.
bool is_valid_header_value(std::string_view text);

}  // namespace mlk
