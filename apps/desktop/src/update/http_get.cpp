/*
 * Runs a GET as a chain of single libcurl requests, one for each hop. Every pass checks the
 * address, then hands libcurl a fresh Exchange that on_header and on_body fill while the transfer
 * runs. The blank line ending a head decides whether it is interim, a redirect or final, and body
 * bytes reach the sink only after a final head. http_get then reads the Exchange to finish, follow
 * the Location or fail. A callback fails by storing an Error there and returning 0, which makes
 * libcurl stop.
 */
#include "update/http_get.h"

#include <curl/curl.h>

#include <memory>

#include "util/text.h"

namespace mlk::update {

namespace {

// The function-local static runs the global set-up once, even when several threads make the first
// call at the same time.
void curl_ready() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

// Takes CR and LF off the back as well, so a bare CR LF line becomes empty, which is how on_header
// knows that a head is over.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request's state, shared with libcurl's callbacks.
struct Exchange {
  const GetLimits* limits = nullptr;
  const GetSink* sink = nullptr;
  // The response being read.
  int status = 0;
  // Kept as the server sent it, possibly relative; http_get resolves it.
  std::optional<std::string> location;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // Set once the final head has gone to the sink.
  bool final = false;
  bool redirect = false;
  std::uint64_t received = 0;
  std::optional<Error> error;  // the sink's or the limit's

  // One transfer can carry several heads, such as a 100 before a 200. A Location or length from
  // the earlier head must not count for the later one.
  void reset_head() {
    status = 0;
    location.reset();
    content_length.reset();
    chunked = false;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    ex->reset_head();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // The three characters after the first space are the code: "HTTP/1.1 302 Found" gives 302.
      // If they cannot be read, the status stays 0 and the head is treated as final.
      if (auto code = parse_decimal(line.substr(sp + 1, 3))) ex->status = static_cast<int>(*code);
    }
    return n;
  }
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) {
    // The end of one head.
    if (ex->status >= 100 && ex->status < 200) return n;
    // A redirect status without a Location falls through and reaches the sink as the final answer,
    // under its own status.
    if (is_redirect(ex->status) && ex->location) {
      ex->redirect = true;
      return n;
    }
    ex->final = true;
    GetHead head;
    head.status = ex->status;
    // With a Transfer-Encoding the declared length does not describe the body, so it is dropped
    // and on_body alone enforces the limit.
    if (!ex->chunked) head.content_length = ex->content_length;
    if (ex->limits->max_bytes > 0 && head.content_length && *head.content_length > ex->limits->max_bytes) {
      ex->error = Error("the answer is larger than the limit of " + std::to_string(ex->limits->max_bytes) +
                        " bytes");
      // Any count other than the one libcurl offered aborts the transfer.
      return 0;
    }
    if (ex->sink->on_head) {
      Status st = ex->sink->on_head(head);
      if (!st) {
        ex->error = std::move(st).error();
        return 0;
      }
    }
    return n;
  }
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = trimmed.substr(0, colon);
  const std::string_view value = trim(trimmed.substr(colon + 1));
  if (ascii_iequals(name, "location")) {
    ex->location = std::string(value);
  } else if (ascii_iequals(name, "content-length")) {
    ex->content_length = parse_decimal(value);
  } else if (ascii_iequals(name, "transfer-encoding")) {
    ex->chunked = true;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Reporting the bytes as taken lets the transfer end normally; they count neither towards the
  // limit nor for the sink.
  if (!ex->final) return n;  // a redirect's body
  ex->received += n;
  // Tested before the sink is called, so it never gets bytes past the limit. With a limit of 100,
  // a piece of 60 passes and a following piece of 50 fails at 110.
  if (ex->limits->max_bytes > 0 && ex->received > ex->limits->max_bytes) {
    ex->error = Error("the answer is larger than the limit of " + std::to_string(ex->limits->max_bytes) + " bytes");
    return 0;
  }
  if (ex->sink->on_body) {
    Status st = ex->sink->on_body(std::string_view(data, n));
    if (!st) {
      ex->error = std::move(st).error();
      return 0;
    }
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One request without following redirects.
Status perform(const Url& url, const GetLimits& limits, Exchange& ex) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error("libcurl could not be set up");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  CURLcode rc = CURLE_OK;
  // Keeps the first failure and skips the options after it, so one check covers them all. The
  // value goes through a variadic call, which is why numbers are cast to long.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  const std::string href(url.href_without_fragment());
  set(CURLOPT_URL, href.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed_bytes));
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  if (limits.total_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout->count()));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &ex);
  if (rc != CURLE_OK) return Error(std::string("libcurl could not be set up: ") + curl_easy_strerror(rc));
  rc = curl_easy_perform(e);
  // Comes before libcurl's code, which would only say that a callback refused the data.
  if (ex.error) return *ex.error;
  if (rc != CURLE_OK) {
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    std::string what = curl_easy_strerror(rc);
    if (!detail.empty() && detail != what) what += ": " + detail;
    return Error(std::move(what));
  }
  return ok();
}

}  // namespace

Status check_update_address(const Url& url) {
  if (url.scheme() == "https" && url.has_host()) return ok();
  if (url.scheme() == "http") {
    const std::string_view host = url.host();
    if (host == "localhost" || host == "[::1]" || host.substr(0, 4) == "127.") return ok();
  }
  return Error("refusing " + url.href() + ": updates are fetched over https only");
}

Status http_get(std::string_view url_text, const GetLimits& limits, const GetSink& sink) {
  curl_ready();
  auto parsed = parse_url(url_text);
  if (!parsed) return Error("Invalid URL: " + parsed.error().message());
  Url url = std::move(parsed).value();
  for (int hop = 0;; ++hop) {
    MLK_TRY(check_update_address(url));
    // A new Exchange for each hop, so no flag or count from the previous response carries over.
    Exchange ex;
    ex.limits = &limits;
    ex.sink = &sink;
    MLK_TRY(perform(url, limits, ex));
    if (ex.final) return ok();
    if (!ex.redirect) return Error("the server sent no answer");
    // `hop` is the number of redirects already followed: with a maximum of 5, up to six requests
    // are made and a redirect from the sixth fails.
    if (hop == kMaxRedirects) return Error("too many redirects");
    // `url` is still the address just requested, which a relative Location needs as its base.
    auto next = parse_url(*ex.location, &url);
    if (!next) return Error("redirect to an invalid URL: " + next.error().message());
    url = std::move(next).value();
  }
}

}  // namespace mlk::update
