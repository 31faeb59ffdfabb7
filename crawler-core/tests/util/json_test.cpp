/*
 * Checks read_json, which builds a value tree, and read_json_events, which calls a handler,
 * against fixed texts with exact messages, byte offsets and depth limits. One table of failing
 * texts serves two tests: the first compares each message through error_of, the second gives the
 * same texts to both readers and compares their errors part by part. The event tests record the
 * callbacks as tokens in a string, so their order and offsets are compared in a single equality.
 * Error positions are lines and columns, while spans are zero-based byte offsets into the text.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace mlk {
namespace {

// Returns "<ok>" for a successful read. No table row expects that text, so an input that parses by
// surprise shows up as a mismatch and error() is not called on a success.
std::string error_of(std::string_view text) {
  auto r = read_json(text);
  if (r) return "<ok>";
  return r.error().message();
}

struct ErrorCase {
  std::string input;
  std::string expected;
};

// Built on the first call and kept for the whole run, so callers may hold the reference. The
// inputs are made from C strings: a row with a NUL byte would need a std::string with an explicit
// length, or it would end at the NUL.
const std::vector<ErrorCase>& error_cases() {
  static const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tRue", "expected ident at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"{\n  \"a\": [1,\n    }", "expected value at line 3 column 5"},
      {"{\r\n\"a\": tru}", "expected ident at line 2 column 9"},
  };
  return cases;
}

TEST(JsonReaderErrors, DescriptionsAndPositions) {
  for (const auto& c : error_cases()) {
    EXPECT_EQ(error_of(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonReaderErrors, StructuredErrorAndFormatting) {
  JsonError e;
  auto r = read_json("[1,\n 2,]", {}, &e);
  ASSERT_FALSE(r);
  EXPECT_EQ(e.description, "trailing comma");
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(e.column, 4u);
  EXPECT_EQ(format_json_error(e), "trailing comma at line 2 column 4");
}

TEST(JsonReaderDepth, LimitIsInclusiveAndConfigurable) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(read_json(nested(128)));
  // The byte reported is the opening bracket of level 129, the first one past the default limit of
  // 128.
  EXPECT_EQ(error_of(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Deep hostile input fails at the limit without exhausting the stack.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
  // An object cannot nest without a key, so the second brace is refused as a key at column 2, long
  // before the depth matters.
  EXPECT_EQ(error_of(std::string(200, '{')), "key must be a string at line 1 column 2");
  std::string objects;
  // Each level adds five bytes, so the brace of level 129 sits at column 128 * 5 + 1 = 641. The
  // limit is hit on opening, before the unfinished text can give an end-of-input error.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 641");

  JsonReadOptions shallow;
  // Arrays and objects count as levels, plain values do not: the 1 inside two arrays is still
  // within a limit of 2.
  shallow.max_depth = 2;
  EXPECT_TRUE(read_json("[[1]]", shallow));
  EXPECT_FALSE(read_json("[[[1]]]", shallow));
}

// Integers stay exact while they fit 64 bits. 2^64 and -2^63 - 1 are one step outside the range
// and become floating instead of failing. A fraction or an exponent also makes a number floating,
// even when its value is whole, as in 1e2.
TEST(JsonReaderValues, NumbersStayExact) {
  auto r = read_json("[18446744073709551615, -9223372036854775808, 18446744073709551616, "
                     "-9223372036854775809, 1.5, -0, 1e2, 1e-400, 0]");
  ASSERT_TRUE(r) << r.error().message();
  const auto& a = r->items();
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0].number_kind(), JsonNumberKind::unsigned_integer);
  EXPECT_EQ(a[0].as_u64(), 18446744073709551615ull);
  EXPECT_EQ(a[1].number_kind(), JsonNumberKind::signed_integer);
  EXPECT_EQ(a[1].as_i64(), INT64_MIN);
  EXPECT_EQ(a[2].number_kind(), JsonNumberKind::floating);
  EXPECT_DOUBLE_EQ(a[2].as_double(), 18446744073709551616.0);
  EXPECT_EQ(a[3].number_kind(), JsonNumberKind::floating);
  EXPECT_DOUBLE_EQ(a[4].as_double(), 1.5);
  EXPECT_EQ(a[5].number_kind(), JsonNumberKind::unsigned_integer);
  // The unsigned value 0 cannot carry the sign, but the source text keeps it.
  EXPECT_EQ(a[5].number_text(), "-0");
  EXPECT_EQ(a[6].number_kind(), JsonNumberKind::floating);
  EXPECT_EQ(a[6].number_text(), "1e2");
  // A magnitude too small for a double becomes zero without an error, unlike the too large 1e400
  // in the error table.
  EXPECT_EQ(a[7].as_double(), 0.0);
  EXPECT_EQ(a[8].as_u64(), 0u);
}

TEST(JsonReaderValues, StringsObjectsAndSpans) {
  auto r = read_json(" {\"b\": \"\\u00e9\\ud83d\\ude00\\\"\\/\", \"a\": [true, false, null], \"b\": {}} \n\t");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->is_object());
  const auto& m = r->members();
  ASSERT_EQ(m.size(), 3u);  // the duplicate key is kept, in order
  EXPECT_EQ(m[0].key, "b");
  // The first escape becomes two UTF-8 bytes, the surrogate pair joins into one four-byte
  // sequence, and the escaped quote and slash lose their backslashes.
  EXPECT_EQ(m[0].value.as_string(), "\xC3\xA9\xF0\x9F\x98\x80\"/");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_TRUE(m[1].value.items()[0].as_bool());
  EXPECT_TRUE(m[1].value.items()[2].is_null());
  EXPECT_EQ(m[2].key, "b");
  EXPECT_TRUE(m[2].value.is_object());
  // Lookup gives the first of the duplicates. Comparing addresses shows that the result points
  // into the member list itself.
  EXPECT_EQ(r->find("b"), &m[0].value);
  EXPECT_EQ(r->find("zz"), nullptr);
  EXPECT_EQ(r->source_begin(), 1u);
  // Offsets count source bytes, escapes included. The key "a" with its quotes takes 33 to 35, so
  // key_end is 36, one past the closing quote; after the colon and a space the array begins at 38.
  EXPECT_EQ(m[1].value.source_begin(), 38u);
  EXPECT_EQ(m[1].key_end, 36u);

  auto nul = read_json("\"a\\u0000b\"");
  ASSERT_TRUE(nul);
  // The length is given because a plain literal would end at the NUL and compare as "a".
  EXPECT_EQ(nul->as_string(), std::string("a\0b", 3));
}

// Writes each event as a short token: brackets, keys (k:), strings (s:),
// numbers (u: i: f: value|text), true/false/null (t f n), each with its
// offsets.
class TraceHandler : public JsonEventHandler {
 public:
  // Nothing here clears the trace, so each read that is compared needs a fresh handler.
  std::string trace;

  void begin_object(std::size_t begin) override { add("{@" + std::to_string(begin)); }
  void begin_array(std::size_t begin) override { add("[@" + std::to_string(begin)); }
  void end_object(std::size_t end) override { add("}@" + std::to_string(end)); }
  void end_array(std::size_t end) override { add("]@" + std::to_string(end)); }
  void key(std::string_view key, std::size_t key_end) override {
    add("k:" + std::string(key) + "@" + std::to_string(key_end));
  }
  void string_value(std::string_view value, JsonSpan span) override { add("s:" + std::string(value) + at(span)); }
  // Prints the field that matches the kind, then the source text after a bar. The stream's default
  // precision of six digits shortens floating values: 2^64 shows as 1.84467e+19, while the text
  // part stays exact.
  void number_value(const JsonNumber& n, JsonSpan span) override {
    std::ostringstream out;
    switch (n.kind) {
      case JsonNumberKind::unsigned_integer: out << "u:" << n.u64; break;
      case JsonNumberKind::signed_integer: out << "i:" << n.i64; break;
      case JsonNumberKind::floating: out << "f:" << n.f64; break;
    }
    add(out.str() + "|" + std::string(n.text) + at(span));
  }
  void bool_value(bool value, JsonSpan span) override { add((value ? "t" : "f") + at(span)); }
  void null_value(JsonSpan span) override { add("n" + at(span)); }

 private:
  static std::string at(JsonSpan span) {
    return "@" + std::to_string(span.begin) + "-" + std::to_string(span.end);
  }
  // The separator goes before a token, not after it, so the token count is the number of spaces
  // plus one as long as no key or string contains a space.
  void add(const std::string& token) {
    if (!trace.empty()) trace += ' ';
    trace += token;
  }
};

// Overrides nothing and relies on the base class bodies, for tests that look only at the returned
// status.
class IgnoreEvents : public JsonEventHandler {};

TEST(JsonEvents, SequencesWithOffsets) {
  struct Case {
    std::string input;
    std::string trace;
    std::string error;  // empty: the read succeeds
  };
  // The end of a span is exclusive: true, after the bracket at 12, is 13-17. In the number row -0
  // is an unsigned zero, while -0e99999999999 is a floating minus zero: with a zero mantissa the
  // huge exponent is no range error.
  const Case cases[] = {
      {R"( {"a\u0041":[true,"x\n"],"b":{},"c":null} )",
       R"({@1 k:aA@11 [@12 t@13-17 s:x)" "\n" R"(@18-23 ]@24 k:b@28 {@29 }@31 k:c@35 n@36-40 }@41)", ""},
      {"[0,-0,-7,18446744073709551616,-9223372036854775809,1.5e1,1e-400,-0e99999999999]",
       "[@0 u:0|0@1-2 u:0|-0@3-5 i:-7|-7@6-8 f:1.84467e+19|18446744073709551616@9-29 "
       "f:-9.22337e+18|-9223372036854775809@30-50 f:15|1.5e1@51-56 f:0|1e-400@57-63 "
       "f:-0|-0e99999999999@64-78 ]@79",
       ""},
      // Duplicate keys arrive as written.
      {R"({"k":1,"k":false})", "{@0 k:k@4 u:1|1@5-6 k:k@10 f@11-16 }@17", ""},
      {R"("\ud83d\ude00")", "s:\xF0\x9F\x98\x80@0-14", ""},
      // The read stops at the first error; what came before was delivered.
      {R"([1,{"a":x])", "[@0 u:1|1@1-2 {@3 k:a@7", "expected value at line 1 column 9"},
      {R"({"a" 1})", "{@0", "expected `:` at line 1 column 6"},
      {"[] x", "[@0 ]@2", "trailing characters at line 1 column 4"},
      {"", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    TraceHandler handler;
    Status status = read_json_events(c.input, handler);
    EXPECT_EQ(handler.trace, c.trace) << c.input;
    EXPECT_EQ(status ? std::string() : status.error().message(), c.error) << c.input;
  }
}

// Both reading modes share one scanner: every text fails or succeeds the
// same way, with the same error parts.
TEST(JsonEvents, FailExactlyLikeTheTreeReader) {
  std::vector<std::string> inputs = {"{\"a\":[1,2.5,{\"b\":null}],\"c\":\"\\u00e9\"}", " [] ", "-0.0e-0"};
  for (const ErrorCase& c : error_cases()) inputs.push_back(c.input);
  for (const std::string& input : inputs) {
    // Both errors start from the same marker values, so a reader that writes its error on success
    // where the other does not shows up as a difference.
    JsonError tree_error{"none", 0, 0};
    JsonError event_error{"none", 0, 0};
    auto tree = read_json(input, {}, &tree_error);
    IgnoreEvents ignore;
    Status events = read_json_events(input, ignore, {}, &event_error);
    // This has to stop the test on a mismatch, because the message comparison below calls error()
    // on both results after testing only one.
    ASSERT_EQ(events.has_value(), tree.has_value()) << input;
    if (!tree) {
      EXPECT_EQ(events.error().message(), tree.error().message()) << input;
    }
    EXPECT_EQ(event_error.description, tree_error.description) << input;
    EXPECT_EQ(event_error.line, tree_error.line) << input;
    EXPECT_EQ(event_error.column, tree_error.column) << input;
  }
}

TEST(JsonEvents, DepthLimit) {
  IgnoreEvents ignore;
  TraceHandler levels;
  EXPECT_TRUE(read_json_events(std::string(128, '[') + std::string(128, ']'), levels));
  // 128 opening and 128 closing tokens, none with a space inside, make 256.
  EXPECT_EQ(std::count(levels.trace.begin(), levels.trace.end(), ' ') + 1, 256);
  Status deep = read_json_events(std::string(1'000'000, '['), ignore);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");

  JsonReadOptions shallow;
  shallow.max_depth = 2;
  // The object is level 2 and passes; in the next text the array inside it is level 3.
  EXPECT_TRUE(read_json_events("[{}]", ignore, shallow));
  EXPECT_FALSE(read_json_events("[{\"a\":[]}]", ignore, shallow));
}

}  // namespace
}  // namespace mlk
