// Structured data of a page: one item per JSON-LD block (its "@type" texts,
// or the reader's error "<description> at line L column C" for a broken
// block) and at most one item summing up the page's microdata types.
//
// JSON-LD blocks are the script elements whose type attribute is
// "application/ld+json" (ASCII case-insensitive on HTML elements, as CSS
// compares type); microdata items are the elements with an itemscope
// attribute. JSON is read strictly (one value, nesting at most 128 deep) and
// types are gathered from the reader's events without recursion or a value
// tree, so a block costs memory by its nesting depth and types, not its size.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "util/json.h"

namespace mlk {

struct StructuredDataItem {
  std::string types;                 // joined with ", "; may be empty
  std::optional<std::string> error;  // broken JSON-LD only
  std::string format;                // "json-ld" or "microdata"

  friend bool operator==(const StructuredDataItem&, const StructuredDataItem&) = default;
};

// The JSON-LD items in document order, then the microdata item if the
// document has any itemscope element. `document` is the document node;
// `source_size`, the length of the parsed text, sets the cap on the bytes
// gathered from script texts (see text_budget).
std::vector<StructuredDataItem> collect_structured_data(const GumboNode* document, std::size_t source_size);

// The most bytes gathered from the texts of one kind of element (anchors,
// JSON-LD scripts) of a page whose source has `source_size` bytes: far more
// than elements that do not nest can hold, so it only cuts elements nested
// inside each other.
std::size_t text_budget(std::size_t source_size);

// The same from what a walk already found: the element_text of each JSON-LD
// script and the itemscope elements, each list in document order.
std::vector<StructuredDataItem> structured_data_from(std::span<const std::string> json_ld_texts,
                                                     std::span<const GumboNode* const> itemscopes);

// True for a script element whose type is "application/ld+json".
bool is_json_ld_script(const GumboNode* element);
// True for an element with an itemscope attribute.
bool has_itemscope(const GumboNode* element);

// Appends the "@type" texts of `value` (and, under "@graph", of the values
// there; arrays element by element) to `types`.
void collect_ld_types(const JsonValue& value, std::vector<std::string>& types);

// The same straight from JSON text, read as read_json reads it but without
// building a tree: memory follows the nesting depth and the types found, not
// the number of values. On success appends what collect_ld_types would append
// for the value read; on failure leaves `types` as it was and returns the
// reader's error (its parts in `error_out` when given). `json` is not trimmed.
Status read_ld_types(std::string_view json, std::vector<std::string>& types, JsonError* error_out = nullptr);

// The part of the trimmed itemtype after its last "/"; none without itemtype.
std::optional<std::string> microdata_type(const GumboNode* element);

// One JSON-LD item from a block's text (trimmed here).
StructuredDataItem json_ld_item(std::string_view block_text);

}  // namespace mlk
