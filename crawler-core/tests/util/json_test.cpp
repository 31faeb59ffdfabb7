#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

namespace mlk {
namespace {

std::string error_of(std::string_view text) {
  auto r = read_json(text);
  if (r) return "<ok>";
  return r.error().message();
}

TEST(JsonReaderErrors, DescriptionsAndPositions) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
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
  EXPECT_EQ(error_of(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Deep hostile input fails at the limit without exhausting the stack.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(error_of(std::string(200, '{')), "key must be a string at line 1 column 2");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 641");

  JsonReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(read_json("[[1]]", shallow));
  EXPECT_FALSE(read_json("[[[1]]]", shallow));
}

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
  EXPECT_EQ(a[5].number_text(), "-0");
  EXPECT_EQ(a[6].number_kind(), JsonNumberKind::floating);
  EXPECT_EQ(a[6].number_text(), "1e2");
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
  EXPECT_EQ(m[0].value.as_string(), "\xC3\xA9\xF0\x9F\x98\x80\"/");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_TRUE(m[1].value.items()[0].as_bool());
  EXPECT_TRUE(m[1].value.items()[2].is_null());
  EXPECT_EQ(m[2].key, "b");
  EXPECT_TRUE(m[2].value.is_object());
  EXPECT_EQ(r->find("b"), &m[0].value);
  EXPECT_EQ(r->find("zz"), nullptr);
  EXPECT_EQ(r->source_begin(), 1u);
  EXPECT_EQ(m[1].value.source_begin(), 38u);
  EXPECT_EQ(m[1].key_end, 36u);

  auto nul = read_json("\"a\\u0000b\"");
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->as_string(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace mlk
