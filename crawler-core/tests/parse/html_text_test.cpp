/*
 * Pins down how text and markup are read back out of a parsed tree. The helper parses a snippet
 * and returns the first element matching a selector, along with the document that owns it. The
 * cases then contrast element_text, which joins text nodes as they are, spaced_text, which puts
 * spaces between them, and collect_text, which leaves out subtrees such as script and svg. The
 * last test turns element contents back into HTML and checks escaping, void elements and names.
 */
#include "parse/html_text.h"

#include <gtest/gtest.h>

#include <string>

#include "parse/html_document.h"
#include "parse/selector.h"
#include "util/text.h"

namespace mlk {
namespace {

struct Fixture {
  // Owns the tree that element points into, so the two must stay together; element dangles once
  // doc is gone.
  HtmlDocument doc;
  const GumboNode* element;
};

// Parses `html` and picks the first element matching `selector`.
Fixture pick(std::string html, const char* selector) {
  auto doc = HtmlDocument::parse(std::move(html));
  EXPECT_TRUE(doc.has_value());
  auto sel = compile_selector(selector);
  EXPECT_TRUE(sel.has_value());
  const GumboNode* e = select_first(doc->document(), *sel);
  EXPECT_NE(e, nullptr) << selector;
  // The pointer was taken before the document is moved, so this relies on the move leaving the
  // tree's nodes at the same addresses.
  return {std::move(doc).value(), e};
}

TEST(HtmlText, ElementTextConcatenatesAllTextNodes) {
  auto f = pick("<h1>Hello<br>World</h1>", "h1");
  EXPECT_EQ(element_text(f.element), "HelloWorld");
  // The comment adds nothing, script and style text counts, and the non-breaking space comes
  // through unchanged.
  auto g = pick("<p>a <b>b</b><!--c--><script>s()</script><style>x{}</style>&nbsp;z</p>", "p");
  EXPECT_EQ(element_text(g.element), "a bs()x{}\u00a0z");
  auto h = pick("<title>\nA\tB  </title>", "title");
  EXPECT_EQ(normalize_whitespace(element_text(h.element)), "A B");
}

TEST(HtmlText, CollectTextSkipsNonContentSubtrees) {
  auto f = pick(
      "<body><p>foo</p><p>bar <b>baz</b></p><script>x</script><style>y</style>"
      "<svg><text>svgtext</text></svg><noscript>ns</noscript><template>tp</template>"
      "<math><mi>m</mi></math>one&nbsp;two</body>",
      "body");
  // Text already in the buffer shows that collect_text appends and does not overwrite.
  std::string out = "keep:";
  collect_text(f.element, out);
  EXPECT_EQ(out.rfind("keep:", 0), 0u);
  EXPECT_EQ(normalize_whitespace(out), "keep:foo bar baz m one two");
  // A space follows every text node, so adjacent elements give separate words.
  auto g = pick("<div><span>a</span><span>b</span></div>", "div");
  std::string ab;
  collect_text(g.element, ab);
  EXPECT_EQ(ab, "a b ");
}

TEST(HtmlText, SpacedTextJoinsTextNodesWithSpaces) {
  auto f = pick("<span> 12 <b>EUR</b>\n</span>", "span");
  EXPECT_EQ(spaced_text(f.element), "12 EUR");
  auto g = pick("<p>a<b>b</b><script>c</script></p>", "p");
  EXPECT_EQ(spaced_text(g.element), "a b c");
  EXPECT_EQ(element_text(g.element), "abc");
}

TEST(HtmlText, InnerHtmlSerialisation) {
  struct Case {
    const char* body;
    const char* expected;
  };
  // Expected strings follow the tree, not the source: unquoted values gain quotes, a bare
  // attribute gains an empty value, and HTML names become lower case while clipPath in SVG keeps
  // its capital.
  const Case kCases[] = {
      {"<div> <b>hi</b> </div>", " <b>hi</b> "},
      {"<div><p title='a\"b&amp;c<d>&nbsp;'>x &amp; y &lt; z &gt; &nbsp;\"</p></div>",
       "<p title=\"a&quot;b&amp;c&lt;d&gt;&nbsp;\">x &amp; y &lt; z &gt; &nbsp;\"</p>"},
      {"<div><br><img src=a.png alt=\"\"><input disabled><hr></div>",
       "<br><img src=\"a.png\" alt=\"\"><input disabled=\"\"><hr>"},
      {"<div><script>if (a < b && c) {}</script><style>a > b {}</style></div>",
       "<script>if (a < b && c) {}</script><style>a > b {}</style>"},
      {"<div><noscript><p>a&amp;b</p></noscript></div>", "<noscript><p>a&amp;b</p></noscript>"},
      {"<div><!-- hi --></div>", "<!-- hi -->"},
      {"<div><svg viewBox=\"0 0 1 1\"><clipPath></clipPath><a xlink:href=\"#x\"></a></svg></div>",
       "<svg viewBox=\"0 0 1 1\"><clipPath></clipPath><a xlink:href=\"#x\"></a></svg>"},
      {"<div><template><b>t</b></template></div>", "<template><b>t</b></template>"},
      {"<div><textarea>a<b</textarea></div>", "<textarea>a&lt;b</textarea>"},
      {"<div><My-El X=1>t</My-El></div>", "<my-el x=\"1\">t</my-el>"},
      {"<div><p>unclosed<p>second</div>", "<p>unclosed</p><p>second</p>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    auto f = pick(std::string("<body>") + c.body, "div");
    EXPECT_EQ(inner_html(f.element), c.expected);
  }
  // A NUL in a tag name is U+FFFD in the element's name, never a NUL byte.
  static constexpr char kNul[] = "<body><div><x\0y>t</x\0y><svg><q\0Z></q\0Z></svg></div>";
  // The length is passed because a string built from the bare pointer would end at the first NUL,
  // after "<body><div><x"; the minus 1 leaves out the literal's own terminator.
  auto nul = pick(std::string(kNul, sizeof kNul - 1), "div");
  EXPECT_EQ(inner_html(nul.element), "<x\uFFFDy>t</x\uFFFDy><svg><q\uFFFDz></q\uFFFDz></svg>");
}

}  // namespace
}  // namespace mlk
