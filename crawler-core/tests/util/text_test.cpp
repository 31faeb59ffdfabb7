/*
 * Checks the text helpers for white space and UTF-8 on byte strings, and with them error chains,
 * the millisecond clock and the log output. Most tests are tables of inputs with exact expected
 * bytes, including truncated and malformed sequences. Where two functions answer related
 * questions, such as trimming and normalizing or decoding and validating, one table drives both,
 * so a row also fixes how their results relate. The log tests capture stderr around each call.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/clock.h"
#include "util/error.h"

namespace mlk {
namespace {

// The negative list holds direct neighbours of the white space ranges, such as 0x08 and 0x0E
// around 0x09 to 0x0D, so a range that is off by one fails.
TEST(WhiteSpace, ExactlyTheUnicodeProperty) {
  const char32_t yes[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                          0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t no[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B,
                         0x200C, 0x2060, 0xFEFF, 0x3001, 0x1FFF};
  for (char32_t cp : yes) EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : no) EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(WhiteSpace, TrimAndNormalize) {
  struct Case {
    std::string in, trimmed, normalized;
  };
  // Trimming leaves inner runs alone; normalizing also turns each run into one ASCII space.
  // Cut-off bytes such as C2 or E2 80 begin the encoding of some white space but are not white
  // space themselves, so they stay. Literals are split before "b" because b is a hex digit and
  // would join the escape.
  const Case cases[] = {
      {"", "", ""},
      {" \t\n", "", ""},
      {"a", "a", "a"},
      {"  a  b  ", "a  b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "x"},                       // NBSP, ideographic space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",  // zero-width space is not
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"a\xE2\x80\xA8\xE2\x80\xA9" "b", "a\xE2\x80\xA8\xE2\x80\xA9" "b", "a b"},
      {"\xC2\x85one\x0Btwo\xC2", "one\x0Btwo\xC2", "one two\xC2"},  // trailing invalid byte kept
      {"\xE2\x80", "\xE2\x80", "\xE2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(normalize_whitespace(c.in), c.normalized) << c.in;
  }
}

TEST(Utf8, LossyDecodingUsesMaximalSubparts) {
  // Cases from the Unicode standard's "U+FFFD substitution of maximal subparts".
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  };
  // A maximal subpart is the longest start of a sequence that could still become valid, and each
  // gives one U+FFFD. In the last row F1 80 80, E1 80 and C2 are three such starts, so three
  // replacements stand between a and b. ED allows only 80 to 9F next, so ED A0 80 breaks at once
  // and gives three.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {R, R, true},
      {"\x80", R, false},
      {"\xC0\xAF", R + R, false},                    // overlong lead byte
      {"\xE0\x80\xAF", R + R + R, false},            // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R, false},            // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false},    // above U+10FFFF
      {"\xE2\x82", R, false},                        // truncated: one replacement
      {"\xF0\x9F\x98", R, false},
      {"a\xE2\x82" "b", "a" + R + "b", false},
      {"\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9", false},
      {"\xFF\xFE", R + R, false},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}

// The offset is where the faulty sequence starts, not the byte at which it breaks: E2 82 at the
// end of the fifth row is reported at 4.
TEST(Utf8, FirstInvalidByteOffset) {
  struct Case {
    std::string in;
    std::optional<std::size_t> at;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"ab\xEF\xBF\xBD", std::nullopt},  // U+FFFD itself is valid
      {"\x80", 0},
      {"ab\xC3\xA9\xE2\x82", 4},         // truncated after a valid sequence
      {"a\xED\xA0\x80", 1},              // surrogate
      {"\xF0\x9F\x98\x80z\xFF", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.in), c.at);
}

// Long texts take the word-at-a-time path over ASCII: a fault found at every
// offset, before, inside and after an eight-byte word, and white space
// collapsed across those words.
TEST(Utf8, LongAsciiRunsFindEveryOffset) {
  // Forty bytes are five words, so the fault takes each position within a word.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string text(40, 'a');
    text[at] = '\xFF';
    EXPECT_EQ(first_invalid_utf8(text), std::optional<std::size_t>(at)) << at;
    std::string valid(40, 'b');
    // One byte is replaced by two, so the text grows to 41 bytes and stays valid.
    valid.replace(at, 1, "\xC3\xA9");
    EXPECT_FALSE(first_invalid_utf8(valid).has_value()) << at;
    std::string spaced = "  " + std::string(at, 'x') + " \t\n\xC2\xA0 y" + std::string(at, ' ');
    // With at = 3 the result is "xxx y". With at = 0 the inner run joins the leading one and is
    // dropped with it, leaving "y".
    EXPECT_EQ(normalize_whitespace(spaced), std::string(at, 'x') + (at > 0 ? " y" : "y")) << at;
  }
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string s;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(s, cp);
  EXPECT_EQ(s, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(ErrorChain, PrintsOuterFirst) {
  Error e("connection refused");
  Error wrapped = e.context("fetching robots.txt").context("crawl failed");
  EXPECT_EQ(wrapped.to_string(), "crawl failed: fetching robots.txt: connection refused");
  EXPECT_EQ(wrapped.message(), "crawl failed");
  EXPECT_EQ(wrapped.root_cause(), "connection refused");
  // Adding context made new errors and left the first one as it was.
  EXPECT_EQ(e.to_string(), "connection refused");

  auto fails = []() -> Result<int> { return Error("bad"); };
  auto chained = [&]() -> Result<int> {
    // On failure the macro returns the error from the enclosing lambda, so the addition below is
    // not reached.
    MLK_TRY_ASSIGN(int v, fails());
    return v + 1;
  };
  Result<int> r = chained();
  ASSERT_FALSE(r);
  EXPECT_EQ(std::move(r).context("outer").error().to_string(), "outer: bad");
  Status s = Status(Error("x")).context("y");
  EXPECT_EQ(s.error().to_string(), "y: x");
}

TEST(Clock, UnixMillisIsPlausible) {
  const auto now = unix_millis();
  // The bounds also catch a wrong unit: seconds would be about a thousand times too small,
  // microseconds as much too large.
  EXPECT_GT(now, 1'700'000'000'000);  // after 2023
  EXPECT_LT(now, 4'000'000'000'000);
}

}  // namespace
}  // namespace mlk

#include "util/log.h"

namespace mlk {
namespace {

TEST(LogLine, OneWholeLinePerCall) {
  struct Case {
    std::string in, out;
  };
  // Line breaks inside the message become one space each, and a single newline ends the line. The
  // final \r\n of the second row therefore leaves two spaces.
  const Case cases[] = {
      {"crawl failed", "crawl failed\n"},
      {"two\nlines\r\n", "two lines  \n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    // Googletest allows one stderr capture at a time, so each start is paired with a
    // GetCapturedStderr before the next.
    testing::internal::CaptureStderr();
    log_line(c.in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out);
  }
  testing::internal::CaptureStderr();
  log_error("crawl 7", Error("disk full").context("writing links"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "crawl 7: writing links: disk full\n");
}

}  // namespace
}  // namespace mlk
