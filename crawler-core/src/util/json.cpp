/*
 * Reads JSON text in one forward pass, tracking open containers on an explicit stack instead of by
 * recursion. The scanner checks the text and calls an event handler as it goes; read_json plugs in
 * a builder that assembles a JsonValue tree, while read_json_events passes on the caller's
 * handler. A failure travels as a fixed description and a byte offset, and becomes a line and
 * column only once the scan has stopped. Events already delivered are not undone by a later error,
 * so a handler's results count only when the read succeeds.
 */
#include "util/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "util/text.h"

namespace mlk {

// ---------------------------------------------------------------------------
// JsonValue

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.type_ = JsonType::boolean;
  v.scalar_.b = b;
  return v;
}

// A given text is kept as the number's spelling and is not checked against x; an empty one is
// replaced by the decimal form of x.
JsonValue JsonValue::number_u64(std::uint64_t x, std::string text) {
  JsonValue v;
  v.type_ = JsonType::number;
  v.number_kind_ = JsonNumberKind::unsigned_integer;
  v.scalar_.u64 = x;
  v.text_ = text.empty() ? std::to_string(x) : std::move(text);
  return v;
}

JsonValue JsonValue::number_i64(std::int64_t x, std::string text) {
  // Non-negative values take the unsigned form, so 5 is stored the same way from either factory
  // and the signed kind made here implies a value below zero.
  if (x >= 0) return number_u64(static_cast<std::uint64_t>(x), std::move(text));
  JsonValue v;
  v.type_ = JsonType::number;
  v.number_kind_ = JsonNumberKind::signed_integer;
  v.scalar_.i64 = x;
  v.text_ = text.empty() ? std::to_string(x) : std::move(text);
  return v;
}

JsonValue JsonValue::number_f64(double x, std::string text) {
  JsonValue v;
  v.type_ = JsonType::number;
  v.number_kind_ = JsonNumberKind::floating;
  v.scalar_.f64 = x;
  if (text.empty()) {
    // to_chars without a precision gives the shortest text that reads back as the same double, at
    // most 24 characters, so 32 bytes are enough.
    std::array<char, 32> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x);
    text.assign(buf.data(), r.ptr);
  }
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.type_ = JsonType::string;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::array() { return array(std::vector<JsonValue>{}); }

JsonValue JsonValue::object() { return object(std::vector<JsonMember>{}); }

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.type_ = JsonType::array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue v;
  v.type_ = JsonType::object;
  v.members_ = std::move(members);
  return v;
}

// Integers beyond 2^53 in magnitude may be rounded here; the stored text still has their exact
// digits.
double JsonValue::as_double() const {
  switch (number_kind_) {
    case JsonNumberKind::unsigned_integer: return static_cast<double>(scalar_.u64);
    case JsonNumberKind::signed_integer: return static_cast<double>(scalar_.i64);
    case JsonNumberKind::floating: return scalar_.f64;
  }
  return scalar_.f64;
}

// Searches linearly and returns the first match, so {"a":1,"a":2} yields 1 for "a". Null means
// either no such key or not an object. The pointer refers into this value and must not outlive it.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (type_ != JsonType::object) return nullptr;
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Errors

std::string format_json_error(const JsonError& error) {
  std::string out = error.description;
  out += " at line ";
  out += std::to_string(error.line);
  out += " column ";
  out += std::to_string(error.column);
  return out;
}

// Counts lines by walking the text from its start, which is affordable because it runs once per
// failed read. For "[1,\n]" and offset 5, the newline at index 3 sets line_start to 4, giving
// column 1.
JsonError json_error_at(std::string description, std::string_view text, std::size_t offset) {
  JsonError e;
  e.description = std::move(description);
  offset = std::min(offset, text.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  // Counts bytes, not characters, so a two-byte UTF-8 letter moves the column by two.
  e.column = offset - line_start;
  return e;
}

namespace {

// These views refer to string literals, which live for the whole program, so a Failure can hold
// one without copying or allocating.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Positions follow one convention: an error about a byte that was consumed
// is reported just past it (`fail`), an error found by looking at the next
// byte is reported just past that byte (`fail_peek`), which at the end of the
// input is the end itself. Either way the column is the count of bytes from
// the line start to the reported offset.
struct Failure {
  std::string_view description;
  std::size_t offset;
};

// The one scanner behind both reading modes: it checks the text and hands
// each part to a JsonEventHandler. It holds only the kinds of the open
// containers and a scratch string for the string being read.
class Scanner {
 public:
  // The text, options and handler are held by reference or view and must outlive the scanner. The
  // position is not rewound, so each scanner serves one run.
  Scanner(std::string_view text, const JsonReadOptions& options, JsonEventHandler& handler)
      : s_(text), options_(options), handler_(handler) {}

  // True when the text is one valid value; otherwise failure() tells why.
  bool run();
  const Failure& failure() const { return failure_; }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Requires that at_end() is false. The unsigned cast keeps bytes from 0x80 up from comparing as
  // negative numbers.
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }
  // Returns false so that callers can record the failure and leave in one statement. The false
  // then passes up through the parse methods to run(), which leaves failure_ as first set.
  bool fail(std::string_view d) {
    failure_ = {d, i_};
    return false;
  }
  bool fail_peek(std::string_view d) {
    // The clamp keeps the offset within the text when there is no next byte.
    failure_ = {d, std::min(i_ + 1, s_.size())};
    return false;
  }

  bool parse_ident(std::string_view rest);
  bool parse_number(JsonNumber& out);
  // Reads a string whose opening quote was consumed.
  bool parse_string(std::string& out);
  bool parse_hex4(std::uint32_t& out);
  bool parse_escape(std::string& out);

  std::string_view s_;
  const JsonReadOptions& options_;
  JsonEventHandler& handler_;
  std::size_t i_ = 0;
  Failure failure_{};
  // Reused between strings to save allocations. Handlers get a view of it that the next string or
  // key overwrites, so they must copy whatever they keep.
  std::string scratch_;  // the string or key just read
};

// The caller has consumed the first letter and passes the rest. What follows the word is not
// checked here: in "nulls" the word is accepted and the "s" is then rejected by the state that
// follows a value.
bool Scanner::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return fail(kEofValue);
    const char c = s_[i_++];
    if (c != expected) return fail(kExpectedIdent);
  }
  return true;
}

// Must start at '-' or a digit. Checks the JSON grammar by hand first, since from_chars would also
// accept forms such as "01", then converts the accepted slice. out.text is a view into the input,
// not a copy.
bool Scanner::parse_number(JsonNumber& out) {
  const std::size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++i_;
  }
  if (at_end()) return fail(kEofValue);
  const char first = s_[i_++];
  bool nonzero_digit = false;
  if (first == '0') {
    // A leading zero must stand alone, so "01" fails just past the "1", at offset 2.
    if (!at_end() && peek() >= '0' && peek() <= '9') return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    nonzero_digit = true;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
  } else {
    return fail(kInvalidNumber);
  }
  // Marks the end of the integer digits, needed later to find the decimal magnitude if the
  // conversion goes out of range.
  const std::size_t int_end = i_;
  bool is_float = false;
  if (!at_end() && peek() == '.') {
    ++i_;
    is_float = true;
    if (at_end()) return fail_peek(kEofValue);
    if (!(peek() >= '0' && peek() <= '9')) return fail_peek(kInvalidNumber);
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      // Any non-zero digit makes the number non-zero; "0.00" leaves the flag false, so even a huge
      // exponent gives zero.
      if (peek() != '0') nonzero_digit = true;
      ++i_;
    }
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++i_;
    is_float = true;
    bool positive_exp = true;
    if (!at_end() && (peek() == '+' || peek() == '-')) {
      positive_exp = peek() == '+';
      ++i_;
    }
    if (at_end()) return fail(kEofValue);
    const char d = s_[i_++];
    if (!(d >= '0' && d <= '9')) return fail(kInvalidNumber);
    std::int64_t exp = d - '0';
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      exp = exp * 10 + (peek() - '0');
      ++i_;
      // Testing after each digit also keeps exp from overflowing: it is at most 2^31-1 before the
      // next step, so ten times that plus nine fits easily in 64 bits.
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: infinite unless the number is zero or
        // the exponent negative, in which case it is zero.
        if (nonzero_digit && positive_exp) return fail(kNumberOutOfRange);
        while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
        out = JsonNumber{};
        out.kind = JsonNumberKind::floating;
        out.f64 = negative ? -0.0 : 0.0;
        out.text = s_.substr(start, i_ - start);
        return true;
      }
    }
  }
  const std::string_view text = s_.substr(start, i_ - start);
  out = JsonNumber{};
  out.text = text;
  // Integers keep full 64-bit precision where they fit: 18446744073709551615 stays unsigned, while
  // 18446744073709551616 drops through to the double conversion. The negative limit is
  // -9223372036854775808.
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), u);
      if (r.ec == std::errc()) {
        out.kind = JsonNumberKind::unsigned_integer;
        out.u64 = u;
        return true;
      }
    } else {
      std::int64_t x = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), x);
      if (r.ec == std::errc()) {
        if (x >= 0) {  // "-0"
          // The value becomes plain zero, and the minus sign survives only in out.text.
          out.kind = JsonNumberKind::unsigned_integer;
          out.u64 = static_cast<std::uint64_t>(x);
        } else {
          out.kind = JsonNumberKind::signed_integer;
          out.i64 = x;
        }
        return true;
      }
    }
    // Too large for 64 bits: held as a double.
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars reports overflow and underflow with the same code and leaves d unset, so the two
  // must be told apart here. A zero never gets this far, so a non-zero digit exists. "1e400" has
  // magnitude 1 + 400 = 401 and is an error; "1e-400" has 1 - 400 = -399 and becomes zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decided by the decimal magnitude (the position of
    // the first non-zero digit relative to the decimal point, plus the
    // exponent).
    const std::size_t digits_begin = start + (negative ? 1 : 0);
    std::int64_t magnitude = 0;
    if (s_[digits_begin] != '0') {
      // With a non-zero leading digit the magnitude is the number of integer digits: 3 for
      // "123.4".
      magnitude = static_cast<std::int64_t>(int_end - digits_begin);
    } else {
      std::size_t k = int_end + 1;  // after the '.', when there is one
      while (k < i_ && s_[k] == '0') ++k;
      // Counts the zeros after the point as negative: "0.00012" gives -3.
      magnitude = -static_cast<std::int64_t>(k - (int_end + 1));
    }
    const auto epos = text.find_first_of("eE");
    if (epos != std::string_view::npos) {
      std::size_t k = epos + 1;
      const bool neg_exp = text[k] == '-';
      if (text[k] == '+' || text[k] == '-') ++k;
      std::int64_t e = 0;
      // from_chars takes no plus sign, so the sign was skipped above. The value fits, because
      // exponents beyond 32 bits have already returned.
      std::from_chars(text.data() + k, text.data() + text.size(), e);
      magnitude += neg_exp ? -e : e;
    }
    if (magnitude > 0) return fail(kNumberOutOfRange);
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || std::isinf(d)) {
    return fail(kNumberOutOfRange);
  }
  out.kind = JsonNumberKind::floating;
  out.f64 = d;
  return true;
}

// Reads exactly four hex digits of either case. With fewer than four bytes left it reports the end
// of the input, even if one of those bytes is not a hex digit.
bool Scanner::parse_hex4(std::uint32_t& out) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail(kEofString);
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s_[i_++];
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    else return fail(kInvalidEscape);
    n = (n << 4) | d;
  }
  out = n;
  return true;
}

// Starts after the backslash and appends the decoded character to out as UTF-8.
bool Scanner::parse_escape(std::string& out) {
  if (at_end()) return fail(kEofString);
  const char c = s_[i_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail(kInvalidEscape);
  }
  std::uint32_t n = 0;
  if (!parse_hex4(n)) return false;
  // A low surrogate is only valid as the second half of a pair, so it cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(kLoneSurrogate);
  if (n >= 0xD800 && n <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail(kEofString);
      if (s_[i_++] != expected) return fail(kEndOfHexEscape);
    }
    std::uint32_t n2 = 0;
    if (!parse_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneSurrogate);
    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  append_utf8(out, static_cast<char32_t>(n));
  return true;
}

// Copies unescaped stretches in one go and stops only at a quote, a backslash or a control byte.
bool Scanner::parse_string(std::string& out) {
  out.clear();
  bool valid_utf8 = true;
  while (true) {
    const std::size_t run_start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ > run_start) {
      const std::string_view run = s_.substr(run_start, i_ - run_start);
      // Each run can be checked alone because runs end at ASCII bytes, which cannot occur inside a
      // multi-byte UTF-8 sequence.
      if (valid_utf8 && !is_valid_utf8(run)) valid_utf8 = false;
      out.append(run);
    }
    if (at_end()) return fail(kEofString);
    const auto c = static_cast<unsigned char>(s_[i_++]);
    if (c == '"') break;
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    return fail(kControlCharacter);
  }
  // Bad UTF-8 is reported only after the closing quote, so an invalid escape, a control character
  // or a missing quote later in the string is reported instead.
  if (!valid_utf8) return fail(kInvalidCodePoint);
  return true;
}

// A state machine that returns true only from after_value with no container open. Nesting grows
// the vector on the heap, not the call stack. For "[1]" the states are value, array_first, value,
// after_value for the 1, then after_value for the array.
bool Scanner::run() {
  // The open containers, innermost last: true for an array.
  std::vector<bool> open;

  // States of the loop: expecting a value, or having just completed one.
  enum class Next { value, after_value, array_first, object_first, object_key };
  Next next = Next::value;

  while (true) {
    switch (next) {
      case Next::value: {
        skip_ws();
        if (at_end()) return fail_peek(kEofValue);
        // Spans are half-open: begin is the value's first byte and i_, once it is read, is the
        // byte after its last.
        const std::size_t begin = i_;
        const char c = s_[i_];
        switch (c) {
          case 'n':
            ++i_;
            if (!parse_ident("ull")) return false;
            handler_.null_value({begin, i_});
            break;
          case 't':
            ++i_;
            if (!parse_ident("rue")) return false;
            handler_.bool_value(true, {begin, i_});
            break;
          case 'f':
            ++i_;
            if (!parse_ident("alse")) return false;
            handler_.bool_value(false, {begin, i_});
            break;
          case '"':
            ++i_;
            if (!parse_string(scratch_)) return false;
            handler_.string_value(scratch_, {begin, i_});
            break;
          case '[':
          case '{':
            // Checked before the bracket is consumed, so with max_depth 2 "[[1]]" passes and "[[["
            // fails at the third bracket.
            if (open.size() >= options_.max_depth) return fail_peek(kRecursionLimit);
            ++i_;
            open.push_back(c == '[');
            if (c == '[') {
              handler_.begin_array(begin);
              next = Next::array_first;
            } else {
              handler_.begin_object(begin);
              next = Next::object_first;
            }
            // Skips the switch to after_value below, since the container has only been opened.
            continue;
          default: {
            if (c != '-' && !(c >= '0' && c <= '9')) return fail_peek(kExpectedValue);
            JsonNumber number;
            if (!parse_number(number)) return false;
            handler_.number_value(number, {begin, i_});
          }
        }
        next = Next::after_value;
        break;
      }

      case Next::after_value: {
        if (open.empty()) {
          // Only whitespace may follow the outermost value, so "1 2" fails at the "2".
          skip_ws();
          if (!at_end()) return fail_peek(kTrailingCharacters);
          return true;
        }
        const bool in_array = open.back();
        skip_ws();
        if (at_end()) return fail_peek(in_array ? kEofList : kEofObject);
        const char c = s_[i_];
        if (c == (in_array ? ']' : '}')) {
          ++i_;
          open.pop_back();
          if (in_array) handler_.end_array(i_);
          else handler_.end_object(i_);
          break;  // the container is the value just completed
        }
        if (c != ',') return fail_peek(in_array ? kExpectedListEnd : kExpectedObjectEnd);
        ++i_;
        skip_ws();
        if (at_end()) return fail_peek(kEofValue);
        // Tested before the next element is expected, so "[1,]" is reported as a trailing comma
        // instead of a missing value.
        if (s_[i_] == (in_array ? ']' : '}')) return fail_peek(kTrailingComma);
        if (in_array) {
          next = Next::value;
        } else {
          if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
          next = Next::object_key;
        }
        break;
      }

      // Separate from the value state because a closing bracket is allowed straight after the
      // opening one but not after a comma.
      case Next::array_first: {
        skip_ws();
        if (at_end()) return fail_peek(kEofList);
        if (s_[i_] == ']') {
          ++i_;
          open.pop_back();
          handler_.end_array(i_);
          next = Next::after_value;
        } else {
          next = Next::value;
        }
        break;
      }

      case Next::object_first: {
        skip_ws();
        if (at_end()) return fail_peek(kEofObject);
        const char c = s_[i_];
        if (c == '}') {
          ++i_;
          open.pop_back();
          handler_.end_object(i_);
          next = Next::after_value;
        } else if (c == '"') {
          next = Next::object_key;
        } else {
          return fail_peek(kKeyMustBeString);
        }
        break;
      }

      case Next::object_key: {
        // At the opening quote of a key.
        ++i_;
        if (!parse_string(scratch_)) return false;
        // Taken before whitespace is skipped, so the offset lies just past the closing quote even
        // in {"a" : 1}.
        const std::size_t key_end = i_;
        skip_ws();
        if (at_end()) return fail_peek(kEofObject);
        if (s_[i_] != ':') return fail_peek(kExpectedColon);
        ++i_;
        // Sent only once the colon is seen, so a handler gets no key whose colon is missing.
        // scratch_ still holds the key, as no string has been read since.
        handler_.key(scratch_, key_end);
        next = Next::value;
        break;
      }
    }
  }
}

// Builds the JsonValue tree from the scanner's events.
class TreeBuilder final : public JsonEventHandler {
 public:
  // The value read; valid once the scanner succeeded.
  JsonValue take_root() { return std::move(root_); }

  void begin_object(std::size_t begin) override { open(false, begin); }
  void begin_array(std::size_t begin) override { open(true, begin); }
  void end_object(std::size_t end) override { close(end); }
  void end_array(std::size_t end) override { close(end); }
  void key(std::string_view key, std::size_t key_end) override {
    Frame& top = stack_.back();
    // Copies the key, because the view refers to the scanner's scratch string, which a string
    // value would overwrite.
    top.key.assign(key);
    top.key_end = key_end;
  }
  void string_value(std::string_view value, JsonSpan span) override {
    add(JsonValue::string(std::string(value)), span);
  }
  void number_value(const JsonNumber& n, JsonSpan span) override {
    std::string text(n.text);
    switch (n.kind) {
      case JsonNumberKind::unsigned_integer: add(JsonValue::number_u64(n.u64, std::move(text)), span); break;
      case JsonNumberKind::signed_integer: add(JsonValue::number_i64(n.i64, std::move(text)), span); break;
      case JsonNumberKind::floating: add(JsonValue::number_f64(n.f64, std::move(text)), span); break;
    }
  }
  void bool_value(bool value, JsonSpan span) override { add(JsonValue::boolean(value), span); }
  void null_value(JsonSpan span) override { add(JsonValue(), span); }

 private:
  // An open array or object. Its elements collect on the shared scratch
  // stacks from `first` on and move into one exactly sized vector when the
  // container closes, so each container costs a single allocation.
  struct Frame {
    bool is_array = true;
    std::size_t begin = 0;   // offset of the opening bracket
    std::size_t first = 0;   // index into items_ or members_
    std::string key;         // the pending member key (objects)
    std::size_t key_end = 0;
  };

  void open(bool is_array, std::size_t begin) {
    Frame f;
    f.is_array = is_array;
    f.begin = begin;
    // Remembers where this container's elements will begin; anything below that index belongs to
    // containers further out.
    f.first = is_array ? items_.size() : members_.size();
    stack_.push_back(std::move(f));
  }

  // Moves this container's elements off the shared stack into a vector of their own. When the
  // inner array of [1,[2,3]] closes, items_ holds 1, 2, 3 and first is 1, so 2 and 3 move out and
  // the finished array is pushed after the 1.
  void close(std::size_t end) {
    Frame& frame = stack_.back();
    JsonValue v;
    if (frame.is_array) {
      const auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.first);
      v = JsonValue::array(std::vector<JsonValue>(std::make_move_iterator(first),
                                                  std::make_move_iterator(items_.end())));
      // Drops the moved-from elements so that the stack again ends with the outer container's own.
      items_.erase(first, items_.end());
    } else {
      const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.first);
      v = JsonValue::object(std::vector<JsonMember>(std::make_move_iterator(first),
                                                    std::make_move_iterator(members_.end())));
      members_.erase(first, members_.end());
    }
    // The span is copied out and the frame popped before add(), which must see the parent as the
    // top of the stack. The frame reference is dead after the pop.
    const JsonSpan span{frame.begin, end};
    stack_.pop_back();
    add(std::move(v), span);
  }

  // A completed value goes to the open container, or becomes the root.
  void add(JsonValue v, JsonSpan span) {
    v.set_source_span(span.begin, span.end);
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.is_array) {
      items_.push_back(std::move(v));
    } else {
      // Takes the key stored by the preceding key() call. Duplicate keys are all kept, in input
      // order.
      members_.push_back(JsonMember{std::move(top.key), std::move(v), top.key_end});
    }
  }

  std::vector<Frame> stack_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
  JsonValue root_;
};

// Runs the scanner; on failure returns the formatted error and fills
// `error_out`.
std::optional<Error> scan(std::string_view text, JsonEventHandler& handler, const JsonReadOptions& options,
                          JsonError* error_out) {
  Scanner scanner(text, options, handler);
  if (scanner.run()) return std::nullopt;
  JsonError e = json_error_at(std::string(scanner.failure().description), text, scanner.failure().offset);
  // Formats the message before e is moved into error_out, as the move would empty its description.
  // On success error_out is left untouched.
  Error error(format_json_error(e));
  if (error_out) *error_out = std::move(e);
  return error;
}

}  // namespace

// On failure the partly built tree is dropped with the builder and only the error is returned.
Result<JsonValue> read_json(std::string_view text, const JsonReadOptions& options,
                            JsonError* error_out) {
  TreeBuilder builder;
  if (std::optional<Error> error = scan(text, builder, options, error_out)) return std::move(*error);
  return builder.take_root();
}

// Builds no tree, so the memory used by the reader itself depends on nesting depth and the longest
// string, not on the number of values.
Status read_json_events(std::string_view text, JsonEventHandler& handler, const JsonReadOptions& options,
                        JsonError* error_out) {
  if (std::optional<Error> error = scan(text, handler, options, error_out)) return std::move(*error);
  return ok();
}

}  // namespace mlk
