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

JsonValue JsonValue::number_u64(std::uint64_t x, std::string text) {
  JsonValue v;
  v.type_ = JsonType::number;
  v.number_kind_ = JsonNumberKind::unsigned_integer;
  v.scalar_.u64 = x;
  v.text_ = text.empty() ? std::to_string(x) : std::move(text);
  return v;
}

JsonValue JsonValue::number_i64(std::int64_t x, std::string text) {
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

double JsonValue::as_double() const {
  switch (number_kind_) {
    case JsonNumberKind::unsigned_integer: return static_cast<double>(scalar_.u64);
    case JsonNumberKind::signed_integer: return static_cast<double>(scalar_.i64);
    case JsonNumberKind::floating: return scalar_.f64;
  }
  return scalar_.f64;
}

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
  e.column = offset - line_start;
  return e;
}

namespace {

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

class Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options) : s_(text), options_(options) {}

  // Returns the value or sets failure_.
  std::optional<JsonValue> run();
  const Failure& failure() const { return failure_; }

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
  JsonValue close(Frame& frame);

  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;

  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }
  std::nullopt_t fail(std::string_view d) {
    failure_ = {d, i_};
    return std::nullopt;
  }
  std::nullopt_t fail_peek(std::string_view d) {
    failure_ = {d, std::min(i_ + 1, s_.size())};
    return std::nullopt;
  }

  std::optional<JsonValue> parse_ident(std::string_view rest, JsonValue value);
  std::optional<JsonValue> parse_number();
  // Reads a string whose opening quote was consumed.
  bool parse_string(std::string& out);
  bool parse_hex4(std::uint32_t& out);
  bool parse_escape(std::string& out);

  std::string_view s_;
  const JsonReadOptions& options_;
  std::size_t i_ = 0;
  Failure failure_{};
};

std::optional<JsonValue> Reader::parse_ident(std::string_view rest, JsonValue value) {
  for (char expected : rest) {
    if (at_end()) return fail(kEofValue);
    const char c = s_[i_++];
    if (c != expected) return fail(kExpectedIdent);
  }
  return value;
}

std::optional<JsonValue> Reader::parse_number() {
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
    if (!at_end() && peek() >= '0' && peek() <= '9') return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    nonzero_digit = true;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
  } else {
    return fail(kInvalidNumber);
  }
  const std::size_t int_end = i_;
  bool is_float = false;
  if (!at_end() && peek() == '.') {
    ++i_;
    is_float = true;
    if (at_end()) return fail_peek(kEofValue);
    if (!(peek() >= '0' && peek() <= '9')) return fail_peek(kInvalidNumber);
    while (!at_end() && peek() >= '0' && peek() <= '9') {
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
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: infinite unless the number is zero or
        // the exponent negative, in which case it is zero.
        if (nonzero_digit && positive_exp) return fail(kNumberOutOfRange);
        while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
        return JsonValue::number_f64(negative ? -0.0 : 0.0,
                                     std::string(s_.substr(start, i_ - start)));
      }
    }
  }
  const std::string_view text = s_.substr(start, i_ - start);
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), u);
      if (r.ec == std::errc()) return JsonValue::number_u64(u, std::string(text));
    } else {
      std::int64_t x = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), x);
      if (r.ec == std::errc()) return JsonValue::number_i64(x, std::string(text));
    }
    // Too large for 64 bits: held as a double.
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decided by the decimal magnitude (the position of
    // the first non-zero digit relative to the decimal point, plus the
    // exponent).
    const std::size_t digits_begin = start + (negative ? 1 : 0);
    std::int64_t magnitude = 0;
    if (s_[digits_begin] != '0') {
      magnitude = static_cast<std::int64_t>(int_end - digits_begin);
    } else {
      std::size_t k = int_end + 1;  // after the '.', when there is one
      while (k < i_ && s_[k] == '0') ++k;
      magnitude = -static_cast<std::int64_t>(k - (int_end + 1));
    }
    const auto epos = text.find_first_of("eE");
    if (epos != std::string_view::npos) {
      std::size_t k = epos + 1;
      const bool neg_exp = text[k] == '-';
      if (text[k] == '+' || text[k] == '-') ++k;
      std::int64_t e = 0;
      std::from_chars(text.data() + k, text.data() + text.size(), e);
      magnitude += neg_exp ? -e : e;
    }
    if (magnitude > 0) return fail(kNumberOutOfRange);
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || std::isinf(d)) {
    return fail(kNumberOutOfRange);
  }
  return JsonValue::number_f64(d, std::string(text));
}

bool Reader::parse_hex4(std::uint32_t& out) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    fail(kEofString);
    return false;
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s_[i_++];
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    else {
      fail(kInvalidEscape);
      return false;
    }
    n = (n << 4) | d;
  }
  out = n;
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (at_end()) {
    fail(kEofString);
    return false;
  }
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
    default:
      fail(kInvalidEscape);
      return false;
  }
  std::uint32_t n = 0;
  if (!parse_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) {
    fail(kLoneSurrogate);
    return false;
  }
  if (n >= 0xD800 && n <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (at_end()) {
        fail(kEofString);
        return false;
      }
      if (s_[i_++] != expected) {
        fail(kEndOfHexEscape);
        return false;
      }
    }
    std::uint32_t n2 = 0;
    if (!parse_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      fail(kLoneSurrogate);
      return false;
    }
    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  append_utf8(out, static_cast<char32_t>(n));
  return true;
}

bool Reader::parse_string(std::string& out) {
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
      if (valid_utf8 && !is_valid_utf8(run)) valid_utf8 = false;
      out.append(run);
    }
    if (at_end()) {
      fail(kEofString);
      return false;
    }
    const auto c = static_cast<unsigned char>(s_[i_++]);
    if (c == '"') break;
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    fail(kControlCharacter);
    return false;
  }
  if (!valid_utf8) {
    fail(kInvalidCodePoint);
    return false;
  }
  return true;
}

JsonValue Reader::close(Frame& frame) {
  JsonValue v;
  if (frame.is_array) {
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.first);
    v = JsonValue::array(std::vector<JsonValue>(std::make_move_iterator(first),
                                                std::make_move_iterator(items_.end())));
    items_.erase(first, items_.end());
  } else {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.first);
    v = JsonValue::object(std::vector<JsonMember>(std::make_move_iterator(first),
                                                  std::make_move_iterator(members_.end())));
    members_.erase(first, members_.end());
  }
  v.set_source_span(frame.begin, i_);
  return v;
}

std::optional<JsonValue> Reader::run() {
  std::vector<Frame> stack;
  std::optional<JsonValue> root;

  // States of the loop: expecting a value, or having just completed one.
  enum class Next { value, after_value, array_first, object_first, object_key };
  Next next = Next::value;
  JsonValue done;  // the value just completed (for after_value)

  while (true) {
    switch (next) {
      case Next::value: {
        skip_ws();
        if (at_end()) return fail_peek(kEofValue);
        const std::size_t begin = i_;
        const char c = s_[i_];
        std::optional<JsonValue> scalar;
        switch (c) {
          case 'n': ++i_; scalar = parse_ident("ull", JsonValue()); break;
          case 't': ++i_; scalar = parse_ident("rue", JsonValue::boolean(true)); break;
          case 'f': ++i_; scalar = parse_ident("alse", JsonValue::boolean(false)); break;
          case '"': {
            ++i_;
            std::string str;
            if (!parse_string(str)) return std::nullopt;
            scalar = JsonValue::string(std::move(str));
            break;
          }
          case '[':
          case '{': {
            if (stack.size() >= options_.max_depth) return fail_peek(kRecursionLimit);
            ++i_;
            Frame f;
            f.is_array = c == '[';
            f.begin = begin;
            f.first = f.is_array ? items_.size() : members_.size();
            stack.push_back(std::move(f));
            next = c == '[' ? Next::array_first : Next::object_first;
            continue;
          }
          default:
            if (c == '-' || (c >= '0' && c <= '9')) {
              scalar = parse_number();
            } else {
              return fail_peek(kExpectedValue);
            }
        }
        if (!scalar) return std::nullopt;
        done = std::move(*scalar);
        done.set_source_span(begin, i_);
        next = Next::after_value;
        break;
      }

      case Next::after_value: {
        if (stack.empty()) {
          root = std::move(done);
          skip_ws();
          if (!at_end()) return fail_peek(kTrailingCharacters);
          return root;
        }
        Frame& top = stack.back();
        if (top.is_array) {
          items_.push_back(std::move(done));
          skip_ws();
          if (at_end()) return fail_peek(kEofList);
          const char c = s_[i_];
          if (c == ']') {
            ++i_;
          } else if (c == ',') {
            ++i_;
            skip_ws();
            if (at_end()) return fail_peek(kEofValue);
            if (s_[i_] == ']') return fail_peek(kTrailingComma);
            next = Next::value;
            break;
          } else {
            return fail_peek(kExpectedListEnd);
          }
        } else {
          members_.push_back(JsonMember{std::move(top.key), std::move(done), top.key_end});
          skip_ws();
          if (at_end()) return fail_peek(kEofObject);
          const char c = s_[i_];
          if (c == '}') {
            ++i_;
          } else if (c == ',') {
            ++i_;
            skip_ws();
            if (at_end()) return fail_peek(kEofValue);
            if (s_[i_] == '}') return fail_peek(kTrailingComma);
            if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
            next = Next::object_key;
            break;
          } else {
            return fail_peek(kExpectedObjectEnd);
          }
        }
        // The container closed.
        done = close(stack.back());
        stack.pop_back();
        next = Next::after_value;
        break;
      }

      case Next::array_first: {
        skip_ws();
        if (at_end()) return fail_peek(kEofList);
        if (s_[i_] == ']') {
          ++i_;
          done = close(stack.back());
          stack.pop_back();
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
          done = close(stack.back());
          stack.pop_back();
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
        Frame& top = stack.back();
        if (!parse_string(top.key)) return std::nullopt;
        top.key_end = i_;
        skip_ws();
        if (at_end()) return fail_peek(kEofObject);
        if (s_[i_] != ':') return fail_peek(kExpectedColon);
        ++i_;
        next = Next::value;
        break;
      }
    }
  }
}

}  // namespace

Result<JsonValue> read_json(std::string_view text, const JsonReadOptions& options,
                            JsonError* error_out) {
  Reader reader(text, options);
  std::optional<JsonValue> v = reader.run();
  if (v) return std::move(*v);
  JsonError e = json_error_at(std::string(reader.failure().description), text,
                              reader.failure().offset);
  std::string message = format_json_error(e);
  if (error_out) *error_out = std::move(e);
  return Error(std::move(message));
}

}  // namespace mlk
