/*
 * Tests how parse_page turns HTML and a page URL into a ParsedPage of title, metadata, headings,
 * links, body hash and a note of any cut. Tables of small snippets fix the rules, with links
 * flattened to strings for comparison. Two tests use an independent reference instead:
 * resolve_href is checked against whole-URL parsing over a data file, and the single walk is
 * checked against a version that runs one selector after another. A changed link or metadata rule
 * therefore has to be changed in that reference as well. The last test checks the hash functions
 * against stored vectors.
 */
#include "parse/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "parse/html_document.h"
#include "parse/html_text.h"
#include "parse/selector.h"
#include "util/text.h"

namespace mlk {
namespace {

Url url(std::string_view text) {
  Result<Url> u = parse_url(text);
  EXPECT_TRUE(u.has_value()) << text;
  return std::move(u).value();
}

std::string read_data(const std::string& name) {
  // Binary mode keeps the bytes as stored, with no newline translation. The build has to define
  // MLK_TEST_DATA_DIR as the path of the data directory.
  std::ifstream file(std::string(MLK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  std::stringstream ss;
  ss << file.rdbuf();
  return ss.str();
}

const char* const kPage = "https://example.com/x/y";

ParsedPage parse(std::string html, std::string_view page_url = kPage) {
  return parse_page(std::move(html), url(page_url));
}

std::vector<std::string> link_strings(const ParsedPage& page) {
  std::vector<std::string> out;
  for (const PageLink& l : page.links) {
    std::string s = std::string(link_kind_name(l.kind)) + " " + l.url.href();
    // Brackets keep absent and empty apart: an img without alt prints no text part, while alt=""
    // prints "text=[]".
    if (l.text) s += " text=[" + *l.text + "]";
    if (l.hreflang) s += " hreflang=[" + *l.hreflang + "]";
    if (l.nofollow) s += " nofollow";
    out.push_back(s);
  }
  return out;
}

TEST(ResolveHref, Table) {
  const Url base = url(kPage);
  struct Case {
    const char* ref;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"", nullptr},
      {" \t\n ", nullptr},
      {"#top", nullptr},
      {"  #top", nullptr},
      {"javascript:void(0)", nullptr},
      {"JavaScript:alert(1)", nullptr},
      {"mailto:a@b.c", nullptr},
      {"MAILTO:a@b.c", nullptr},
      {"tel:+123", nullptr},
      {"Data:text/plain,hi", nullptr},
      {"ftp://example.com/f", nullptr},
      {"file:///etc/passwd", nullptr},
      {"about:blank", nullptr},
      {"http://[::1", nullptr},
      {"?p=2", "https://example.com/x/y?p=2"},
      {"z#frag", "https://example.com/x/z"},
      {"  z  ", "https://example.com/x/z"},
      {"\xC2\xA0z\xE3\x80\x80", "https://example.com/x/z"},  // Unicode white space trimmed
      {"//other.org/p#f", "https://other.org/p"},
      {"http://Other.ORG:80/a/../b", "http://other.org/b"},
      {"/abs?q#", "https://example.com/abs?q"},
      {"../up", "https://example.com/up"},
      {"a b", "https://example.com/x/a%20b"},
      {"a#b#c", "https://example.com/x/a"},
      {"q?a #f", "https://example.com/x/q?a%20"},  // a space before "#" stays
      {"javascript", "https://example.com/x/javascript"},
      {"\xC3\xA9t\xC3\xA9", "https://example.com/x/%C3%A9t%C3%A9"},
  };
  for (const Case& c : cases) {
    std::optional<Url> got = resolve_href(base, c.ref);
    if (c.want == nullptr) {
      // The streamed href() is evaluated only if the expectation fails, which is when got holds a
      // URL, so an absent result is not dereferenced.
      EXPECT_FALSE(got.has_value()) << "[" << c.ref << "] gave " << got->href();
    } else {
      ASSERT_TRUE(got.has_value()) << "[" << c.ref << "]";
      EXPECT_EQ(got->href(), c.want) << "[" << c.ref << "]";
      // An empty fragment must be gone too, as in "/abs?q#", and not merely be left out of the
      // printed URL.
      EXPECT_FALSE(got->fragment().has_value());
    }
  }
}

// resolve_href parses the text before the first "#"; that must give exactly
// the URL that parsing the whole text and dropping the fragment gives.
TEST(ResolveHref, CuttingAtHashEqualsDroppingTheFragment) {
  std::string text = read_data("urltestdata.json");
  // Lone surrogate escapes are not JSON text the reader takes; none of them
  // matter here.
  for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'D' || text[i + 2] == 'd') &&
        std::string_view("89abAB89ABCDEFcdef").find(text[i + 3]) != std::string_view::npos) {
      // Four digits replace four, so the text keeps its length. Both halves of a valid pair are
      // rewritten as well; that does no harm, because the same changed input goes to both sides of
      // the comparison.
      text.replace(i + 2, 4, "FFFD");
    }
  }
  const nlohmann::json cases = nlohmann::json::parse(text);
  // The second base carries a query and a fragment, so the comparison also covers what a reference
  // inherits from such a base.
  const Url bases[] = {url(kPage), url("http://h.test/a/b?c#d")};
  int compared = 0;
  for (const auto& c : cases) {
    // Entries that are not objects have no "input" to read.
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    for (const Url& base : bases) {
      std::optional<Url> got = resolve_href(base, input);
      // The literal rule: parse the trimmed text whole, keep http(s), drop
      // the fragment.
      std::optional<Url> want;
      const std::string_view trimmed = trim_white_space(input);
      // Blank text and references that are only a fragment leave want absent, the same rule that
      // the table above sets for "" and "#top".
      if (!trimmed.empty() && trimmed.front() != '#') {
        Result<Url> whole = parse_url(trimmed, &base);
        if (whole && (whole->scheme() == "http" || whole->scheme() == "https")) {
          // Parsing the shortened href again gives a Url that has no fragment at all, which can
          // then be compared with the result of cutting the text first.
          Result<Url> again = parse_url(whole->href_without_fragment());
          if (again) want = std::move(again).value();
        }
      }
      // Eleven characters are the length of "javascript:", the longest prefix looked for.
      // "JavaScript:alert(1)" is reduced to "javascript:" and matches; shorter input is simply
      // taken whole.
      const std::string lower = ascii_lower(trimmed.substr(0, 11));
      for (const char* s : {"javascript:", "mailto:", "tel:", "data:"}) {
        if (lower.rfind(s, 0) == 0) want.reset();
      }
      ASSERT_EQ(got.has_value(), want.has_value()) << input;
      if (got) {
        EXPECT_EQ(got->href(), want->href()) << input;
      }
      ++compared;
    }
  }
  // Guards against a pass that compared almost nothing. Each object counts twice, once per base,
  // so the file must supply at least 501 of them.
  EXPECT_GT(compared, 1000);
}

// The first base element that has an href decides, even if that href is unusable. With "#frag"
// first, the later "/other/" is ignored and the page URL stays the base; a base with only a target
// is passed over, so "/second/" applies.
TEST(ParsePage, BaseElement) {
  struct Case {
    const char* head;
    const char* want;
  } cases[] = {
      {R"(<base href="/dir/">)", "https://example.com/dir/a"},
      {R"(<base href="#frag"><base href="/other/">)", "https://example.com/x/a"},
      {R"(<base target="_blank"><base href="/second/">)", "https://example.com/second/a"},
      {R"(<base href="mailto:x@y">)", "https://example.com/x/a"},
      {R"(<base href="ftp://f.example/">)", "https://example.com/x/a"},
      {R"(<base href="http://cdn.example/b/c#x">)", "http://cdn.example/b/a"},
  };
  for (const Case& c : cases) {
    const ParsedPage page = parse(std::string("<head>") + c.head + "</head><body><a href=a>t</a>");
    ASSERT_EQ(page.links.size(), 1u) << c.head;
    EXPECT_EQ(page.links[0].url.href(), c.want) << c.head;
  }
  // The base also applies to link elements before it and to the canonical.
  const ParsedPage page = parse(R"(<link rel=canonical href=c><base href="/b/"><img src=i>)");
  ASSERT_TRUE(page.canonical.has_value());
  EXPECT_EQ(page.canonical->href(), "https://example.com/b/c");
  EXPECT_EQ(link_strings(page), (std::vector<std::string>{"canonical https://example.com/b/c",
                                                          "img https://example.com/b/i"}));
}

// The HTML parser replaces control characters in its input with U+FFFD; the
// HTML standard keeps them in attribute values, and the URL parser then
// percent-encodes them (or strips tab and newline).
TEST(ParsePage, ControlCharactersInUrlAttributesAreKept) {
  struct Case {
    // The literals are split after some hex escapes because such an escape takes in all hex digits
    // that follow: "\x01b" would be the single byte 0x1B. A std::string is used so that the case
    // with U+0000 keeps what comes after it.
    std::string markup;
    const char* want;
  } cases[] = {
      {"<a href=\"/a\x01" "b\">t</a>", "https://example.com/a%01b"},
      {"<a href='/a\x1F" "b'>t</a>", "https://example.com/a%1Fb"},
      {"<a href=/a\x7F" "b>t</a>", "https://example.com/a%7Fb"},
      {"<a href=\"/a\x0B\xC2\x80\xEF\xB7\x90\">t</a>", "https://example.com/a%0B%C2%80%EF%B7%90"},
      {"<a href=\"/a\tb\nc\r\nd\">t</a>", "https://example.com/abcd"},
      {"<a href=\"/q?x=\x01" "y\">t</a>", "https://example.com/q?x=%01y"},
      {"<a href=\"\x01/ends\x01\">t</a>", "https://example.com/ends"},  // stripped at the ends
      // With character references, a literal U+FFFD and U+0000 (which does
      // become U+FFFD) around it.
      {"<a href=\"/a&amp;\x01&#1;&#x7f;&iexcl;\x02/\">t</a>", "https://example.com/a&%01%01%7F%C2%A1%02/"},
      {"<a href=\"/a\xEF\xBF\xBD\x01" + std::string(1, '\0') + "\">t</a>",
       "https://example.com/a%EF%BF%BD%01%EF%BF%BD"},
      {"<img src='/i\x01" "i'>", "https://example.com/i%01i"},
      {"<link rel=stylesheet href=/s\x01" "s>", "https://example.com/s%01s"},
      {"<script src=/j\x01" "j></script>", "https://example.com/j%01j"},
      {"<base href=\"/b\x01/\"><a href=c>t</a>", "https://example.com/b%01/c"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so a failing case can be read in the log.
    SCOPED_TRACE(testing::PrintToString(c.markup));
    const ParsedPage page = parse(c.markup, "https://example.com/");
    ASSERT_EQ(page.links.size(), 1u);
    EXPECT_EQ(page.links[0].url.href(), c.want);
  }
}

// A page the HTML guard cuts keeps the facts of the text before the cut and
// says where and why it was cut; a whole page says nothing.
TEST(ParsePage, CutPageSaysWhereAndWhy) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  std::string attributes = "<div";
  // Counting from 0 to 1000 inclusive gives 1,001 attributes, one over the limit named in the
  // expected reason.
  for (int i = 0; i <= 1000; ++i) attributes += " a" + std::to_string(i);
  attributes += ">";
  const std::string before = "<title>t</title><a href=/before>b</a>";
  const std::string after = "<a href=/after>a</a>";
  std::string reopened;
  // Each paragraph leaves its b element open, so the HTML rules reopen it in the next paragraph
  // and the work grows with every round. The ids differ because the standard keeps at most three
  // identical entries in its list of formatting elements; equal tags would stop the growth.
  for (int i = 0; i < 50000; ++i) reopened += "<p><b id=" + std::to_string(i) + "></p>";
  struct Case {
    const char* name;
    // For the invalid UTF-8 case this is three bytes. Replacing its two bad bytes with U+FFFD
    // makes seven, so an offset counted in repaired text would be four too high.
    std::string lead;  // before `before`
    std::string hostile;
    const char* reason;
  } cases[] = {
      {"1,001 attributes", "", attributes, "an element has more than 1,000 attributes"},
      {"invalid UTF-8 before the cut", "\xFF\xC3(", attributes, "an element has more than 1,000 attributes"},
      {"nested tables", "", repeat("<table><tr><td>", 1300), "elements are nested too deeply"},
      {"misnested formatting", "", repeat("<a><b><i>x</a>", 2500), "elements are nested too deeply"},
      {"reopened formatting", "", reopened, "the markup would take the parser too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = c.lead + before + c.hostile + after;
    const ParsedPage page = parse(html);
    ASSERT_TRUE(page.cut.has_value());
    EXPECT_EQ(page.cut->reason, c.reason);
    // The offset must index the original html, since the next checks look at that byte and compare
    // it with lengths measured in the source.
    ASSERT_LT(page.cut->at, html.size());
    EXPECT_GE(page.cut->at, c.lead.size() + before.size());
    EXPECT_EQ(html[page.cut->at], '<');
    // One overlong tag is the whole hostile part here, so the cut must fall exactly at its start:
    // byte 37 without the lead, byte 40 with it. In the other cases the limit is reached somewhere
    // inside the repeated markup.
    if (c.hostile == attributes) {
      EXPECT_EQ(page.cut->at, c.lead.size() + before.size());
    }
    EXPECT_EQ(to_string(*page.cut),
              "the page was cut at byte " + std::to_string(page.cut->at) + ": " + c.reason);
    EXPECT_EQ(page.title, std::optional<std::string>("t"));
    const std::vector<std::string> links = link_strings(page);
    EXPECT_EQ(links.front(), "a https://example.com/before text=[b]");
    // The text after the cut must leave no link behind, which shows that parsing did not resume
    // past the hostile part.
    EXPECT_EQ(std::count(links.begin(), links.end(), "a https://example.com/after text=[a]"), 0);
  }
  EXPECT_EQ(parse(before + after).cut, std::nullopt);
  // The first 2,000 bytes hold 421 attributes, a0 to a420, well under the limit. Invalid UTF-8 in
  // front must not count as a cut by itself.
  EXPECT_EQ(parse("\xFF" + before + attributes.substr(0, 2000) + ">" + after).cut, std::nullopt);
}

// An empty title element gives an empty string, while a page without one gives no value, so
// callers can tell the two apart. With several titles the first one counts.
TEST(ParsePage, Title) {
  EXPECT_EQ(parse("<title></title>").title, std::optional<std::string>(""));
  EXPECT_EQ(parse("<p>no title").title, std::nullopt);
  EXPECT_EQ(parse("<title>\nA\tB  </title>").title, std::optional<std::string>("A B"));
  EXPECT_EQ(parse("<title>one</title><title>two</title>").title, std::optional<std::string>("one"));
  EXPECT_EQ(parse("<title>a &amp; b&nbsp;c</title>").title, std::optional<std::string>("a & b c"));
}

// Names are compared without regard to case but are not trimmed, so " description" does not match.
// A meta without content leaves the place open for a later one, whereas content="" fills it with
// an empty string.
TEST(ParsePage, MetaRules) {
  struct Case {
    const char* head;
    std::optional<std::string> description;
    std::optional<std::string> robots;
  } cases[] = {
      {R"(<meta name="Description" content="  two   words ">)", "two words", std::nullopt},
      {R"(<meta name=" description" content="x">)", std::nullopt, std::nullopt},
      {R"(<meta name="description"><meta name="description" content="second">)", "second", std::nullopt},
      {R"(<meta name="description" content="first"><meta name="description" content="second">)", "first",
       std::nullopt},
      {R"(<meta name="description" content="">)", "", std::nullopt},
      {R"(<meta name="ROBOTS" content="noindex, NOFOLLOW">)", std::nullopt, "noindex, NOFOLLOW"},
      {R"(<meta property="description" content="x"><meta name="googlebot" content="noindex">)", std::nullopt,
       std::nullopt},
      {R"(<meta name=robots content=a><meta name=description content=b><meta name=robots content=c>)", "b", "a"},
  };
  for (const Case& c : cases) {
    const ParsedPage page = parse(std::string("<head>") + c.head + "</head>");
    EXPECT_EQ(page.meta_description, c.description) << c.head;
    EXPECT_EQ(page.meta_robots, c.robots) << c.head;
  }
}

// One link element gives at most one link, tried as canonical, then hreflang, then stylesheet.
// Once a canonical is taken, a second one falls through to its other rel tokens, so "canonical
// stylesheet" becomes css. An href that does not resolve takes no place, so after a mailto
// canonical the next one is still used.
TEST(ParsePage, LinkElementRules) {
  struct Case {
    const char* head;
    std::vector<std::string> links;
    std::optional<std::string> canonical;
  } cases[] = {
      {R"(<link rel="Canonical" href="/c">)", {"canonical https://example.com/c"}, "https://example.com/c"},
      {R"(<link rel=canonical href=/one><link rel=canonical href=/two>)",
       {"canonical https://example.com/one"},
       "https://example.com/one"},
      {R"(<link rel=canonical href=/one><link rel="canonical stylesheet" href=/two.css>)",
       {"canonical https://example.com/one", "css https://example.com/two.css"},
       "https://example.com/one"},
      {R"(<link rel="alternate stylesheet" href=/s.css>)", {"css https://example.com/s.css"}, std::nullopt},
      {R"(<link rel="stylesheet alternate" hreflang=" EN-us " href=/en>)",
       {"hreflang https://example.com/en hreflang=[en-us]"},
       std::nullopt},
      {R"(<link rel=alternate hreflang="" href=/x>)", {"hreflang https://example.com/x hreflang=[]"}, std::nullopt},
      {R"(<link rel=alternate href=/feed>)", {}, std::nullopt},
      {R"(<link rel=icon href=/favicon.ico>)", {}, std::nullopt},
      {R"(<link rel=stylesheet>)", {}, std::nullopt},
      {R"(<link href=/s.css>)", {}, std::nullopt},
      {R"(<link rel=canonical href="mailto:x@y"><link rel=canonical href=/real>)",
       {"canonical https://example.com/real"},
       "https://example.com/real"},
      {"<link rel=\"\tSTYLESHEET\xC2\xA0preload\" href=/t.css>", {"css https://example.com/t.css"}, std::nullopt},
      {R"(<link rel=canonicalx href=/n>)", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const ParsedPage page = parse(std::string("<head>") + c.head + "</head>");
    EXPECT_EQ(link_strings(page), c.links) << c.head;
    // The Url is turned into its text so that an absent canonical and a wrong one can both be
    // compared with the expected value.
    EXPECT_EQ(page.canonical ? std::optional<std::string>(page.canonical->href()) : std::nullopt, c.canonical)
        << c.head;
  }
}

// The text comes from the first h1 alone. If that one is blank, h1 stays absent even when a later
// h1 has text, but both are counted.
TEST(ParsePage, Headings) {
  struct Case {
    const char* body;
    std::optional<std::string> h1;
    std::uint32_t h1_count;
    std::uint32_t h2_count;
  } cases[] = {
      {"<h1> </h1><h1>Text</h1>", std::nullopt, 2, 0},
      {"<h1>Hello<br>World</h1>", "HelloWorld", 1, 0},
      {"<h1>  Big <b>bold</b>\n title </h1><h2>a</h2><h2></h2>", "Big bold title", 1, 2},
      {"<p>none</p>", std::nullopt, 0, 0},
      {"<H1>upper</H1><section><h1>second</h1></section>", "upper", 2, 0},
  };
  for (const Case& c : cases) {
    const ParsedPage page = parse(c.body);
    EXPECT_EQ(page.h1, c.h1) << c.body;
    EXPECT_EQ(page.h1_count, c.h1_count) << c.body;
    EXPECT_EQ(page.h2_count, c.h2_count) << c.body;
  }
}

TEST(ParsePage, BodyTextWordCountAndHash) {
  struct Case {
    const char* html;
    const char* body_text;  // nullptr: no body element
    std::uint32_t words;
  } cases[] = {
      {"<body><p>foo</p><p>bar<b>baz</b></p><script>var x;</script><style>p{}</style>", "foo bar baz", 3},
      {"<body><svg><text>s</text></svg><noscript>n</noscript><template>t</template>w", "w", 1},
      {"<body></body>", "", 0},
      {"<body>one&nbsp;two\xC2\xA0three</body>", "one two three", 3},
      {"<body>a<!-- c -->b</body>", "a b", 2},
      {"<title>not body</title><body>x", "x", 1},
      {"<frameset><frame src=a></frameset>", nullptr, 0},
  };
  for (const Case& c : cases) {
    const ParsedPage page = parse(c.html);
    EXPECT_EQ(page.word_count, c.words) << c.html;
    if (c.body_text == nullptr) {
      EXPECT_FALSE(page.content_hash.has_value()) << c.html;
    } else {
      // The expected hash covers the normalized body text, cut to 16 hex digits, which is the
      // first 8 bytes of the BLAKE3 result.
      EXPECT_EQ(page.content_hash, std::optional<std::string>(blake3_hex(c.body_text).substr(0, 16))) << c.html;
    }
  }
  // Known value: BLAKE3 of the empty text.
  EXPECT_EQ(parse("<body>").content_hash, std::optional<std::string>("af1349b9f5f9a1a6"));
  // White space alone does not change the hash.
  EXPECT_EQ(parse("<body><p>a  b</p>\n<div>c</div>").content_hash,
            parse("<body>\t<p>a b</p><div> c </div>").content_hash);
}

TEST(ParsePage, AnchorsImagesScripts) {
  // The five leading anchors have hrefs that do not resolve and give no link. The anchor around an
  // image gets empty text because alt belongs to the img link, and a script without src gives
  // nothing.
  const ParsedPage page = parse(R"h(<body>
    <a href="">empty</a><a href="  ">blank</a><a href="#x">frag</a>
    <a href="JAVASCRIPT:x()">js</a><a href="ftp://f/">ftp</a>
    <a href="/p" rel="external NoFollow">  Link   text </a>
    <a href="/p"><img src="i.png" alt="I"></a>
    <a>no href</a>
    <img src="n.png"><img src="e.png" alt=""><img alt="no src">
    <script src="/s.js"></script><script>inline()</script>
  )h");
  EXPECT_EQ(link_strings(page), (std::vector<std::string>{
                                    "a https://example.com/p text=[Link text] nofollow",
                                    "a https://example.com/p text=[]",
                                    "img https://example.com/x/i.png text=[I]",
                                    "img https://example.com/x/n.png",
                                    "img https://example.com/x/e.png text=[]",
                                    "js https://example.com/s.js",
                                }));
  for (const PageLink& l : page.links) EXPECT_FALSE(l.rendered_only);
}

TEST(ParsePage, LinkOrderIsByStepThenDocument) {
  // Elements are mixed on purpose: the script comes first in the markup yet its link must come
  // last. Links from link elements form one group in document order, so css precedes canonical
  // here.
  const ParsedPage page = parse(R"(<body><script src=s1></script><img src=i1><a href=a1>1</a>
    <link rel=stylesheet href=c1><a href=a2>2</a><img src=i2><link rel=canonical href=k>)");
  EXPECT_EQ(link_strings(page), (std::vector<std::string>{
                                    "css https://example.com/x/c1",
                                    "canonical https://example.com/x/k",
                                    "a https://example.com/x/a1 text=[1]",
                                    "a https://example.com/x/a2 text=[2]",
                                    "img https://example.com/x/i1",
                                    "img https://example.com/x/i2",
                                    "js https://example.com/x/s1",
                                }));
}

TEST(ParsePage, InvalidUtf8AndEmptyInput) {
  // Each broken byte becomes one U+FFFD: 0xFF can start no sequence, and 0xC3 is followed by "<"
  // and not by a continuation byte. In the URL the replacement character is percent-encoded as
  // %EF%BF%BD.
  const ParsedPage page = parse("<title>a\xFF\xC3</title><body><a href=\"/\xE9\">b\x80</a>");
  EXPECT_EQ(page.title, std::optional<std::string>("a\xEF\xBF\xBD\xEF\xBF\xBD"));
  ASSERT_EQ(page.links.size(), 1u);
  EXPECT_EQ(page.links[0].url.href(), "https://example.com/%EF%BF%BD");
  EXPECT_TRUE(is_valid_utf8(*page.links[0].text));

  const ParsedPage empty = parse("");
  EXPECT_EQ(empty.title, std::nullopt);
  EXPECT_EQ(empty.word_count, 0u);
  EXPECT_TRUE(empty.content_hash.has_value());  // the parser adds an empty body
}

// Anchors can nest inside SVG; their texts must not multiply the page.
TEST(ParsePage, NestedAnchorsStayBounded) {
  constexpr int kDepth = 3000;
  std::string html = "<body><svg>";
  const std::string word(100, 'w');
  // No anchor is closed, so each one contains the text of all those after it. Without a limit the
  // texts would add up to 100 * 3000 * 3001 / 2, about 450 million bytes, from a page of 339,011
  // bytes.
  for (int i = 0; i < kDepth; ++i) html += "<a href=\"/n\">" + word;
  const std::size_t size = html.size();
  const ParsedPage page = parse(html);
  std::size_t anchors = 0;
  std::size_t text_bytes = 0;
  for (const PageLink& l : page.links) {
    if (l.kind != LinkKind::a) continue;
    ++anchors;
    text_bytes += l.text->size();
  }
  EXPECT_EQ(anchors, static_cast<std::size_t>(kDepth));
  EXPECT_LE(text_bytes, text_budget(size));
  // The outermost anchor comes first and its text runs on into the next nested anchor, so two
  // words follow each other with no space between.
  EXPECT_EQ(page.links[0].text->substr(0, 200), word + word);
  // The innermost anchor holds one word of its own, but the budget is spent by then. Its text is
  // an empty string and not absent, which the loop above depends on when it reads l.text.
  EXPECT_EQ(*page.links.back().text, "");

  // Anchors that do not nest keep every byte of their text.
  std::string flat = "<body>";
  for (int i = 0; i < 2000; ++i) flat += "<a href=/f>" + word + "</a>";
  // The range is a member of the temporary page, which keeps the whole page alive until the loop
  // ends.
  for (const PageLink& l : parse(flat).links) EXPECT_EQ(*l.text, word);
}

// The one walk of parse_page must find what the CSS selectors of each step
// find; this reference runs the selectors one by one and applies the rules.
ParsedPage reference_parse(const std::string& html, const Url& page_url) {
  ParsedPage page;
  Result<HtmlDocument> doc = HtmlDocument::parse(html);
  EXPECT_TRUE(doc.has_value());
  const GumboNode* d = doc->document();
  auto sel = [&](const char* text) { return select(d, *compile_selector(text)); };
  auto attr = [](const GumboNode* e, const char* name) { return element_attribute(e, name); };
  // Normalizing first turns all white space, including the non-breaking space, into single spaces,
  // so splitting on a space gives no empty tokens. " External  NoFollow " becomes "external" and
  // "nofollow".
  auto tokens = [](std::string_view list) {
    std::vector<std::string> out;
    std::string norm = normalize_whitespace(ascii_lower(list));
    std::stringstream ss(norm);
    for (std::string t; std::getline(ss, t, ' ');) out.push_back(t);
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const char* t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  Url base = page_url;
  // The base has to be settled before any link is resolved, because it also applies to elements
  // that come earlier in the document. Only the first match is tried; if it does not resolve, the
  // page URL stays.
  if (auto b = sel("base[href]"); !b.empty()) {
    if (auto r = resolve_href(page_url, *attr(b[0], "href"))) base = *r;
  }
  if (auto t = sel("title"); !t.empty()) page.title = normalize_whitespace(element_text(t[0]));
  for (const GumboNode* m : sel("meta[name]")) {
    const std::string name = ascii_lower(*attr(m, "name"));
    std::optional<std::string> content;
    if (auto c = attr(m, "content")) content = normalize_whitespace(*c);
    // Assigning an absent content leaves the field empty, so the next meta of that name can still
    // fill it.
    if (name == "description" && !page.meta_description) page.meta_description = content;
    if (name == "robots" && !page.meta_robots) page.meta_robots = content;
  }
  for (const GumboNode* l : sel("link[href][rel]")) {
    const auto rel = tokens(*attr(l, "rel"));
    auto u = resolve_href(base, *attr(l, "href"));
    // Leaving before the canonical test means an unusable href does not use up the one canonical
    // place.
    if (!u) continue;
    PageLink link;
    link.url = *u;
    // The order of the branches is the rule: canonical before hreflang before css. An element that
    // fails one test is tried against the next, and one that fails all adds no link.
    if (has(rel, "canonical") && !page.canonical) {
      page.canonical = *u;
      link.kind = LinkKind::canonical;
    } else if (has(rel, "alternate") && attr(l, "hreflang")) {
      link.kind = LinkKind::hreflang;
      link.hreflang = ascii_lower(trim_white_space(*attr(l, "hreflang")));
    } else if (has(rel, "stylesheet")) {
      link.kind = LinkKind::css;
    } else {
      continue;
    }
    page.links.push_back(link);
  }
  const auto h1s = sel("h1");
  page.h1_count = static_cast<std::uint32_t>(h1s.size());
  if (!h1s.empty()) {
    std::string t = normalize_whitespace(element_text(h1s[0]));
    // A blank heading is left absent, unlike the title, which is stored even when it is empty.
    if (!t.empty()) page.h1 = t;
  }
  page.h2_count = static_cast<std::uint32_t>(sel("h2").size());
  if (auto body = sel("body"); !body.empty()) {
    std::string raw;
    collect_text(body[0], raw);
    const std::string text = normalize_whitespace(raw);
    // Normalized text has single spaces between words and none at the ends, so words are spaces
    // plus one: "foo bar baz" has two spaces and gives 3. Empty text needs its own case, or it
    // would count as one word.
    page.word_count = text.empty() ? 0 : static_cast<std::uint32_t>(std::count(text.begin(), text.end(), ' ') + 1);
    page.content_hash = blake3_hex(text).substr(0, 16);
  }
  for (const GumboNode* a : sel("a[href]")) {
    auto u = resolve_href(base, *attr(a, "href"));
    if (!u) continue;
    // The kind is not set for anchors, so the comparison holds only while the default of PageLink
    // is LinkKind::a.
    PageLink link;
    link.url = *u;
    if (auto rel = attr(a, "rel")) link.nofollow = has(tokens(*rel), "nofollow");
    // No text budget is applied here, so this reference suits small pages; on deeply nested
    // anchors it would differ from parse_page.
    link.text = normalize_whitespace(element_text(a));
    page.links.push_back(link);
  }
  for (const GumboNode* i : sel("img[src]")) {
    auto u = resolve_href(base, *attr(i, "src"));
    if (!u) continue;
    PageLink link;
    link.url = *u;
    link.kind = LinkKind::img;
    if (auto alt = attr(i, "alt")) link.text = normalize_whitespace(*alt);
    page.links.push_back(link);
  }
  for (const GumboNode* s : sel("script[src]")) {
    auto u = resolve_href(base, *attr(s, "src"));
    if (!u) continue;
    PageLink link;
    link.url = *u;
    link.kind = LinkKind::js;
    page.links.push_back(link);
  }
  // Structured data comes from collect_structured_data and is not worked out again with selectors,
  // so the comparison covers how parse_page fills the field more than the extraction rules.
  page.structured_data = collect_structured_data(d, html.size());
  return page;
}

TEST(ParsePage, OneWalkAgreesWithTheSelectors) {
  const char* const pages[] = {
      // Foreign content: SVG/MathML elements with the same local names match
      // the type selectors too.
      R"(<html><head><title>T</title></head><body>
         <svg><title>svg title</title><a href="/svg-a">svg link</a><script src="/svg.js"></script>
           <foreignObject><p>fo <a href=/fo>x</a></p></foreignObject></svg>
         <math><mi><a href="/math-a">m</a></mi></math></body>)",
      // Template contents, noscript markup (parsed with scripting off), nested
      // bodies and late base and title elements.
      R"(<body><template><a href=/tpl>t</a><img src=/t.png><h1>th1</h1><div itemscope itemtype="x/T"></div></template>
         <noscript><a href=/ns>ns</a><img src=/ns.png alt=n></noscript>
         <body class=second><base href=/late/><title>late</title><h2>h</h2>
         <a href=rel>r</a><meta name=description content=late-desc></body>)",
      // Attributes with odd case and namespaces, itemscope everywhere, JSON-LD in odd places.
      R"(<!doctype html><HTML><HEAD><META NAME=ROBOTS CONTENT=noindex><LINK REL=STYLESHEET HREF=a.css>
         <SCRIPT TYPE="APPLICATION/LD+JSON">{"@type":"A"}</SCRIPT></HEAD>
         <BODY ITEMSCOPE ITEMTYPE="https://schema.org/WebPage"><svg><a xlink:href="/xl">x</a>
         <script type="application/ld+json">{"@type":"InSvg"}</script>
         <script type="Application/LD+JSON">{"@type":"Skipped"}</script></svg>
         <P><A HREF="/UP" REL="NOFOLLOW">Up</A><IMG SRC=/i ALT=" a  b "></P>
         <table><a href=/foster>f</a><tr><td><h1>cell</h1></td></tr></table></BODY>)",
      // Frameset document.
      R"(<frameset><frame src=a><noframes><a href=/nf>nf</a></noframes></frameset>)",
  };
  // The page lies in a directory of its own, so a base that is missed shows up in the result: in
  // the second page, "rel" must give /late/rel and not /dir/rel.
  const Url page_url = url("https://example.com/dir/page.html");
  for (const char* html : pages) {
    const ParsedPage want = reference_parse(html, page_url);
    const ParsedPage got = parse_page(html, page_url);
    // Comparing the strings first gives a readable difference; the equality check after it covers
    // the remaining fields but reports only true or false.
    EXPECT_EQ(link_strings(got), link_strings(want)) << html;
    EXPECT_TRUE(got == want) << html;
  }
}

TEST(Blake3, OfficialTestVectors) {
  const nlohmann::json vectors = nlohmann::json::parse(read_data("blake3_test_vectors.json"));
  std::size_t n = 0;
  for (const auto& c : vectors["cases"]) {
    const std::size_t len = c["input_len"].get<std::size_t>();
    std::string input(len, '\0');
    // The vectors use input bytes that count from 0 to 250 and start again, so byte 251 is 0.
    // Another pattern would not match the stored hashes.
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i % 251);
    // The stored hash is longer than the default output, of which 64 hex digits are the 32 bytes
    // that blake3_hex returns. content_hash must be the first 16 of those digits.
    const std::string expected = c["hash"].get<std::string>().substr(0, 64);
    EXPECT_EQ(blake3_hex(input), expected) << "input_len " << len;
    EXPECT_EQ(content_hash(input), expected.substr(0, 16)) << "input_len " << len;
    ++n;
  }
  // Keeps the test from passing on a file with few or no cases.
  EXPECT_GE(n, 20u);
}

}  // namespace
}  // namespace mlk
