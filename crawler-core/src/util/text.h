// Text helpers: the Unicode White_Space property, trimming and white-space
// normalisation, and UTF-8 validation with lossy repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mlk {

// True for exactly the code points of the Unicode White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// Removes White_Space from both ends. The input must be UTF-8; invalid bytes
// are kept as they are (they are not white space).
std::string_view trim_white_space(std::string_view text);

// Splits at White_Space, drops empty pieces and joins the rest with one U+0020.
std::string normalize_whitespace(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte of the first ill-formed sequence; none when
// the bytes are well-formed UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal subpart of an ill-formed
// sequence with U+FFFD, as the WHATWG Encoding Standard's decoder does.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes one code point at bytes[pos]. On success returns the code point and
// sets `length`; on an ill-formed sequence returns U+FFFD and sets `length` to
// the size of its maximal subpart (at least 1). pos must be < bytes.size().
char32_t decode_utf8_at(std::string_view bytes, std::size_t pos, std::size_t& length);

// Appends the UTF-8 encoding of cp (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// The value of an ASCII hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// HTML's white space: tab, line feed, form feed, carriage return and space.
constexpr bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII lower-casing of one byte; other bytes are kept.
constexpr char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Removes spaces and tabs from both ends (HTTP's optional white space).
std::string_view trim_blanks(std::string_view text);

// ASCII lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// A run of ASCII digits whose value fits 64 bits (up to 2^64 - 1) as a
// number; anything else, signs, white space and larger values included, is
// none.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace mlk
