// HTML extraction: one page's text in, its `ParsedPage` out.
//
// parse_page parses the page once (HTML5 tree construction), walks the tree
// once without recursion and takes from that one walk the base element, the
// title, the description and robots meta elements, the link elements
// (canonical, hreflang, stylesheet), the h1/h2 headings, the body text (word
// count and content hash), anchors, images and external scripts, JSON-LD
// blocks and microdata items; then it runs the custom extractors. Every URL is
// resolved against the document's base by resolve_href, from the attribute
// value as written (control characters kept: element_attribute_as_written
// in html_document.h). The function is pure, never fails (a text longer than
// 4 GiB - 1 gives the empty record) and is safe to call from many threads at
// once.
//
// A hostile page can be cut before parsing (html_guard.h): its facts then come
// from the text before the cut only, and the record says where and why
// (ParsedPage::cut), so that the page is not taken for the whole page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parse/extractors.h"
#include "parse/structured_data.h"
#include "util/url.h"

namespace mlk {

// The kind of a link as stored; the numeric values are the stored byte.
enum class LinkKind : std::uint8_t {
  a = 0,
  img = 1,
  css = 2,
  js = 3,
  canonical = 4,
  hreflang = 5,
  redirect = 6,  // never produced by extraction: the crawl loop's redirect target
};

// "a", "img", "css", "js", "canonical", "hreflang", "redirect".
std::string_view link_kind_name(LinkKind kind);

// One outgoing reference of a page.
struct PageLink {
  Url url;                              // absolute http(s), no fragment
  std::optional<std::string> text;      // a: anchor text (always set); img: alt text
  std::optional<std::string> hreflang;  // hreflang links only
  bool nofollow = false;                // anchors only
  bool rendered_only = false;           // set by the raw-versus-rendered merge
  LinkKind kind = LinkKind::a;

  friend bool operator==(const PageLink&, const PageLink&) = default;
};

// Where and why the page text was cut before parsing.
struct PageCut {
  std::uint64_t at = 0;  // byte offset in the page text as given (before any UTF-8 repair)
  std::string reason;    // describe_truncation: "elements are nested too deeply", ...

  friend bool operator==(const PageCut&, const PageCut&) = default;
};

// "the page was cut at byte N: <reason>".
std::string to_string(const PageCut& cut);

// The facts of one page. A default-constructed record is the empty result.
struct ParsedPage {
  std::vector<PageLink> links;  // link elements, anchors, images, scripts
  std::vector<Extraction> extractions;
  std::vector<StructuredDataItem> structured_data;  // JSON-LD items, then microdata
  std::optional<std::string> title;
  std::optional<std::string> meta_description;
  std::optional<std::string> meta_robots;
  std::optional<Url> canonical;
  std::optional<std::string> h1;
  std::optional<std::string> content_hash;  // 16 lower-case hex digits
  std::uint32_t h1_count = 0;
  std::uint32_t h2_count = 0;
  std::uint32_t word_count = 0;
  std::optional<PageCut> cut;  // set when only a prefix of the page was parsed

  friend bool operator==(const ParsedPage&, const ParsedPage&) = default;
};

// The absolute http(s) URL, without fragment, that `reference` (an href, src
// or Location value) names against `base`. None for a blank reference, a
// fragment alone, javascript:/mailto:/tel:/data: references (any case), texts
// that do not parse and other schemes.
std::optional<Url> resolve_href(const Url& base, std::string_view reference);

// Extracts one page. `html` is the page text (UTF-8; invalid sequences are
// replaced by U+FFFD first), `page_url` the URL that was fetched, `extractors`
// the crawl's custom extractors (see make_page_extractors).
ParsedPage parse_page(std::string html, const Url& page_url,
                      std::span<const PageExtractor> extractors = {});

// The same, but a page the HTML parser cannot take (too large, or one on
// which the parser itself fails) is an error instead of an empty page, so
// the caller can record why the page has no facts.
Result<ParsedPage> try_parse_page(std::string html, const Url& page_url,
                                  std::span<const PageExtractor> extractors = {});

// Lower-case hex of the 32-byte BLAKE3 hash (plain mode) of `bytes`.
std::string blake3_hex(std::string_view bytes);

// The content hash of a body text: the first 16 hex digits of blake3_hex.
std::string content_hash(std::string_view body_text);

}  // namespace mlk
