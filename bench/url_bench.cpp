// URL parsing throughput: typical page hrefs (relative and absolute) parsed
// against a page URL and serialised, plus heap allocations per parse.
//
// Run: build/<dir>/bench/url_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "util/url.h"

namespace {

// Counts calls of the replaced operator new in the whole process; readers take the difference of
// two loads, so it is never reset.
std::atomic<long> g_allocations{0};

}  // namespace

// Replaces the global allocation function for the whole program, so it has to stand outside the
// unnamed namespace. The standard library's default array form forwards here and is counted too.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Relaxed order is enough: only the number matters, and no other data is published through it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for size 0, which would look like a failure here, while operator new
  // must return a non-null pointer; hence the one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both the plain and the sized form must hand
// it to free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::vector<std::string>& ascii_corpus() {
  static const std::vector<std::string> corpus = {
      "/about",
      "/",
      "contact.html",
      "../img/logo.png",
      "./styles/main.css?v=3",
      "#top",
      "?page=2",
      "//cdn.example.net/js/app.min.js",
      "https://www.example.com/",
      "https://www.example.com/products/shoes/running?color=red&size=42",
      "http://Example.COM:80/a/./b/../c",
      "https://shop.example.org/cart#checkout",
      "/blog/2024/05/how-to-choose-a-bike/",
      "/search?q=hello+world&lang=en",
      "img/photo%20one.jpg",
      "product.php?id=123&cat=4",
      "mailto:info@example.com",
      "tel:+441234567890",
      "javascript:void(0)",
      "https://twitter.com/example",
      "/wp-content/uploads/2023/11/banner-1200x630.jpg",
      "https://fonts.googleapis.com/css2?family=Inter:wght@400;700&display=swap",
      "../../docs/guide/index.html#install",
      "https://example.com/path with space/",
  };
  return corpus;
}

const mlk::Url& page() {
  // Parsed on the first call and kept, so the pointer to it passed as the base stays valid
  // throughout.
  static const mlk::Url base =
      *mlk::parse_url("https://www.example.com/blog/2024/post-title/?ref=home");
  return base;
}

void BM_ParseAsciiHrefs(benchmark::State& state) {
  const auto& corpus = ascii_corpus();
  const mlk::Url& base = page();
  std::size_t bytes = 0;
  // Taken after the corpus and the base URL exist, so building them isn't counted as parsing.
  const long allocations_before = g_allocations.load();
  long parses = 0;
  for (auto _ : state) {
    for (const auto& href : corpus) {
      // The result is used unchecked below, so every corpus entry must parse against the page URL,
      // including the mailto, tel and javascript ones.
      auto url = mlk::parse_url(href, &base);
      benchmark::DoNotOptimize(url->href().data());
      bytes += url->href().size();
      ++parses;
    }
  }
  // An item is one parse, not one pass over the corpus: with 24 entries, 100 iterations report
  // 2,400 items.
  state.SetItemsProcessed(parses);
  state.counters["allocs_per_parse"] =
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(parses);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ParseAsciiHrefs);

// Parses one absolute URL text over and over.
void parse_repeatedly(benchmark::State& state, const std::string& href) {
  long parses = 0;
  for (auto _ : state) {
    auto url = mlk::parse_url(href);
    benchmark::DoNotOptimize(url->href().data());
    ++parses;
  }
  state.SetItemsProcessed(parses);
}

void BM_ParseAbsolute(benchmark::State& state) {
  parse_repeatedly(state, "https://www.example.com/products/shoes/running?color=red&size=42#reviews");
}
BENCHMARK(BM_ParseAbsolute);

void BM_ParseInternationalHost(benchmark::State& state) {
  // Non-ASCII letters stand in the host, the path and the query, so this takes conversions that
  // the ASCII URL above doesn't need.
  parse_repeatedly(state, "https://bücher.example/straße?q=ü");
}
BENCHMARK(BM_ParseInternationalHost);

void BM_Origin(benchmark::State& state) {
  // Parsed before the loop, so the iterations time origin() alone.
  const mlk::Url& base = page();
  for (auto _ : state) {
    auto origin = base.origin();
    benchmark::DoNotOptimize(origin.data());
  }
}
BENCHMARK(BM_Origin);

}  // namespace

BENCHMARK_MAIN();
