/*
 * Checks how compiled CSS and regex extractors turn a page into a list of named values. Most tests
 * go through a helper that parses the HTML, runs the extractors and keeps only the values; CSS
 * extractors read the parsed tree, regex extractors the source text. The cases fix what counts as
 * a candidate, the limit of 20 candidates per extractor, trimming and the cap of 1000 characters
 * per value. The last two tests go through parse_page instead, for the order and names of the
 * results and for use from several threads.
 */
#include "parse/extractors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "parse/html_document.h"
#include "parse/page.h"
#include "parse/selector.h"

namespace mlk {
namespace {

// Shaped like the crawl settings' compiled extractor.
struct Compiled {
  std::string name;
  std::optional<Selector> selector;
  // Unset gives the element's text, exactly "html" its inner markup, and other strings the
  // attribute of that name.
  std::optional<std::string> attr;
  // Null for a CSS extractor. RE2 objects cannot be copied, so the shared pointer is what lets the
  // tests copy a Compiled freely.
  std::shared_ptr<const re2::RE2> regex;
};

Compiled css(std::string name, std::string_view selector, std::optional<std::string> attr = std::nullopt) {
  Result<Selector> s = compile_selector(selector);
  EXPECT_TRUE(s.has_value()) << selector;
  return Compiled{std::move(name), *s, std::move(attr), nullptr};
}

Compiled regex(std::string name, const std::string& pattern) {
  auto re = std::make_shared<const re2::RE2>(pattern);
  // RE2 reports a bad pattern through ok() rather than by throwing.
  EXPECT_TRUE(re->ok()) << pattern;
  return Compiled{std::move(name), std::nullopt, std::nullopt, re};
}

std::vector<std::string> values(const std::string& html, const std::vector<Compiled>& compiled) {
  const std::vector<PageExtractor> extractors = make_page_extractors(compiled);
  Result<HtmlDocument> doc = HtmlDocument::parse(html);
  EXPECT_TRUE(doc.has_value());
  std::vector<std::string> out;
  for (const Extraction& e : apply_extractors(doc->document(), doc->text(), extractors)) out.push_back(e.value);
  return out;
}

using Values = std::vector<std::string>;

// The special name "html" is matched by case: "HTML" is looked up as an attribute, and finds
// nothing because the parser stores attribute names in lower case.
TEST(ApplyExtractors, CssValues) {
  struct Case {
    const char* what;
    const char* html;
    Compiled extractor;
    Values want;
  } cases[] = {
      {"text joins text nodes with spaces", "<span class=p> 12 <b>EUR</b> </span>", css("p", ".p"), {"12 EUR"}},
      {"adjacent elements are separate words", "<p>a<b>b</b></p>", css("p", "p"), {"a b"}},
      {"script text counts", "<div id=d>x<script>y()</script></div>", css("d", "#d"), {"x y()"}},
      {"blank text is dropped", "<p> </p><p>z</p>", css("p", "p"), {"z"}},
      {"html gives the children, trimmed", "<div> <b>hi</b>\n</div>", css("h", "div", "html"), {"<b>hi</b>"}},
      {"HTML names an attribute", "<div HTML=v>x</div>", css("h", "div", "HTML"), {}},
      {"lower-case attribute", "<div data-x=' v '>x</div>", css("h", "div", "data-x"), {"v"}},
      {"attributes are not resolved", "<a href='/rel'>x</a>", css("h", "a", "href"), {"/rel"}},
      {"no match, no values", "<p>x</p>", css("h", "h1"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(values(c.html, {c.extractor}), c.want) << c.what;
}

TEST(ApplyExtractors, CssCandidateLimit) {
  // 25 anchors, three without href, one with a blank href.
  std::string html;
  Values want;
  for (int i = 0; i < 25; ++i) {
    if (i == 2 || i == 5 || i == 7) {
      html += "<a>no href</a>";
    } else if (i == 3) {
      html += "<a href='  '>blank</a>";
    } else {
      html += "<a href='/p" + std::to_string(i) + "'>x</a>";
    }
  }
  // The first 20 anchors with an href: i = 0..22 less 2, 5, 7; the blank one
  // (3) uses up a place and gives nothing.
  for (int i = 0; i <= 22; ++i) {
    // 23 anchors less three without href are 20 candidates, and the blank one leaves 19 values;
    // /p23 and /p24 lie past the limit.
    if (i != 2 && i != 5 && i != 7 && i != 3) want.push_back("/p" + std::to_string(i));
  }
  EXPECT_EQ(values(html, {css("h", "a", "href")}), want);

  // Text candidates stop at 20 too, and so does the attribute search when
  // most matches lack the attribute.
  std::string many;
  // Only i = 49, 99, ... 499 carry the attribute, ten in all. A limit that counted matches instead
  // of attributes found would stop at i = 19 and return nothing.
  for (int i = 0; i < 500; ++i) many += i % 50 == 49 ? "<i t=" + std::to_string(i) + ">" + "</i>" : "<i>w</i>";
  EXPECT_EQ(values(many, {css("t", "i")}).size(), 20u);
  EXPECT_EQ(values(many, {css("t", "i", "t")}).size(), 10u);
}

// When group 1 exists but took no part, the whole match is used: on "price 12" the single \d takes
// one digit, giving "price 1".
TEST(ApplyExtractors, RegexValues) {
  const std::string page = "<p>price 12</p><p>price 7</p><p>cost 3</p>";
  struct Case {
    const char* what;
    std::string pattern;
    Values want;
  } cases[] = {
      {"group 1", R"(price (\d+))", {"12", "7"}},
      {"whole match without groups", R"(price \d+)", {"price 12", "price 7"}},
      {"group that did not take part", R"((?:price|cost) (x)?\d)", {"price 1", "price 7", "cost 3"}},
      {"only group 1 counts", R"((price) (\d+))", {"price", "price"}},
      {"matches the markup, not the tree", R"(<(p)>)", {"p", "p", "p"}},
      {"trimmed", R"(price( \d+ ?))", {"12", "7"}},
  };
  for (const Case& c : cases) EXPECT_EQ(values(page, {regex("r", c.pattern)}), c.want) << c.what;
}

TEST(ApplyExtractors, RegexLimitsAndEmptyMatches) {
  // Only empty matches: 20 empty candidates, no value.
  EXPECT_EQ(values(std::string(40, 'a'), {regex("r", "x*")}), Values{});
  // 21 matches give 20 values.
  std::string digits;
  for (int i = 0; i < 21; ++i) digits += " n" + std::to_string(i);
  EXPECT_EQ(values(digits, {regex("r", R"(n(\d+))")}).size(), 20u);
  // An empty match steps over one whole character: after 19 two-byte
  // characters the 20th candidate is the "x".
  std::string accents;
  for (int i = 0; i < 19; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(values(accents + "x", {regex("r", "x*")}), Values{"x"});
  // Matches do not overlap, and an empty match right after a match is found.
  EXPECT_EQ(values("aaa", {regex("r", "a*")}), Values{"aaa"});
  // Overlapping matches would also report the "b" at offsets 1 and 3.
  EXPECT_EQ(values("abab", {regex("r", "ab|b")}), (Values{"ab", "ab"}));
}

TEST(ApplyExtractors, ValueLengthCap) {
  const std::string long_text(1500, 'x');
  EXPECT_EQ(values("<p>" + long_text + "</p>", {css("p", "p")}), Values{std::string(1000, 'x')});
  // The pattern matches all 1500 characters once and the value is then cut; the remaining 500 do
  // not become a second value.
  EXPECT_EQ(values("<p>" + long_text + "</p>", {regex("r", "x+")}), Values{std::string(1000, 'x')});

  std::string euros;
  for (int i = 0; i < 1200; ++i) euros += "\xE2\x82\xAC";  // three bytes each
  const Values got = values("<p>" + euros + "</p>", {css("p", "p")});
  ASSERT_EQ(got.size(), 1u);
  // The cap counts characters, not bytes: 1000 characters of three bytes each are 3000 of the 3600
  // bytes.
  EXPECT_EQ(got[0], euros.substr(0, 3000));

  // A long text of many words is cut after its 1000th character.
  std::string words;
  for (int i = 0; i < 600; ++i) words += "ab\n";
  const Values cut = values("<div>" + words + "</div>", {css("d", "div")});
  ASSERT_EQ(cut.size(), 1u);
  // Each newline becomes one space, so 333 words of "ab " fill 999 characters and the 1000th is
  // the "a" of the next word.
  EXPECT_EQ(cut[0].size(), 1000u);
  EXPECT_EQ(cut[0].substr(0, 6), "ab ab ");

  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xA9 escape.
  EXPECT_EQ(cut_to_chars("a\xC3\xA9" "b", 2), "a\xC3\xA9");
  EXPECT_EQ(cut_to_chars("ab", 5), "ab");
  EXPECT_EQ(cut_to_chars("", 0), "");
}

TEST(ApplyExtractors, ListOrderAndNames) {
  const std::vector<Compiled> compiled = {regex("second-first", "(b)"), css("title", "title")};
  const std::vector<PageExtractor> extractors = make_page_extractors(compiled);
  const ParsedPage page = parse_page("<title>T</title><p>b b</p>", *parse_url("https://e.com/"), extractors);
  // Results follow the extractor list, not the page: the title comes first in the HTML but last
  // here. Equal values are kept, one for each match.
  EXPECT_EQ(page.extractions, (std::vector<Extraction>{{"second-first", "b"}, {"second-first", "b"}, {"title", "T"}}));
  EXPECT_TRUE(parse_page("<p>x</p>", *parse_url("https://e.com/")).extractions.empty());
}

// Pages are extracted on many threads at once with the same compiled
// extractors; each thread must get the single-threaded result.
TEST(ApplyExtractors, SharedAcrossThreads) {
  // The regex needs a raw string with its own delimiter, since it contains )" itself, which would
  // end a plain one.
  const std::vector<Compiled> compiled = {css("cells", "td"), css("links", "a", "href"),
                                          regex("ids", R"re(id="(\w+)")re")};
  const std::vector<PageExtractor> extractors = make_page_extractors(compiled);
  std::string html = "<table>";
  for (int i = 0; i < 30; ++i) {
    html += "<tr><td id=\"c" + std::to_string(i) + "\"><a href=/r" + std::to_string(i) + ">" + std::to_string(i) +
            "</a></td></tr>";
  }
  const Url page_url = *parse_url("https://e.com/");
  const ParsedPage want = parse_page(html, page_url, extractors);
  // Each of the three extractors meets 30 candidates and stops at 20.
  ASSERT_EQ(want.extractions.size(), 60u);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        // Compares the whole parsed page, not just its extractions. The counter is atomic because
        // all four threads may raise it.
        if (!(parse_page(html, page_url, extractors) == want)) ++mismatches;
      }
    });
  }
  // The threads hold references to this test's locals, so they must be joined before the count is
  // read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace mlk
