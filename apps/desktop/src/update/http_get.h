// Blocking HTTP(S) GETs for the updater, one libcurl easy handle per call.
//
// Which addresses are requested (`check_update_address`): https ones, and
// plain http ones only when the host is a loopback address (127.0.0.0/8,
// [::1], localhost); anything else fails with "refusing {url}: updates are
// fetched over https only". Redirects (301, 302, 303, 307, 308 with a
// Location) are followed here, at most kMaxRedirects, each target resolved
// against the address that sent it and checked the same way before it is
// requested: a redirect to plain http elsewhere or to another scheme (file:,
// ftp: ...) ends the request.
//
// Limits: a connect timeout; a low-speed limit (fewer than `low_speed_bytes`
// a second for `low_speed_time` ends the transfer); an optional total timeout
// per request; at most `max_bytes` of body: a declared Content-Length above
// it fails at the head, and the bytes are counted as they arrive (no content
// encoding is offered, so the bytes counted are the bytes the server sent).
// Proxies come from the environment, as for crawls; TLS is verified against
// the system's CA bundle.
//
// The sink sees the final response only: its head once (status and declared
// length), then its body in pieces. An error from the sink ends the transfer
// and is the call's error; a transfer that fails after the head (reset,
// timeout, a body shorter than declared) fails with libcurl's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/url.h"

namespace mlk::update {

inline constexpr int kMaxRedirects = 5;

struct GetLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  std::optional<std::chrono::milliseconds> total_timeout;  // per request
  std::uint64_t max_bytes = 0;                             // 0: none
};

struct GetHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // as the server declared it
};

struct GetSink {
  std::function<Status(const GetHead&)> on_head;
  std::function<Status(std::string_view piece)> on_body;
};

Status check_update_address(const Url& url);

Status http_get(std::string_view url, const GetLimits& limits, const GetSink& sink);

}  // namespace mlk::update
