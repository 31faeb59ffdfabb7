#include "parse/html_document.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "parse/html_text.h"
#include "parse/selector.h"
#include "util/text.h"

namespace mlk {
namespace {

std::size_t count(const HtmlDocument& doc, const char* selector) {
  auto sel = compile_selector(selector);
  EXPECT_TRUE(sel.has_value()) << selector;
  return select(doc.document(), *sel).size();
}

TEST(HtmlDocument, AlwaysHasHtmlHeadAndBody) {
  for (const char* text : {"", "plain text", "<p>x", "<html><body></html>", "<\xff\xfe>"}) {
    SCOPED_TRACE(text);
    auto doc = HtmlDocument::parse(text);
    ASSERT_TRUE(doc.has_value());
    ASSERT_NE(doc->root(), nullptr);
    EXPECT_EQ(element_local_name(doc->root()), "html");
    EXPECT_EQ(doc->document()->type, GUMBO_NODE_DOCUMENT);
    EXPECT_EQ(count(*doc, "html > head + body"), 1u);
  }
}

TEST(HtmlDocument, QuirksModeFollowsTheDoctype) {
  EXPECT_TRUE(HtmlDocument::parse("<p>x")->quirks_mode());
  EXPECT_FALSE(HtmlDocument::parse("<!DOCTYPE html><p>x")->quirks_mode());
}

TEST(HtmlDocument, NodesSurviveMovingTheDocument) {
  // Short texts sit inside std::string itself; the tree points into the text,
  // so the document must keep it in place when moved.
  auto parsed = HtmlDocument::parse("<Ab>x");
  ASSERT_TRUE(parsed.has_value());
  HtmlDocument doc = std::move(parsed).value();
  HtmlDocument moved = std::move(doc);
  auto sel = compile_selector("ab");
  const GumboNode* ab = select_first(moved.document(), *sel);
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(element_source_name(ab), "Ab");
  EXPECT_EQ(element_local_name(ab), "ab");
  EXPECT_EQ(moved.text(), "<Ab>x");
}

TEST(HtmlDocument, InvalidUtf8BecomesReplacementCharacters) {
  auto doc = HtmlDocument::parse("<p>a\xff" "b</p>");
  ASSERT_TRUE(doc.has_value());
  auto sel = compile_selector("p");
  EXPECT_EQ(element_text(select_first(doc->document(), *sel)), "a\xEF\xBF\xBD" "b");
}

TEST(HtmlDocument, AttributesAndNames) {
  auto doc = HtmlDocument::parse("<div ID=x Data-Y='1'></div><svg><foreignObject/></svg><image src=i>");
  ASSERT_TRUE(doc.has_value());
  const GumboNode* div = select_first(doc->document(), *compile_selector("div"));
  EXPECT_EQ(element_attribute(div, "id"), "x");
  EXPECT_EQ(element_attribute(div, "data-y"), "1");
  EXPECT_EQ(element_attribute(div, "ID"), std::nullopt);
  EXPECT_EQ(element_attribute(div, "title"), std::nullopt);
  EXPECT_EQ(element_local_name(select_first(doc->document(), *compile_selector("svg > *"))), "foreignObject");
  // <image> is parsed as img.
  EXPECT_EQ(count(*doc, "img[src=i]"), 1u);
}

// Scripting is off, as in the parser itself: the content of <noscript> is
// parsed as markup, in the head as well as in the body, so links and images
// inside it are elements that the selectors find.
TEST(HtmlDocument, NoscriptContentIsMarkup) {
  auto doc = HtmlDocument::parse(
      "<!DOCTYPE html><head><noscript><link rel=stylesheet href=a.css></noscript></head>"
      "<body><noscript><a href=/x>x</a><img src=p.gif></noscript></body>");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(count(*doc, "head > noscript > link[href][rel]"), 1u);
  EXPECT_EQ(count(*doc, "body > noscript > a[href]"), 1u);
  EXPECT_EQ(count(*doc, "noscript img[src]"), 1u);
}

// 100,000 nested elements: parsing and freeing must not recurse, and neither
// may selector matching, the text helpers or serialisation.
TEST(HtmlDocument, DeepNesting) {
  constexpr int kDepth = 100000;
  std::string html = "<!DOCTYPE html><body><div>";
  html.reserve(kDepth * 14 + 64);
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += "x<b>y</b>";
  auto doc = HtmlDocument::parse(std::move(html));
  ASSERT_TRUE(doc.has_value());

  EXPECT_EQ(count(*doc, "span"), std::size_t{kDepth});
  EXPECT_EQ(count(*doc, "div span"), std::size_t{kDepth});
  EXPECT_EQ(count(*doc, "p span"), 0u);
  EXPECT_EQ(count(*doc, "div span span b"), 1u);
  EXPECT_EQ(count(*doc, "span > span > b:only-child"), 1u);
  EXPECT_EQ(count(*doc, "span:only-child:has(> span)"), std::size_t{kDepth - 1});

  const GumboNode* div = select_first(doc->document(), *compile_selector("div"));
  ASSERT_NE(div, nullptr);
  EXPECT_EQ(element_text(div), "xy");
  EXPECT_EQ(spaced_text(div), "x y");
  std::string body_text;
  collect_text(div, body_text);
  EXPECT_EQ(body_text, "x y ");
  const std::string html_out = inner_html(div);
  EXPECT_EQ(html_out.size(), std::size_t{kDepth} * 13 + 9);
  EXPECT_EQ(html_out.substr(0, 12), "<span><span>");
}

}  // namespace
}  // namespace mlk
