// An HTML document parsed by the HTML5 tree-construction algorithm (gumbo),
// and small helpers over its nodes.
//
// HtmlDocument owns the source text and the whole node tree; nodes stay valid
// while the document lives. Parsing never fails on malformed markup (parse
// errors are repaired and not recorded); a text longer than 4 GiB - 1 is
// refused, and a page fails alone when one of the parser's internal
// assertions trips on it or when memory runs out during its parse (the
// process goes on; any other abort still ends it). The parser runs with
// scripting disabled: the content of <noscript> is parsed as markup, so
// elements inside it (links, images) are in the tree. The tree is released in
// one step, without walking it, so any nesting depth is safe to parse and to
// free.
//
// Hostile pages can make the parser's time grow much faster than their size
// (thousands of attributes on one tag, elements nested thousands deep). Before
// parsing, the text is scanned once (html_guard.h); when a tag would exceed a
// limit there, only the text before that tag is parsed and the document
// records that it was truncated and why. Real pages never reach the limits
// and are parsed whole.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parse/html_guard.h"
#include "util/error.h"

namespace mlk {

class HtmlDocument {
 public:
  // Parses `text` (UTF-8; invalid bytes become U+FFFD) as a complete document.
  // Only the prefix that passes scan_html_limits() with the default limits
  // is parsed.
  static Result<HtmlDocument> parse(std::string text);
  // The same with other limits (HtmlLimits::none() parses every text whole).
  static Result<HtmlDocument> parse(std::string text, const HtmlLimits& limits);

  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;
  ~HtmlDocument();

  // The document node (type GUMBO_NODE_DOCUMENT); its children are the
  // top-level comments and the html element.
  const GumboNode* document() const;
  // The html element.
  const GumboNode* root() const;
  // True when the document is in quirks mode (limited quirks counts as no
  // quirks).
  bool quirks_mode() const;
  // The whole source text, also when only a prefix of it was parsed.
  std::string_view text() const;
  // True when a limit cut the text: the tree holds only
  // text().substr(0, parsed_size()).
  bool truncated() const;
  // Which limit cut the text; none when it was parsed whole.
  HtmlTruncation truncation() const;
  // The length of the parsed prefix (text().size() unless truncated).
  std::size_t parsed_size() const;

 private:
  struct State;
  explicit HtmlDocument(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// For tests: while set, `hook` is called on this thread before each
// allocation the parser asks of a document's memory, with the size asked for;
// when it returns false the allocation fails as if memory had run out. Null
// removes it.
using HtmlArenaHook = bool (*)(std::size_t size);
void set_html_arena_hook_for_testing(HtmlArenaHook hook);

// For tests: whether long text runs go through the parser as stand-ins
// (html_text_runs.h) on this thread; on unless turned off.
void set_html_text_stand_ins_for_testing(bool on);

// True for element nodes (template elements included).
inline bool is_element(const GumboNode* node) {
  return node != nullptr && (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE);
}

// The element's local name: lower case for HTML elements, the adjusted case
// for SVG ("clipPath"); empty for non-elements.
std::string element_local_name(const GumboNode* element);

// The tag name as it stands in the source start or end tag ("DIV",
// "my-Widget"); empty when the parser inserted the element without a tag.
std::string_view element_source_name(const GumboNode* element);

// The value of the attribute named exactly `name` (attribute names of HTML
// elements are stored in lower case); none when absent or not an element.
std::optional<std::string_view> element_attribute(const GumboNode* element, std::string_view name);

// The value of the attribute named exactly `name` as the HTML standard's
// tokenizer gives it. The parser replaces some characters of its input with
// U+FFFD before tokenizing - the C0 controls but tab, LF, FF and CR, DEL, the
// C1 controls and the noncharacters - where the standard keeps them; this
// puts them back from the source text (character references and U+0000 are
// decoded as before). URLs need them: U+0001 in an href is "%01", not
// "%EF%BF%BD". The value is element_attribute's unless such a character was
// replaced; then it is built in `storage`. None when absent or not an element.
std::optional<std::string_view> element_attribute_as_written(const GumboNode* element, std::string_view name,
                                                             std::string& storage);

// The children of a document or element node; an empty vector for others.
inline const GumboVector& node_children(const GumboNode* node) {
  static constexpr GumboVector kNone = {nullptr, 0, 0};
  if (node == nullptr) return kNone;
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return node->v.document.children;
  return kNone;
}

// Visits the descendants of `node` (not the node itself) in document order,
// without recursion. `enter(child)` is called for every node reached and
// returns true to descend into that node's children; `leave(child)` is called
// after the children of every node entered that way.
template <class Enter, class Leave>
void walk_descendants(const GumboNode* node, Enter&& enter, Leave&& leave) {
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
  stack.emplace_back(&node_children(node), 0u);
  while (!stack.empty()) {
    auto& [children, next] = stack.back();
    if (next >= children->length) {
      stack.pop_back();
      if (!stack.empty()) {
        const auto& [parent_children, parent_next] = stack.back();
        leave(static_cast<const GumboNode*>(parent_children->data[parent_next - 1]));
      }
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[next++]);
    if (enter(child)) {
      const GumboVector& grand = node_children(child);
      if (grand.length == 0) {
        leave(child);
      } else {
        stack.emplace_back(&grand, 0u);
      }
    }
  }
}

template <class Enter>
void walk_descendants(const GumboNode* node, Enter&& enter) {
  walk_descendants(node, std::forward<Enter>(enter), [](const GumboNode*) {});
}

}  // namespace mlk
