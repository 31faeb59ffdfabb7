// A linear pre-scan that bounds the work of the HTML parser on hostile input.
//
// The tree builder (gumbo) has inputs on which its time grows faster than the
// input: a tag's attributes are checked for duplicates pairwise, most start
// and end tags walk the whole stack of open elements, and formatting elements
// (b, font, ...) that were closed implicitly are reopened ("reconstructed") in
// every new block, each reopening walking the stack again. A page of a few
// hundred kilobytes can keep it busy for minutes and use gigabytes.
//
// scan_html_limits() tokenizes the text the way the HTML tokenizer does, in
// one pass, and keeps a rough model of the stack of open elements. Markup is
// what the tokenizer sees as markup: tags inside comments, attribute values,
// CDATA sections of SVG/MathML, and the text of script, style, textarea,
// title, xmp, iframe, noembed, noframes and plaintext are not counted (script
// text follows the tokenizer's escaped and double-escaped states). The model:
//   - void elements (br, img, ...) and the top-level html, head and body do
//     not nest; self-closing syntax only prevents nesting in SVG and MathML,
//     as in the parser (<div/> opens a div);
//   - the usual implied end tags are applied (a block closes an open p; li,
//     dd/dt, option, table cells and rows, headings and a close their earlier
//     sibling) where the parser's scope rules allow it;
//   - an end tag closes the matching open element when the parser's scope
//     rules allow it, else it is ignored;
//   - formatting elements closed implicitly are reopened before text and
//     most start tags, as the parser does (at most three equal ones, equal
//     meaning the same tag and attribute source text);
//   - table parts outside a table, most tags in a select, anything but
//     columns in a template of columns, and anything but head content in a
//     noscript in the head are handled as the parser does: ignored, or
//     closing what they close; raw text tags ignored there do not start raw
//     text.
// Where the model is unsure it errs towards more depth. It is an estimate:
// crafted mixes of templates, selects and foreign content can still nest a
// little deeper in the parser than estimated; checked against the parser on
// some 73,000 real documents it never estimated less and never cut.
//
// Three limits, each far above real pages:
//   - attributes on one tag (start or end tag): MAX_ATTRIBUTES_PER_TAG;
//   - estimated open elements: MAX_NESTING_DEPTH;
//   - estimated parser work (the stack entries walked, about one per open
//     element for each tag and each reopened element): MAX_PARSE_WORK.
// When a tag (or the text that makes the parser reopen elements) would exceed
// a limit, the text is cut just before that token's first byte, and only the
// prefix is parsed. Without a tripped limit the prefix is the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mlk {

// Real pages carry a few dozen attributes per tag at most.
inline constexpr std::size_t MAX_ATTRIBUTES_PER_TAG = 1000;
// Real pages nest a few dozen elements deep, broken ones a few hundred; Blink
// stops nesting its tree at 512.
inline constexpr std::size_t MAX_NESTING_DEPTH = 5000;
// A 10 MiB page of real markup costs about 2e7; the parser walks some 1e8
// stack entries per second.
inline constexpr std::uint64_t MAX_PARSE_WORK = 200'000'000;

struct HtmlLimits {
  std::size_t max_attributes_per_tag = MAX_ATTRIBUTES_PER_TAG;
  std::size_t max_nesting_depth = MAX_NESTING_DEPTH;
  std::uint64_t max_parse_work = MAX_PARSE_WORK;

  // No limit at all: the whole text is always parsed.
  static constexpr HtmlLimits none() { return {SIZE_MAX, SIZE_MAX, UINT64_MAX}; }
};

// Why a text was cut.
enum class HtmlTruncation {
  none,
  too_many_attributes,
  too_deep,
  too_much_work,
};

// "none", "too_many_attributes", "too_deep", "too_much_work".
std::string_view to_string(HtmlTruncation reason);

// Why a text was cut, in plain words for a reader of the crawl ("an element
// has more than 1,000 attributes", "elements are nested too deeply", "the
// markup would take the parser too long"); `limits` are the limits that cut
// it. Empty for none.
std::string describe_truncation(HtmlTruncation reason, const HtmlLimits& limits = {});

struct HtmlScan {
  // The length of the prefix to parse: text.size() unless a limit tripped.
  std::size_t prefix = 0;
  HtmlTruncation reason = HtmlTruncation::none;
};

// Scans `text` in one pass (time linear in its size, memory bounded by the
// depth limit and the distinct unknown tag names).
HtmlScan scan_html_limits(std::string_view text, const HtmlLimits& limits = {});

}  // namespace mlk
