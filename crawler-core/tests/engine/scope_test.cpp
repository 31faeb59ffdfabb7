/*
 * Checks which URLs belong to a crawl and which look like crawler traps. A scope is built once
 * from the start URL and a mode, and each found URL is then tested against it by scheme, host,
 * port and path. Trap detection also needs a TrapState that lives across calls, because it counts
 * query variants per host and path; the order and number of calls therefore change its answers.
 */
#include "engine/scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mlk {
namespace {

// A parse failure is recorded and an empty Url is returned, so the caller goes on. EXPECT is
// needed because the fatal ASSERT macros cannot be used in a function that returns a value.
Url url(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url();
}

TEST(CrawlScopeRules, BuiltFromStartUrl) {
  CrawlScope s = make_crawl_scope(url("https://www.example.com/blog/post"), ScopeMode::subfolder);
  EXPECT_EQ(s.host, "example.com");
  EXPECT_EQ(s.port, std::nullopt);
  EXPECT_EQ(s.path_prefix, "/blog/");
  EXPECT_EQ(s.registrable_domain, "example.com");

  CrawlScope p = make_crawl_scope(url("http://127.0.0.1:8080"), ScopeMode::domain);
  EXPECT_EQ(p.host, "127.0.0.1");
  EXPECT_EQ(p.port, 8080);
  EXPECT_EQ(p.path_prefix, "/");
  EXPECT_EQ(p.registrable_domain, std::nullopt);
}

TEST(CrawlScopeRules, ModeMatrix) {
  struct Case {
    const char* url;
    bool subdomain, domain, subfolder;
  };
  const Case cases[] = {
      {"http://example.com/blog/x", true, true, true},
      {"https://www.example.com/blog/", true, true, true},
      {"https://example.com/blogs/", true, true, false},
      {"https://example.com/", true, true, false},
      {"https://shop.example.com/blog/x", false, true, false},
      {"https://www.shop.example.com/", false, true, false},
      {"https://example.com:443/blog/x", true, true, true},
      {"https://example.com:8443/blog/x", false, false, false},
      {"ftp://example.com/blog/x", false, false, false},
      {"mailto:someone@example.com", false, false, false},
      {"https://example.org/blog/x", false, false, false},
      {"https://wwwexample.com/blog/x", false, false, false},
      {"https://www.www.example.com/blog/x", false, true, false},
      {"https://example.com./blog/x", false, true, false},
      {"https://EXAMPLE.com/blog/%7Ex", true, true, true},
  };
  const Url start = url("https://www.example.com/blog/post");
  const CrawlScope sub = make_crawl_scope(start, ScopeMode::subdomain);
  const CrawlScope dom = make_crawl_scope(start, ScopeMode::domain);
  const CrawlScope fold = make_crawl_scope(start, ScopeMode::subfolder);
  for (const auto& c : cases) {
    const Url u = url(c.url);
    EXPECT_EQ(in_scope(sub, u), c.subdomain) << "subdomain " << c.url;
    EXPECT_EQ(in_scope(dom, u), c.domain) << "domain " << c.url;
    EXPECT_EQ(in_scope(fold, u), c.subfolder) << "subfolder " << c.url;
  }

  // An IP start address has no registrable domain: only that address is in scope.
  const CrawlScope ip = make_crawl_scope(url("http://192.168.1.1/"), ScopeMode::domain);
  EXPECT_TRUE(in_scope(ip, url("https://192.168.1.1/x")));
  EXPECT_FALSE(in_scope(ip, url("http://10.168.1.1/")));
  EXPECT_FALSE(in_scope(ip, url("http://1.1/")));

  // A start host that is itself a public suffix has no registrable domain either.
  const CrawlScope local = make_crawl_scope(url("http://localhost:3000/"), ScopeMode::domain);
  EXPECT_TRUE(in_scope(local, url("http://localhost:3000/a")));
  EXPECT_FALSE(in_scope(local, url("http://other.localhost:3000/a")));
  // The scope keeps port 3000, and a URL without a port does not match it.
  EXPECT_FALSE(in_scope(local, url("http://localhost/a")));
}

TEST(CrawlScopeRules, RegistrableDomain) {
  struct Case {
    const char* url;
    std::optional<std::string> expected;
  };
  // The result is the public suffix plus one label: the suffix co.uk gives example.co.uk, and
  // co.uk alone has no label left to add. IP addresses and URLs without a host have no result.
  const Case cases[] = {
      {"https://a.b.example.co.uk/", "example.co.uk"},
      {"https://example.com/", "example.com"},
      {"https://www.example.com./", "example.com"},
      {"https://co.uk/", std::nullopt},
      {"https://localhost/", std::nullopt},
      {"http://192.168.1.1/", std::nullopt},
      {"http://[::1]/", std::nullopt},
      {"https://www.example.xn--fiqs8s/", "example.xn--fiqs8s"},
      {"https://xn--bcher-kva.example.de/", "example.de"},
      {"mailto:a@example.com", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registrable_domain(url(c.url)), c.expected) << c.url;
  }
}

TEST(CrawlTrapRules, PathSegments) {
  // The collected views point into the path passed in, so that text must outlive the vector; the
  // literals used below do.
  auto collect = [](std::string_view path) {
    std::vector<std::string_view> out;
    for (auto s : split_path_segments(path)) out.push_back(s);
    return out;
  };
  EXPECT_EQ(collect("/a//b/"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(collect("/a//b///c"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(collect("/").empty());
  EXPECT_TRUE(collect("").empty());
  EXPECT_EQ(collect("x"), (std::vector<std::string_view>{"x"}));
}

TEST(CrawlTrapRules, BoundariesAndOrder) {
  // The index after each name keeps the segments distinct (s0, s1, ...), so these paths can reach
  // the segment limit without triggering the repetition rule.
  auto path_of = [](int n, std::string_view seg) {
    std::string p;
    for (int i = 0; i < n; ++i) p += "/" + std::string(seg) + std::to_string(i);
    return p;
  };
  const std::string base = "https://example.com/";
  struct Case {
    std::string url;
    std::optional<std::string_view> expected;
  };
  // The base is 20 bytes, so 1980 letters reach the allowed 2000 and one more is too long. Twenty
  // segments pass and 21 do not. A segment is refused at its third occurrence, adjacent or not.
  // Escapes are compared as written: "%61" and "a" occur twice each and pass, though decoded they
  // would make four.
  const Case cases[] = {
      {base + std::string(2000 - base.size(), 'a'), std::nullopt},
      {base + std::string(2001 - base.size(), 'a'), kTrapTooLong},
      {"https://example.com" + path_of(20, "s"), std::nullopt},
      {"https://example.com" + path_of(21, "s"), kTrapTooManySegments},
      {"https://example.com/a//b///c", std::nullopt},
      {"https://example.com/a/b/a/c", std::nullopt},
      {"https://example.com/a/b/a/c/a", kTrapRepeatingSegments},
      {"https://example.com/x/x", std::nullopt},
      {"https://example.com/x/x/x?q=1", kTrapRepeatingSegments},
      {"https://example.com/%61/a/%61/a", std::nullopt},
      // The segment count is tested before repetition.
      {"https://example.com/a/a/a" + path_of(18, "s"), kTrapTooManySegments},
      {"https://example.com/" + std::string(2100, '/'), kTrapTooLong},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh state, so no query count carries over from an earlier row.
    TrapState state;
    EXPECT_EQ(trap_reason(state, url(c.url)), c.expected) << c.url.substr(0, 80);
    // A URL without a query must leave no entry, or plain pages would use up the variant limit.
    EXPECT_TRUE(state.query_variants.empty() || c.url.find('?') != std::string::npos);
  }
}

TEST(CrawlTrapRules, QueryVariantsPerHostAndPath) {
  TrapState state;
  for (int i = 1; i <= 99; ++i) {
    ASSERT_EQ(trap_reason(state, url("https://example.com/list?page=" + std::to_string(i))), std::nullopt);
  }
  // An empty query counts, and another port of the same host shares the count.
  EXPECT_EQ(trap_reason(state, url("https://example.com:8443/list?")), std::nullopt);  // 100th
  EXPECT_EQ(trap_reason(state, url("https://example.com/list?page=101")), kTrapQueryVariants);
  // This query was already seen, yet it is refused: the counter counts calls, not distinct
  // queries, once a host and path are over 100.
  EXPECT_EQ(trap_reason(state, url("https://example.com/list?page=1")), kTrapQueryVariants);
  // Without a query the same path still passes, and the final total shows that it was not counted.
  EXPECT_EQ(trap_reason(state, url("https://example.com/list")), std::nullopt);
  // The trailing slash makes a different path with its own count.
  EXPECT_EQ(trap_reason(state, url("https://example.com/list/?a")), std::nullopt);
  EXPECT_EQ(trap_reason(state, url("https://shop.example.com/list?a")), std::nullopt);
  // 99 pages, the empty query and the two refused calls make 102, so refused URLs are counted as
  // well.
  EXPECT_EQ(state.query_variants.at("example.com/list"), 102u);
}

}  // namespace
}  // namespace mlk
