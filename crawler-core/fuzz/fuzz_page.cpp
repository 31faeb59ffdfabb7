// The HTML guard and the page extraction, with structured data and custom
// extractors of each kind.
#include <re2/re2.h>

#include "fuzz_input.h"
#include "parse/html_guard.h"
#include "parse/page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  const std::string_view input = fuzz::as_text(data, size);

  const HtmlScan scan = scan_html_limits(input);
  MLK_FUZZ_CHECK(scan.prefix <= input.size());
  // Holds in both directions: a stated reason must come with a shorter prefix, and a full-length
  // prefix with no reason.
  MLK_FUZZ_CHECK((scan.reason == HtmlTruncation::none) == (scan.prefix == input.size()));

  // Statics are built on the first input and reused, which keeps later runs fast; the extractors
  // below hold pointers to them, so they must live as long.
  static const Url page_url = *parse_url("https://example.com/dir/page.html?q=1");
  static const Selector headings = *compile_selector("h1, h2 > span, [itemprop=name]");
  static const Selector links = *compile_selector("a[href]:not([rel~=nofollow])");
  static const re2::RE2 price("price: ([0-9.]+)");
  // Each row sets either a selector or a pattern and leaves the other null; the selector rows
  // differ in having no string, "html" or "href".
  static const PageExtractor extractors[] = {
      {"headings", &headings, std::nullopt, nullptr},
      {"inner", &headings, std::string_view("html"), nullptr},
      {"hrefs", &links, std::string_view("href"), nullptr},
      {"price", nullptr, std::nullopt, &price},
  };
  auto page = try_parse_page(std::string(input), page_url, extractors);
  if (page) {
    for (const Extraction& e : page->extractions) MLK_FUZZ_CHECK(!e.value.empty());
    // A cut may lie right at the end of the input, hence <= and not <.
    if (page->cut) MLK_FUZZ_CHECK(page->cut->at <= input.size());
  }
  return 0;
}
