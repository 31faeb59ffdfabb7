#include "parse/html_guard.h"

#include <gumbo.h>

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/text.h"

namespace mlk {

std::string_view to_string(HtmlTruncation reason) {
  switch (reason) {
    case HtmlTruncation::none: return "none";
    case HtmlTruncation::too_many_attributes: return "too_many_attributes";
    case HtmlTruncation::too_deep: return "too_deep";
    case HtmlTruncation::too_much_work: return "too_much_work";
  }
  return "none";
}

std::string describe_truncation(HtmlTruncation reason, const HtmlLimits& limits) {
  switch (reason) {
    case HtmlTruncation::none: return {};
    case HtmlTruncation::too_many_attributes: {
      // The limit with thousands separators: 1000 -> "1,000".
      const std::string digits = std::to_string(limits.max_attributes_per_tag);
      std::string text = "an element has more than ";
      for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
      }
      text += " attributes";
      return text;
    }
    case HtmlTruncation::too_deep: return "elements are nested too deeply";
    case HtmlTruncation::too_much_work: return "the markup would take the parser too long";
  }
  return {};
}

namespace {

// Properties of HTML elements, by gumbo tag.
enum : std::uint32_t {
  kSpecial = 1u << 0,        // "special" category of the tree builder
  kAdp = 1u << 1,            // address, div, p: not a barrier for li/dd/dt
  kScope = 1u << 2,          // boundary of "has an element in scope"
  kButtonScope = 1u << 3,    // extra boundary of button scope
  kListScope = 1u << 4,      // extra boundary of list item scope
  kTableScope = 1u << 5,     // boundary of table scope
  kMarker = 1u << 6,         // pushes a marker on the formatting list
  kVoid = 1u << 7,           // never stays open
  kFormatting = 1u << 8,     // goes on the list of active formatting elements
  kClosesP = 1u << 9,        // its start tag closes an open p in button scope
  kBreakout = 1u << 10,      // its start tag leaves SVG/MathML content
  kNoPush = 1u << 11,        // html, head, body: the fixed frame
  kTablePart = 1u << 12,     // only opened inside a table
  kScopeEnd = 1u << 13,      // its end tag closes it when in scope
};

enum class Raw : std::uint8_t { none, text, script, plaintext };

struct TagTable {
  std::array<std::uint32_t, GUMBO_TAG_LAST + 1> flags{};
  std::array<Raw, GUMBO_TAG_LAST + 1> raw{};
};

TagTable build_tag_table() {
  TagTable t;
  auto set = [&t](std::uint32_t flag, std::initializer_list<GumboTag> tags) {
    for (GumboTag tag : tags) t.flags[tag] |= flag;
  };
  set(kSpecial,
      {GUMBO_TAG_ADDRESS, GUMBO_TAG_APPLET, GUMBO_TAG_AREA, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BASE,
       GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_BUTTON,
       GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_DD, GUMBO_TAG_DETAILS,
       GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EMBED, GUMBO_TAG_FIELDSET,
       GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_FORM, GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET,
       GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_HEAD,
       GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_HTML, GUMBO_TAG_IFRAME, GUMBO_TAG_IMG,
       GUMBO_TAG_IMAGE, GUMBO_TAG_INPUT, GUMBO_TAG_ISINDEX, GUMBO_TAG_KEYGEN, GUMBO_TAG_LI, GUMBO_TAG_LINK,
       GUMBO_TAG_LISTING, GUMBO_TAG_MAIN, GUMBO_TAG_MARQUEE, GUMBO_TAG_MENU, GUMBO_TAG_MENUITEM, GUMBO_TAG_META,
       GUMBO_TAG_NAV, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_OL,
       GUMBO_TAG_P, GUMBO_TAG_PARAM, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_PRE, GUMBO_TAG_SCRIPT, GUMBO_TAG_SECTION,
       GUMBO_TAG_SELECT, GUMBO_TAG_SOURCE, GUMBO_TAG_STYLE, GUMBO_TAG_SUMMARY, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY,
       GUMBO_TAG_TD, GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD,
       GUMBO_TAG_TITLE, GUMBO_TAG_TR, GUMBO_TAG_TRACK, GUMBO_TAG_UL, GUMBO_TAG_WBR, GUMBO_TAG_XMP});
  set(kAdp, {GUMBO_TAG_ADDRESS, GUMBO_TAG_DIV, GUMBO_TAG_P});
  set(kScope, {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TD, GUMBO_TAG_TH,
               GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE});
  set(kButtonScope, {GUMBO_TAG_BUTTON});
  set(kListScope, {GUMBO_TAG_OL, GUMBO_TAG_UL});
  set(kTableScope, {GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE});
  set(kMarker, {GUMBO_TAG_APPLET, GUMBO_TAG_OBJECT, GUMBO_TAG_MARQUEE, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION,
                GUMBO_TAG_TEMPLATE});
  set(kVoid, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR, GUMBO_TAG_COL,
              GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMG, GUMBO_TAG_IMAGE, GUMBO_TAG_INPUT,
              GUMBO_TAG_ISINDEX, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_MENUITEM, GUMBO_TAG_META, GUMBO_TAG_PARAM,
              GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR});
  set(kFormatting, {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT, GUMBO_TAG_I,
                    GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT,
                    GUMBO_TAG_U});
  // A table closes an open p only outside quirks mode; counting it as not
  // closing errs towards depth.
  set(kClosesP, {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER,
                 GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_FIELDSET,
                 GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP,
                 GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION,
                 GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4,
                 GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_FORM, GUMBO_TAG_PLAINTEXT,
                 GUMBO_TAG_LI, GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_HR, GUMBO_TAG_XMP});
  set(kBreakout, {GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_CENTER,
                  GUMBO_TAG_CODE, GUMBO_TAG_DD, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EM,
                  GUMBO_TAG_EMBED, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6,
                  GUMBO_TAG_HEAD, GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG, GUMBO_TAG_LI,
                  GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NOBR, GUMBO_TAG_OL, GUMBO_TAG_P,
                  GUMBO_TAG_PRE, GUMBO_TAG_RUBY, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRONG,
                  GUMBO_TAG_STRIKE, GUMBO_TAG_SUB, GUMBO_TAG_SUP, GUMBO_TAG_TABLE, GUMBO_TAG_TT, GUMBO_TAG_U,
                  GUMBO_TAG_UL, GUMBO_TAG_VAR});
  set(kTablePart, {GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT,
                   GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH});
  set(kScopeEnd, {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BUTTON,
                  GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL,
                  GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER,
                  GUMBO_TAG_HGROUP, GUMBO_TAG_LISTING, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL,
                  GUMBO_TAG_PRE, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_DD, GUMBO_TAG_DT,
                  GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6,
                  GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE});
  set(kNoPush, {GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY});
  // With scripting off, noscript is ordinary markup.
  for (GumboTag tag : {GUMBO_TAG_STYLE, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES,
                       GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE}) {
    t.raw[tag] = Raw::text;
  }
  t.raw[GUMBO_TAG_SCRIPT] = Raw::script;
  t.raw[GUMBO_TAG_PLAINTEXT] = Raw::plaintext;
  return t;
}

const TagTable& tag_table() {
  static const TagTable table = build_tag_table();
  return table;
}

enum class Ns : std::uint8_t { html, svg, math };

// Classes of open elements for "the nearest open element of this class".
enum Class : unsigned {
  cSpecial,         // special
  cSpecialNoAdp,    // special but address, div, p
  cScope,           // default scope boundary
  cButtonScope,     // button scope boundary
  cListScope,       // list item scope boundary
  cTableScope,      // table scope boundary
  cHtml,            // HTML namespace
  cClassCount,
};

constexpr std::uint32_t kNone = UINT32_MAX;

struct Tag {
  std::size_t start = 0;   // offset of '<'
  std::size_t end = 0;     // offset after '>'
  std::string_view name;   // as in the source
  std::size_t attributes = 0;
  std::size_t attr_hash = 0;  // hash of the source text of the attributes
  bool end_tag = false;
  bool self_closing = false;
  bool font_breakout = false;  // has a color, face or size attribute
  bool html_encoding = false;  // encoding=text/html or application/xhtml+xml
};

// Thrown inside the scan to stop it at a cut.
struct Cut {
  std::size_t at;
  HtmlTruncation reason;
};

class Guard {
 public:
  Guard(std::string_view text, const HtmlLimits& limits) : s_(text), limits_(limits) {}

  HtmlScan run() {
    try {
      scan();
    } catch (const Cut& cut) {
      return {cut.at, cut.reason};
    }
    return {s_.size(), HtmlTruncation::none};
  }

 private:
  // --- the stack of open elements -------------------------------------------------

  struct Entry {
    std::uint32_t key;
    std::uint32_t prev_same;           // index of the next lower entry with this key
    std::uint32_t near[cClassCount];   // index of the topmost entry of each class, at or below
    std::uint32_t afl = kNone;         // its slot on the formatting list (formatting or marker)
    Ns ns;
    bool integration;                  // HTML (or MathML text) integration point
    bool marker;
    bool head_noscript = false;        // a noscript in the head: closed by anything but head content
    bool template_columns = false;     // a template whose content is columns: takes nothing else
  };

  // The list of active formatting elements: open ones point at their stack
  // entry; closed ones the parser will reopen ("reconstruct") have none.
  struct Fmt {
    enum Kind : std::uint8_t { element, marker, removed } kind;
    std::uint32_t key;
    std::size_t attr_hash;
    std::uint32_t stack = kNone;  // stack index while open
    std::uint32_t prev_marker = kNone;  // markers: the marker before it
  };

  std::uint32_t top_near(Class c) const { return stack_.empty() ? kNone : stack_.back().near[c]; }
  std::uint32_t head(std::uint32_t key) const { return key < heads_.size() ? heads_[key] : kNone; }

  // Index is above every entry of class c (or no such entry is open).
  bool clear_above(std::uint32_t index, Class c) const {
    std::uint32_t n = top_near(c);
    return n == kNone || n <= index;
  }
  bool foreign_context() const {
    return !stack_.empty() && stack_.back().ns != Ns::html && !stack_.back().integration;
  }

  // The key of a tag name: its gumbo tag (h1-h6 share one: an end tag closes
  // any heading), or the number of an unknown name while an element of that
  // name is open; kNone for an unknown name with none open.
  std::uint32_t key_of(std::string_view name, GumboTag* tag_out) {
    GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    *tag_out = tag;
    if (tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6) return GUMBO_TAG_H1;
    if (tag != GUMBO_TAG_UNKNOWN) return tag;
    lowered_.assign(name);
    for (char& c : lowered_) c = ascii_lower_char(c);
    auto it = names_.find(lowered_);
    return it == names_.end() ? kNone : it->second;
  }

  // Numbers an unknown name (lowered_ holds it) for an element about to open.
  // Numbers are released when the last element of the name closes, so the
  // table holds no more names than open elements.
  std::uint32_t intern_unknown() {
    std::uint32_t key;
    if (!free_keys_.empty()) {
      key = free_keys_.back();
      free_keys_.pop_back();
    } else {
      key = static_cast<std::uint32_t>(GUMBO_TAG_LAST + 1 + key_names_.size());
      key_names_.emplace_back();
    }
    key_names_[key - (GUMBO_TAG_LAST + 1)] = lowered_;
    names_.emplace(lowered_, key);
    return key;
  }

  std::uint32_t flags(GumboTag tag) const { return tag_table().flags[tag]; }

  void push(std::uint32_t key, GumboTag tag, Ns ns, std::size_t at) {
    if (key == kNone) key = intern_unknown();
    const std::uint32_t f = ns == Ns::html ? flags(tag) : 0;
    bool foreign_special = false;
    if (ns == Ns::svg) {
      foreign_special = tag == GUMBO_TAG_FOREIGNOBJECT || tag == GUMBO_TAG_DESC || tag == GUMBO_TAG_TITLE;
    } else if (ns == Ns::math) {
      foreign_special = tag == GUMBO_TAG_MI || tag == GUMBO_TAG_MO || tag == GUMBO_TAG_MN || tag == GUMBO_TAG_MS ||
                        tag == GUMBO_TAG_MTEXT || tag == GUMBO_TAG_ANNOTATION_XML;
    }
    // annotation-xml is special in scope checks, but its content is HTML
    // only with an HTML encoding.
    const bool integration = foreign_special && !(tag == GUMBO_TAG_ANNOTATION_XML && !html_encoding_);
    const auto index = static_cast<std::uint32_t>(stack_.size());
    Entry e{};
    e.key = key;
    e.prev_same = head(key);
    e.ns = ns;
    e.integration = integration;
    e.marker = (f & kMarker) != 0;
    bool in[cClassCount] = {};
    in[cSpecial] = (f & kSpecial) || foreign_special;
    in[cSpecialNoAdp] = in[cSpecial] && !(f & kAdp);
    in[cScope] = (f & kScope) || foreign_special;
    in[cButtonScope] = in[cScope] || (f & kButtonScope);
    in[cListScope] = in[cScope] || (f & kListScope);
    in[cTableScope] = (f & kTableScope) != 0;
    in[cHtml] = ns == Ns::html;
    for (unsigned c = 0; c < cClassCount; ++c) e.near[c] = in[c] ? index : top_near(static_cast<Class>(c));
    if (key >= heads_.size()) heads_.resize(key + 1, kNone);
    heads_[key] = index;
    if (e.marker) {
      e.afl = static_cast<std::uint32_t>(afl_.size());
      afl_.push_back({Fmt::marker, 0, 0, index, last_marker_});
      last_marker_ = e.afl;
    }
    stack_.push_back(e);
    if (stack_.size() > limits_.max_nesting_depth) throw Cut{at, HtmlTruncation::too_deep};
  }

  void pop() {
    const Entry& e = stack_.back();
    heads_[e.key] = e.prev_same;
    if (e.prev_same == kNone && e.key > GUMBO_TAG_LAST) {
      names_.erase(key_names_[e.key - (GUMBO_TAG_LAST + 1)]);
      free_keys_.push_back(e.key);
    }
    if (e.afl != kNone) {
      if (e.marker) {
        // Leaving a cell, caption, object...: the formatting elements opened
        // in it are forgotten.
        last_marker_ = afl_[e.afl].prev_marker;
        truncate_afl(e.afl);
      } else {
        afl_[e.afl].stack = kNone;  // closed, to be reopened
      }
    }
    stack_.pop_back();
  }

  // Pops entries until the one at `index` is popped.
  void pop_to(std::uint32_t index) {
    while (stack_.size() > index) pop();
  }

  // --- the list of active formatting elements ---------------------------------------

  void truncate_afl(std::uint32_t size) {
    for (std::size_t i = size; i < afl_.size(); ++i) {
      if (afl_[i].kind == Fmt::removed) --removed_;
    }
    afl_.resize(size);
  }

  void remove_fmt(std::uint32_t slot) {
    Fmt& f = afl_[slot];
    if (f.stack != kNone) stack_[f.stack].afl = kNone;
    f.kind = Fmt::removed;
    f.stack = kNone;
    ++removed_;
    while (!afl_.empty() && afl_.back().kind == Fmt::removed) {
      afl_.pop_back();
      --removed_;
    }
  }

  // Drops removed slots once they are most of the list, keeping the scans
  // over the list proportional to the live entries.
  void compact_afl() {
    if (removed_ < 64 || removed_ * 2 < afl_.size()) return;
    std::vector<std::uint32_t> moved(afl_.size(), kNone);
    std::uint32_t out = 0;
    for (std::uint32_t i = 0; i < afl_.size(); ++i) {
      if (afl_[i].kind == Fmt::removed) continue;
      moved[i] = out;
      afl_[out++] = afl_[i];
    }
    afl_.resize(out);
    removed_ = 0;
    for (Fmt& f : afl_) {
      if (f.kind == Fmt::marker && f.prev_marker != kNone) f.prev_marker = moved[f.prev_marker];
    }
    if (last_marker_ != kNone) last_marker_ = moved[last_marker_];
    for (std::uint32_t i = 0; i < afl_.size(); ++i) {
      if (afl_[i].stack != kNone) stack_[afl_[i].stack].afl = i;
    }
  }

  std::uint32_t afl_begin() const { return last_marker_ == kNone ? 0 : last_marker_ + 1; }

  // The latest element with this key after the last marker.
  std::uint32_t find_fmt(std::uint32_t key) {
    for (std::uint32_t i = static_cast<std::uint32_t>(afl_.size()); i > afl_begin();) {
      --i;
      add_work(1);
      if (afl_[i].kind == Fmt::element && afl_[i].key == key) return i;
    }
    return kNone;
  }

  // Reopens the formatting elements closed since the last open one, as the
  // parser does before text and most start tags.
  void reconstruct(std::size_t at) {
    std::uint32_t first = static_cast<std::uint32_t>(afl_.size());
    while (first > afl_begin()) {
      const Fmt& f = afl_[first - 1];
      if (f.kind == Fmt::element && f.stack != kNone) break;
      --first;
    }
    for (std::uint32_t i = first; i < afl_.size(); ++i) {
      if (afl_[i].kind != Fmt::element) continue;
      work_ += stack_.size() + 1;
      push(afl_[i].key, static_cast<GumboTag>(afl_[i].key), Ns::html, at);
      stack_.back().afl = i;
      afl_[i].stack = static_cast<std::uint32_t>(stack_.size() - 1);
    }
    check_work(at);
  }

  // Adds a formatting element just pushed; at most three equal ones (same
  // tag and attributes) stay on the list after the last marker.
  void add_fmt(std::uint32_t key, std::size_t attr_hash) {
    std::uint32_t same = 0, earliest = kNone;
    for (std::uint32_t i = static_cast<std::uint32_t>(afl_.size()); i > afl_begin();) {
      --i;
      add_work(1);
      const Fmt& f = afl_[i];
      if (f.kind == Fmt::element && f.key == key && f.attr_hash == attr_hash) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) remove_fmt(earliest);
    const auto index = static_cast<std::uint32_t>(stack_.size() - 1);
    stack_.back().afl = static_cast<std::uint32_t>(afl_.size());
    afl_.push_back({Fmt::element, key, attr_hash, index, kNone});
    compact_afl();
  }

  // The end tag of a formatting element (adoption agency, roughly). Returns
  // false when the element is not on the list: the generic end tag rule applies.
  bool close_formatting(std::uint32_t key) {
    std::uint32_t slot = find_fmt(key);
    if (slot == kNone) return false;
    std::uint32_t index = afl_[slot].stack;
    if (index == kNone) {
      remove_fmt(slot);  // closed already: only forgotten
      return true;
    }
    if (!clear_above(index, cScope)) return true;  // not in scope: ignored
    const bool special_above = top_near(cSpecial) != kNone && top_near(cSpecial) > index;
    remove_fmt(slot);
    // With a special element above it, the parser moves the elements around
    // and the depth drops by about one; the model keeps it (more depth).
    if (!special_above) pop_to(index);
    return true;
  }

  // --- tree construction, roughly -----------------------------------------------

  void add_work(std::uint64_t n) { work_ += n; }
  void check_work(std::size_t at) {
    if (work_ > limits_.max_parse_work) throw Cut{at, HtmlTruncation::too_much_work};
  }

  // Returns the raw text kind the tokenizer switches to after this start tag.
  Raw start_tag(const Tag& t) {
    GumboTag tag;
    const std::uint32_t key = key_of(t.name, &tag);
    add_work(stack_.size() + 1);
    check_work(t.start);
    html_encoding_ = t.html_encoding;
    if (!stack_.empty() && stack_.back().template_columns) {
      // Only columns and templates go in such a template.
      if (tag == GUMBO_TAG_TEMPLATE) push(key, tag, Ns::html, t.start);
      return Raw::none;
    }
    if (!stack_.empty() && stack_.back().head_noscript) {
      switch (tag) {
        case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
        case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_STYLE:
          return tag_table().raw[tag];
        case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD: case GUMBO_TAG_NOSCRIPT:
          return Raw::none;
        default:
          pop();  // anything else closes it, then goes on
      }
    }
    update_in_head(tag);
    if (in_select()) {
      // In a select only these tags count; the others are ignored, and so is
      // their raw text kind (their text is markup).
      switch (tag) {
        case GUMBO_TAG_SELECT:
          pop_to(head(GUMBO_TAG_SELECT));
          return Raw::none;
        case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_TEXTAREA:
          pop_to(head(GUMBO_TAG_SELECT));
          break;  // and count as outside the select
        case GUMBO_TAG_CAPTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
          // In a table these close the select; elsewhere they are ignored.
          if (!select_in_table()) return Raw::none;
          pop_to(head(GUMBO_TAG_SELECT));
          break;
        case GUMBO_TAG_SCRIPT:
          return Raw::script;
        case GUMBO_TAG_OPTION: case GUMBO_TAG_OPTGROUP: case GUMBO_TAG_TEMPLATE:
          break;
        default:
          return Raw::none;
      }
    }
    if (!stack_.empty() && stack_.back().ns == Ns::math && stack_.back().integration &&
        stack_.back().key != GUMBO_TAG_ANNOTATION_XML && (tag == GUMBO_TAG_MGLYPH || tag == GUMBO_TAG_MALIGNMARK)) {
      // In mi, mo, mn, ms and mtext these two stay MathML.
      if (!t.self_closing) push(key, tag, Ns::math, t.start);
      return Raw::none;
    }
    if (foreign_context()) {
      const bool breakout = (flags(tag) & kBreakout) || (tag == GUMBO_TAG_FONT && t.font_breakout);
      if (!breakout) {
        if (!t.self_closing) push(key, tag, stack_.back().ns, t.start);
        return Raw::none;
      }
      while (foreign_context()) pop();
    }
    if (tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH) {
      reconstruct(t.start);
      if (!t.self_closing) push(key, tag, tag == GUMBO_TAG_SVG ? Ns::svg : Ns::math, t.start);
      return Raw::none;
    }
    const std::uint32_t f = flags(tag);
    if (f & kNoPush) return Raw::none;
    if (tag == GUMBO_TAG_COL && !stack_.empty() && stack_.back().key == GUMBO_TAG_TEMPLATE &&
        stack_.back().ns == Ns::html) {
      stack_.back().template_columns = true;
      return Raw::none;
    }
    if (f & kTablePart) {
      // Outside a table these are ignored; inside, they close what is open
      // in the table up to their parent (which the parser may imply).
      // In a template the parser may or may not take them: they are kept,
      // closing nothing.
      const std::uint32_t table = top_near(cTableScope);
      if (table == kNone) return Raw::none;
      if (stack_[table].key == GUMBO_TAG_TEMPLATE) {
        push(key, tag, Ns::html, t.start);
        return Raw::none;
      }
      const bool cell = tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH;
      std::uint32_t parent = table;
      if (cell || tag == GUMBO_TAG_TR) {
        const std::uint32_t section =
            later(later(head(GUMBO_TAG_TBODY), head(GUMBO_TAG_THEAD)), head(GUMBO_TAG_TFOOT));
        if (section != kNone && section > table) parent = section;
      }
      if (cell && head(GUMBO_TAG_TR) != kNone && head(GUMBO_TAG_TR) > parent) parent = head(GUMBO_TAG_TR);
      pop_to(parent + 1);
      // The parser adds a missing tbody and tr.
      if ((cell || tag == GUMBO_TAG_TR) && parent == table) push(GUMBO_TAG_TBODY, GUMBO_TAG_TBODY, Ns::html, t.start);
      if (cell && stack_.back().key != GUMBO_TAG_TR) push(GUMBO_TAG_TR, GUMBO_TAG_TR, Ns::html, t.start);
      push(key, tag, Ns::html, t.start);
      return Raw::none;
    }
    if (f & kClosesP) close_p();
    switch (tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
        if (!stack_.empty() && stack_.back().key == GUMBO_TAG_H1) pop();
        break;
      case GUMBO_TAG_LI:
        close_sibling(head(GUMBO_TAG_LI), cSpecialNoAdp);
        break;
      case GUMBO_TAG_DD: case GUMBO_TAG_DT:
        close_sibling(later(head(GUMBO_TAG_DD), head(GUMBO_TAG_DT)), cSpecialNoAdp);
        break;
      case GUMBO_TAG_OPTION:
        if (!stack_.empty() && stack_.back().key == GUMBO_TAG_OPTION) pop();
        break;
      case GUMBO_TAG_OPTGROUP:
        if (!stack_.empty() && stack_.back().key == GUMBO_TAG_OPTION) pop();
        if (!stack_.empty() && stack_.back().key == GUMBO_TAG_OPTGROUP) pop();
        break;
      case GUMBO_TAG_A: case GUMBO_TAG_NOBR:
        close_formatting(key);
        break;
      default:
        break;
    }
    if (!(f & kClosesP)) reconstruct(t.start);
    const Raw raw = tag_table().raw[tag];
    if (f & kVoid) return Raw::none;
    if (raw != Raw::none) return raw;  // its end tag follows its text
    push(key, tag, Ns::html, t.start);
    if (tag == GUMBO_TAG_NOSCRIPT && in_head_) stack_.back().head_noscript = true;
    if (f & kFormatting) add_fmt(key, t.attr_hash);
    return Raw::none;
  }

  // Head content keeps the parser in the head; anything else starts the body.
  void update_in_head(GumboTag tag) {
    switch (tag) {
      case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT:
      case GUMBO_TAG_BGSOUND: case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_TITLE:
      case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_TEMPLATE:
        return;
      default:
        in_head_ = false;
    }
  }

  // In a select (and not in a template opened in it): the parser ignores
  // most tags there.
  bool in_select() const {
    const std::uint32_t select = head(GUMBO_TAG_SELECT);
    return select != kNone && stack_[select].ns == Ns::html && later(select, head(GUMBO_TAG_TEMPLATE)) == select;
  }

  // The open select is in a table, or in table parts in a template.
  bool select_in_table() const {
    const std::uint32_t select = head(GUMBO_TAG_SELECT);
    const std::uint32_t table = stack_[select].near[cTableScope];
    if (table == kNone) return false;
    if (stack_[table].key == GUMBO_TAG_TABLE) return true;
    for (std::uint32_t part : {GUMBO_TAG_CAPTION, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR,
                               GUMBO_TAG_TD, GUMBO_TAG_TH}) {
      const std::uint32_t index = head(part);
      if (index != kNone && index > table && index < select) return true;
    }
    return false;
  }

  static std::uint32_t later(std::uint32_t a, std::uint32_t b) {
    if (a == kNone) return b;
    if (b == kNone) return a;
    return a > b ? a : b;
  }

  // Closes the open element at `index` when nothing of class `barrier` is
  // above it.
  void close_sibling(std::uint32_t index, Class barrier) {
    if (index == kNone) return;
    if (clear_above(index, barrier)) pop_to(index);
  }

  void close_p() { close_sibling(head(GUMBO_TAG_P), cButtonScope); }

  // </form> takes the form out of the stack but leaves the elements above
  // it open. The model closes it only when just elements with implied end
  // tags are above it, else keeps it (more depth).
  void close_form() {
    const std::uint32_t index = head(GUMBO_TAG_FORM);
    if (index == kNone || !clear_above(index, cScope)) return;
    std::size_t top = stack_.size();
    while (top - 1 > index) {
      const std::uint32_t k = stack_[top - 1].key;
      if (stack_[top - 1].ns != Ns::html ||
          (k != GUMBO_TAG_P && k != GUMBO_TAG_LI && k != GUMBO_TAG_DD && k != GUMBO_TAG_DT && k != GUMBO_TAG_OPTION &&
           k != GUMBO_TAG_OPTGROUP && k != GUMBO_TAG_RB && k != GUMBO_TAG_RP && k != GUMBO_TAG_RT &&
           k != GUMBO_TAG_RTC)) {
        return;
      }
      --top;
    }
    pop_to(index);
  }

  void end_tag(const Tag& t) {
    GumboTag tag;
    const std::uint32_t key = key_of(t.name, &tag);
    add_work(stack_.size() + 1);
    check_work(t.start);
    if (foreign_context()) {
      // Closes the matching foreign element if no HTML element is above it;
      // else the HTML rules decide.
      std::uint32_t index = head(key);
      if (index != kNone && stack_[index].ns != Ns::html && clear_above(index, cHtml)) {
        pop_to(index);
        return;
      }
    }
    const std::uint32_t f = flags(tag);
    if (!stack_.empty() && stack_.back().template_columns && tag != GUMBO_TAG_TEMPLATE) return;
    if (!stack_.empty() && stack_.back().head_noscript) {
      if (tag == GUMBO_TAG_NOSCRIPT || tag == GUMBO_TAG_BR) pop();
      return;  // other end tags are ignored there
    }
    if (tag == GUMBO_TAG_HEAD) in_head_ = false;
    if (in_select()) {
      if ((f & (kTablePart | kTableScope)) && select_in_table()) {
        pop_to(head(GUMBO_TAG_SELECT));  // closes the select, then as outside it
      } else if (tag != GUMBO_TAG_SELECT && tag != GUMBO_TAG_OPTION && tag != GUMBO_TAG_OPTGROUP &&
                 tag != GUMBO_TAG_TEMPLATE) {
        return;  // ignored there
      }
    }
    switch (tag) {
      case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD: case GUMBO_TAG_BODY: case GUMBO_TAG_BR:
        return;  // the frame stays; </br> is a <br>
      case GUMBO_TAG_P:
        close_p();
        return;
      case GUMBO_TAG_FORM:
        close_form();
        return;
      case GUMBO_TAG_LI:
        close_sibling(head(key), cListScope);
        return;
      case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_TR: case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TFOOT: case GUMBO_TAG_TABLE: case GUMBO_TAG_CAPTION:
        close_sibling(head(key), cTableScope);
        return;
      default:
        break;
    }
    if ((f & kFormatting) && close_formatting(key)) return;
    // Block elements close when in scope; others when no special element is
    // above them.
    close_sibling(head(key), (f & kScopeEnd) ? cScope : cSpecial);
  }

  void text_char(std::size_t at) {
    in_head_ = false;
    if (!stack_.empty() && stack_.back().head_noscript) pop();
    if (!stack_.empty() && stack_.back().template_columns) return;
    if (foreign_context()) return;
    // Only the trailing closed entries are reopened: nothing to do when the
    // last entry is open.
    if (afl_.size() <= afl_begin()) return;
    const Fmt& last = afl_.back();
    if (last.kind == Fmt::element && last.stack != kNone) return;
    reconstruct(at);
  }

  // --- tokenizer --------------------------------------------------------------------

  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }
  bool starts_with_ci(std::size_t i, std::string_view word) const {
    return i + word.size() <= s_.size() && ascii_iequals(s_.substr(i, word.size()), word);
  }
  std::size_t find(char c, std::size_t from) const {
    if (from >= s_.size()) return std::string_view::npos;
    return s_.find(c, from);
  }

  void scan() {
    const std::size_t n = s_.size();
    std::size_t i = 0;
    while (i < n) {
      const char c = s_[i];
      if (c != '<') {
        if (!is_html_space(c)) {
          text_char(i);
          // Text up to the next tag changes nothing more.
          std::size_t next = find('<', i);
          if (next == std::string_view::npos) return;
          i = next;
        } else {
          ++i;
        }
        continue;
      }
      if (i + 1 >= n) return;
      const char d = s_[i + 1];
      if (d == '!') {
        i = markup_declaration(i);
      } else if (d == '/') {
        if (i + 2 < n && is_ascii_alpha(s_[i + 2])) {
          Tag t;
          if (!read_tag(i, i + 2, /*end_tag=*/true, t)) return;
          end_tag(t);
          i = t.end;
        } else if (at(i + 2, '>')) {
          i += 3;
        } else {
          i = skip_past('>', i + 2);
        }
      } else if (is_ascii_alpha(d)) {
        Tag t;
        if (!read_tag(i, i + 1, /*end_tag=*/false, t)) return;
        const Raw raw = start_tag(t);
        i = t.end;
        if (raw == Raw::plaintext) return;  // the rest is text
        if (raw != Raw::none) i = raw_text_end(i, t.name, raw);
      } else if (d == '?') {
        i = skip_past('>', i + 1);
      } else {
        text_char(i);
        ++i;
      }
    }
  }

  std::size_t skip_past(char c, std::size_t from) const {
    std::size_t p = find(c, from);
    return p == std::string_view::npos ? s_.size() : p + 1;
  }

  // At "<!": a comment, a doctype, a CDATA section (in SVG or MathML only)
  // or a bogus comment.
  std::size_t markup_declaration(std::size_t i) const {
    const std::size_t n = s_.size();
    if (at(i + 2, '-') && at(i + 3, '-')) {
      std::size_t p = i + 4;
      if (at(p, '>')) return p + 1;                   // <!-->
      if (at(p, '-') && at(p + 1, '>')) return p + 2;  // <!--->
      while (true) {
        std::size_t q = find('-', p);
        if (q == std::string_view::npos) return n;
        if (!at(q + 1, '-')) {
          p = q + 1;
          continue;
        }
        std::size_t r = q + 2;
        while (at(r, '-')) ++r;
        if (at(r, '>')) return r + 1;                   // -->
        if (at(r, '!') && at(r + 1, '>')) return r + 2;  // --!>
        p = r;
      }
    }
    if (!stack_.empty() && stack_.back().ns != Ns::html && s_.compare(i + 2, 7, "[CDATA[") == 0) {
      std::size_t p = s_.find("]]>", i + 9);
      return p == std::string_view::npos ? n : p + 3;
    }
    return skip_past('>', i + 2);  // doctype or bogus comment
  }

  // Reads a start or end tag whose name begins at `name_at`. False when the
  // text ends inside it (the parser drops such a tag).
  bool read_tag(std::size_t start, std::size_t name_at, bool end_tag, Tag& t) {
    const std::size_t n = s_.size();
    t.start = start;
    t.end_tag = end_tag;
    std::size_t p = name_at;
    while (p < n && !is_html_space(s_[p]) && s_[p] != '/' && s_[p] != '>') ++p;
    t.name = s_.substr(name_at, p - name_at);
    const std::size_t attrs_at = p;
    // Before attribute name.
    while (true) {
      while (p < n && is_html_space(s_[p])) ++p;
      if (p >= n) return false;
      char c = s_[p];
      if (c == '>') break;
      if (c == '/') {
        ++p;
        if (at(p, '>')) {
          t.self_closing = true;
          break;
        }
        continue;  // a stray '/' only
      }
      // Attribute name; its first character may be '='.
      if (++t.attributes > limits_.max_attributes_per_tag) throw Cut{start, HtmlTruncation::too_many_attributes};
      const std::size_t name_start = p++;
      while (p < n && !is_html_space(s_[p]) && s_[p] != '/' && s_[p] != '>' && s_[p] != '=') ++p;
      const std::string_view name = s_.substr(name_start, p - name_start);
      if (ascii_iequals(name, "color") || ascii_iequals(name, "face") || ascii_iequals(name, "size")) t.font_breakout = true;
      const bool encoding = ascii_iequals(name, "encoding");
      // After attribute name.
      while (p < n && is_html_space(s_[p])) ++p;
      if (p >= n) return false;
      if (s_[p] != '=') continue;
      ++p;
      // Before attribute value.
      while (p < n && is_html_space(s_[p])) ++p;
      if (p >= n) return false;
      c = s_[p];
      const std::size_t value_at = p;
      if (c == '"' || c == '\'') {
        std::size_t q = find(c, p + 1);
        if (q == std::string_view::npos) return false;
        p = q + 1;
      } else if (c != '>') {
        while (p < n && !is_html_space(s_[p]) && s_[p] != '>') ++p;
      }
      if (encoding) {
        std::string_view value = s_.substr(value_at, p - value_at);
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
        t.html_encoding = ascii_iequals(value, "text/html") || ascii_iequals(value, "application/xhtml+xml");
      }
    }
    t.end = p + 1;
    t.attr_hash = std::hash<std::string_view>{}(s_.substr(attrs_at, p - attrs_at));
    return true;
  }

  // The offset of the end tag that ends the text of a raw text element
  // (its '<'), or the text's end.
  std::size_t raw_text_end(std::size_t from, std::string_view name, Raw raw) const {
    return raw == Raw::script ? script_end(from) : appropriate_end_tag(from, name);
  }

  // True when an end tag named `name` starts at `p` ("</name" followed by
  // white space, '/' or '>').
  bool end_tag_at(std::size_t p, std::string_view name) const {
    if (!at(p, '<') || !at(p + 1, '/') || !starts_with_ci(p + 2, name)) return false;
    const std::size_t q = p + 2 + name.size();
    return q < s_.size() && (is_html_space(s_[q]) || s_[q] == '/' || s_[q] == '>');
  }

  std::size_t appropriate_end_tag(std::size_t from, std::string_view name) const {
    std::size_t p = from;
    while ((p = find('<', p)) != std::string_view::npos) {
      if (end_tag_at(p, name)) return p;
      ++p;
    }
    return s_.size();
  }

  // Script text: "<!--" escapes it, and inside the escape a "<script" opens
  // a double escape in which "</script>" does not end the script.
  std::size_t script_end(std::size_t from) const {
    enum { data, escaped, double_escaped } state = data;
    const std::size_t n = s_.size();
    std::size_t p = from;
    while (p < n) {
      const char c = s_[p];
      if (state == data) {
        std::size_t q = find('<', p);
        if (q == std::string_view::npos) return n;
        if (end_tag_at(q, "script")) return q;
        if (s_.compare(q, 4, "<!--") == 0) {
          state = escaped;
          p = q + 2;  // the dashes may also close it: "<!-->"
          continue;
        }
        p = q + 1;
        continue;
      }
      if (c == '-' && at(p + 1, '-')) {
        std::size_t r = p + 2;
        while (at(r, '-')) ++r;
        if (at(r, '>')) {
          state = data;
          p = r + 1;
          continue;
        }
        p = r;
        continue;
      }
      if (c == '<') {
        if (state == escaped) {
          if (end_tag_at(p, "script")) return p;
          if (starts_with_ci(p + 1, "script")) {
            const std::size_t q = p + 7;
            if (q < n && (is_html_space(s_[q]) || s_[q] == '/' || s_[q] == '>')) {
              state = double_escaped;
              p = q + 1;
              continue;
            }
          }
        } else if (at(p + 1, '/') && starts_with_ci(p + 2, "script")) {
          const std::size_t q = p + 8;
          if (q < n && (is_html_space(s_[q]) || s_[q] == '/' || s_[q] == '>')) {
            state = escaped;
            p = q + 1;
            continue;
          }
        }
      }
      ++p;
    }
    return n;
  }

  std::string_view s_;
  HtmlLimits limits_;
  std::vector<Entry> stack_;
  std::vector<std::uint32_t> heads_;  // key -> topmost open entry
  std::vector<Fmt> afl_;
  std::size_t removed_ = 0;
  std::uint32_t last_marker_ = kNone;
  std::uint64_t work_ = 0;
  bool in_head_ = true;        // no body content yet
  bool html_encoding_ = false;  // of the start tag being pushed
  std::unordered_map<std::string, std::uint32_t> names_;  // unknown names of open elements
  std::vector<std::string> key_names_;                     // their names, by key - GUMBO_TAG_LAST - 1
  std::vector<std::uint32_t> free_keys_;
  std::string lowered_;
};

}  // namespace

HtmlScan scan_html_limits(std::string_view text, const HtmlLimits& limits) {
  const HtmlLimits none = HtmlLimits::none();
  if (limits.max_attributes_per_tag == none.max_attributes_per_tag &&
      limits.max_nesting_depth == none.max_nesting_depth && limits.max_parse_work == none.max_parse_work) {
    return {text.size(), HtmlTruncation::none};
  }
  return Guard(text, limits).run();
}

}  // namespace mlk
