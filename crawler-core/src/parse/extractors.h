// Custom extractors: the user's CSS selectors and regular expressions run
// over one page.
//
// A CSS extractor yields, per matching element in document order, the
// element's text (text nodes joined by spaces, white space normalised), its
// inner HTML (attr "html", case-sensitive) or the value of the attribute named
// by attr; a regex extractor yields, per successive non-overlapping match in
// the page source, capture group 1 when it took part in the match, else the
// whole match. Candidates are trimmed; at most MAX_VALUES_PER_EXTRACTOR are
// taken per extractor (empty ones count and are dropped) and each value is cut
// to MAX_EXTRACTED_CHARS Unicode characters. Read-only on its inputs; the
// compiled selectors and expressions may be shared by threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "parse/selector.h"

namespace re2 {
class RE2;
}

namespace mlk {

inline constexpr std::size_t MAX_VALUES_PER_EXTRACTOR = 20;
inline constexpr std::size_t MAX_EXTRACTED_CHARS = 1000;

// One custom-extractor value of a page.
struct Extraction {
  std::string name;
  std::string value;

  friend bool operator==(const Extraction&, const Extraction&) = default;
};

// A view of one compiled extractor, as extraction runs it. Exactly one of
// `selector` and `regex` is set; the pointed-to objects must outlive the call.
struct PageExtractor {
  std::string_view name;  // trimmed
  const Selector* selector = nullptr;
  // CSS only: none for the element's text, "html" for the inner HTML, else an
  // attribute name.
  std::optional<std::string_view> attr;
  const re2::RE2* regex = nullptr;
};

// Builds the views over a list of compiled extractors (records with `name`,
// an optional `selector`, an optional `attr` and a `regex` pointer-like field,
// such as the crawl settings' CompiledExtractor). The views borrow from
// `compiled`.
template <class CompiledList>
std::vector<PageExtractor> make_page_extractors(const CompiledList& compiled) {
  std::vector<PageExtractor> out;
  out.reserve(compiled.size());
  for (const auto& c : compiled) {
    PageExtractor e;
    e.name = c.name;
    if (c.selector) e.selector = &*c.selector;
    if (c.attr) e.attr = std::string_view(*c.attr);
    if (c.regex) e.regex = &*c.regex;
    out.push_back(e);
  }
  return out;
}

// Runs the extractors in list order over the parsed document (`document` is
// the document node) and its source text.
std::vector<Extraction> apply_extractors(const GumboNode* document, std::string_view page_text,
                                         std::span<const PageExtractor> extractors);

// The first MAX_EXTRACTED_CHARS Unicode characters of `text` (all of it when
// shorter); never splits a UTF-8 sequence.
std::string_view cut_to_chars(std::string_view text, std::size_t max_chars = MAX_EXTRACTED_CHARS);

}  // namespace mlk
