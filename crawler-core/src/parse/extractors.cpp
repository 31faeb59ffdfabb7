#include "parse/extractors.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "parse/html_document.h"
#include "parse/html_text.h"
#include "util/text.h"

namespace mlk {

namespace {

bool is_text_node(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// Length of the UTF-8 sequence whose lead byte is `b` (1 for stray bytes).
std::size_t utf8_length(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// The element's text nodes joined with one space, white space normalised,
// and cut to MAX_EXTRACTED_CHARS characters. Words are appended as they are
// found and the walk stops once the value is full, so a selector that matches
// a large element (body, an outer div) costs no more than the value it keeps.
std::string bounded_spaced_text(const GumboNode* element) {
  std::string out;
  std::size_t chars = 0;
  bool full = false;
  bool pending_space = false;
  walk_descendants(element, [&](const GumboNode* node) {
    if (full) return false;
    if (!is_text_node(node)) return is_element(node);
    std::string_view text = node->v.text.text;
    std::size_t i = 0;
    while (i < text.size() && !full) {
      std::size_t len;
      const char32_t cp = decode_utf8_at(text, i, len);
      if (is_white_space(cp)) {
        if (!out.empty()) pending_space = true;
      } else {
        if (pending_space) {
          if (chars == MAX_EXTRACTED_CHARS) {
            full = true;
            break;
          }
          out += ' ';
          ++chars;
          pending_space = false;
        }
        if (chars == MAX_EXTRACTED_CHARS) {
          full = true;
          break;
        }
        out.append(text.data() + i, len);
        ++chars;
      }
      i += len;
    }
    // Text nodes are joined with a space.
    if (!out.empty()) pending_space = true;
    return false;
  });
  return out;
}

// `trimmed`: the candidate has no white space at its ends already.
void push_candidate(std::vector<Extraction>& out, std::string_view name, std::string_view candidate,
                    bool trimmed = false) {
  if (!trimmed) candidate = trim_white_space(candidate);
  if (candidate.empty()) return;
  out.push_back(Extraction{std::string(name), std::string(cut_to_chars(candidate))});
}

void run_css(const GumboNode* document, const PageExtractor& extractor, std::vector<Extraction>& out) {
  const Selector& selector = *extractor.selector;
  if (!extractor.attr || *extractor.attr == "html") {
    // Every matching element gives a candidate: the first 20 are all we need.
    for (const GumboNode* element : select(document, selector, MAX_VALUES_PER_EXTRACTOR)) {
      if (!extractor.attr) {
        push_candidate(out, extractor.name, bounded_spaced_text(element), /*trimmed=*/true);
      } else {
        push_candidate(out, extractor.name, inner_html(element));
      }
    }
    return;
  }
  // Elements without the attribute give no candidate and do not count: widen
  // the search until 20 candidates are found or the matches run out.
  std::size_t candidates = 0;
  std::size_t seen = 0;
  std::size_t limit = MAX_VALUES_PER_EXTRACTOR * 4;
  for (;;) {
    const std::vector<const GumboNode*> elements = select(document, selector, limit);
    for (std::size_t i = seen; i < elements.size() && candidates < MAX_VALUES_PER_EXTRACTOR; ++i) {
      const std::optional<std::string_view> value = element_attribute(elements[i], *extractor.attr);
      if (!value) continue;
      ++candidates;
      push_candidate(out, extractor.name, *value);
    }
    seen = elements.size();
    if (candidates >= MAX_VALUES_PER_EXTRACTOR || elements.size() < limit) return;
    limit = limit > std::numeric_limits<std::size_t>::max() / 8 ? std::numeric_limits<std::size_t>::max()
                                                                 : limit * 8;
  }
}

void run_regex(std::string_view text, const PageExtractor& extractor, std::vector<Extraction>& out) {
  const re2::RE2& regex = *extractor.regex;
  if (!regex.ok()) return;
  const bool has_group = regex.NumberOfCapturingGroups() >= 1;
  re2::StringPiece groups[2];
  const re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  for (std::size_t candidates = 0; candidates < MAX_VALUES_PER_EXTRACTOR && pos <= text.size(); ++candidates) {
    if (!regex.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, has_group ? 2 : 1)) return;
    const re2::StringPiece whole = groups[0];
    const bool group_taken = has_group && groups[1].data() != nullptr;
    const re2::StringPiece value = group_taken ? groups[1] : whole;
    push_candidate(out, extractor.name, std::string_view(value.data(), value.size()));
    const std::size_t end = static_cast<std::size_t>(whole.data() - text.data()) + whole.size();
    if (whole.empty()) {
      // Step over one character so that the next search cannot find the same
      // empty match again.
      if (end >= text.size()) return;
      pos = end + utf8_length(static_cast<unsigned char>(text[end]));
    } else {
      pos = end;
    }
  }
}

}  // namespace

std::string_view cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes; continuation bytes belong to the character before.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::vector<Extraction> apply_extractors(const GumboNode* document, std::string_view page_text,
                                         std::span<const PageExtractor> extractors) {
  std::vector<Extraction> out;
  for (const PageExtractor& extractor : extractors) {
    if (extractor.selector != nullptr) {
      run_css(document, extractor, out);
    } else if (extractor.regex != nullptr) {
      run_regex(page_text, extractor, out);
    }
  }
  return out;
}

}  // namespace mlk
