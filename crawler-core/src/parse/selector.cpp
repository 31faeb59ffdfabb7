/*
 * Compiles CSS selector text into a small program and runs it against a Gumbo tree.
 * compile_selector lets Parser fill a Program: lists of complex selectors, each stored from its
 * subject leftwards, with nested lists referred to by index. select, select_many and select_first
 * walk a subtree through walk_matching, which calls begin once, then test on an element before
 * enter and leave around its children; matches skips the walk and matches right to left directly.
 * A Matcher keeps its caches by node and compound address for one session, so tree and program
 * must stay unchanged while it lives.
 */
#include "parse/selector.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "parse/html_document.h"
#include "util/text.h"

namespace mlk {

namespace selector_detail {

// The first two move to the parent element when matching leftwards, the last two to an earlier
// sibling. step and not_found rely on that split.
enum class Combinator : std::uint8_t { kDescendant, kChild, kNextSibling, kLaterSibling };
// In selector text these are [a], [a=v], [a~=v], [a|=v], [a^=v], [a$=v] and [a*=v], in this order.
enum class AttrOp : std::uint8_t { kExists, kEquals, kIncludes, kDashMatch, kPrefix, kSuffix, kSubstring };
// kHtml: case-insensitive on HTML elements only (HTML's attribute list).
enum class ValueCase : std::uint8_t { kSensitive, kInsensitive, kHtml };

// Listed in the order a compound tests them: cheap and selective first.
enum class Kind : std::uint8_t {
  kType,
  kId,
  kClass,
  kAttr,
  kRoot,
  kEmpty,
  kFirstChild,
  kLastChild,
  kOnlyChild,
  kChecked,
  kDisabled,
  kEnabled,
  kAnyLink,
  kFirstOfType,
  kLastOfType,
  kOnlyOfType,
  kNthChild,
  kNthLastChild,
  kNthOfType,
  kNthLastOfType,
  kNot,
  kIs,
  kHas,
};

// One condition on one element. The kind decides which of the other fields mean something; the
// rest keep their defaults, and a list of -1 means that no nested list was given.
struct Simple {
  Kind kind = Kind::kType;
  AttrOp op = AttrOp::kExists;
  ValueCase value_case = ValueCase::kSensitive;
  // Stays GUMBO_TAG_UNKNOWN for names Gumbo has no number for, such as custom elements;
  // type_matches then compares the names themselves.
  GumboTag tag = GUMBO_TAG_UNKNOWN;  // kType: the tag of the lower-cased name
  bool has_upper = false;            // kType: the name has ASCII capitals
  std::int64_t a = 0, b = 0;         // An+B
  int list = -1;                     // kNot/kIs/kHas argument; "of S" of nth-child
  std::string name;                  // type name, id, class, attribute name
  std::string value;                 // attribute value
  // Filled once at parse time so that case-insensitive matching does not have to fold the
  // selector's side for each element.
  std::string value_lower;
};

// Conditions that must all hold for the same element. An empty list of conditions is what "*"
// compiles to, and it matches every element because there is nothing to fail.
struct Compound {
  std::vector<Simple> simples;
  bool anchor = false;  // the element a :has() argument is relative to
};

// Compounds from right (the subject) to left; combinators[i] joins
// compounds[i] to compounds[i + 1]. A relative selector ends with the anchor
// compound, joined by its leading combinator.
struct Complex {
  // "ul > li a" is stored as compounds a, li, ul with combinators descendant, child:
  // combinators[0] leads from a to li and combinators[1] from li to ul.
  std::vector<Compound> compounds;
  std::vector<Combinator> combinators;
  bool relative = false;
  // Tells has_matches whether the subject of a :has() argument can lie deeper than the element
  // that the leading combinator reaches.
  bool descends = false;  // a child or descendant combinator besides the leading one
};

// The comma-separated alternatives of a selector list; an element matches the list when one of
// them matches.
struct List {
  std::vector<Complex> items;
};

// Lists refer to each other by index into `lists`, because the vector grows while parsing and
// pointers into it would dangle. A nested list is stored before the list that contains it, so the
// top list comes last.
struct Program {
  std::string text;
  std::vector<List> lists;
  int top = -1;
};

namespace {

// Bounds the recursion of the parser and, with it, that of the matcher, which descends once per
// nested list. The error text in parse_nested_list spells the number out, so both must change
// together.
constexpr int kMaxNesting = 32;

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_ascii_whitespace(char c) { return is_css_space(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }
// Bytes from 0x80 up count as name characters, so multi-byte UTF-8 passes through names byte by
// byte. NUL counts too, because consume_name turns it into U+FFFD; since peek() also gives NUL
// past the end, callers have to check the end separately.
bool is_name_start(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80 || u == 0;
}
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '-'; }
bool is_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }

// HTML: attributes whose values selectors compare ASCII case-insensitively
// on HTML elements.
bool is_html_case_insensitive_attribute(std::string_view lower) {
  // The lookup compares exactly, so entries here and the name passed in must both be lower-case.
  static constexpr std::string_view kNames[] = {
      "accept",   "accept-charset", "align",    "alink",     "axis",       "bgcolor",   "charset",
      "checked",  "clear",          "codetype", "color",     "compact",    "declare",   "defer",
      "dir",      "direction",      "disabled", "enctype",   "face",       "frame",     "hreflang",
      "http-equiv", "lang",         "language", "link",      "media",      "method",    "multiple",
      "nohref",   "noresize",       "noshade",  "nowrap",    "readonly",   "rel",       "rev",
      "rules",    "scope",          "scrolling", "selected", "shape",      "target",    "text",
      "type",     "valign",         "valuetype", "vlink"};
  return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

// Recursive-descent parser over a single cursor, pos_. A parse method returns false only after an
// error has been recorded through fail, and callers pass the false straight up. An instance is
// meant for one run.
class Parser {
 public:
  // Keeps a view of the text, not a copy, so the text must outlive the parser; compile_selector
  // passes the Program's own string.
  Parser(std::string_view text, Program& program) : s_(text), program_(program) {}

  Status run() {
    skip_space();
    if (pos_ >= s_.size()) return Error("empty selector");
    int top = -1;
    // Reading *error_ is valid because each path that makes parse_list return false has gone
    // through fail first.
    if (!parse_list(top, /*relative=*/false)) return std::move(*error_);
    skip_space();
    // parse_list stops at the first character it cannot use and leaves it unread. For "a)" that is
    // the parenthesis, reported as "unexpected ')' at position 2".
    if (pos_ < s_.size()) return Error(unexpected_here());
    program_.top = top;
    return ok();
  }

 private:
  // ---- errors ----
  std::string position(std::size_t p) const {
    // Positions in messages are 1-based and count code points, not bytes: UTF-8 continuation bytes
    // (10xxxxxx) are skipped. In "é>" the '>' is at byte offset 2 but is reported at position 2,
    // the second character.
    std::size_t chars = 1;
    for (std::size_t i = 0; i < p && i < s_.size(); ++i) {
      if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++chars;
    }
    return " at position " + std::to_string(chars);
  }
  bool fail(std::string message) {
    // The first error wins, since it is the one closest to the cause; a caller that fails later on
    // the way out cannot replace it. The fixed false result lets callers write "return fail(...)".
    if (!error_) error_.emplace(std::move(message));
    return false;
  }
  bool fail_at(std::string message, std::size_t p) { return fail(message + position(p)); }
  std::string char_at(std::size_t p) const {
    std::size_t len = 1;
    // Takes the whole code point so that a message never quotes half of a multi-byte character.
    decode_utf8_at(s_, p, len);
    return std::string(s_.substr(p, len));
  }
  std::string unexpected_here() const {
    if (pos_ >= s_.size()) return "unexpected end of selector" + position(pos_);
    return "unexpected '" + char_at(pos_) + "'" + position(pos_);
  }

  // NUL stands for the end of the text, but a NUL may also occur in the text itself. Where the
  // difference matters, at_end() decides.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool at_end() const { return pos_ >= s_.size(); }

  // Skips white space and comments; true when white space was seen.
  bool skip_space() {
    bool seen = false;
    while (pos_ < s_.size()) {
      if (is_css_space(s_[pos_])) {
        seen = true;
        ++pos_;
      } else if (s_[pos_] == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        std::size_t end = s_.find("*/", pos_ + 2);
        // An unterminated comment runs to the end of the text and is no error by itself, as in CSS
        // Syntax.
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        break;
      }
    }
    return seen;
  }

  // ---- identifiers and strings (CSS Syntax) ----
  bool valid_escape(std::size_t p) const {
    // A backslash as the very last character is a valid escape and yields U+FFFD; a backslash
    // before a line break is not one outside strings.
    return p < s_.size() && s_[p] == '\\' && (p + 1 >= s_.size() || !is_newline(s_[p + 1]));
  }
  bool starts_ident(std::size_t p) const {
    if (p >= s_.size()) return false;
    char c = s_[p];
    // A leading '-' needs a second character that can carry a name: "-a", "--x" and an escape
    // after '-' begin a name, "-1" does not.
    if (c == '-') {
      return p + 1 < s_.size() && (is_name_start(s_[p + 1]) || s_[p + 1] == '-' || valid_escape(p + 1));
    }
    return is_name_start(c) || valid_escape(p);
  }
  // pos_ is just past the backslash.
  void consume_escape(std::string& out) {
    if (pos_ >= s_.size()) {
      append_utf8(out, U'\uFFFD');
      return;
    }
    if (is_hex(s_[pos_])) {
      // Reads up to six hex digits, so the value fits easily in 32 bits. "\31 23" gives 0x31, the
      // character "1"; the caller then goes on with "23" and the name becomes "123".
      std::uint32_t cp = 0;
      int digits = 0;
      while (digits < 6 && pos_ < s_.size() && is_hex(s_[pos_])) {
        cp = cp * 16 + static_cast<std::uint32_t>(hex_digit_value(s_[pos_]));
        ++pos_;
        ++digits;
      }
      // One white space character after the digits belongs to the escape and ends it, so that a
      // hex digit can follow as ordinary text. CR LF counts as one such character.
      if (pos_ < s_.size() && is_css_space(s_[pos_])) {
        if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
      }
      // Zero, surrogates and values beyond Unicode's range have no valid UTF-8 form and become
      // U+FFFD, so the names built here stay valid UTF-8.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      append_utf8(out, static_cast<char32_t>(cp));
      return;
    }
    // Any other escaped character stands for itself and is copied as a whole code point, which
    // also keeps characters such as '.' or ':' from being read as syntax.
    std::size_t len = 1;
    decode_utf8_at(s_, pos_, len);
    out.append(s_.substr(pos_, len));
    pos_ += len;
  }
  // Reads as far as the name goes, with escapes decoded. It does not check that the first
  // character may begin a name; callers test starts_ident first.
  std::string consume_name() {
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\0') {
        append_utf8(out, U'\uFFFD');
        ++pos_;
      } else if (is_name_char(c)) {
        out += c;
        ++pos_;
      } else if (valid_escape(pos_)) {
        ++pos_;
        consume_escape(out);
      } else {
        break;
      }
    }
    return out;
  }
  // Expects pos_ on the opening quote and returns the decoded content without quotes. An empty
  // optional means that the error is already recorded, pointing at the opening quote.
  std::optional<std::string> consume_string() {
    const std::size_t start = pos_;
    const char quote = s_[pos_++];
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) {
        fail_at("unterminated string", start);
        return std::nullopt;
      }
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (is_newline(c)) {
        fail_at("line break inside the string", start);
        return std::nullopt;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) {
          // A backslash that ends the text adds nothing; the next turn of the loop then reports
          // the unterminated string.
          ++pos_;
        } else if (is_newline(s_[pos_ + 1])) {
          // An escaped line break continues the string on the next line and contributes no
          // character. With CR LF the step is three bytes, otherwise the LF would be met as a bare
          // line break and refused.
          pos_ += (s_[pos_ + 1] == '\r' && pos_ + 2 < s_.size() && s_[pos_ + 2] == '\n') ? 3 : 2;
        } else {
          ++pos_;
          consume_escape(out);
        }
      } else if (c == '\0') {
        append_utf8(out, U'\uFFFD');
        ++pos_;
      } else {
        out += c;
        ++pos_;
      }
    }
  }

  // ---- grammar ----
  bool parse_list(int& index, bool relative) {
    // The list is built locally and stored only when complete, since nested lists parsed meanwhile
    // append to the same vector and may move its elements. A comma demands another selector after
    // it, so "a," fails with "selector expected".
    List list;
    while (true) {
      skip_space();
      Complex complex;
      if (!parse_complex(complex, relative)) return false;
      list.items.push_back(std::move(complex));
      skip_space();
      if (peek() != ',' || at_end()) break;
      ++pos_;
    }
    program_.lists.push_back(std::move(list));
    index = static_cast<int>(program_.lists.size() - 1);
    return true;
  }

  static std::optional<Combinator> combinator_of(char c) {
    switch (c) {
      case '>': return Combinator::kChild;
      case '+': return Combinator::kNextSibling;
      case '~': return Combinator::kLaterSibling;
      default: return std::nullopt;
    }
  }

  // Collects compounds in reading order and reverses them at the end, because matching starts from
  // the subject on the right.
  bool parse_complex(Complex& out, bool relative) {
    std::vector<Compound> compounds;
    std::vector<Combinator> combinators;
    Combinator leading = Combinator::kDescendant;
    // Only the argument of :has() may begin with a combinator. Without one, as in ":has(img)", the
    // leading combinator is the descendant one.
    if (relative && !at_end()) {
      if (auto c = combinator_of(peek())) {
        leading = *c;
        ++pos_;
        skip_space();
      }
    }
    while (true) {
      Compound compound;
      if (!parse_compound(compound)) return false;
      compounds.push_back(std::move(compound));
      // White space is a combinator only if nothing stronger follows. In "a > b" it merely
      // surrounds the '>', and before ',' or ')' or at the end it means nothing, so the decision
      // waits until the next character is known.
      const bool space = skip_space();
      if (at_end()) break;
      if (auto c = combinator_of(peek())) {
        ++pos_;
        skip_space();
        combinators.push_back(*c);
        continue;
      }
      if (space && peek() != ',' && peek() != ')') {
        combinators.push_back(Combinator::kDescendant);
        continue;
      }
      break;
    }
    std::reverse(compounds.begin(), compounds.end());
    std::reverse(combinators.begin(), combinators.end());
    // Runs before the leading combinator is added, so the flag speaks about the inside of the
    // argument: it is false for ":has(> b)" and true for ":has(+ b i)".
    for (Combinator c : combinators) {
      if (c == Combinator::kChild || c == Combinator::kDescendant) out.descends = true;
    }
    if (relative) {
      // The anchor goes last, that is leftmost. ":has(> b)" becomes compounds b, anchor with the
      // single combinator child; has_matches counts on finding the leading combinator at the back.
      Compound anchor;
      anchor.anchor = true;
      compounds.push_back(std::move(anchor));
      combinators.push_back(leading);
      out.relative = true;
    }
    out.compounds = std::move(compounds);
    out.combinators = std::move(combinators);
    return true;
  }

  bool namespace_error(std::size_t p) { return fail_at("namespace prefixes are not supported", p); }

  // Reads an optional type name or "*" and then any run of '#', '.', '[' and ':' parts. `any` is
  // needed because "*" adds no condition and would otherwise look like a missing selector.
  bool parse_compound(Compound& out) {
    const std::size_t start = pos_;
    bool any = false;
    if (peek() == '*' && !at_end()) {
      ++pos_;
      any = true;
      if (peek() == '|') return namespace_error(start);
    } else if (starts_ident(pos_)) {
      Simple simple;
      simple.kind = Kind::kType;
      simple.name = consume_name();
      if (peek() == '|' && !at_end()) return namespace_error(start);
      const std::string lower = ascii_lower(simple.name);
      simple.has_upper = lower != simple.name;
      simple.tag = gumbo_tagn_enum(lower.data(), static_cast<unsigned>(lower.size()));
      // Brings both of Gumbo's possible answers for a name without a tag number down to one
      // marker, so later code tests for GUMBO_TAG_UNKNOWN alone.
      if (simple.tag == GUMBO_TAG_LAST) simple.tag = GUMBO_TAG_UNKNOWN;
      out.simples.push_back(std::move(simple));
      any = true;
    } else if (peek() == '|' && !at_end()) {
      return namespace_error(start);
    }
    while (!at_end()) {
      const char c = peek();
      bool ok = true;
      if (c == '#') {
        ok = parse_id(out);
      } else if (c == '.') {
        ok = parse_class(out);
      } else if (c == '[') {
        ok = parse_attribute(out);
      } else if (c == ':') {
        ok = parse_pseudo(out);
      } else {
        break;
      }
      if (!ok) return false;
      any = true;
    }
    if (!any) {
      if (at_end()) return fail_at("selector expected (end of text)", pos_);
      return fail(unexpected_here());
    }
    // All conditions must hold, so their order changes cost but not the result. Sorting by kind
    // puts a type name at simples[0], where Matcher::begin looks for it; conditions of the same
    // kind keep their written order.
    std::stable_sort(out.simples.begin(), out.simples.end(),
                     [](const Simple& x, const Simple& y) { return x.kind < y.kind; });
    return true;
  }

  bool parse_id(Compound& out) {
    const std::size_t start = pos_++;
    if (!starts_ident(pos_)) {
      // Tells "#1a", which has name characters but cannot begin a name, from "#" followed by
      // something else, so that the message fits the mistake.
      if (pos_ < s_.size() && (is_name_char(s_[pos_]) || valid_escape(pos_))) {
        return fail_at("invalid ID selector (an ID cannot begin with a digit or '-' and a digit)", start);
      }
      return fail_at("name expected after '#'", start);
    }
    Simple simple;
    simple.kind = Kind::kId;
    simple.name = consume_name();
    out.simples.push_back(std::move(simple));
    return true;
  }

  bool parse_class(Compound& out) {
    const std::size_t start = pos_++;
    if (!starts_ident(pos_)) return fail_at("class name expected after '.'", start);
    Simple simple;
    simple.kind = Kind::kClass;
    simple.name = consume_name();
    out.simples.push_back(std::move(simple));
    return true;
  }

  bool parse_attribute(Compound& out) {
    const std::size_t start = pos_++;
    skip_space();
    // Catches "[|name]" and "[*|name]" before the name check, which would only report a missing
    // attribute name.
    if (peek() == '|' || (peek() == '*' && peek(1) == '|')) return namespace_error(pos_);
    if (!starts_ident(pos_)) {
      if (at_end()) return fail_at("unterminated attribute selector", start);
      return fail_at("attribute name expected", pos_);
    }
    Simple simple;
    simple.kind = Kind::kAttr;
    simple.name = consume_name();
    // A '|' directly before '=' belongs to the operator, as in [lang|=en]; before anything else it
    // would be a namespace prefix.
    if (peek() == '|' && peek(1) != '=' && !at_end()) return namespace_error(start);
    skip_space();
    if (at_end()) return fail_at("unterminated attribute selector", start);
    const char c = peek();
    if (c == ']') {
      ++pos_;
      simple.op = AttrOp::kExists;
      out.simples.push_back(std::move(simple));
      return true;
    }
    if (c == '=') {
      simple.op = AttrOp::kEquals;
      ++pos_;
    } else if (peek(1) == '=' && std::strchr("~|^$*", c) != nullptr) {
      switch (c) {
        case '~': simple.op = AttrOp::kIncludes; break;
        case '|': simple.op = AttrOp::kDashMatch; break;
        case '^': simple.op = AttrOp::kPrefix; break;
        case '$': simple.op = AttrOp::kSuffix; break;
        default: simple.op = AttrOp::kSubstring; break;
      }
      pos_ += 2;
    } else {
      return fail_at("unexpected '" + char_at(pos_) + "' in attribute selector", pos_);
    }
    skip_space();
    if (peek() == '"' || peek() == '\'') {
      if (at_end()) return fail_at("unterminated attribute selector", start);
      auto value = consume_string();
      if (!value) return false;
      simple.value = std::move(*value);
    } else if (starts_ident(pos_)) {
      // Without quotes the value has to be an identifier: [rel=next] is accepted, [width=10] is
      // refused because a name cannot begin with a digit.
      simple.value = consume_name();
    } else if (at_end()) {
      return fail_at("unterminated attribute selector", start);
    } else {
      return fail_at("attribute value must be an identifier or a quoted string", pos_);
    }
    skip_space();
    std::optional<char> flag;
    if (starts_ident(pos_)) {
      const std::size_t flag_pos = pos_;
      // The flag is read as a whole name, so "is" is refused as unknown instead of being taken for
      // "i" with something after it.
      std::string name = ascii_lower(consume_name());
      if (name != "i" && name != "s") return fail_at("unknown attribute selector flag '" + name + "'", flag_pos);
      flag = name[0];
      skip_space();
    }
    if (at_end()) return fail_at("unterminated attribute selector", start);
    if (peek() != ']') return fail_at("']' expected", pos_);
    ++pos_;
    if (flag == 'i') {
      simple.value_case = ValueCase::kInsensitive;
    } else if (flag == 's') {
      simple.value_case = ValueCase::kSensitive;
    } else {
      // Without a flag the attribute name decides. Whether the element is an HTML one is not known
      // until matching, so kHtml leaves that half of the decision to simple_matches.
      simple.value_case = is_html_case_insensitive_attribute(ascii_lower(simple.name)) ? ValueCase::kHtml
                                                                                        : ValueCase::kSensitive;
    }
    simple.value_lower = ascii_lower(simple.value);
    out.simples.push_back(std::move(simple));
    return true;
  }

  // Takes the offset of the opening parenthesis, so that a missing ')' is reported where the group
  // began and not at the end of the text.
  bool expect_close(std::size_t open) {
    skip_space();
    if (at_end()) return fail_at("missing ')'", open);
    if (peek() != ')') return fail(unexpected_here());
    ++pos_;
    return true;
  }

  // The depth is lowered again on failure as well as on success, so it equals the number of
  // argument lists now open.
  bool parse_nested_list(int& index, bool relative, std::size_t at) {
    if (depth_ >= kMaxNesting) return fail_at("selectors nested more than 32 levels deep", at);
    ++depth_;
    const bool ok = parse_list(index, relative);
    --depth_;
    return ok;
  }

  bool parse_pseudo(Compound& out) {
    const std::size_t start = pos_++;
    if (peek() == ':' && !at_end()) {
      ++pos_;
      std::string name = starts_ident(pos_) ? consume_name() : std::string();
      return fail_at("pseudo-elements are not supported: '::" + name + "'", start);
    }
    if (!starts_ident(pos_)) return fail_at("pseudo-class name expected after ':'", start);
    const std::string raw = consume_name();
    const std::string name = ascii_lower(raw);
    Simple simple;
    if (peek() == '(' && !at_end()) {
      // After the argument has been read, each function-like pseudo-class ends in the common
      // expect_close below, which also refuses leftovers such as "b" in ":nth-child(2 b)" unless
      // an earlier check did.
      const std::size_t open = pos_++;
      if (name == "not" || name == "is" || name == "where") {
        // :is and :where differ in CSS only in specificity, which is not computed here, so one
        // kind serves both.
        simple.kind = name == "not" ? Kind::kNot : Kind::kIs;
        if (!parse_nested_list(simple.list, /*relative=*/false, start)) return false;
      } else if (name == "has") {
        // The flag stays up for the whole argument, so :has() is also refused when it is wrapped,
        // as in ":has(:is(:has(a)))". It is lowered before the result is tested, on failure too.
        if (in_has_) return fail_at(":has() cannot be nested", start);
        simple.kind = Kind::kHas;
        in_has_ = true;
        const bool ok = parse_nested_list(simple.list, /*relative=*/true, start);
        in_has_ = false;
        if (!ok) return false;
      } else if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" ||
                 name == "nth-last-of-type") {
        simple.kind = name == "nth-child"        ? Kind::kNthChild
                      : name == "nth-last-child" ? Kind::kNthLastChild
                      : name == "nth-of-type"    ? Kind::kNthOfType
                                                 : Kind::kNthLastOfType;
        if (!parse_anb(simple)) return false;
        if (simple.kind == Kind::kNthChild || simple.kind == Kind::kNthLastChild) {
          // "of" counts only after white space: ":nth-child(2n of p)" is accepted, while in
          // "2n+1of" expect_close meets the 'o' and refuses it. This depends on parse_anb leaving
          // the space unread.
          const bool space = skip_space();
          if (space && starts_ident(pos_)) {
            const std::size_t of_pos = pos_;
            if (ascii_lower(consume_name()) != "of") return fail_at("'of' or ')' expected", of_pos);
            if (!skip_space()) return fail_at("white space expected after 'of'", pos_);
            if (!parse_nested_list(simple.list, /*relative=*/false, start)) return false;
          }
        }
      } else {
        return fail_at("unknown pseudo-class ':" + raw + "()'", start);
      }
      if (!expect_close(open)) return false;
      out.simples.push_back(std::move(simple));
      return true;
    }
    // Pseudo-classes without an argument. They are compared with the lower-cased name, so entries
    // must be lower-case. :link and :any-link share a kind, as a parsed page knows no visited
    // links.
    static constexpr std::pair<std::string_view, Kind> kSimple[] = {
        {"root", Kind::kRoot},
        {"empty", Kind::kEmpty},
        {"first-child", Kind::kFirstChild},
        {"last-child", Kind::kLastChild},
        {"only-child", Kind::kOnlyChild},
        {"first-of-type", Kind::kFirstOfType},
        {"last-of-type", Kind::kLastOfType},
        {"only-of-type", Kind::kOnlyOfType},
        {"checked", Kind::kChecked},
        {"disabled", Kind::kDisabled},
        {"enabled", Kind::kEnabled},
        {"link", Kind::kAnyLink},
        {"any-link", Kind::kAnyLink},
    };
    for (const auto& [text, kind] : kSimple) {
      if (name == text) {
        simple.kind = kind;
        out.simples.push_back(std::move(simple));
        return true;
      }
    }
    // These four may be written with one colon in CSS but are still pseudo-elements, hence the
    // same explanation as for "::" instead of an unknown name.
    if (name == "before" || name == "after" || name == "first-line" || name == "first-letter") {
      return fail_at("pseudo-elements are not supported: ':" + raw + "'", start);
    }
    return fail_at("unknown pseudo-class ':" + raw + "'", start);
  }

  // An+B microsyntax: odd | even | [+-]?[digits]n [ [+-] digits ] | [+-]?digits.
  bool parse_anb(Simple& out) {
    skip_space();
    const std::size_t start = pos_;
    auto invalid = [&] { return fail_at("invalid An+B expression", start); };
    // Accepts a word only as a whole: "odd" followed by ')' or a space is taken, "oddly" is not.
    // On a mismatch pos_ stays put and the other forms are tried.
    auto keyword = [&](std::string_view word) {
      if (s_.size() - pos_ < word.size() || !ascii_iequals(s_.substr(pos_, word.size()), word)) return false;
      if (pos_ + word.size() < s_.size() && is_name_char(s_[pos_ + word.size()])) return false;
      pos_ += word.size();
      return true;
    };
    if (keyword("odd")) {
      out.a = 2;
      out.b = 1;
      return true;
    }
    if (keyword("even")) {
      out.a = 2;
      out.b = 0;
      return true;
    }
    auto digits = [&](std::int64_t& value) {
      const std::size_t first = pos_;
      value = 0;
      while (pos_ < s_.size() && is_digit(s_[pos_])) {
        // Once the value has reached 10^12, further digits are read but no longer added, so it
        // stays below 10^13 and cannot overflow 64 bits. That is still far beyond a 32-bit sibling
        // index.
        if (value < 1'000'000'000'000) value = value * 10 + (s_[pos_] - '0');
        ++pos_;
      }
      return pos_ > first;
    };
    std::int64_t sign = 1;
    if (peek() == '+' || peek() == '-') {
      sign = peek() == '-' ? -1 : 1;
      ++pos_;
    }
    std::int64_t value = 0;
    const bool has_digits = digits(value);
    if (!at_end() && (peek() == 'n' || peek() == 'N')) {
      ++pos_;
      // A missing number before 'n' counts as 1, so "-n+3" gives a = -1 and b = 3, which selects
      // the first three.
      out.a = sign * (has_digits ? value : 1);
      out.b = 0;
      // A '-' may follow the 'n' directly, as in "2n-1"; any other name character, as in "2nx",
      // makes the whole expression invalid.
      if (!at_end() && is_name_char(peek()) && peek() != '-') return invalid();
      const std::size_t before = pos_;
      skip_space();
      if (peek() == '+' || peek() == '-') {
        const std::int64_t b_sign = peek() == '-' ? -1 : 1;
        ++pos_;
        skip_space();
        std::int64_t b = 0;
        // Once a sign has been read, digits must follow, with optional white space between: "2n +
        // 1" is accepted, "2n+" is not.
        if (!digits(b)) return invalid();
        out.b = b_sign * b;
      } else {
        // Gives back the white space skipped in the search for a sign. parse_pseudo needs to see
        // it to recognise "of" in "2n of p".
        pos_ = before;
      }
      return true;
    }
    if (!has_digits) return invalid();
    // Refuses numbers that run on, such as "3px" or "1.5", which would otherwise be cut to 3 or 1.
    if (!at_end() && (is_name_char(peek()) || peek() == '.')) return invalid();
    out.a = 0;
    // A plain number is the case a = 0. Indexes start at 1, so "0" or "-2" is valid here but
    // matches nothing.
    out.b = sign * value;
    return true;
  }

  std::string_view s_;
  Program& program_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool in_has_ = false;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------- matching

enum class Outcome : std::uint8_t { kMatched, kFailedHere, kRestartDescendant, kFailedGlobally };

bool in_html(const GumboNode* e) { return e->v.element.tag_namespace == GUMBO_NAMESPACE_HTML; }
bool is_html_tag(const GumboNode* e, GumboTag tag) { return e->v.element.tag == tag && in_html(e); }

// The position of `node` in its parent's children. Gumbo keeps
// index_within_parent; it is checked, and searched for if ever stale.
std::size_t child_position(const GumboNode* node, const GumboVector& siblings) {
  std::size_t i = node->index_within_parent;
  if (i < siblings.length && siblings.data[i] == node) return i;
  for (i = 0; i < siblings.length; ++i) {
    if (siblings.data[i] == node) return i;
  }
  return siblings.length;
}

const GumboNode* previous_element(const GumboNode* e) {
  if (e->parent == nullptr) return nullptr;
  const GumboVector& siblings = node_children(e->parent);
  // Counts down without the unsigned index wrapping: the test sees i before it is decremented.
  // Text and comment nodes in between are stepped over.
  for (std::size_t i = child_position(e, siblings); i-- > 0;) {
    const auto* node = static_cast<const GumboNode*>(siblings.data[i]);
    if (is_element(node)) return node;
  }
  return nullptr;
}

const GumboNode* next_element(const GumboNode* e) {
  if (e->parent == nullptr) return nullptr;
  const GumboVector& siblings = node_children(e->parent);
  for (std::size_t i = child_position(e, siblings) + 1; i < siblings.length; ++i) {
    const auto* node = static_cast<const GumboNode*>(siblings.data[i]);
    if (is_element(node)) return node;
  }
  return nullptr;
}

const GumboNode* first_element_child(const GumboNode* n) {
  const GumboVector& children = node_children(n);
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* node = static_cast<const GumboNode*>(children.data[i]);
    if (is_element(node)) return node;
  }
  return nullptr;
}

// Null when the parent is not an element, as for the top element under the document; upward walks
// end on this.
const GumboNode* parent_element(const GumboNode* e) {
  return is_element(e->parent) ? e->parent : nullptr;
}

// The element after `n` in document order within the subtree of `root`.
const GumboNode* next_in_subtree(const GumboNode* n, const GumboNode* root) {
  // Pre-order step: first child, else the next sibling of the nearest ancestor that has one. The
  // climb stops at `root`, so siblings of `root` are not reached even though they would come next
  // in the document.
  if (const GumboNode* child = first_element_child(n)) return child;
  while (n != root && n != nullptr) {
    if (const GumboNode* sibling = next_element(n)) return sibling;
    n = n->parent;
  }
  return nullptr;
}

// Attributes in a namespace, such as an xlink:href in SVG, are passed over, since a selector
// without a prefix does not name them. If several attributes fit, the first is returned.
const GumboAttribute* find_attribute(const GumboNode* e, std::string_view name, bool any_case) {
  const GumboVector& attrs = e->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    if (any_case ? ascii_iequals(attr->name, name) : name == attr->name) return attr;
  }
  return nullptr;
}

bool has_attribute(const GumboNode* e, std::string_view name) {
  return find_attribute(e, name, /*any_case=*/false) != nullptr;
}

bool text_equals(std::string_view a, std::string_view b, bool fold) {
  return fold ? ascii_iequals(a, b) : a == b;
}

bool text_contains(std::string_view haystack, std::string_view needle, bool fold) {
  if (!fold) return haystack.find(needle) != std::string_view::npos;
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (ascii_iequals(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool attribute_value_matches(const Simple& s, std::string_view value, bool fold) {
  // Both choices are strings held by the Simple, so the view does not refer to a temporary.
  // `value` is not folded; text_equals ignores case itself when `fold` is set.
  const std::string_view want = fold ? s.value_lower : s.value;
  switch (s.op) {
    case AttrOp::kExists:
      return true;
    case AttrOp::kEquals:
      return text_equals(value, want, fold);
    case AttrOp::kIncludes: {
      // The value is compared with single words, so one that is empty or contains white space can
      // match none of them.
      if (want.empty() || std::any_of(want.begin(), want.end(), is_ascii_whitespace)) return false;
      std::size_t i = 0;
      while (i < value.size()) {
        while (i < value.size() && is_ascii_whitespace(value[i])) ++i;
        std::size_t j = i;
        while (j < value.size() && !is_ascii_whitespace(value[j])) ++j;
        if (j > i && text_equals(value.substr(i, j - i), want, fold)) return true;
        i = j;
      }
      return false;
    }
    case AttrOp::kDashMatch:
      // "en" matches "en" and "en-US" but not "english": the character right after the prefix must
      // be a '-'. For "en-US" that is value[2].
      return text_equals(value, want, fold) ||
             (value.size() > want.size() && value[want.size()] == '-' &&
              text_equals(value.substr(0, want.size()), want, fold));
    case AttrOp::kPrefix:
      // An empty value matches nothing for ^=, $= and *=. Without the first test it would match
      // every element that has the attribute, since each string begins with the empty one.
      return !want.empty() && value.size() >= want.size() &&
             text_equals(value.substr(0, want.size()), want, fold);
    case AttrOp::kSuffix:
      return !want.empty() && value.size() >= want.size() &&
             text_equals(value.substr(value.size() - want.size()), want, fold);
    case AttrOp::kSubstring:
      return !want.empty() && text_contains(value, want, fold);
  }
  return false;
}

// Compares whole words of the class attribute, so "nav" does not match class="navbar". Nothing is
// split off into new strings.
bool has_class(std::string_view classes, std::string_view name, bool fold) {
  std::size_t i = 0;
  while (i < classes.size()) {
    while (i < classes.size() && is_ascii_whitespace(classes[i])) ++i;
    std::size_t j = i;
    while (j < classes.size() && !is_ascii_whitespace(classes[j])) ++j;
    if (j > i && text_equals(classes.substr(i, j - i), name, fold)) return true;
    i = j;
  }
  return false;
}

// Asks for a whole n >= 0 with a*n + b == index. For "-n+3" index 2 gives diff -1, remainder 0 and
// quotient 1, a match; index 4 gives diff 1 and quotient -1, none. The case a == 0 goes first, as
// it would divide by zero.
bool anb_matches(std::int64_t a, std::int64_t b, std::int64_t index) {
  if (a == 0) return index == b;
  const std::int64_t diff = index - b;
  return diff % a == 0 && diff / a >= 0;
}

bool type_matches(const Simple& s, const GumboNode* e) {
  const GumboElement& el = e->v.element;
  if (el.tag_namespace == GUMBO_NAMESPACE_HTML) {
    // For tags known to Gumbo the number settles it. A selector name without a number holds
    // GUMBO_TAG_UNKNOWN and so cannot equal a known tag.
    if (el.tag != GUMBO_TAG_UNKNOWN) return el.tag == s.tag;
    return s.tag == GUMBO_TAG_UNKNOWN && ascii_iequals(element_source_name(e), s.name);
  }
  // Foreign elements: the local name, compared case-sensitively.
  std::string_view source = element_source_name(e);
  // Some SVG names have capitals, which the HTML tokenizer folds away. Gumbo's table restores
  // them, so "linearGradient" matches and "lineargradient" does not.
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG && !source.empty()) {
    GumboStringPiece piece{source.data(), source.size()};
    if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return s.name == adjusted;
  }
  if (el.tag != GUMBO_TAG_UNKNOWN && el.tag != GUMBO_TAG_LAST) return s.name == gumbo_normalized_tagname(el.tag);
  // A foreign name with no entry in either table counts as lower-case, the form the HTML tokenizer
  // gives it. The source is therefore compared without case, and a selector written with capitals
  // is turned down.
  return !s.has_upper && ascii_iequals(source, s.name);
}

// Both indexes stay 0 in entries for text and comment nodes, which keep a slot so that the table
// can be addressed by child position.
struct SiblingInfo {
  std::uint32_t index = 0;       // 1-based among element siblings
  std::uint32_t type_index = 0;  // 1-based among siblings of the same type
  std::uint32_t type_count = 0;
};

struct SiblingTable {
  std::uint32_t count = 0;
  std::vector<SiblingInfo> by_position;  // by position in the parent's children
};

// `count` is the number of matching siblings, needed to count from the end for :nth-last-child(...
// of S).
struct FilteredTable {
  std::uint32_t count = 0;
  std::vector<std::uint32_t> by_position;  // 0: the sibling does not match
};

struct PairHash {
  std::size_t operator()(const std::pair<int, const GumboNode*>& p) const {
    return std::hash<const void*>()(p.second) ^ (static_cast<std::size_t>(p.first) * 0x9E3779B97F4A7C15ull);
  }
};

// One matching session (one select or matches call): caches that make the
// structural pseudo-classes linear, and the frame stack of the right-to-left
// matcher.
class Matcher {
 public:
  // Holds a reference only: the Selector that owns the program must outlive the matcher, and one
  // matcher serves one tree.
  explicit Matcher(const Program& program) : program_(program) {}

  // Needs no begin() and ignores the chain state; suited to testing a single element outside a
  // walk.
  bool matches_top(const GumboNode* e) { return matches_list(program_.top, e); }

  // Walk support for select(). Top-level complex selectors joined by
  // descendant combinators alone ("div.product span.price") are matched in
  // one pass: along the path from the document to the current element each
  // such selector keeps how many of its compounds, from the left, the
  // ancestors have matched so far (a greedy subsequence match, which is exact
  // for descendant-only chains). That keeps them linear on deep documents,
  // where walking the ancestors of every element would be quadratic. Other
  // selectors match right to left.
  //
  // begin(root) once; then, in document order, test(e) for each element and
  // enter(e)/leave() around the children of each element visited.
  void begin(const GumboNode* root) {
    const List& top = program_.lists[static_cast<std::size_t>(program_.top)];
    // A single selector whose subject has a known type ("a[href]") rejects
    // other tags at once: a different tag means a different name.
    if (top.items.size() == 1) {
      // compounds[0] is the subject, and parsing sorted a type name to the front. For a name
      // without a tag number subject_tag_ remains GUMBO_TAG_UNKNOWN, which switches the shortcut
      // in test() off.
      const Compound& subject = top.items[0].compounds[0];
      if (!subject.simples.empty() && subject.simples[0].kind == Kind::kType) subject_tag_ = subject.simples[0].tag;
    }
    for (std::size_t i = 0; i < top.items.size(); ++i) {
      const Complex& c = top.items[i];
      if (c.compounds.size() >= 2 &&
          std::all_of(c.combinators.begin(), c.combinators.end(),
                      [](Combinator x) { return x == Combinator::kDescendant; })) {
        chains_.push_back(i);
      }
    }
    if (!chains_.empty() && is_element(root)) {
      // When the walk starts below the top of the document, the ancestors above `root` are entered
      // first, outermost to innermost. So "body p" still finds paragraphs when only a section
      // inside the body is searched.
      std::vector<const GumboNode*> ancestors;
      for (const GumboNode* a = parent_element(root); a != nullptr; a = parent_element(a)) ancestors.push_back(a);
      for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) enter(*it);
    }
  }

  void enter(const GumboNode* e) {
    const std::size_t width = chains_.size();
    if (width == 0) return;
    const List& top = program_.lists[static_cast<std::size_t>(program_.top)];
    const std::size_t base = levels_.size();
    // Adds a row of one level per chain, derived from the row of the parent element. For "ul li
    // a", entering a ul raises the level to 1 and an li inside it to 2. An element raises a level
    // by one at most, since it cannot stand for two ancestors at once.
    for (std::size_t j = 0; j < width; ++j) {
      const Complex& c = top.items[chains_[j]];
      const std::size_t m = c.compounds.size();
      std::uint32_t level = base == 0 ? 0 : levels_[base - width + j];
      // Compounds are stored from the right, so the next one wanted from the left is m - 1 -
      // level. The level stops at m - 1, because the last compound is the subject, which only
      // test() may match.
      if (level + 1 < m && compound_matches(c.compounds[m - 1 - level], e, nullptr)) ++level;
      levels_.push_back(level);
    }
  }

  // Drops the innermost row. Calls must pair with enter(), or later levels would be read from the
  // wrong ancestor.
  void leave() { levels_.resize(levels_.size() - chains_.size()); }

  bool test(const GumboNode* e) {
    if (subject_tag_ != GUMBO_TAG_UNKNOWN && e->v.element.tag != subject_tag_) return false;
    const List& top = program_.lists[static_cast<std::size_t>(program_.top)];
    const std::size_t width = chains_.size();
    std::size_t next_chain = 0;
    for (std::size_t i = 0; i < top.items.size(); ++i) {
      const Complex& c = top.items[i];
      bool matched;
      // chains_ lists selector indexes in ascending order, so one running position is enough to
      // tell which selectors are chains.
      if (next_chain < width && chains_[next_chain] == i) {
        const std::size_t j = next_chain++;
        // The last row belongs to the parent of `e`, provided test() is called before enter(e).
        // With no element entered yet, no ancestor has matched and the level is 0.
        const std::uint32_t level = levels_.empty() ? 0 : levels_[levels_.size() - width + j];
        matched = level + 1 == c.compounds.size() && compound_matches(c.compounds[0], e, nullptr);
      } else if (c.compounds.size() == 1) {
        matched = compound_matches(c.compounds[0], e, nullptr);
      } else {
        matched = match_complex(c, e, nullptr) == Outcome::kMatched;
      }
      if (matched) return true;
    }
    return false;
  }

 private:
  // A choice that can be retried: the combinator after compound k was followed, and `candidate` is
  // the element now tried for compound k + 1.
  struct Frame {
    std::size_t k;
    const GumboNode* candidate;
  };

  // Passes no anchor, because the top list and the arguments of :not, :is and "of S" are not
  // relative; relative lists go through has_matches.
  bool matches_list(int list, const GumboNode* e) {
    for (const Complex& complex : program_.lists[static_cast<std::size_t>(list)].items) {
      if (match_complex(complex, e, nullptr) == Outcome::kMatched) return true;
    }
    return false;
  }

  static const GumboNode* step(const GumboNode* e, Combinator c) {
    // Null means the way is exhausted: no parent element, or no earlier sibling element.
    return (c == Combinator::kChild || c == Combinator::kDescendant) ? parent_element(e) : previous_element(e);
  }
  static Outcome not_found(Combinator c) {
    // Running out of ancestors is final, since a retry further right would only start higher up,
    // with fewer ancestors left. Running out of siblings is not: another ancestor may have
    // different siblings, so the search goes back to the nearest descendant combinator.
    return (c == Combinator::kChild || c == Combinator::kDescendant) ? Outcome::kFailedGlobally
                                                                    : Outcome::kRestartDescendant;
  }

  // The next element to try for compound k + 1 from `e`, the element tried
  // for compound k (or last tried for k + 1). Along a subsequent-sibling
  // combinator it jumps straight to the nearest earlier sibling that matches
  // compound k + 1: stepping one sibling at a time made "h2 ~ p" quadratic in
  // the number of siblings when no h2 precedes. The siblings skipped would
  // fail compound k + 1 anyway, so the outcome is the same.
  const GumboNode* step_to_candidate(const Complex& c, std::size_t k, const GumboNode* e) {
    const Combinator comb = c.combinators[k];
    const Compound& target = c.compounds[k + 1];
    // The anchor is left out because the sibling tables are built without one and kept across
    // calls, while the anchor changes with each :has() element.
    if (comb == Combinator::kLaterSibling && !target.anchor) return nearest_sibling(target, e, /*forward=*/false);
    return step(e, comb);
  }

  // Right-to-left matching with an explicit frame stack. The outcomes let a
  // failed ancestor search stop early instead of trying every ancestor for
  // every compound (linear in depth per compound, not exponential).
  Outcome match_complex(const Complex& c, const GumboNode* e, const GumboNode* anchor) {
    // Nested matching, such as :not() inside a compound, uses the same stack. Each call touches
    // only the frames above its own base and has removed them by the time it returns.
    const std::size_t base = stack_.size();
    std::size_t k = 0;
    const GumboNode* element = e;
    Outcome outcome;
    while (true) {
      if (!compound_matches(c.compounds[k], element, anchor)) {
        outcome = Outcome::kFailedHere;
      } else if (k + 1 == c.compounds.size()) {
        outcome = Outcome::kMatched;
      } else {
        const Combinator comb = c.combinators[k];
        const GumboNode* next = step_to_candidate(c, k, element);
        if (next != nullptr) {
          stack_.push_back({k, next});
          ++k;
          element = next;
          continue;
        }
        outcome = not_found(comb);
      }
      // Hand the outcome back to the frames below until one retries.
      while (true) {
        if (stack_.size() == base) return outcome;
        Frame& frame = stack_.back();
        const Combinator comb = c.combinators[frame.k];
        // A match needs no other candidate and a global failure has none to offer, so both unwind
        // everything. A '+' combinator has a single possible sibling, so the failure is simply
        // passed on.
        if (outcome == Outcome::kMatched || outcome == Outcome::kFailedGlobally ||
            comb == Combinator::kNextSibling) {
          stack_.pop_back();
          continue;
        }
        // An element has one parent, so only another choice for an earlier descendant combinator
        // can help. For "div > p a" with the nearest p in a section, this frame goes and the
        // descendant frame below it tries the next p further up.
        if (comb == Combinator::kChild) {
          stack_.pop_back();
          outcome = Outcome::kRestartDescendant;
          continue;
        }
        // Other siblings share the same parent, so they would run into the same failure above
        // them; the retry is left to a descendant combinator.
        if (outcome == Outcome::kRestartDescendant && comb == Combinator::kLaterSibling) {
          stack_.pop_back();
          continue;
        }
        // step_to_candidate may match compounds, which pushes and pops
        // frames of its own: `frame` is not used across the call.
        const std::size_t frame_k = frame.k;
        // Continues from the candidate that failed, so candidates are tried from near to far and
        // none twice within the frame.
        const GumboNode* next = step_to_candidate(c, frame_k, frame.candidate);
        if (next == nullptr) {
          stack_.pop_back();
          outcome = not_found(comb);
          continue;
        }
        stack_.back().candidate = next;
        k = frame_k + 1;
        element = next;
        break;
      }
    }
  }

  bool compound_matches(const Compound& compound, const GumboNode* e, const GumboNode* anchor) {
    // An anchor compound carries no conditions; it stands for exactly the element that :has() is
    // being tested on.
    if (compound.anchor) return e == anchor;
    for (const Simple& s : compound.simples) {
      if (!simple_matches(s, e)) return false;
    }
    return true;
  }

  bool quirks(const GumboNode* e) {
    // Worked out once per session, from the document node at the top: -1 means not yet known. In
    // quirks mode HTML compares ids and class names without regard to case. A tree without a
    // document node counts as not quirky.
    if (quirks_ < 0) {
      const GumboNode* n = e;
      while (n->parent != nullptr) n = n->parent;
      quirks_ = (n->type == GUMBO_NODE_DOCUMENT && n->v.document.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS) ? 1 : 0;
    }
    return quirks_ == 1;
  }

  bool simple_matches(const Simple& s, const GumboNode* e) {
    switch (s.kind) {
      case Kind::kType:
        return type_matches(s, e);
      case Kind::kId: {
        const GumboAttribute* id = find_attribute(e, "id", false);
        return id != nullptr && text_equals(id->value, s.name, quirks(e));
      }
      case Kind::kClass: {
        const GumboAttribute* cls = find_attribute(e, "class", false);
        return cls != nullptr && has_class(cls->value, s.name, quirks(e));
      }
      case Kind::kAttr: {
        const bool html = in_html(e);
        // On HTML elements attribute names match in either case, so [HREF] finds href; on SVG and
        // MathML elements the spelling must agree.
        const GumboAttribute* attr = find_attribute(e, s.name, html);
        if (attr == nullptr) return false;
        const bool fold = s.value_case == ValueCase::kInsensitive || (s.value_case == ValueCase::kHtml && html);
        return attribute_value_matches(s, attr->value, fold);
      }
      case Kind::kRoot:
        return e->parent != nullptr && e->parent->type == GUMBO_NODE_DOCUMENT;
      case Kind::kEmpty: {
        const GumboVector& children = node_children(e);
        for (unsigned i = 0; i < children.length; ++i) {
          const auto* child = static_cast<const GumboNode*>(children.data[i]);
          // Comments are allowed inside an empty element. A text node, even one of white space,
          // makes it non-empty.
          if (child->type != GUMBO_NODE_COMMENT) return false;
        }
        return true;
      }
      case Kind::kFirstChild:
        return previous_element(e) == nullptr;
      case Kind::kLastChild:
        return next_element(e) == nullptr;
      case Kind::kOnlyChild:
        return previous_element(e) == nullptr && next_element(e) == nullptr;
      case Kind::kChecked:
        if (is_html_tag(e, GUMBO_TAG_INPUT)) {
          const GumboAttribute* type = find_attribute(e, "type", false);
          // Judged from the markup alone: the checked attribute counts only on check boxes and
          // radio buttons, so it has no effect on a text input.
          return type != nullptr && (ascii_iequals(type->value, "checkbox") || ascii_iequals(type->value, "radio")) &&
                 has_attribute(e, "checked");
        }
        return is_html_tag(e, GUMBO_TAG_OPTION) && option_selected(e);
      case Kind::kDisabled:
        // The form-control test has to come first: is_disabled assumes one, and other elements are
        // to be neither :disabled nor :enabled.
        return is_form_control(e) && is_disabled(e);
      case Kind::kEnabled:
        return is_form_control(e) && !is_disabled(e);
      case Kind::kAnyLink:
        return (is_html_tag(e, GUMBO_TAG_A) || is_html_tag(e, GUMBO_TAG_AREA)) && has_attribute(e, "href");
      case Kind::kFirstOfType:
        return sibling_info(e).type_index == 1;
      case Kind::kLastOfType: {
        const SiblingInfo& info = sibling_info(e);
        return info.type_index == info.type_count;
      }
      case Kind::kOnlyOfType:
        return sibling_info(e).type_count == 1;
      case Kind::kNthChild:
      case Kind::kNthLastChild: {
        const bool last = s.kind == Kind::kNthLastChild;
        if (s.list >= 0) {
          // With "of S" the element must match S itself. That also makes its table entry non-zero,
          // as the table is built with the same list.
          if (!matches_list(s.list, e)) return false;
          const FilteredTable& table = filtered_table(s.list, e);
          const std::uint32_t index = table.by_position[child_position(e, node_children(e->parent))];
          // Counting from the end turns index i of n into n - i + 1: the last of 5 gets 1, the
          // first gets 5. The 64-bit form keeps unsigned arithmetic out of anb_matches.
          return anb_matches(s.a, s.b, last ? std::int64_t{table.count} - index + 1 : index);
        }
        std::uint32_t count = 0;
        const SiblingInfo& info = sibling_info(e, &count);
        return anb_matches(s.a, s.b, last ? std::int64_t{count} - info.index + 1 : info.index);
      }
      case Kind::kNthOfType:
      case Kind::kNthLastOfType: {
        const SiblingInfo& info = sibling_info(e);
        const std::int64_t index = s.kind == Kind::kNthLastOfType
                                       ? std::int64_t{info.type_count} - info.type_index + 1
                                       : std::int64_t{info.type_index};
        return anb_matches(s.a, s.b, index);
      }
      case Kind::kNot:
        return !matches_list(s.list, e);
      case Kind::kIs:
        return matches_list(s.list, e);
      case Kind::kHas:
        return has_matches(s.list, e);
    }
    return false;
  }

  // Chooses which elements could be the subject from the leading combinator and the shape of the
  // argument, then matches from each back to `e` as the anchor. The special cases give the answer
  // of the general search at less cost.
  bool has_matches(int list, const GumboNode* e) {
    for (const Complex& c : program_.lists[static_cast<std::size_t>(list)].items) {
      // Exists for each relative selector, because parse_complex adds one combinator together with
      // the anchor.
      const Combinator leading = c.combinators.back();
      if (leading == Combinator::kDescendant && c.compounds.size() == 2) {
        // ":has(S)": some descendant matches S.
        if (subtree_has(c.compounds[0], e)) return true;
      } else if (leading == Combinator::kChild || leading == Combinator::kDescendant) {
        // ":has(> b)" needs only the children of `e`, but in ":has(> b i)" the subject may lie at
        // any depth below them.
        const bool deep = leading == Combinator::kDescendant || c.descends;
        for (const GumboNode* n = first_element_child(e); n != nullptr;
             n = deep ? next_in_subtree(n, e) : next_element(n)) {
          if (match_complex(c, n, e) == Outcome::kMatched) return true;
        }
      } else if (leading == Combinator::kNextSibling &&
                 std::none_of(c.combinators.begin(), c.combinators.end() - 1, [](Combinator x) {
                   return x == Combinator::kNextSibling || x == Combinator::kLaterSibling;
                 })) {
        // "+ S" with no other sibling combinator: S can only be the next
        // element sibling, and the subject is it or lies inside it. Trying
        // every later sibling made "p:has(+ b)" quadratic on long lists.
        const GumboNode* sibling = next_element(e);
        for (const GumboNode* n = sibling; n != nullptr; n = c.descends ? next_in_subtree(n, sibling) : nullptr) {
          if (match_complex(c, n, e) == Outcome::kMatched) return true;
        }
      } else if (leading == Combinator::kLaterSibling && c.compounds.size() == 2) {
        // "~ S": some later sibling matches S.
        if (nearest_sibling(c.compounds[0], e, /*forward=*/true) != nullptr) return true;
      } else {
        // The general sibling case, for example ":has(~ b + i)": each later sibling is tried as
        // the subject, and its subtree as well if the argument descends.
        for (const GumboNode* sibling = next_element(e); sibling != nullptr; sibling = next_element(sibling)) {
          if (!c.descends) {
            if (match_complex(c, sibling, e) == Outcome::kMatched) return true;
            continue;
          }
          for (const GumboNode* n = sibling; n != nullptr; n = next_in_subtree(n, sibling)) {
            if (match_complex(c, n, e) == Outcome::kMatched) return true;
          }
        }
      }
    }
    return false;
  }

  // The nearest element sibling of `e` before it (after it when `forward`)
  // that matches `compound`, or null. One table per parent and compound, so
  // a sibling list costs one pass however many of its elements ask.
  const GumboNode* nearest_sibling(const Compound& compound, const GumboNode* e, bool forward) {
    const GumboNode* parent = e->parent;
    if (parent == nullptr) return nullptr;
    const GumboVector& siblings = node_children(parent);
    const std::size_t pos = child_position(e, siblings);
    if (pos >= siblings.length) return nullptr;
    // The compound's address identifies it, which works because the Program is not changed after
    // compilation.
    const NearestKey key{&compound, parent, forward};
    auto it = nearest_tables_.find(key);
    if (it == nearest_tables_.end()) {
      // Position + 1 of the nearest match strictly before (after) each
      // position; 0 for none.
      std::vector<std::uint32_t> table(siblings.length, 0);
      std::uint32_t last = 0;
      for (unsigned n = 0; n < siblings.length; ++n) {
        const unsigned i = forward ? siblings.length - 1 - n : n;
        // The entry is written before the node itself is tested, which makes "before" strict. For
        // children h2, p, p and the compound h2, the backward table is 0, 1, 1: both paragraphs
        // point to position 0, stored as 1.
        table[i] = last;
        const auto* node = static_cast<const GumboNode*>(siblings.data[i]);
        if (is_element(node) && compound_matches(compound, node, nullptr)) last = i + 1;
      }
      // Stored only once finished: testing a compound may itself ask for sibling tables and insert
      // into this map, which would invalidate an iterator obtained earlier.
      it = nearest_tables_.emplace(key, std::move(table)).first;
    }
    const std::uint32_t at = it->second[pos];
    return at == 0 ? nullptr : static_cast<const GumboNode*>(siblings.data[at - 1]);
  }

  // True when a descendant of `e` matches `compound`. Results are kept for
  // every element whose subtree was searched to the end, so nested elements
  // asking in turn ("div:has(img)" on deep nesting) cost one pass overall
  // instead of one pass per ancestor.
  bool subtree_has(const Compound& compound, const GumboNode* e) {
    // One memo per compound, addressed by element. The reference stays valid if the outer map
    // grows, as unordered_map does not move its values.
    std::unordered_map<const GumboNode*, bool>& memo = subtree_memos_[&compound];
    if (auto it = memo.find(e); it != memo.end()) return it->second;
    struct Item {
      const GumboNode* node;
      unsigned next;
      bool found;
    };
    std::vector<Item> stack{{e, 0, false}};
    bool result = false;
    while (!stack.empty()) {
      Item& top = stack.back();
      const GumboVector& children = node_children(top.node);
      // After a match the remaining children are skipped and the item falls through to be
      // recorded. An item thus leaves the stack either with a match or with its children
      // exhausted, and both are final answers.
      if (!top.found && top.next < children.length) {
        const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
        if (!is_element(child)) continue;
        if (compound_matches(compound, child, nullptr)) {
          stack.back().found = true;
          continue;
        }
        if (auto it = memo.find(child); it != memo.end()) {
          stack.back().found = it->second;
          continue;
        }
        // A child without children has nothing to search and is not pushed. The push may move the
        // stack, so `top` is not used after it.
        if (node_children(child).length > 0) stack.push_back({child, 0, false});
        continue;
      }
      result = top.found;
      memo.emplace(top.node, result);
      stack.pop_back();
      // A match inside a child is also a match inside its parent, so the answer climbs to `e`,
      // which is the last item to be popped.
      if (result && !stack.empty()) stack.back().found = true;
    }
    return result;
  }

  // HTML's selectedness of an option as the parsed document leaves it. In a
  // select without multiple only the last option with a selected attribute
  // is selected, and with none a select of display size 1 selects its first
  // option that is not disabled. Elsewhere the selected attribute decides.
  bool option_selected(const GumboNode* option) {
    const GumboNode* select = parent_element(option);
    if (select != nullptr && is_html_tag(select, GUMBO_TAG_OPTGROUP)) select = parent_element(select);
    if (select == nullptr || !is_html_tag(select, GUMBO_TAG_SELECT) || has_attribute(select, "multiple")) {
      return has_attribute(option, "selected");
    }
    // The choice is made once per select, and null is a valid stored answer: no option is
    // selected. Otherwise each option would scan the whole list again.
    auto [it, inserted] = selected_options_.try_emplace(select, nullptr);
    if (inserted) {
      // The select's list of options: its option children and the option
      // children of its optgroup children, in tree order.
      const GumboNode* last_selected = nullptr;
      const GumboNode* first_enabled = nullptr;
      auto consider = [&](const GumboNode* o) {
        if (has_attribute(o, "selected")) last_selected = o;
        if (first_enabled == nullptr && !is_disabled(o)) first_enabled = o;
      };
      for (const GumboNode* c = first_element_child(select); c != nullptr; c = next_element(c)) {
        if (is_html_tag(c, GUMBO_TAG_OPTION)) {
          consider(c);
        } else if (is_html_tag(c, GUMBO_TAG_OPTGROUP)) {
          for (const GumboNode* o = first_element_child(c); o != nullptr; o = next_element(o)) {
            if (is_html_tag(o, GUMBO_TAG_OPTION)) consider(o);
          }
        }
      }
      // An explicit selected attribute beats the default, and the last one beats earlier ones. A
      // list box with size="4" and no selected attribute stores null, so none of its options
      // counts as selected.
      it->second = last_selected != nullptr ? last_selected : display_size_is_one(select) ? first_enabled : nullptr;
    }
    return it->second == option;
  }

  // A select without multiple: its size attribute read by the rules for
  // parsing non-negative integers; absent or unreadable means 1.
  static bool display_size_is_one(const GumboNode* select) {
    const GumboAttribute* size = find_attribute(select, "size", false);
    if (size == nullptr) return true;
    std::string_view v = size->value;
    while (!v.empty() && is_ascii_whitespace(v.front())) v.remove_prefix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || !is_digit(v.front())) return true;
    while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
    // After leading zeros are gone, the number is 1 when a '1' is not followed by another digit.
    // "01px" is read as 1, since parsing stops at the first non-digit, while "10" is not.
    return v.front() == '1' && (v.size() == 1 || !is_digit(v[1]));
  }

  static bool is_form_control(const GumboNode* e) {
    if (!in_html(e)) return false;
    switch (e->v.element.tag) {
      case GUMBO_TAG_BUTTON: case GUMBO_TAG_INPUT: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA:
      case GUMBO_TAG_FIELDSET: case GUMBO_TAG_OPTGROUP: case GUMBO_TAG_OPTION:
        return true;
      default:
        return false;
    }
  }

  // HTML's "actually disabled" for the form controls above.
  bool is_disabled(const GumboNode* e) {
    // An option also takes the state of the optgroup directly around it. Disabled fieldsets
    // concern the remaining controls only; options and optgroups do not ask them.
    if (has_attribute(e, "disabled")) return true;
    switch (e->v.element.tag) {
      case GUMBO_TAG_OPTGROUP:
        return false;
      case GUMBO_TAG_OPTION: {
        const GumboNode* parent = parent_element(e);
        return parent != nullptr && is_html_tag(parent, GUMBO_TAG_OPTGROUP) && has_attribute(parent, "disabled");
      }
      default:
        return inside_disabled_fieldset(e);
    }
  }

  static const GumboNode* first_legend(const GumboNode* fieldset) {
    for (const GumboNode* c = first_element_child(fieldset); c != nullptr; c = next_element(c)) {
      if (is_html_tag(c, GUMBO_TAG_LEGEND)) return c;
    }
    return nullptr;
  }

  // True when an ancestor fieldset is disabled and `e` is not inside that
  // fieldset's first legend child. Results for fieldsets are remembered, so
  // nested fieldsets cost linear time overall.
  bool inside_disabled_fieldset(const GumboNode* e) {
    // Fieldsets passed on the way up that settle nothing. Whatever is decided above them holds for
    // them too, so they share the final result.
    std::vector<const GumboNode*> pending;
    bool result = false;
    const GumboNode* child = e;
    for (const GumboNode* a = parent_element(e); a != nullptr; child = a, a = parent_element(a)) {
      if (!is_html_tag(a, GUMBO_TAG_FIELDSET)) continue;
      // `child` is the ancestor of `e` just below this fieldset, or `e` itself, so the comparison
      // tells whether the path runs through the first legend. It must precede the memo lookup,
      // because the memo says only whether fieldsets further up disable this one.
      if (has_attribute(a, "disabled") && first_legend(a) != child) {
        result = true;
        break;
      }
      auto it = fieldset_memo_.find(a);
      if (it != fieldset_memo_.end()) {
        result = it->second;
        break;
      }
      pending.push_back(a);
    }
    for (const GumboNode* f : pending) fieldset_memo_.emplace(f, result);
    return result;
  }

  // Element index and same-type index of `e` among its siblings, computed for
  // all children of the parent at once.
  const SiblingInfo& sibling_info(const GumboNode* e, std::uint32_t* count = nullptr) {
    // The answer for an element with no parent or one not found among its siblings: it is first,
    // last and only.
    static const SiblingInfo kAlone{1, 1, 1};
    const GumboNode* parent = e->parent;
    if (parent == nullptr) {
      if (count) *count = 1;
      return kAlone;
    }
    const GumboVector& siblings = node_children(parent);
    // References handed out stay valid while other parents are added, because unordered_map does
    // not move its values and a finished table is not resized.
    auto [it, inserted] = sibling_tables_.try_emplace(parent);
    SiblingTable& table = it->second;
    if (inserted) {
      table.by_position.resize(siblings.length);
      std::unordered_map<std::string, std::uint32_t> type_counts;
      // Points at each element's counter in type_counts, whose values stay in place as the map
      // grows. The total of a type is known only after the first pass, so the second pass reads it
      // through these pointers.
      std::vector<std::uint32_t*> counters(siblings.length, nullptr);
      std::string key;
      for (unsigned i = 0; i < siblings.length; ++i) {
        const auto* node = static_cast<const GumboNode*>(siblings.data[i]);
        if (!is_element(node)) continue;
        SiblingInfo& info = table.by_position[i];
        info.index = ++table.count;
        const GumboElement& el = node->v.element;
        // Two elements share a type when namespace and name agree. Known tags are keyed by number
        // and others by lower-cased name; the '#' keeps them apart, since a tag name begins with a
        // letter.
        key.assign(1, static_cast<char>('0' + el.tag_namespace));
        if (el.tag != GUMBO_TAG_UNKNOWN) {
          key += '#';
          key += std::to_string(static_cast<int>(el.tag));
        } else {
          key += ascii_lower(element_source_name(node));
        }
        std::uint32_t& n = type_counts[key];
        info.type_index = ++n;
        counters[i] = &n;
      }
      for (unsigned i = 0; i < siblings.length; ++i) {
        // Text and comment nodes have no counter and keep their zero entry.
        if (counters[i] != nullptr) table.by_position[i].type_count = *counters[i];
      }
    }
    if (count) *count = table.count;
    const std::size_t pos = child_position(e, siblings);
    if (pos >= table.by_position.size()) return kAlone;
    return table.by_position[pos];
  }

  // Indices among the siblings that match `list` (for "of S").
  const FilteredTable& filtered_table(int list, const GumboNode* e) {
    const GumboNode* parent = e->parent;
    auto key = std::make_pair(list, parent);
    auto it = filtered_tables_.find(key);
    if (it != filtered_tables_.end()) return it->second;
    // Built apart from the map, because matching S may involve another "of S" list and insert into
    // the map meanwhile.
    FilteredTable table;
    const GumboVector& siblings = node_children(parent);
    table.by_position.assign(siblings.length, 0);
    for (unsigned i = 0; i < siblings.length; ++i) {
      const auto* node = static_cast<const GumboNode*>(siblings.data[i]);
      if (is_element(node) && matches_list(list, node)) table.by_position[i] = ++table.count;
    }
    return filtered_tables_.emplace(key, std::move(table)).first->second;
  }

  const Program& program_;
  // GUMBO_TAG_UNKNOWN means no shortcut, and test() then looks at each element in full.
  GumboTag subject_tag_ = GUMBO_TAG_UNKNOWN;
  std::vector<std::size_t> chains_;     // top-level descendant-only chains
  std::vector<std::uint32_t> levels_;   // chains_.size() entries per entered element
  // Shared by nested match_complex calls, which saves an allocation for each element tested.
  std::vector<Frame> stack_;
  int quirks_ = -1;
  std::unordered_map<const GumboNode*, SiblingTable> sibling_tables_;
  std::unordered_map<std::pair<int, const GumboNode*>, FilteredTable, PairHash> filtered_tables_;
  // For a fieldset: whether it lies inside a disabled one. Its own disabled attribute is not part
  // of the answer.
  std::unordered_map<const GumboNode*, bool> fieldset_memo_;
  std::unordered_map<const GumboNode*, const GumboNode*> selected_options_;  // select -> its selected option
  struct NearestKey {
    const Compound* compound;
    const GumboNode* parent;
    bool forward;
    bool operator==(const NearestKey&) const = default;
  };
  struct NearestKeyHash {
    std::size_t operator()(const NearestKey& k) const {
      return std::hash<const void*>()(k.parent) ^ (std::hash<const void*>()(k.compound) * 0x9E3779B97F4A7C15ull) ^
             static_cast<std::size_t>(k.forward);
    }
  };
  std::unordered_map<NearestKey, std::vector<std::uint32_t>, NearestKeyHash> nearest_tables_;
  // Has entries for the searched elements only; a child without children is not recorded, as it
  // costs nothing to look at again.
  std::unordered_map<const Compound*, std::unordered_map<const GumboNode*, bool>> subtree_memos_;
};

}  // namespace
}  // namespace selector_detail

using selector_detail::Matcher;

Selector::Selector(std::shared_ptr<const selector_detail::Program> program) : program_(std::move(program)) {}

std::string_view Selector::text() const {
  // The view points into the shared program and is valid as long as a Selector holds it. A
  // Selector without a program gives an empty text.
  return program_ ? std::string_view(program_->text) : std::string_view();
}

Result<Selector> compile_selector(std::string_view text) {
  // Checked first because the parser copies bytes of multi-byte characters unexamined; names and
  // error messages rely on the input being well formed.
  if (!is_valid_utf8(text)) return Error("selector is not valid UTF-8");
  auto program = std::make_shared<selector_detail::Program>();
  program->text = std::string(text);
  // Parses the Program's own copy, so nothing refers to the caller's text afterwards. If parsing
  // fails, the half-filled Program is dropped and only the error is returned.
  selector_detail::Parser parser(program->text, *program);
  MLK_TRY(parser.run());
  return Selector(std::move(program));
}

namespace {

// One depth-first walk of the subtree of `root` for several matchers;
// `found(i, element)` gets each match of matcher i and returns false to stop.
template <class Found>
void walk_matching(const GumboNode* root, std::vector<Matcher>& matchers, Found&& found) {
  // begin() has to run before the first test(), since it finds the chains and enters the ancestors
  // of `root`.
  for (Matcher& m : matchers) m.begin(root);
  auto visit = [&](const GumboNode* e) {
    for (std::size_t i = 0; i < matchers.size(); ++i) {
      if (matchers[i].test(e) && !found(i, e)) return false;
    }
    return true;
  };
  // The root is a candidate too when it is an element; a document node is only walked through.
  if (is_element(root) && !visit(root)) return;
  // `entered` records whether enter() was called for this node, so that leave() is called exactly
  // as often. A document at the top has children but was not entered.
  struct Frame {
    const GumboVector* children;
    unsigned next;
    bool entered;
  };
  std::vector<Frame> frames;
  auto descend = [&](const GumboNode* e) {
    const GumboVector& children = node_children(e);
    // An element without children needs no levels, so enter() and leave() are both skipped for it.
    if (children.length == 0) return;
    const bool entered = is_element(e);
    if (entered) {
      for (Matcher& m : matchers) m.enter(e);
    }
    frames.push_back({&children, 0, entered});
  };
  descend(root);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next >= frame.children->length) {
      if (frame.entered) {
        for (Matcher& m : matchers) m.leave();
      }
      frames.pop_back();
      continue;
    }
    // The position moves on before descend(), which may grow `frames` and leave `frame` dangling.
    const auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
    if (!is_element(node)) continue;
    // Ends the whole walk with the matchers' levels still in place, which is harmless as the
    // callers discard the matchers afterwards.
    if (!visit(node)) return;
    descend(node);
  }
}

}  // namespace

// Matches come in document order and may include `root` itself. A limit of 0 returns nothing
// without starting the walk.
std::vector<const GumboNode*> select(const GumboNode* root, const Selector& selector, std::size_t limit) {
  std::vector<const GumboNode*> out;
  const selector_detail::Program* program = selector.program();
  if (program == nullptr || root == nullptr || limit == 0) return out;
  std::vector<Matcher> matchers;
  matchers.emplace_back(*program);
  walk_matching(root, matchers, [&](std::size_t, const GumboNode* e) {
    out.push_back(e);
    // Checked after the element has been added, so the walk stops right at the limit-th match and
    // the rest of the tree is not visited.
    return out.size() < limit;
  });
  return out;
}

// Runs many selectors in a single walk. The result has one entry per selector in the given order,
// and a null or empty selector keeps its place with an empty entry.
std::vector<std::vector<const GumboNode*>> select_many(const GumboNode* root,
                                                       std::span<const Selector* const> selectors) {
  std::vector<std::vector<const GumboNode*>> out(selectors.size());
  if (root == nullptr) return out;
  std::vector<Matcher> matchers;
  // Skipped selectors get no matcher, so matcher numbers and selector numbers can differ; this
  // maps the first to the second.
  std::vector<std::size_t> slot;
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (selectors[i] == nullptr || selectors[i]->program() == nullptr) continue;
    matchers.emplace_back(*selectors[i]->program());
    slot.push_back(i);
  }
  if (matchers.empty()) return out;
  walk_matching(root, matchers, [&](std::size_t i, const GumboNode* e) {
    out[slot[i]].push_back(e);
    return true;
  });
  return out;
}

// Stops at the first match in document order, so the cost depends on how early it occurs.
const GumboNode* select_first(const GumboNode* root, const Selector& selector) {
  std::vector<const GumboNode*> one = select(root, selector, 1);
  return one.empty() ? nullptr : one.front();
}

bool matches(const GumboNode* element, const Selector& selector) {
  const selector_detail::Program* program = selector.program();
  if (program == nullptr || !is_element(element)) return false;
  // A fresh matcher for each call means that caches are not carried over. For testing many
  // elements of one tree, select shares them across the walk.
  Matcher matcher(*program);
  return matcher.matches_top(element);
}

}  // namespace mlk
