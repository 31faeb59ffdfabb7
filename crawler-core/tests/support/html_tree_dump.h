// A parsed HTML tree as text, for comparing two parses of one page: every
// node with its type, name, attributes and text, and the document's doctype
// and quirks mode.
#pragma once

#include <cstddef>
#include <string>

#include "parse/html_document.h"

namespace mlk::testing {

inline std::string html_tree_dump(const HtmlDocument& doc) {
  const GumboDocument& d = doc.document()->v.document;
  std::string out = std::string("doctype ") + d.name + "|" + d.public_identifier + "|" + d.system_identifier + " " +
                    std::to_string(d.doc_type_quirks_mode) + "\n";
  std::size_t depth = 0;
  walk_descendants(
      doc.document(),
      [&](const GumboNode* node) {
        out.append(depth * 2, ' ');
        switch (node->type) {
          case GUMBO_NODE_ELEMENT:
          case GUMBO_NODE_TEMPLATE: {
            out += std::to_string(node->type) + " <" + element_local_name(node) + " ns" +
                   std::to_string(node->v.element.tag_namespace);
            const GumboVector& attrs = node->v.element.attributes;
            for (unsigned i = 0; i < attrs.length; ++i) {
              const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
              out += std::string(" ") + a->name + "=\"" + a->value + "\"";
            }
            out += ">\n";
            ++depth;
            return true;
          }
          default:
            out += "type " + std::to_string(node->type) + " [" + node->v.text.text + "]\n";
            return false;
        }
      },
      [&](const GumboNode* node) {
        if (is_element(node)) --depth;
      });
  return out;
}

// The page parsed with long text runs stood in for, or parsed as it is.
inline std::string html_tree_dump_of(const std::string& html, bool stand_ins) {
  set_html_text_stand_ins_for_testing(stand_ins);
  auto doc = HtmlDocument::parse(html);
  set_html_text_stand_ins_for_testing(true);
  if (!doc) return "error: " + doc.error().to_string();
  return html_tree_dump(*doc);
}

}  // namespace mlk::testing
