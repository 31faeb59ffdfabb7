// Text and markup of parsed HTML elements.
//
// element_text: the data of every text node in the subtree, in document
// order, concatenated with nothing between them (script and style text
// included, comments not). collect_text: the page-body rule - each text node
// followed by one space, and the subtrees of svg, style, script, noscript and
// template elements left out. spaced_text: the text nodes joined with one
// space, then white space normalised. inner_html: the children serialised by
// the HTML fragment serialisation algorithm (scripting disabled). All walks
// are iterative, so any nesting depth is safe. Text nodes include CDATA and
// white-space-only text.
#pragma once

#include <gumbo.h>

#include <string>

namespace mlk {

std::string element_text(const GumboNode* element);

// Appends the text of the node's children to `out` by the body-text rule.
void collect_text(const GumboNode* node, std::string& out);

std::string spaced_text(const GumboNode* element);

std::string inner_html(const GumboNode* element);

}  // namespace mlk
