// Strict JSON reader (RFC 8259) into a generic value tree.
//
// - Exactly one value; after it only JSON white space (space, tab, LF, CR),
//   otherwise "trailing characters".
// - Object members are kept in document order, duplicates included (use
//   `JsonValue::members()` to see them; `find` returns the first).
// - Integers stay exact: a number without fraction or exponent is an unsigned
//   64-bit value when >= 0 and it fits, a signed 64-bit value when < 0 and it
//   fits, otherwise a double. The raw number text is kept too.
// - Arrays and objects nest at most `JsonReadOptions::max_depth` levels (128 by
//   default); the reader uses an explicit stack, never recursion on input depth.
// - The first error stops the read. It has a fixed description ("EOF while
//   parsing a value", "expected `,` or `]`", "recursion limit exceeded", ...),
//   a 1-based line and a column that counts bytes from the start of the line
//   (an empty input is at line 1 column 0). It prints as
//   "<description> at line L column C".
//
// Two ways to read, sharing one scanner (same acceptance, same errors, same
// positions): `read_json` builds a JsonValue tree; `read_json_events` hands
// each part of the text to a JsonEventHandler as it is read and keeps only
// the open containers' kinds and one scratch string, so its memory follows
// the nesting depth and the longest string, not the number of values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mlk {

enum class JsonType : std::uint8_t { null, boolean, number, string, array, object };

// How a number is held: exact unsigned, exact signed (negative), or double.
enum class JsonNumberKind : std::uint8_t { unsigned_integer, signed_integer, floating };

struct JsonMember;

class JsonValue {
 public:
  JsonValue() = default;  // null

  static JsonValue boolean(bool b);
  // `text` is the number as written; empty means a decimal rendering. A
  // non-negative value given to number_i64 is held as unsigned.
  static JsonValue number_u64(std::uint64_t v, std::string text = {});
  static JsonValue number_i64(std::int64_t v, std::string text = {});
  static JsonValue number_f64(double v, std::string text = {});
  static JsonValue string(std::string s);
  // Empty containers have overloads of their own: a default argument of a
  // vector of this still incomplete type is not portable.
  static JsonValue array();
  static JsonValue array(std::vector<JsonValue> items);
  static JsonValue object();
  static JsonValue object(std::vector<JsonMember> members);

  JsonType type() const { return type_; }
  bool is_null() const { return type_ == JsonType::null; }
  bool is_bool() const { return type_ == JsonType::boolean; }
  bool is_number() const { return type_ == JsonType::number; }
  bool is_string() const { return type_ == JsonType::string; }
  bool is_array() const { return type_ == JsonType::array; }
  bool is_object() const { return type_ == JsonType::object; }

  // Accessors; each requires the matching type.
  bool as_bool() const { return scalar_.b; }
  JsonNumberKind number_kind() const { return number_kind_; }
  std::uint64_t as_u64() const { return scalar_.u64; }  // unsigned_integer
  std::int64_t as_i64() const { return scalar_.i64; }   // signed_integer
  double as_double() const;                       // any number kind
  // The number as written in the source ("1e3", "-0"); for numbers built by
  // the factories, a decimal rendering.
  const std::string& number_text() const { return text_; }
  const std::string& as_string() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  std::vector<JsonValue>& items() { return items_; }
  const std::vector<JsonMember>& members() const { return members_; }
  std::vector<JsonMember>& members() { return members_; }

  // The first member with this key, or nullptr (also for non-objects).
  const JsonValue* find(std::string_view key) const;

  // Byte span [begin, end) of this value in the text it was read from; both
  // are npos for values not read from text.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t source_begin() const { return begin_; }
  std::size_t source_end() const { return end_; }
  void set_source_span(std::size_t begin, std::size_t end) { begin_ = begin; end_ = end; }

 private:
  JsonType type_ = JsonType::null;
  JsonNumberKind number_kind_ = JsonNumberKind::unsigned_integer;
  union Scalar {
    bool b;
    std::uint64_t u64;
    std::int64_t i64;
    double f64;
  } scalar_{.u64 = 0};
  std::string text_;  // string value, or the number's text
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
  std::size_t begin_ = npos;
  std::size_t end_ = npos;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  // Byte offset just past the key's closing quote in the source text, or
  // JsonValue::npos.
  std::size_t key_end = JsonValue::npos;
};

struct JsonReadOptions {
  // Deepest allowed nesting of arrays and objects; one more level fails with
  // "recursion limit exceeded".
  std::size_t max_depth = 128;
};

struct JsonError {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 0;
};

// A number as read. `kind` says which of the value fields holds it (a
// negative zero such as "-0" is the unsigned 0, as in JsonValue); `text` is
// the number as written and points into the text being read.
struct JsonNumber {
  JsonNumberKind kind = JsonNumberKind::unsigned_integer;
  std::uint64_t u64 = 0;  // unsigned_integer
  std::int64_t i64 = 0;   // signed_integer
  double f64 = 0;         // floating
  std::string_view text;
};

// Byte span [begin, end) of a value in the text being read.
struct JsonSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Receives the parts of one JSON text in document order: a container as its
// begin event, its contents (in an object, each member as a key event
// followed by the events of its value) and its end event; a scalar as one
// event. Keys and strings arrive unescaped; their views (and a number's text)
// are valid only during the call. Every event has a no-op default.
//
// On an error the read stops at once: the events already delivered describe
// the text up to the error, so a handler must not treat them as a whole value
// unless the read succeeded.
class JsonEventHandler {
 public:
  virtual ~JsonEventHandler() = default;

  // `begin` is the offset of the opening bracket.
  virtual void begin_object(std::size_t /*begin*/) {}
  virtual void begin_array(std::size_t /*begin*/) {}
  // `end` is the offset just past the closing bracket.
  virtual void end_object(std::size_t /*end*/) {}
  virtual void end_array(std::size_t /*end*/) {}
  // `key_end` is the offset just past the key's closing quote.
  virtual void key(std::string_view /*key*/, std::size_t /*key_end*/) {}
  virtual void string_value(std::string_view /*value*/, JsonSpan /*span*/) {}
  virtual void number_value(const JsonNumber& /*value*/, JsonSpan /*span*/) {}
  virtual void bool_value(bool /*value*/, JsonSpan /*span*/) {}
  virtual void null_value(JsonSpan /*span*/) {}

 protected:
  JsonEventHandler() = default;
  JsonEventHandler(const JsonEventHandler&) = default;
  JsonEventHandler& operator=(const JsonEventHandler&) = default;
};

// "<description> at line L column C".
std::string format_json_error(const JsonError& error);

// The line and column of a byte offset in `text`: line counts from 1, column
// is the number of bytes between the start of that line and the offset.
JsonError json_error_at(std::string description, std::string_view text, std::size_t offset);

// Reads exactly one JSON value. On failure the Error's message is the
// formatted error text, and `error_out` (when given) receives its parts.
Result<JsonValue> read_json(std::string_view text, const JsonReadOptions& options = {},
                            JsonError* error_out = nullptr);

// Reads exactly one JSON value as `read_json` does, delivering it to
// `handler` as events instead of building a tree. Fails exactly where and as
// `read_json` fails on the same text and options (same message, same
// `error_out`).
Status read_json_events(std::string_view text, JsonEventHandler& handler,
                        const JsonReadOptions& options = {}, JsonError* error_out = nullptr);

}  // namespace mlk
