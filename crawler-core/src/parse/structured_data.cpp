#include "parse/structured_data.h"

#include <cstdint>
#include <iterator>
#include <utility>

#include "parse/html_document.h"
#include "parse/text_collector.h"
#include "util/text.h"

namespace mlk {

namespace {

std::string join_types(const std::vector<std::string>& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ", ";
    out += types[i];
  }
  return out;
}

bool has_plain_attribute(const GumboNode* element, const char* name) {
  const GumboVector& attrs = element->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (attr->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && std::string_view(attr->name) == name) return true;
  }
  return false;
}

}  // namespace

bool is_json_ld_script(const GumboNode* element) {
  if (!is_element(element) || element->v.element.tag != GUMBO_TAG_SCRIPT) return false;
  const std::optional<std::string_view> type = element_attribute(element, "type");
  if (!type) return false;
  constexpr std::string_view kLdJson = "application/ld+json";
  // CSS compares the value of type ASCII case-insensitively on HTML elements
  // of an HTML document, exactly elsewhere.
  if (element->v.element.tag_namespace == GUMBO_NAMESPACE_HTML) return ascii_iequals(*type, kLdJson);
  return *type == kLdJson;
}

bool has_itemscope(const GumboNode* element) {
  return is_element(element) && has_plain_attribute(element, "itemscope");
}

void collect_ld_types(const JsonValue& value, std::vector<std::string>& types) {
  // Values still to visit, the next one on top; children are pushed in
  // reverse so that they come out in document order.
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      const auto& items = v->items();
      for (auto it = items.rbegin(); it != items.rend(); ++it) pending.push_back(&*it);
    } else if (v->is_object()) {
      if (const JsonValue* type = v->find("@type")) {
        if (type->is_string()) {
          types.push_back(type->as_string());
        } else if (type->is_array()) {
          for (const JsonValue& t : type->items()) {
            if (t.is_string()) types.push_back(t.as_string());
          }
        }
      }
      if (const JsonValue* graph = v->find("@graph")) pending.push_back(graph);
    }
  }
}

namespace {

// collect_ld_types as a state machine over the reader's events. Each open
// container has a frame saying what it is to the walk; the value about to be
// read gets its part from the frame on top.
class LdTypeCollector final : public JsonEventHandler {
 public:
  explicit LdTypeCollector(std::vector<std::string>& types) : types_(types) {}

  void begin_object(std::size_t) override {
    Frame f;
    f.is_object = true;
    f.kind = next_part() == Part::visit ? Kind::visit : Kind::skip;
    f.start = types_.size();
    stack_.push_back(std::move(f));
  }
  void begin_array(std::size_t) override {
    Frame f;
    switch (next_part()) {
      case Part::visit: f.kind = Kind::visit; break;
      case Part::type_value: f.kind = Kind::type_list; break;
      case Part::type_item:
      case Part::skip: f.kind = Kind::skip; break;
    }
    stack_.push_back(std::move(f));
  }
  void end_object(std::size_t) override {
    Frame& f = stack_.back();
    if (f.kind == Kind::visit && !f.own.empty()) {
      // The object's own types go before the types found under its
      // "@graph", which were appended from `start` on while it was open. A
      // type is moved at most once per enclosing object, so by at most the
      // nesting depth.
      types_.insert(types_.begin() + static_cast<std::ptrdiff_t>(f.start),
                    std::make_move_iterator(f.own.begin()), std::make_move_iterator(f.own.end()));
    }
    stack_.pop_back();
  }
  void end_array(std::size_t) override { stack_.pop_back(); }

  void key(std::string_view key, std::size_t) override {
    Frame& f = stack_.back();
    if (f.kind != Kind::visit) return;
    // Only the first member of each name counts.
    f.slot = Slot::other;
    if (key == "@type" && !f.seen_type) {
      f.seen_type = true;
      f.slot = Slot::type;
    } else if (key == "@graph" && !f.seen_graph) {
      f.seen_graph = true;
      f.slot = Slot::graph;
    }
  }

  void string_value(std::string_view value, JsonSpan) override {
    switch (next_part()) {
      case Part::type_value: stack_.back().own.emplace_back(value); break;
      case Part::type_item: stack_[stack_.size() - 2].own.emplace_back(value); break;
      case Part::visit:
      case Part::skip: break;
    }
  }

 private:
  // What an open container is to the walk: visited (an array whose elements
  // are visited, an object whose "@type" and "@graph" count), the array
  // value of a visited object's "@type", or outside the walk.
  enum class Kind : std::uint8_t { visit, type_list, skip };
  // In a visited object, the member whose value comes next.
  enum class Slot : std::uint8_t { other, type, graph };
  // What the next value is: visited, the value of a visited object's
  // "@type", an element of such a value that is an array, or outside.
  enum class Part : std::uint8_t { visit, type_value, type_item, skip };

  struct Frame {
    bool is_object = false;
    Kind kind = Kind::skip;
    // Visited objects only.
    Slot slot = Slot::other;
    bool seen_type = false;
    bool seen_graph = false;
    std::size_t start = 0;          // types_.size() when the object opened
    std::vector<std::string> own;   // its own "@type" texts
  };

  Part next_part() const {
    if (stack_.empty()) return Part::visit;  // the block's value
    const Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::skip: return Part::skip;
      case Kind::type_list: return Part::type_item;
      case Kind::visit:
        if (!top.is_object) return Part::visit;
        switch (top.slot) {
          case Slot::type: return Part::type_value;
          case Slot::graph: return Part::visit;
          case Slot::other: return Part::skip;
        }
    }
    return Part::skip;
  }

  std::vector<std::string>& types_;
  std::vector<Frame> stack_;
};

}  // namespace

Status read_ld_types(std::string_view json, std::vector<std::string>& types, JsonError* error_out) {
  std::vector<std::string> found;
  LdTypeCollector collector(found);
  MLK_TRY(read_json_events(json, collector, JsonReadOptions{}, error_out));
  types.insert(types.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return ok();
}

std::optional<std::string> microdata_type(const GumboNode* element) {
  const std::optional<std::string_view> itemtype = element_attribute(element, "itemtype");
  if (!itemtype) return std::nullopt;
  std::string_view t = trim_white_space(*itemtype);
  const std::size_t slash = t.rfind('/');
  if (slash != std::string_view::npos) t.remove_prefix(slash + 1);
  return std::string(t);
}

StructuredDataItem json_ld_item(std::string_view block_text) {
  StructuredDataItem item;
  item.format = "json-ld";
  std::vector<std::string> types;
  Status read = read_ld_types(trim_white_space(block_text), types);
  if (!read) {
    item.error = read.error().message();
    return item;
  }
  item.types = join_types(types);
  return item;
}

std::vector<StructuredDataItem> structured_data_from(std::span<const std::string> json_ld_texts,
                                                     std::span<const GumboNode* const> itemscopes) {
  std::vector<StructuredDataItem> items;
  items.reserve(json_ld_texts.size() + 1);
  for (const std::string& text : json_ld_texts) items.push_back(json_ld_item(text));

  if (!itemscopes.empty()) {
    std::vector<std::string> types;
    for (const GumboNode* element : itemscopes) {
      std::optional<std::string> type = microdata_type(element);
      if (!type) continue;
      // Only a repeat of the type just before is dropped.
      if (!types.empty() && types.back() == *type) continue;
      types.push_back(std::move(*type));
    }
    StructuredDataItem item;
    item.types = join_types(types);
    item.format = "microdata";
    items.push_back(std::move(item));
  }
  return items;
}

std::size_t text_budget(std::size_t source_size) {
  // Far above what the texts of elements that do not nest can reach (a
  // character reference or a replaced byte never grows more than threefold).
  return 4 * source_size + (std::size_t{1} << 20);
}

std::vector<StructuredDataItem> collect_structured_data(const GumboNode* document, std::size_t source_size) {
  TextCollector scripts(text_budget(source_size));
  std::vector<const GumboNode*> itemscopes;
  walk_descendants(
      document,
      [&](const GumboNode* node) {
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
            node->type == GUMBO_NODE_CDATA) {
          if (scripts.any_open()) scripts.on_text(node->v.text.text);
          return false;
        }
        if (!is_element(node)) return false;
        if (is_json_ld_script(node)) scripts.open(node);
        if (has_itemscope(node)) itemscopes.push_back(node);
        return true;
      },
      [&](const GumboNode* node) { scripts.on_leave(node); });
  return structured_data_from(scripts.texts(), itemscopes);
}

}  // namespace mlk
