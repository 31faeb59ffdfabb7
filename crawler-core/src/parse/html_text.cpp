/*
 * Turns parts of a parsed Gumbo tree back into strings, either plain text or HTML markup. Each
 * public function hands callbacks to walk_descendants and appends to one output string as nodes
 * are met in document order. The first callback's return value decides whether the walk goes into
 * a node's children. Only inner_html passes a second callback, which writes the end tag once the
 * children are done.
 */
#include "parse/html_text.h"

#include <cstring>
#include <string_view>

#include "parse/html_document.h"
#include "util/text.h"

namespace mlk {

namespace {

bool is_text_node(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// Gumbo keeps node data in a union, so this may be called only for text, white-space, CDATA and
// comment nodes. The view points into the tree and must not outlive it.
std::string_view node_text(const GumboNode* node) { return node->v.text.text; }

// Void elements have no end tag and no children in the serialisation.
bool is_void_element(const GumboNode* element) {
  if (element->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  switch (element->v.element.tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Text inside these parents is written as it is. <noscript> is not among them
// because documents are parsed with scripting disabled.
bool is_raw_text_parent(const GumboNode* parent) {
  // The element test comes first because a parent can be the document node, which has no tag to
  // read. Outside the HTML namespace, as for a style element in SVG, text is escaped normally.
  if (!is_element(parent) || parent->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  switch (parent->v.element.tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

// Escapes "&", U+00A0 and "<", ">" (text), plus '"' in attribute values.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  // Start of the bytes not yet copied. Unchanged stretches are appended in one piece when a
  // replacement is due, and the last one after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* replacement = nullptr;
    std::size_t width = 1;
    switch (c) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': if (attribute) replacement = "&quot;"; break;
      case '\xC2':
        // U+00A0 is the byte pair C2 A0 in UTF-8. C2 also begins other characters, so without A0
        // after it the byte is copied unchanged.
        if (i + 1 < text.size() && text[i + 1] == '\xA0') {
          replacement = "&nbsp;";
          width = 2;
        }
        break;
      default: break;
    }
    if (replacement == nullptr) continue;
    out.append(text.data() + run, i - run);
    out.append(replacement);
    // The loop adds one itself, so only the second byte of a pair is skipped here. With C2 at
    // index 1, i becomes 2 and run 3.
    i += width - 1;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

void append_attribute_name(std::string& out, const GumboAttribute* attr) {
  std::string_view name = attr->name;
  switch (attr->attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: out += "xlink:"; break;
    case GUMBO_ATTR_NAMESPACE_XML: out += "xml:"; break;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      // A plain xmlns declaration keeps its name, while a name such as xlink becomes xmlns:xlink.
      if (name != "xmlns") out += "xmlns:";
      break;
    case GUMBO_ATTR_NAMESPACE_NONE: break;
  }
  out += name;
}

bool skipped_by_collect_text(const GumboNode* element) {
  switch (element->v.element.tag) {
    case GUMBO_TAG_SVG: case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string element_text(const GumboNode* element) {
  std::string out;
  walk_descendants(element, [&](const GumboNode* node) {
    if (is_text_node(node)) out += node_text(node);
    return is_element(node);
  });
  return out;
}

void collect_text(const GumboNode* node, std::string& out) {
  walk_descendants(node, [&](const GumboNode* child) {
    if (is_text_node(child)) {
      out += node_text(child);
      // White-space nodes get a space too and nothing is collapsed here, so "a", " ", "b" append
      // "a   b ".
      out += ' ';
      return false;
    }
    return is_element(child) && !skipped_by_collect_text(child);
  });
}

std::string spaced_text(const GumboNode* element) {
  std::string joined;
  walk_descendants(element, [&](const GumboNode* node) {
    if (is_text_node(node)) {
      joined += node_text(node);
      // Keeps words of neighbouring elements apart, but also splits a word that markup divides.
      joined += ' ';
    }
    return is_element(node);
  });
  return normalize_whitespace(joined);
}

std::string inner_html(const GumboNode* element) {
  std::string out;
  walk_descendants(
      element,
      [&](const GumboNode* node) {
        switch (node->type) {
          case GUMBO_NODE_ELEMENT:
          case GUMBO_NODE_TEMPLATE: {
            out += '<';
            out += element_local_name(node);
            const GumboVector& attrs = node->v.element.attributes;
            for (unsigned i = 0; i < attrs.length; ++i) {
              const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
              out += ' ';
              append_attribute_name(out, attr);
              out += "=\"";
              append_escaped(out, attr->value, /*attribute=*/true);
              out += '"';
            }
            out += '>';
            // The second callback has no void check, so it relies on the walk not calling it for
            // nodes refused here.
            return !is_void_element(node);
          }
          case GUMBO_NODE_TEXT:
          case GUMBO_NODE_WHITESPACE:
          case GUMBO_NODE_CDATA:
            // HTML parsers don't decode character references inside these parents, so escaping
            // "a<b" in a script would change the script.
            if (is_raw_text_parent(node->parent)) {
              out += node_text(node);
            } else {
              append_escaped(out, node_text(node), /*attribute=*/false);
            }
            return false;
          case GUMBO_NODE_COMMENT:
            out += "<!--";
            out += node_text(node);
            out += "-->";
            return false;
          case GUMBO_NODE_DOCUMENT:
            return false;
        }
        return false;
      },
      [&](const GumboNode* node) {
        if (!is_element(node)) return;
        out += "</";
        out += element_local_name(node);
        out += '>';
      });
  return out;
}

}  // namespace mlk
