// Crawl scope and crawl-trap rules.
//
// - `CrawlScope` (built once per run from the start URL) and `in_scope`: is a
//   URL part of the site being crawled? "subdomain" = the start host with or
//   without one leading "www."; "domain" = every host of the start URL's
//   registrable domain; "subfolder" = the subdomain rule plus the start path
//   up to its last "/". Scheme http or https, same explicit port.
// - `registrable_domain`: public suffix plus one label (libpsl with the
//   system's public-suffix list); none for IP addresses, hosts that are
//   themselves public suffixes, and URLs without a domain host. A trailing
//   dot of the host is ignored.
// - `trap_reason`: the first of four trap rules that holds (length, segment
//   count, repeating segment, query-string variants per host and path);
//   only the last rule reads and updates the per-run `TrapState`.
// Only the functions that take a `TrapState` must run on the crawl's own
// thread; none takes a lock.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/settings.h"
#include "util/url.h"

namespace mlk {

struct CrawlScope {
  ScopeMode mode = ScopeMode::domain;
  std::string host;                   // start host without one leading "www."
  std::optional<std::uint16_t> port;  // explicit port of the start URL
  std::string path_prefix;            // start path up to and including its last "/"
  std::optional<std::string> registrable_domain;
};

// Builds the scope of a run from its start URL.
CrawlScope make_crawl_scope(const Url& start_url, ScopeMode mode);

bool in_scope(const CrawlScope& scope, const Url& url);

std::optional<std::string> registrable_domain(const Url& url);

// Trap reasons, in the order they are tested.
inline constexpr std::string_view kTrapTooLong = "URL longer than 2,000 characters";
inline constexpr std::string_view kTrapTooManySegments = "more than 20 path segments";
inline constexpr std::string_view kTrapRepeatingSegments = "repeating path segments";
inline constexpr std::string_view kTrapQueryVariants = "too many query-string variants of one path";

inline constexpr std::size_t kTrapMaxUrlBytes = 2000;
inline constexpr std::size_t kTrapMaxSegments = 20;
inline constexpr std::uint64_t kTrapMaxQueryVariants = 100;

// Per-run count of URLs with a query string, keyed by host text + path.
struct TrapState {
  std::unordered_map<std::string, std::uint64_t> query_variants;
};

// One of the kTrap* texts, or none. Changes `state` only in the last test.
std::optional<std::string_view> trap_reason(TrapState& state, const Url& url);
// trap_reason in two steps: the first three rules, which only read the URL
// (any thread), then, when they pass, the query-string rule on the run's
// state.
std::optional<std::string_view> url_shape_trap(const Url& url);
std::optional<std::string_view> query_variant_trap(TrapState& state, const Url& url);

// The non-empty segments of a path split at "/", in order, as slices of the
// path: "/a//b/" yields "a" and "b"; "/" yields nothing.
class PathSegments {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      advance();
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.current_.data() == b.current_.data() && a.current_.size() == b.current_.size();
    }

   private:
    friend class PathSegments;
    iterator(std::string_view path, std::size_t pos) : path_(path), pos_(pos) { advance(); }
    void advance();
    std::string_view path_;
    std::size_t pos_ = 0;
    std::string_view current_;
  };

  explicit PathSegments(std::string_view path) : path_(path) {}
  iterator begin() const { return iterator(path_, 0); }
  iterator end() const { return iterator(path_, path_.size()); }

 private:
  std::string_view path_;
};

inline PathSegments split_path_segments(std::string_view path) { return PathSegments(path); }

}  // namespace mlk
