// HTML parse time against selector time on a generated ~200 KB page.
//
// Runs the ten selectors of page extraction plus two user-style selectors over
// one parsed page and compares their total time with the parse time. The goal
// is selector work at most 10% of parsing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "parse/html_document.h"
#include "parse/selector.h"

namespace {

// Builds the page from counters alone, so each run parses identical bytes. Product cards are added
// until the text is within 4,000 bytes of the target, which leaves room for the last card and the
// footer; the result ends a little under the target. target_bytes must be at least 4,000, because
// the unsigned subtraction in the loop condition would otherwise wrap to a huge limit.
std::string generate_page(std::size_t target_bytes) {
  std::string h;
  h.reserve(target_bytes + 16384);
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
       "<title>Garden tools and supplies | Example Shop</title>\n"
       "<meta name=\"description\" content=\"Quality garden tools, delivered fast.\">\n"
       "<meta name=\"robots\" content=\"index, follow\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<link rel=\"canonical\" href=\"https://shop.example/garden/\">\n"
       "<link rel=\"alternate\" hreflang=\"de\" href=\"https://shop.example/de/garten/\">\n"
       "<link rel=\"stylesheet\" href=\"/static/site.css\">\n"
       "<link rel=\"preload\" as=\"font\" href=\"/static/font.woff2\">\n"
       "<script src=\"/static/app.js\" defer></script>\n"
       "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"Organization\","
       "\"name\":\"Example Shop\"}</script>\n"
       "<style>body{font-family:sans-serif}.product{display:grid}.price{color:#c00}</style>\n"
       "</head><body class=\"category\">\n"
       "<header class=\"site-header\"><a class=\"logo\" href=\"/\"><img src=\"/static/logo.svg\" alt=\"Example Shop\"></a>\n"
       "<nav><ul class=\"menu\">";
  for (int i = 0; i < 40; ++i) {
    h += "<li class=\"menu-item\"><a href=\"/category/" + std::to_string(i) + "/\">Category " + std::to_string(i) +
         "</a></li>";
  }
  h += "</ul></nav></header>\n<main id=\"content\"><h1>Garden tools</h1>\n";
  int n = 0;
  // For 204,800 bytes the loop stops at the first size of 200,800 or more.
  while (h.size() < target_bytes - 4000) {
    ++n;
    const std::string id = std::to_string(n);
    // Each card carries two price spans, one of them also classed "old", so the :not(.old)
    // selector in main has one to reject and one to match. The current price cycles from 20.99 to
    // 49.99: n = 30 gives 20.99, n = 31 gives 21.99.
    h += "<div class=\"product card\" itemscope itemtype=\"https://schema.org/Product\" data-sku=\"SKU-" + id +
         "\">\n  <a href=\"/p/" + id + "/garden-tool\"><img src=\"/img/p" + id +
         ".jpg\" alt=\"Garden tool " + id + "\" loading=\"lazy\" width=\"300\" height=\"200\"></a>\n"
         "  <h3 class=\"title\" itemprop=\"name\"><a href=\"/p/" + id + "/garden-tool\">Garden tool model " + id +
         "</a></h3>\n  <p class=\"desc\">A sturdy <b>steel</b> tool for the garden, with an ash handle and a "
         "lifetime guarantee. Great for <em>digging</em>, planting and weeding.</p>\n"
         "  <div class=\"prices\"><span class=\"price old\">&euro; 49.00</span> <span class=\"price\">&euro; " +
         std::to_string(20 + n % 30) + ".99</span></div>\n"
         "  <button class=\"buy\" type=\"button\" data-id=\"" + id + "\">Add to cart</button>\n</div>\n";
    // Every tenth card is followed by a promo section, the only source of h2 elements in the page.
    if (n % 10 == 0) {
      h += "<section class=\"promo\"><h2>Offers of the week</h2><p>Save on <a href=\"/offers/" + id +
           "\" rel=\"nofollow\">selected items</a> this week only.</p><!-- promo " + id + " --></section>\n";
    }
  }
  h += "</main>\n<footer><p>&copy; Example Shop</p><ul>";
  for (int i = 0; i < 20; ++i) h += "<li><a href=\"/info/" + std::to_string(i) + "\">Info page</a></li>";
  h += "</ul><script src=\"/static/analytics.js\" async></script></footer>\n</body></html>\n";
  return h;
}

// Calls f `runs` times and returns the middle time, which a few runs slowed by other work on the
// machine do not shift as they would a mean. `runs` must be at least 1; an even count yields the
// upper of the two middle values.
template <class F>
double median_micros(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  // With 41 runs this is index 20, with 20 times on either side.
  return times[times.size() / 2];
}

}  // namespace

int main() {
  using namespace mlk;
  const std::string page = generate_page(200 * 1024);

  // The match counts can be checked against the page: base[href] finds nothing, meta[name] 3 (the
  // charset one has no name), link[href][rel] 4 and script[src] 2.
  const char* const kFixed[] = {"base[href]", "title",  "meta[name]", "link[href][rel]", "h1",
                                "h2",         "body",   "a[href]",    "img[src]",        "script[src]"};
  // Both match once per product card, so their two counts should be equal.
  const char* const kUser[] = {"div.product span.price:not(.old)", "main > .card h3 a[href]"};
  std::vector<Selector> selectors;
  for (const char* text : kFixed) selectors.push_back(*compile_selector(text));
  for (const char* text : kUser) selectors.push_back(*compile_selector(text));

  constexpr int kRuns = 41;
  std::size_t elements = 0;
  // The document is local to the lambda, so the time includes releasing the tree as well as
  // building it. `elements` counts the runs that gave a root, 41 when all do, not the elements of
  // the page.
  const double parse_us = median_micros(kRuns, [&] {
    auto doc = HtmlDocument::parse(page);
    elements += doc->root() != nullptr;
  });

  // One tree, parsed outside the timing, serves all the measurements below and must outlive them.
  auto doc = HtmlDocument::parse(page);
  std::vector<std::size_t> counts(selectors.size());
  // One run is all the selectors in turn, a separate select() for each, so the median is for the
  // whole set.
  const double select_us = median_micros(kRuns, [&] {
    for (std::size_t i = 0; i < selectors.size(); ++i) counts[i] = select(doc->document(), selectors[i]).size();
  });
  // Holds pointers into `selectors`, which must not grow or be reordered from here on.
  std::vector<const Selector*> all;
  for (const Selector& sel : selectors) all.push_back(&sel);
  std::size_t many_total = 0;
  const double many_us = median_micros(kRuns, [&] {
    auto found = select_many(doc->document(), all);
    for (const auto& v : found) many_total += v.size();
  });
  // Times each selector alone to show which ones cost most. Medians do not add up exactly, so the
  // sum of these can differ from select_us.
  std::vector<double> each(selectors.size());
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    each[i] = median_micros(kRuns, [&] { counts[i] = select(doc->document(), selectors[i]).size(); });
  }

  // Visiting the nodes with almost no work on each gives a baseline to read the selector times
  // against. `walked` adds up over all 41 runs, so the page's element count needs the separate
  // single walk below.
  std::size_t walked = 0;
  const double walk_us = median_micros(kRuns, [&] {
    walk_descendants(doc->document(), [&](const GumboNode* n) {
      walked += is_element(n);
      return true;
    });
  });
  std::size_t total_elements = 0;
  walk_descendants(doc->document(), [&](const GumboNode* n) {
    total_elements += is_element(n);
    return true;
  });

  std::printf("page: %zu bytes, %zu elements\n", page.size(), total_elements);
  // Bytes per microsecond equal megabytes per second: 200,000 bytes in 1,000 us print as 200.0
  // MB/s.
  std::printf("parse (gumbo, arena):        %9.1f us  (%.1f MB/s)\n", parse_us, page.size() / parse_us);
  std::printf("bare tree walk:              %9.1f us\n", walk_us);
  // With a parse of 2,000 us, 200 us of selecting prints as 10.0%. The 12 in this label and the
  // next is fixed text and must follow the sizes of kFixed and kUser.
  std::printf("12 select() calls:           %9.1f us  = %.1f%% of parse\n", select_us, 100.0 * select_us / parse_us);
  std::printf("select_many of the 12:       %9.1f us  = %.1f%% of parse\n", many_us, 100.0 * many_us / parse_us);
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    std::printf("  %-36s %7.1f us  %5zu matches\n", std::string(selectors[i].text()).c_str(), each[i], counts[i]);
  }
  // The exit code depends only on parsing having produced a root; missing the 10% goal does not
  // make the program fail.
  return elements == 0 ? 1 : 0;
}
