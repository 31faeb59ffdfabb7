#include "engine/scope.h"

#include <libpsl.h>

#include <array>
#include <utility>

namespace mlk {

namespace {

// The public-suffix list: the system's newest copy when it can be read, else
// the one built into libpsl. Loaded once and kept for the life of the process.
const psl_ctx_t* psl_context() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return ctx;
}

std::string_view without_www(std::string_view host) {
  if (host.size() > 3 && host.substr(0, 4) == "www.") host.remove_prefix(4);
  return host;
}

// A serialised host whose last label is all digits is an IPv4 address: the
// URL parser turns every host that ends in a number into one (or fails).
bool is_ipv4_host(std::string_view host) {
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  for (char c : last) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> registrable_domain(const Url& url) {
  if (!url.is_special() || !url.has_host()) return std::nullopt;
  std::string_view host = url.host();
  if (host.empty() || host.front() == '[') return std::nullopt;  // none, or IPv6
  // "example.com." names the same domain as "example.com".
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty() || is_ipv4_host(host)) return std::nullopt;
  const psl_ctx_t* ctx = psl_context();
  if (ctx == nullptr) return std::nullopt;
  const std::string owned(host);
  const char* rd = psl_registrable_domain(ctx, owned.c_str());
  if (rd == nullptr) return std::nullopt;
  return std::string(rd);
}

CrawlScope make_crawl_scope(const Url& start_url, ScopeMode mode) {
  CrawlScope scope;
  scope.mode = mode;
  scope.host = std::string(without_www(start_url.host()));
  scope.port = start_url.port();
  const std::string_view path = start_url.path();
  const auto slash = path.rfind('/');
  scope.path_prefix = slash == std::string_view::npos ? std::string("/")
                                                      : std::string(path.substr(0, slash + 1));
  scope.registrable_domain = registrable_domain(start_url);
  return scope;
}

bool in_scope(const CrawlScope& scope, const Url& url) {
  const std::string_view scheme = url.scheme();
  if (scheme != "http" && scheme != "https") return false;
  if (url.port() != scope.port) return false;
  if (!url.has_host()) return false;
  const std::string_view host = without_www(url.host());
  if (host == scope.host) {
    switch (scope.mode) {
      case ScopeMode::subdomain:
        return true;
      case ScopeMode::subfolder:
        return url.path().substr(0, scope.path_prefix.size()) == scope.path_prefix;
      case ScopeMode::domain:
        return !scope.registrable_domain || registrable_domain(url) == scope.registrable_domain;
    }
    return false;
  }
  if (scope.mode != ScopeMode::domain || !scope.registrable_domain) return false;
  return registrable_domain(url) == scope.registrable_domain;
}

void PathSegments::iterator::advance() {
  while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
  if (pos_ >= path_.size()) {
    pos_ = path_.size();
    current_ = {};
    return;
  }
  auto end = path_.find('/', pos_);
  if (end == std::string_view::npos) end = path_.size();
  current_ = path_.substr(pos_, end - pos_);
  pos_ = end;
}

std::optional<std::string_view> trap_reason(TrapState& state, const Url& url) {
  if (auto reason = url_shape_trap(url)) return reason;
  return query_variant_trap(state, url);
}

std::optional<std::string_view> url_shape_trap(const Url& url) {
  if (url.href().size() > kTrapMaxUrlBytes) return kTrapTooLong;

  // At most 20 segments reach the repetition test, so a small array does.
  std::array<std::pair<std::string_view, int>, kTrapMaxSegments> counts{};
  std::size_t segments = 0;
  for (std::string_view segment : split_path_segments(url.path())) {
    if (segments == kTrapMaxSegments) return kTrapTooManySegments;
    counts[segments++] = {segment, 0};
  }
  for (std::size_t i = 0; i < segments; ++i) {
    // Count the segment at its first occurrence's slot.
    std::size_t slot = 0;
    while (counts[slot].first != counts[i].first) ++slot;
    if (++counts[slot].second == 3) return kTrapRepeatingSegments;
  }
  return std::nullopt;
}

std::optional<std::string_view> query_variant_trap(TrapState& state, const Url& url) {
  if (url.query().has_value()) {
    std::string key;
    key.reserve(url.host().size() + url.path().size());
    key += url.host();
    key += url.path();
    if (++state.query_variants[std::move(key)] > kTrapMaxQueryVariants) return kTrapQueryVariants;
  }
  return std::nullopt;
}

}  // namespace mlk
