#include "parse/html_text_runs.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "parse/html_document.h"
#include "util/text.h"

namespace mlk {

namespace {

// Code points the parser's input stage replaces with U+FFFD.
bool replaced_by_parser(char32_t cp) {
  return cp == 0 || (cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) ||
         (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE ||
         cp == 0xFFFD;
}

// 1 for the ASCII characters a plain run may hold: the printable ones but
// '&' and '<', tab and line feed.
constexpr auto kPlainAscii = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0x20; c < 0x7F; ++c) table[c] = c == '&' || c == '<' ? 0 : 1;
  table['\t'] = 1;
  table['\n'] = 1;
  return table;
}();

// Elements after whose start tag the tokenizer leaves its data state (or,
// for plaintext, never returns to it). Where the tree builder would not
// switch (inside SVG, say), skipping their text only replaces less.
enum class RawKind { none, until_end_tag, rest };

RawKind raw_kind(std::string_view lower_name) {
  static constexpr std::string_view kUntilEnd[] = {"script", "style",   "textarea", "title",
                                                   "xmp",    "iframe",  "noembed",  "noframes"};
  if (lower_name == "plaintext") return RawKind::rest;
  for (std::string_view n : kUntilEnd) {
    if (lower_name == n) return RawKind::until_end_tag;
  }
  return RawKind::none;
}

// Finds the data-state text of a source the way the HTML tokenizer reads it,
// and the plain runs in that text. Where it is unsure it stops or skips:
// text it does not take stays as it is.
class RunFinder {
 public:
  explicit RunFinder(std::string_view s) : s_(s) {}

  std::vector<std::pair<std::uint32_t, std::uint32_t>> find() {
    std::size_t i = 0;
    while (i < s_.size()) {
      const std::size_t lt = s_.find('<', i);
      text(i, lt == std::string_view::npos ? s_.size() : lt);
      if (lt == std::string_view::npos) break;
      i = markup(lt);
    }
    return std::move(runs_);
  }

 private:
  static constexpr std::size_t kEnd = std::string_view::npos;

  // Data-state text [a, b): the plain runs in it.
  void text(std::size_t a, std::size_t b) {
    std::size_t p = a;
    while (p < b) {
      const std::size_t start = p;
      std::size_t length = 0;
      for (;;) {
        while (p < b && kPlainAscii[static_cast<unsigned char>(s_[p])] != 0) ++p;
        if (p >= b || static_cast<unsigned char>(s_[p]) < 0x80 || (length = plain_at(p)) == 0) break;
        p += length;
      }
      if (p > start) run(start, p);
      if (p >= b) break;
      // A byte that ends a run. After '&' the tokenizer may read a
      // character reference, made of letters, digits, '#' and ';': those
      // stay as they are.
      if (s_[p++] == '&') {
        while (p < b && (is_ascii_alpha(s_[p]) || (s_[p] >= '0' && s_[p] <= '9') || s_[p] == '#' || s_[p] == ';')) ++p;
      }
    }
  }

  // The length of the plain character at `p`, or 0.
  std::size_t plain_at(std::size_t p) const {
    const auto c = static_cast<unsigned char>(s_[p]);
    if (c < 0x80) return kPlainAscii[c];
    std::size_t length = 1;
    const char32_t cp = decode_utf8_at(s_, p, length);
    return replaced_by_parser(cp) ? 0 : length;
  }

  void run(std::size_t a, std::size_t b) {
    while (a < b && is_html_space(s_[a])) ++a;
    while (b > a && is_html_space(s_[b - 1])) --b;
    if (b - a >= kMinStandInRun) runs_.emplace_back(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
  }

  bool at(std::size_t i, std::string_view what) const { return s_.compare(i, what.size(), what) == 0; }

  // The markup starting with the '<' at `lt`; returns where data-state text
  // resumes (the source's end to stop).
  std::size_t markup(std::size_t lt) {
    const std::size_t n = s_.size();
    if (lt + 1 >= n) return n;
    const char c = s_[lt + 1];
    if (is_ascii_alpha(c)) return start_tag(lt + 1);
    if (c == '/') {
      if (lt + 2 >= n) return n;
      if (is_ascii_alpha(s_[lt + 2])) {
        std::size_t j = lt + 2;
        while (j < n && !is_html_space(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
        return attributes(j);
      }
      if (s_[lt + 2] == '>') return lt + 3;
      return after(s_.find('>', lt + 2), 1);  // a bogus comment
    }
    if (c == '!') {
      if (at(lt, "<!--")) return comment_end(lt);
      if (at(lt, "<![CDATA[")) return after(s_.find("]]>", lt + 9), 3);
      return after(s_.find('>', lt + 2), 1);  // a doctype or a bogus comment
    }
    if (c == '?') return after(s_.find('>', lt + 1), 1);
    return lt + 1;  // the '<' is text
  }

  // The end of the comment opened by the "<!--" at `lt`: the first "-->"
  // ("<!-->" and "<!--->" included) or "--!>" after the opening.
  std::size_t comment_end(std::size_t lt) const {
    const std::size_t n = s_.size();
    for (std::size_t p = lt + 2;;) {
      const std::size_t q = s_.find("--", p);
      if (q == kEnd || q + 2 >= n) return n;
      if (s_[q + 2] == '>') return q + 3;
      if (q >= lt + 4 && s_[q + 2] == '!' && q + 3 < n && s_[q + 3] == '>') return q + 4;
      p = q + 1;
    }
  }

  std::size_t after(std::size_t found, std::size_t length) const {
    return found == kEnd ? s_.size() : found + length;
  }

  // A start tag whose name begins at `name`.
  std::size_t start_tag(std::size_t name) {
    const std::size_t n = s_.size();
    std::size_t j = name;
    while (j < n && !is_html_space(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    const std::size_t end = attributes(j);
    if (end >= n || j - name > 9) return end;
    char lower[10];
    for (std::size_t k = name; k < j; ++k) lower[k - name] = ascii_lower_char(s_[k]);
    const std::string_view tag(lower, j - name);
    switch (raw_kind(tag)) {
      case RawKind::none:
        return end;
      case RawKind::rest:
        return n;
      case RawKind::until_end_tag:
        return end_tag_of(tag, end);
    }
    return n;
  }

  // The "</name" (followed by white space, '/' or '>') at or after `from`,
  // name compared ASCII case-insensitively; the source's end when there is
  // none.
  std::size_t end_tag_of(std::string_view lower_name, std::size_t from) const {
    const std::size_t n = s_.size();
    for (std::size_t p = s_.find("</", from); p != kEnd; p = s_.find("</", p + 2)) {
      const std::size_t q = p + 2 + lower_name.size();
      if (q >= n) return n;
      bool same = true;
      for (std::size_t k = 0; k < lower_name.size() && same; ++k) {
        same = ascii_lower_char(s_[p + 2 + k]) == lower_name[k];
      }
      if (same && (is_html_space(s_[q]) || s_[q] == '/' || s_[q] == '>')) return p;
    }
    return n;
  }

  // The attributes of a tag after its name, up to and including the '>'
  // that ends the tag; returns the position after it.
  std::size_t attributes(std::size_t j) const {
    enum State { before_name, name, after_name, before_value, double_quoted, single_quoted, unquoted, after_quoted };
    State st = before_name;
    const std::size_t n = s_.size();
    for (; j < n; ++j) {
      const char c = s_[j];
      switch (st) {
        case before_name:
          if (c == '>') return j + 1;
          if (!is_html_space(c) && c != '/') st = name;
          break;
        case name:
          if (is_html_space(c)) {
            st = after_name;
          } else if (c == '/') {
            st = before_name;
          } else if (c == '=') {
            st = before_value;
          } else if (c == '>') {
            return j + 1;
          }
          break;
        case after_name:
          if (c == '/') {
            st = before_name;
          } else if (c == '=') {
            st = before_value;
          } else if (c == '>') {
            return j + 1;
          } else if (!is_html_space(c)) {
            st = name;
          }
          break;
        case before_value:
          if (c == '"') {
            st = double_quoted;
          } else if (c == '\'') {
            st = single_quoted;
          } else if (c == '>') {
            return j + 1;
          } else if (!is_html_space(c)) {
            st = unquoted;
          }
          break;
        case double_quoted:
          if (c == '"') st = after_quoted;
          break;
        case single_quoted:
          if (c == '\'') st = after_quoted;
          break;
        case unquoted:
          if (is_html_space(c)) {
            st = before_name;
          } else if (c == '>') {
            return j + 1;
          }
          break;
        case after_quoted:
          if (c == '>') return j + 1;
          st = (is_html_space(c) || c == '/') ? before_name : name;
          break;
      }
    }
    return n;
  }

  std::string_view s_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;
};

// The markers tried: U+E000 to U+E0FF.
constexpr char32_t kFirstMarker = 0xE000;
constexpr std::size_t kMarkers = 256;

// Which of the markers `source` holds, as characters or as numeric character
// references ("&#57344;", "&#xE000"), in one pass each.
std::vector<bool> markers_in_use(std::string_view source) {
  std::vector<bool> used(kMarkers, false);
  auto mark = [&](std::uint64_t cp) {
    if (cp >= kFirstMarker && cp < kFirstMarker + kMarkers) used[cp - kFirstMarker] = true;
  };
  // U+E000..U+E0FF are EE 80 80 .. EE 83 BF.
  for (std::size_t p = source.find('\xEE'); p != std::string_view::npos; p = source.find('\xEE', p + 1)) {
    if (p + 2 >= source.size()) break;
    const auto b1 = static_cast<unsigned char>(source[p + 1]);
    const auto b2 = static_cast<unsigned char>(source[p + 2]);
    if (b1 >= 0x80 && b1 <= 0x83 && b2 >= 0x80 && b2 <= 0xBF) mark(0xE000 + ((b1 & 0x3Fu) << 6) + (b2 & 0x3Fu));
  }
  for (std::size_t p = source.find("&#"); p != std::string_view::npos; p = source.find("&#", p + 2)) {
    std::size_t q = p + 2;
    const bool hex = q < source.size() && (source[q] == 'x' || source[q] == 'X');
    if (hex) ++q;
    std::uint64_t value = 0;
    for (; q < source.size(); ++q) {
      const int d = hex ? hex_digit_value(source[q]) : (source[q] >= '0' && source[q] <= '9' ? source[q] - '0' : -1);
      if (d < 0) break;
      value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d), 0x110000);
    }
    mark(value);
  }
  return used;
}

std::size_t decimal_digits(std::size_t v) {
  std::size_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

}  // namespace

bool stand_in_text_runs(std::string_view source, TextRunStandIns& out) {
  if (source.size() > UINT32_MAX) return false;
  out.runs = RunFinder(source).find();
  if (out.runs.empty()) return false;

  // The marker: the first private-use character that is neither in the
  // source nor named by a character reference in it.
  const std::vector<bool> used = markers_in_use(source);
  const auto free = std::find(used.begin(), used.end(), false);
  if (free == used.end()) return false;
  out.marker.clear();
  append_utf8(out.marker, kFirstMarker + static_cast<char32_t>(free - used.begin()));

  out.width = decimal_digits(out.runs.size() - 1);
  std::size_t removed = 0;
  for (const auto& [a, b] : out.runs) removed += b - a;
  out.text.clear();
  out.text.reserve(source.size() - removed + out.runs.size() * (out.marker.size() + out.width));
  std::size_t copied = 0;
  char digits[24];
  for (std::size_t k = 0; k < out.runs.size(); ++k) {
    const auto [a, b] = out.runs[k];
    out.text.append(source.substr(copied, a - copied));
    out.text += out.marker;
    std::size_t v = k;
    for (std::size_t d = out.width; d-- > 0;) {
      digits[d] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    out.text.append(digits, out.width);
    copied = b;
  }
  out.text.append(source.substr(copied));
  return true;
}

bool restore_text_runs(GumboNode* document, std::string_view source, const TextRunStandIns& stand_ins,
                       TreeAllocator allocate, void* userdata) {
  const std::string_view marker = stand_ins.marker;
  const std::size_t width = stand_ins.width;
  std::vector<bool> seen(stand_ins.runs.size(), false);
  std::size_t found = 0;
  bool ok = true;
  std::string rebuilt;
  walk_descendants(document, [&](const GumboNode* node) {
    if (!ok) return false;
    if (node->type == GUMBO_NODE_COMMENT || node->type == GUMBO_NODE_CDATA) {
      if (std::string_view(node->v.text.text).find(marker) != std::string_view::npos) ok = false;
      return false;
    }
    if (node->type != GUMBO_NODE_TEXT && node->type != GUMBO_NODE_WHITESPACE) return true;
    const std::string_view text = node->v.text.text;
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return false;
    if (is_element(node->parent) && node->parent->v.element.tag == GUMBO_TAG_SCRIPT) {
      ok = false;
      return false;
    }
    rebuilt.clear();
    std::size_t copied = 0;
    for (; at != std::string_view::npos; at = text.find(marker, copied)) {
      const std::size_t digits = at + marker.size();
      if (digits + width > text.size()) {
        ok = false;
        return false;
      }
      std::size_t k = 0;
      for (std::size_t d = 0; d < width; ++d) {
        const char c = text[digits + d];
        if (c < '0' || c > '9') {
          ok = false;
          return false;
        }
        k = k * 10 + static_cast<std::size_t>(c - '0');
      }
      if (k >= seen.size() || seen[k]) {
        ok = false;
        return false;
      }
      seen[k] = true;
      ++found;
      rebuilt.append(text.substr(copied, at - copied));
      const auto [a, b] = stand_ins.runs[k];
      rebuilt.append(source.substr(a, b - a));
      copied = digits + width;
    }
    rebuilt.append(text.substr(copied));
    auto* copy = static_cast<char*>(allocate(userdata, rebuilt.size() + 1));
    if (copy == nullptr) {
      ok = false;
      return false;
    }
    std::memcpy(copy, rebuilt.data(), rebuilt.size());
    copy[rebuilt.size()] = '\0';
    const_cast<GumboNode*>(node)->v.text.text = copy;
    return false;
  });
  return ok && found == stand_ins.runs.size();
}

}  // namespace mlk
