// WHATWG URL Standard: the basic URL parser (no state override), the
// serialiser and origins. Domains go to ASCII by UTS 46 (non-transitional,
// CheckHyphens off, VerifyDnsLength off, CheckBidi and CheckJoiners on).
//
// A Url is its serialisation (href) plus offsets of the components, so every
// accessor is a view into href(). Parsing takes linear time on any input and,
// for ordinary ASCII input, allocates nothing but the URL's own string. Input bytes
// that are not UTF-8 read as U+FFFD. Thread-safe: no shared mutable state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mlk {

class Url {
 public:
  // The serialisation ("href"), fragment included.
  const std::string& href() const { return href_; }
  // The serialisation without "#" and the fragment.
  std::string_view href_without_fragment() const;

  // Lower-case scheme without ":", e.g. "https".
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty when the
  // URL has no host or an empty host.
  std::string_view host() const;
  bool has_host() const;
  // The explicit port, or none when absent or the scheme's default.
  std::optional<std::uint16_t> port() const;
  // The port, or the scheme's default (80, 443, 21, 80 for ws, 443 for wss);
  // none for schemes without a default and no explicit port.
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised path ("/a/b", or the opaque path).
  std::string_view path() const;
  bool has_opaque_path() const;
  // The query without "?"; none when the URL has no query (an empty query is "").
  std::optional<std::string_view> query() const;
  // The fragment without "#"; none when the URL has no fragment.
  std::optional<std::string_view> fragment() const;
  // True for the special schemes: ftp, file, http, https, ws, wss.
  bool is_special() const;

  // The ASCII serialisation of the origin: "scheme://host[:port]" for http,
  // https, ws, wss and ftp; "null" for opaque origins (file, non-special ...).
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  std::string href_;
  // Offsets into href_. Without a host, every authority offset equals
  // scheme_end_ + 1. A path that would read as an authority ("//x") on a URL
  // without host is preceded by "/." in href_; path_begin_ is after it.
  std::uint32_t scheme_end_ = 0;      // index of ':'
  std::uint32_t username_begin_ = 0;  // after "//"
  std::uint32_t username_end_ = 0;
  std::uint32_t password_end_ = 0;  // == username_end_ when no password
  std::uint32_t host_begin_ = 0;    // after "@" when there are credentials
  std::uint32_t host_end_ = 0;
  std::uint32_t authority_end_ = 0;  // after ":port"
  std::uint32_t path_begin_ = 0;
  std::uint32_t query_begin_ = 0;     // index of '?' or path end
  std::uint32_t fragment_begin_ = 0;  // index of '#' or href size
  std::uint16_t port_ = 0;
  std::uint8_t scheme_type_ = 0;  // see url.cpp
  bool has_port_ = false;
  bool has_host_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
};

// Parses `input` against an optional base (a URL this function returned; a
// default-constructed Url counts as no base). Failures carry a short cause:
// "relative URL without a base", "relative URL with an opaque base" (the base
// is like "mailto:x"), "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character"
// (special hosts), "invalid host character" (other hosts),
// "invalid international domain name", "URL too long" (over 256 MiB)
// (callers prefix "Invalid URL: ").
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Domain to ASCII (UTS 46 as above) followed by the forbidden-domain check:
// "Straße.de" -> "xn--strae-oqa.de". Fails with "invalid domain character"
// or "invalid international domain name" (also for an empty result).
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace mlk
