// CSS selectors (Selectors Level 4 subset) compiled once and matched against
// gumbo trees.
//
// Supported: type and universal selectors; #id; .class; attribute selectors
// [a] [a=v] [a~=v] [a|=v] [a^=v] [a$=v] [a*=v] with identifier or quoted
// values and the i/s flags (HTML's list of attributes whose values compare
// ASCII case-insensitively applies to HTML elements); the descendant, child
// (>), next-sibling (+) and subsequent-sibling (~) combinators; selector
// lists; :not() :is() :where() :has(); :root :empty :first-child :last-child
// :only-child :nth-child(An+B [of S]) :nth-last-child(An+B [of S])
// :first-of-type :last-of-type :only-of-type :nth-of-type() :nth-last-of-type()
// :checked :disabled :enabled :link :any-link. Type selectors and attribute
// names match ASCII case-insensitively on HTML elements; in quirks-mode
// documents ids and classes do too. Pseudo-elements, namespaces, unknown
// pseudo-classes, :has() inside :has() and functional pseudo-classes nested
// more than 32 deep are compile errors whose text names the fault and its
// position (1-based, in characters).
//
// A Selector is immutable and cheap to copy; it may be shared by threads.
// Matching is iterative (no recursion on document depth) and runs right to
// left. select() returns the matching elements of a subtree in document order,
// each once.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mlk {

namespace selector_detail {
struct Program;
}

class Selector {
 public:
  // A selector that matches nothing; real ones come from compile_selector.
  Selector() = default;

  // The text that was compiled.
  std::string_view text() const;
  const selector_detail::Program* program() const { return program_.get(); }

 private:
  friend Result<Selector> compile_selector(std::string_view text);
  explicit Selector(std::shared_ptr<const selector_detail::Program> program);
  std::shared_ptr<const selector_detail::Program> program_;
};

// Compiles a selector list. The error text describes the fault, e.g.
// "unknown pseudo-class ':hover' at position 2".
Result<Selector> compile_selector(std::string_view text);

// The elements of the subtree of `root` (root included when it is an
// element; pass a document node for the whole document) that match, in
// document order, without duplicates, at most `limit` of them.
std::vector<const GumboNode*> select(const GumboNode* root, const Selector& selector,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

// Runs several selectors in one walk of the subtree: result[i] holds what
// select(root, *selectors[i]) would return (empty for a null selector).
// Cheaper than separate calls, since walking the tree costs more than testing
// simple selectors.
std::vector<std::vector<const GumboNode*>> select_many(const GumboNode* root,
                                                       std::span<const Selector* const> selectors);

// The first element of the subtree of `root` that matches, or null.
const GumboNode* select_first(const GumboNode* root, const Selector& selector);

// True when `element` is an element that matches the selector.
bool matches(const GumboNode* element, const Selector& selector);

}  // namespace mlk
