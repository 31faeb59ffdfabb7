/*
 * Decodes, checks and encodes UTF-8, and handles white space, ASCII letter case and decimal
 * numbers. Validation, lossy decoding and the multi-byte white-space tests all go through
 * decode_utf8_at, which reports malformed input as U+FFFD with a length of at least 1, so loops
 * over it keep advancing. The trimming functions return views into the caller's text, which must
 * outlive them.
 */
#include "util/text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <limits>

namespace mlk {

namespace {

// White_Space among the ASCII bytes: tab to carriage return, and space.
constexpr bool ascii_white_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// True for the ASCII bytes that are not white space.
constexpr auto kAsciiWord = [] {
  // Entries from 0x80 up stay false, so a run of word bytes also stops at the first byte of a
  // multi-byte sequence.
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x80; ++b) table[b] = !ascii_white_space(static_cast<unsigned char>(b));
  return table;
}();

}  // namespace

bool is_white_space(char32_t cp) {
  // The cast is lossless only because of the bound: U+0120 cut to a byte would look like a space.
  if (cp <= 0x20) return ascii_white_space(static_cast<unsigned char>(cp));
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Requires pos < s.size(). The lead byte fixes how many continuation bytes follow, and each adds
// six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
char32_t decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  // These bounds are narrowed for the second byte only: after E0 and F0 to refuse overlong forms,
  // after ED to refuse surrogates, after F4 to refuse values above U+10FFFF.
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    // Stray continuation bytes and the leads C0, C1 and F5 to FF land here and use up one byte.
    length = 1;
    return 0xFFFD;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < lower || b > upper) break;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The offending byte is not consumed: E2 82 41 gives length 2, and 41 is decoded next as a
  // letter.
  if (i <= need) {
    length = i;  // the maximal subpart: the lead byte and the valid continuation bytes
    return 0xFFFD;
  }
  length = need + 1;
  return cp;
}

// Expects a Unicode scalar value, since surrogates and values above U+10FFFF are not filtered out
// here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t word;
      // memcpy allows any alignment, and the mask is the same in every byte, so byte order does
      // not matter.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & kHighBits) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    if (decode_utf8_at(s, i, len) == 0xFFFD) {
      // U+FFFD itself is valid (EF BF BD); anything else reporting it is not.
      if (len != 3 || s.substr(i, 3) != "\xEF\xBF\xBD") return i;
    }
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

// Each malformed stretch becomes one U+FFFD, so the result can outgrow the input: a lone FF turns
// into three bytes.
std::string decode_utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    const char32_t cp = decode_utf8_at(s, i, len);
    if (cp == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  return out;
}

namespace {

// Length of the white-space code point starting at i, or 0.
std::size_t white_space_len_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return ascii_white_space(b) ? 1 : 0;
  // Non-ASCII white space starts with one of these four leads, so other text skips the decoding.
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
  std::size_t len;
  const char32_t cp = decode_utf8_at(s, i, len);
  if (cp == 0xFFFD) return 0;
  return is_white_space(cp) ? len : 0;
}

// Length of the white-space code point ending just before `end`, or 0.
std::size_t white_space_len_before(std::string_view s, std::size_t end) {
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return ascii_white_space(last) ? 1 : 0;
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    const std::size_t start = end - len;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      // The sequence must end exactly at `end`: in C2 A0 80 the no-break space is two bytes long,
      // not three, so the stray 80 is kept.
      return white_space_len_at(s, start) == len ? len : 0;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    const std::size_t n = white_space_len_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = white_space_len_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string normalize_whitespace(std::string_view s) {
  // The result is never longer than the text (a run of white space becomes at
  // most one space): it is written in place, without a check per byte.
  std::string out(s.size(), '\0');
  char* const begin = out.data();
  char* o = begin;
  bool pending_space = false;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // A run of ASCII bytes that are not white space is copied in one go.
    std::size_t j = i;
    while (j < n && kAsciiWord[static_cast<unsigned char>(s[j])]) ++j;
    if (j > i) {
      if (pending_space) {
        *o++ = ' ';
        pending_space = false;
      }
      std::memcpy(o, s.data() + i, j - i);
      o += j - i;
      i = j;
      if (i >= n) break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    // An ASCII byte here must be white space, because the run above stopped at it.
    const std::size_t ws = b < 0x80 ? 1 : white_space_len_at(s, i);
    if (ws > 0) {
      // The space is only noted, then written before the next kept byte, so leading and trailing
      // white space vanish: "  a \t b " becomes "a b".
      pending_space = o != begin;
      i += ws;
      continue;
    }
    if (pending_space) {
      *o++ = ' ';
      pending_space = false;
    }
    *o++ = static_cast<char>(b);
    // Copies one byte only; the continuation bytes follow in later rounds, as none of them can
    // start white space.
    ++i;
  }
  out.resize(static_cast<std::size_t>(o - begin));
  return out;
}

// Strips spaces and tabs only; line breaks and Unicode spaces stay.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Bytes outside A to Z are untouched, so UTF-8 sequences survive.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: after 1844674407370955161 a final 5 still fits,
    // giving the 64-bit maximum, while a 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace mlk
