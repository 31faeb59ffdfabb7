// WHATWG URL Standard: the basic URL parser (no state override), the
// serialiser and origins. Domains go to ASCII by UTS 46 (non-transitional,
// CheckHyphens off, VerifyDnsLength off, CheckBidi and CheckJoiners on).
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
  // Offsets into href_ (end positions of each component).
  std::uint32_t scheme_end_ = 0;      // index of ':'
  std::uint32_t username_begin_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_end_ = 0;    // == username_end_ when no password
  std::uint32_t host_begin_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_begin_ = 0;
  std::uint32_t query_begin_ = 0;     // index of '?' or path end
  std::uint32_t fragment_begin_ = 0;  // index of '#' or href size
  std::uint32_t port_ = 0;
  bool has_port_ = false;
  bool has_host_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
};

// Parses `input` against an optional base. Failures carry a short cause:
// "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name", ... (callers prefix "Invalid URL: ").
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Domain to ASCII (UTS 46 as above) followed by the forbidden-domain check.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace mlk
