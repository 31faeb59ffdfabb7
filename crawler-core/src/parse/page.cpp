#include "parse/page.h"

#include <blake3.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "parse/html_document.h"
#include "parse/html_text.h"
#include "parse/text_collector.h"
#include "util/text.h"

namespace mlk {

namespace {

bool is_text_node(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// The value of a no-namespace attribute, or null.
const char* attribute_value(const GumboNode* element, std::string_view name) {
  const GumboVector& attrs = element->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (attr->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == attr->name) return attr->value;
  }
  return nullptr;
}

bool has_attribute(const GumboNode* element, std::string_view name) {
  return attribute_value(element, name) != nullptr;
}

// Elements whose subtrees the body text leaves out.
bool skipped_by_body_text(const GumboNode* element) {
  switch (element->v.element.tag) {
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
      return true;
    default:
      return false;
  }
}

// True when the white-space separated tokens of `list` include `token`
// (ASCII case-insensitive, `token` given in lower case).
bool has_token(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  std::size_t start = 0;
  auto check = [&](std::size_t end) { return end > start && ascii_iequals(list.substr(start, end - start), token); };
  while (i < list.size()) {
    const auto b = static_cast<unsigned char>(list[i]);
    std::size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = is_white_space(b);
    } else {
      space = is_white_space(decode_utf8_at(list, i, len));
    }
    if (space) {
      if (check(i)) return true;
      start = i + len;
    }
    i += len;
  }
  return check(list.size());
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// The URL a URL attribute (href, src) names against `base`; the value as
// written, with control characters the parser replaced put back.
std::optional<Url> resolve_attribute(const Url& base, const GumboNode* element, std::string_view name) {
  std::string storage;
  const std::optional<std::string_view> value = element_attribute_as_written(element, name, storage);
  if (!value) return std::nullopt;
  return resolve_href(base, *value);
}

std::optional<std::string> attribute_text(const GumboNode* element, std::string_view name) {
  const char* value = attribute_value(element, name);
  if (value == nullptr) return std::nullopt;
  return normalize_whitespace(value);
}

// What the one walk over the tree finds.
struct Found {
  explicit Found(std::size_t source_size)
      : anchor_texts(text_budget(source_size)), json_ld_texts(text_budget(source_size)) {}

  const GumboNode* base = nullptr;
  const GumboNode* title = nullptr;
  const GumboNode* first_h1 = nullptr;
  const GumboNode* body = nullptr;
  std::uint32_t h1_count = 0;
  std::uint32_t h2_count = 0;
  std::string body_text;  // raw: each text node followed by a space
  std::vector<const GumboNode*> link_elements;
  std::vector<const GumboNode*> anchors;
  std::vector<const GumboNode*> images;
  std::vector<const GumboNode*> scripts;
  std::vector<const GumboNode*> itemscopes;
  TextCollector anchor_texts;   // one text per entry of `anchors`
  TextCollector json_ld_texts;  // one text per JSON-LD script
};

void on_meta(const GumboNode* element, ParsedPage& page) {
  const char* name_attr = attribute_value(element, "name");
  if (name_attr == nullptr) return;
  const std::string_view name = name_attr;
  std::optional<std::string>* field = nullptr;
  // The name is lower-cased, not trimmed: " description" is another name.
  if (ascii_iequals(name, "description")) {
    field = &page.meta_description;
  } else if (ascii_iequals(name, "robots")) {
    field = &page.meta_robots;
  } else {
    return;
  }
  if (field->has_value()) return;
  *field = attribute_text(element, "content");
}

void walk_document(const GumboNode* document, Found& found, ParsedPage& page) {
  bool in_body = false;
  std::size_t skipped_depth = 0;  // open svg/style/script/noscript/template inside the body
  walk_descendants(
      document,
      [&](const GumboNode* node) {
        if (is_text_node(node)) {
          const std::string_view text = node->v.text.text;
          if (in_body && skipped_depth == 0) {
            found.body_text += text;
            found.body_text += ' ';
          }
          if (found.anchor_texts.any_open()) found.anchor_texts.on_text(text);
          if (found.json_ld_texts.any_open()) found.json_ld_texts.on_text(text);
          return false;
        }
        if (!is_element(node)) return false;
        switch (node->v.element.tag) {
          case GUMBO_TAG_BASE:
            if (found.base == nullptr && has_attribute(node, "href")) found.base = node;
            break;
          case GUMBO_TAG_TITLE:
            if (found.title == nullptr) found.title = node;
            break;
          case GUMBO_TAG_META:
            on_meta(node, page);
            break;
          case GUMBO_TAG_LINK:
            if (has_attribute(node, "href") && has_attribute(node, "rel")) found.link_elements.push_back(node);
            break;
          case GUMBO_TAG_H1:
            if (found.h1_count++ == 0) found.first_h1 = node;
            break;
          case GUMBO_TAG_H2:
            ++found.h2_count;
            break;
          case GUMBO_TAG_BODY:
            if (found.body == nullptr) found.body = node;
            break;
          case GUMBO_TAG_A:
            if (has_attribute(node, "href")) {
              found.anchors.push_back(node);
              found.anchor_texts.open(node);
            }
            break;
          case GUMBO_TAG_IMG:
            if (has_attribute(node, "src")) found.images.push_back(node);
            break;
          case GUMBO_TAG_SCRIPT:
            if (has_attribute(node, "src")) found.scripts.push_back(node);
            if (is_json_ld_script(node)) found.json_ld_texts.open(node);
            break;
          default:
            break;
        }
        if (has_itemscope(node)) found.itemscopes.push_back(node);
        if (node == found.body) {
          in_body = true;
        } else if (in_body && skipped_by_body_text(node)) {
          ++skipped_depth;
        }
        return true;
      },
      [&](const GumboNode* node) {
        found.anchor_texts.on_leave(node);
        found.json_ld_texts.on_leave(node);
        if (node == found.body) {
          in_body = false;
        } else if (in_body && skipped_by_body_text(node)) {
          --skipped_depth;
        }
      });
}

void add_link_elements(const Found& found, const Url& base, ParsedPage& page) {
  for (const GumboNode* element : found.link_elements) {
    const std::string_view rel = attribute_value(element, "rel");
    std::optional<Url> url = resolve_attribute(base, element, "href");
    if (!url) continue;
    PageLink link;
    if (!page.canonical && has_token(rel, "canonical")) {
      page.canonical = *url;
      link.kind = LinkKind::canonical;
    } else if (const char* hreflang = attribute_value(element, "hreflang");
               hreflang != nullptr && has_token(rel, "alternate")) {
      link.kind = LinkKind::hreflang;
      link.hreflang = ascii_lower(trim_white_space(hreflang));
    } else if (has_token(rel, "stylesheet")) {
      link.kind = LinkKind::css;
    } else {
      continue;
    }
    link.url = std::move(*url);
    page.links.push_back(std::move(link));
  }
}

void add_anchors(Found& found, const Url& base, ParsedPage& page) {
  std::vector<std::string>& texts = found.anchor_texts.texts();
  for (std::size_t i = 0; i < found.anchors.size(); ++i) {
    const GumboNode* element = found.anchors[i];
    std::optional<Url> url = resolve_attribute(base, element, "href");
    if (!url) continue;
    PageLink link;
    link.url = std::move(*url);
    link.kind = LinkKind::a;
    const char* rel = attribute_value(element, "rel");
    link.nofollow = rel != nullptr && has_token(rel, "nofollow");
    link.text = normalize_whitespace(texts[i]);
    page.links.push_back(std::move(link));
  }
}

void add_sources(const std::vector<const GumboNode*>& elements, LinkKind kind, const Url& base,
                 ParsedPage& page) {
  for (const GumboNode* element : elements) {
    std::optional<Url> url = resolve_attribute(base, element, "src");
    if (!url) continue;
    PageLink link;
    link.url = std::move(*url);
    link.kind = kind;
    if (kind == LinkKind::img) link.text = attribute_text(element, "alt");
    page.links.push_back(std::move(link));
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The offset in `given` of the byte at `offset` of decode_utf8_lossy(given)
// (which replaces each ill-formed part by the three bytes of U+FFFD).
std::size_t offset_before_repair(std::string_view given, std::size_t offset) {
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < given.size() && out < offset) {
    std::size_t length = 1;
    const char32_t cp = decode_utf8_at(given, in, length);
    in += length;
    out += cp == 0xFFFD ? 3 : length;
  }
  return in;
}

}  // namespace

std::string_view link_kind_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::a: return "a";
    case LinkKind::img: return "img";
    case LinkKind::css: return "css";
    case LinkKind::js: return "js";
    case LinkKind::canonical: return "canonical";
    case LinkKind::hreflang: return "hreflang";
    case LinkKind::redirect: return "redirect";
  }
  return "a";
}

std::optional<Url> resolve_href(const Url& base, std::string_view reference) {
  std::string_view ref = trim_white_space(reference);
  if (ref.empty() || ref.front() == '#') return std::nullopt;
  for (std::string_view scheme : {"javascript:", "mailto:", "tel:", "data:"}) {
    if (starts_with_ignoring_case(ref, scheme)) return std::nullopt;
  }
  // The URL parser always starts the fragment at the first "#", so parsing
  // the text before it gives the URL without its fragment in one step,
  // unless that text ends in C0 controls or spaces: the parser strips those
  // at the end of its input but keeps them (encoded) before a "#".
  bool reparse = false;
  if (const std::size_t hash = ref.find('#'); hash != std::string_view::npos) {
    if (hash > 0 && static_cast<unsigned char>(ref[hash - 1]) <= 0x20) {
      reparse = true;
    } else {
      ref = ref.substr(0, hash);
    }
  }
  Result<Url> url = parse_url(ref, &base);
  if (!url) return std::nullopt;
  const std::string_view scheme = url->scheme();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (reparse && url->fragment()) {
    url = parse_url(url->href_without_fragment());
    if (!url) return std::nullopt;
  }
  return std::move(url).value();
}

std::string to_string(const PageCut& cut) {
  return "the page was cut at byte " + std::to_string(cut.at) + ": " + cut.reason;
}

std::string blake3_hex(std::string_view bytes) {
  // BLAKE3 detects the CPU's features on first use and caches them in a
  // global without a lock; one hash under a thread-safe static settles that
  // before threads hash side by side.
  static const bool features_known = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_update(&h, "x", 1);
    blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
    return true;
  }();
  (void)features_known;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::uint8_t hash[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, hash, BLAKE3_OUT_LEN);
  std::string hex(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    hex[2 * i] = kHexDigits[hash[i] >> 4];
    hex[2 * i + 1] = kHexDigits[hash[i] & 0x0F];
  }
  return hex;
}

std::string content_hash(std::string_view body_text) { return blake3_hex(body_text).substr(0, 16); }

ParsedPage parse_page(std::string html, const Url& page_url, std::span<const PageExtractor> extractors) {
  Result<ParsedPage> page = try_parse_page(std::move(html), page_url, extractors);
  return page ? std::move(page).value() : ParsedPage{};
}

Result<ParsedPage> try_parse_page(std::string html, const Url& page_url,
                                  std::span<const PageExtractor> extractors) {
  ParsedPage page;
  if (html.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Error("page text longer than 4294967295 bytes");
  }
  // Values taken from the source text (regex extractors) must be UTF-8 too.
  // The text as given is kept while the page is parsed, to say where a cut
  // falls in it.
  std::string given;
  if (!is_valid_utf8(html)) {
    given = std::move(html);
    html = decode_utf8_lossy(given);
  }
  const std::size_t text_size = html.size();

  // 1. Parse.
  Result<HtmlDocument> parsed = HtmlDocument::parse(std::move(html));
  if (!parsed) return std::move(parsed).error();
  const HtmlDocument& doc = *parsed;
  if (doc.truncated()) {
    const std::size_t at = given.empty() ? doc.parsed_size() : offset_before_repair(given, doc.parsed_size());
    page.cut = PageCut{at, describe_truncation(doc.truncation())};
  }
  given = std::string();

  // One walk finds every element the steps below read, in document order;
  // meta elements (step 4) are handled as they are met.
  Found found(text_size);
  walk_document(doc.document(), found, page);

  // 2. Base.
  std::optional<Url> base_url;
  if (found.base != nullptr) base_url = resolve_attribute(page_url, found.base, "href");
  const Url& base = base_url ? *base_url : page_url;

  // 3. Title.
  if (found.title != nullptr) page.title = normalize_whitespace(element_text(found.title));

  // 5. Link elements.
  add_link_elements(found, base, page);

  // 6, 7. Headings.
  page.h1_count = found.h1_count;
  page.h2_count = found.h2_count;
  if (found.first_h1 != nullptr) {
    std::string h1 = normalize_whitespace(element_text(found.first_h1));
    if (!h1.empty()) page.h1 = std::move(h1);
  }

  // 8. Body text, word count and content hash.
  if (found.body != nullptr) {
    const std::string body_text = normalize_whitespace(found.body_text);
    std::uint32_t words = 0;
    if (!body_text.empty()) {
      words = 1;
      for (char c : body_text) words += c == ' ' ? 1 : 0;
    }
    page.word_count = words;
    page.content_hash = content_hash(body_text);
  }

  // 9-11. Anchors, images, scripts. The anchor texts were gathered by the
  // walk under a budget (text_budget) that only anchors nested inside each
  // other (possible in SVG) can reach.
  page.links.reserve(page.links.size() + found.anchors.size() + found.images.size() + found.scripts.size());
  add_anchors(found, base, page);
  add_sources(found.images, LinkKind::img, base, page);
  add_sources(found.scripts, LinkKind::js, base, page);

  // 12. Custom extractors.
  page.extractions = apply_extractors(doc.document(), doc.text(), extractors);

  // 13. Structured data.
  page.structured_data = structured_data_from(found.json_ld_texts.texts(), found.itemscopes);
  return page;
}

}  // namespace mlk
