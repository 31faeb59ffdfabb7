/*
 * Checks CSS selector compilation and matching against trees built by the HTML parser. The match
 * table drives most of it: a row's fixture is parsed, its selector compiled, and the elements
 * select() returns are joined into one string of labels to compare with the expected text. The
 * same rows then check matches() and select_many() against select(), so one table covers three
 * entry points. Other tests cover subtree roots, limits, repaired trees and very large inputs,
 * while the compile tests compare complete error texts, positions included.
 */
#include "parse/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse/html_document.h"
#include "parse/html_guard.h"

namespace mlk {
namespace {

// Elements are named by their id, or by their local name when they have none.
std::string label(const GumboNode* e) {
  if (auto id = element_attribute(e, "id")) return std::string(*id);
  return element_local_name(e);
}

// Joins the labels in the order given, without sorting, so comparing the string also checks the
// order of the results. An empty vector gives an empty string, which is how the table writes "no
// match".
std::string labels(const std::vector<const GumboNode*>& nodes) {
  std::string out;
  for (const GumboNode* n : nodes) {
    if (!out.empty()) out += ' ';
    out += label(n);
  }
  return out;
}

// Takes the text by value so that a large generated string can be moved in. It parses with the
// default limits; the deep nesting test calls HtmlDocument::parse itself because it needs others.
HtmlDocument parse(std::string text) {
  auto doc = HtmlDocument::parse(std::move(text));
  EXPECT_TRUE(doc.has_value());
  return std::move(doc).value();
}

// Details of this markup are what the rows test. The class value has two spaces between its words,
// some attribute values mix upper and lower case, and the list items have no white space between
// them. The doctype matters too: in quirks mode #D1 and .main, which must find nothing here, would
// match d1.
const char* const kPage = R"(<!DOCTYPE html>
<html id=html><head id=head><title id=t>T</title>
<script id=ld type="Application/LD+JSON">{}</script>
<meta id=m1 name=description content=x>
</head><body id=body>
<div id=d1 class="box  Main" lang="en-US" data-x="Hello World">
  <p id=p1 class=intro>one <b id=b>two</b></p>
  <p id=p2></p>
  <span id=s1 title="a-b"></span>
  <a id=a1 href="/one" rel="NoFollow noopener" hreflang="EN">x</a>
  <a id=a2>no href</a>
</div>
<ul id=ul><li id=li1>1</li><li id=li2 class=x>2</li><li id=li3>3</li><li id=li4 class=x>4</li><li id=li5>5</li></ul>
<form id=f><input id=i1 type=CHECKBOX checked><input id=i2 type=radio><input id=i3 disabled>
<option id=o1 selected>o</option>
<fieldset id=fs1 disabled><legend id=lg><input id=i4></legend><input id=i5></fieldset>
<select id=sel><optgroup id=og disabled><option id=o2>x</option></optgroup></select>
</form>
<svg id=svg><foreignObject id=fo></foreignObject><clipPath id=cp></clipPath></svg>
<my-Widget id=w></my-Widget>
<em id=e1><!-- only a comment --></em><em id=e2> </em>
<noscript><a id=ns href="/ns">n</a></noscript>
</body></html>)";

// No doctype: quirks mode, where ids and classes match ASCII
// case-insensitively.
const char* const kQuirks = R"(<div id=Q class="Foo">x</div>)";

// Selectedness of options as HTML defines it: in a select without multiple
// the last selected option wins, and with none selected a select of display
// size 1 selects its first option that is not disabled.
const char* const kSelects = R"(<!DOCTYPE html>
<select><option id=a1>a</option><option id=a2 selected>b</option><option id=a3 selected>c</option></select>
<select><option id=b1 disabled>a</option><optgroup><option id=b2>b</option></optgroup></select>
<select size=2><option id=c1>a</option></select>
<select size=" +01"><option id=e1>a</option></select>
<select multiple><option id=d1 selected>a</option><option id=d2 selected>b</option><option id=d3>c</option></select>
<datalist><option id=f1 selected>a</option><option id=f2>b</option></datalist>)";

struct Case {
  const char* selector;
  // Later compared by address, so a row must name one of the fixture constants rather than repeat
  // its text.
  const char* fixture;
  const char* expected;  // labels in document order
};

// :disabled leaves out i4 because it sits in the first legend of the disabled fieldset, while o2
// is disabled through its optgroup. li:nth-child(2 of .x) counts only li2 and li4 and so gives
// li4; counted from the end it gives li2. In kSelects a3 is the last selected option, b2 follows
// the disabled b1, c1 is out because its select has size 2, and size " +01" still reads as 1, so
// e1 is chosen. f1 has no select above it, so its own attribute decides.
const Case kCases[] = {
    // type, universal, id, class
    {"p", kPage, "p1 p2"},
    {"P", kPage, "p1 p2"},
    {"#d1 > *", kPage, "p1 p2 s1 a1 a2"},
    {"#d1", kPage, "d1"},
    {"#D1", kPage, ""},
    {".Main", kPage, "d1"},
    {".main", kPage, ""},
    {".box.Main", kPage, "d1"},
    {"div.box#d1", kPage, "d1"},
    {"#q", kQuirks, "Q"},
    {".foo", kQuirks, "Q"},
    {"my-widget", kPage, "w"},
    {"MY-WIDGET", kPage, "w"},
    {"foreignObject", kPage, "fo"},
    {"foreignobject", kPage, ""},
    {"clipPath", kPage, "cp"},
    {"svg > *", kPage, "fo cp"},
    // attributes
    {"[data-x]", kPage, "d1"},
    {"[DATA-X]", kPage, "d1"},
    {"[data-x='Hello World']", kPage, "d1"},
    {"[data-x=\"hello world\"]", kPage, ""},
    {"[data-x=\"hello world\" i]", kPage, "d1"},
    {"[data-x=\"Hello World\" S]", kPage, "d1"},
    {"[class~=box]", kPage, "d1"},
    {"[class~=\"box Main\"]", kPage, ""},
    {"[class~='']", kPage, ""},
    {"[lang|=en]", kPage, "d1"},
    {"[lang|=EN]", kPage, "d1"},
    {"[title|=a]", kPage, "s1"},
    {"[title|=A]", kPage, ""},
    {"[href^='/o']", kPage, "a1"},
    {"[href$=ne]", kPage, "a1"},
    {"[href*=n]", kPage, "a1 ns"},
    {"[href^='']", kPage, ""},
    {"[href*=N]", kPage, ""},
    {"[href*=N i]", kPage, "a1 ns"},
    {"script[type=\"application/ld+json\"]", kPage, "ld"},
    {"script[type=\"application/ld+json\" s]", kPage, ""},
    {"a[rel~=nofollow]", kPage, "a1"},
    {"[hreflang=en]", kPage, "a1"},
    {"[i\\64 =d1]", kPage, "d1"},
    // combinators and lists
    {"div p", kPage, "p1 p2"},
    {"div > b", kPage, ""},
    {"p > b", kPage, "b"},
    {"html body div p b", kPage, "b"},
    {"html div > p > b", kPage, "b"},
    {"head b", kPage, ""},
    {"p + p", kPage, "p2"},
    {"p ~ a", kPage, "a1 a2"},
    {"#p1 ~ *", kPage, "p2 s1 a1 a2"},
    {"li + .x", kPage, "li2 li4"},
    {".x ~ li", kPage, "li3 li4 li5"},
    {"ul li:nth-child(3)", kPage, "li3"},
    {"div p ~ span", kPage, "s1"},
    {"#ul, p", kPage, "p1 p2 ul"},
    {"p, p, #p1", kPage, "p1 p2"},
    {"p /* comment */ b", kPage, "b"},
    // structural pseudo-classes
    {":root", kPage, "html"},
    {"p:empty", kPage, "p2"},
    {"em:empty", kPage, "e1"},
    {"li:first-child", kPage, "li1"},
    {"li:last-child", kPage, "li5"},
    {"b:only-child", kPage, "b"},
    {"li:nth-child(2n+1)", kPage, "li1 li3 li5"},
    {"li:nth-child( odd )", kPage, "li1 li3 li5"},
    {"li:nth-child(EVEN)", kPage, "li2 li4"},
    {"li:nth-child(-n+2)", kPage, "li1 li2"},
    {"li:nth-child(2n - 1)", kPage, "li1 li3 li5"},
    {"li:nth-child(n+4)", kPage, "li4 li5"},
    {"li:nth-child(3)", kPage, "li3"},
    {"li:nth-child(0n+0)", kPage, ""},
    {"li:nth-last-child(1)", kPage, "li5"},
    {"li:nth-last-child(-n+2)", kPage, "li4 li5"},
    {"li:nth-child(2 of .x)", kPage, "li4"},
    {"li:nth-last-child(2 of .x)", kPage, "li2"},
    {"li:nth-child(odd of :not(.x))", kPage, "li1 li5"},
    {"#d1 > p:first-of-type", kPage, "p1"},
    {"#d1 > p:last-of-type", kPage, "p2"},
    {"#d1 > :only-of-type", kPage, "s1"},
    {"#d1 > a:nth-of-type(2)", kPage, "a2"},
    {"#d1 > a:nth-last-of-type(2)", kPage, "a1"},
    // form and link state
    {":checked", kPage, "i1 o1"},
    {":disabled", kPage, "i3 fs1 i5 og o2"},
    {"input:enabled", kPage, "i1 i2 i4"},
    {":checked", kSelects, "a3 b2 e1 d1 d2 f1"},
    {":link", kPage, "a1 ns"},
    {"a:any-link", kPage, "a1 ns"},
    // logical pseudo-classes
    {"#d1 > :not(p, a)", kPage, "s1"},
    {"#d1 a:not([href])", kPage, "a2"},
    {"#d1 > :is(p, span)", kPage, "p1 p2 s1"},
    {":where(#s1, #p1)", kPage, "p1 s1"},
    {":is(div p) b", kPage, "b"},
    {":not(:not(:not(p)))#p1", kPage, ""},
    {"div:has(> a[href])", kPage, "d1"},
    {":has(> #b)", kPage, "p1"},
    {"p:has(+ p)", kPage, "p1"},
    {"li:has(~ .x)", kPage, "li1 li2 li3"},
    {"body :has(b)", kPage, "d1 p1"},
    {"ul:has(li.x + li)", kPage, "ul"},
    {"p:has(~ a > b)", kPage, ""},
    {"span:has(+ a ~ a)", kPage, "s1"},
    {":has(> p b)", kPage, "d1"},
    {":has(b)", kPage, "html body d1 p1"},
    {"#d1 > :has(+ a)", kPage, "s1 a1"},
    {"p:has(+ a)", kPage, ""},
    {":has(+ ul > .x)", kPage, "d1"},
    {"#li1 + .x ~ li", kPage, "li3 li4 li5"},
    {"ul > .x ~ li", kPage, "li3 li4 li5"},
    // <noscript> content is markup (the parser runs with scripting disabled)
    {"noscript a[href]", kPage, "ns"},
};

TEST(SelectorMatch, Table) {
  // Holds copies of the compiled selectors, because the ones made in the loop end with their
  // iteration and select_many() needs them all at once.
  std::vector<Selector> page_selectors;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.selector);
    HtmlDocument doc = parse(c.fixture);
    // Case rules depend on the attribute. [lang|=EN] finds "en-US" because HTML compares lang
    // values without regard to ASCII case, but [title|=A] does not find "a-b". An i or s flag
    // overrides the default, which is why the script type row ending in s finds nothing.
    auto selector = compile_selector(c.selector);
    // The selector is dereferenced below, so a compile error has to end the test here rather than
    // only be recorded.
    ASSERT_TRUE(selector.has_value()) << selector.error().to_string();
    std::vector<const GumboNode*> found = select(doc.document(), *selector);
    EXPECT_EQ(labels(found), c.expected);
    // matches() agrees with select() on every element.
    std::size_t matched = 0;
    walk_descendants(doc.document(), [&](const GumboNode* n) {
      if (matches(n, *selector)) ++matched;
      return true;
    });
    // Comparing counts is enough, since the labels above have already pinned down which elements
    // select() found.
    EXPECT_EQ(matched, found.size());
    // Only kPage rows are kept, as the shared walk below runs over a single document.
    if (c.fixture == kPage) page_selectors.push_back(*selector);
  }
  // One walk for many selectors gives what separate calls give.
  HtmlDocument doc = parse(kPage);
  std::vector<const Selector*> all;
  // The addresses are taken only once page_selectors has stopped growing. Taken during the loop
  // above, they would dangle as soon as push_back moved the elements to new storage.
  for (const Selector& s : page_selectors) all.push_back(&s);
  // A null entry is allowed and must still get its own, empty, result, so that results stay
  // aligned with the pointers by index.
  all.push_back(nullptr);
  auto many = select_many(doc.document(), all);
  ASSERT_EQ(many.size(), all.size());
  // The bound i + 1 stops before the null entry at the end, which the body would otherwise
  // dereference.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(labels(many[i]), labels(select(doc.document(), *all[i]))) << all[i]->text();
  }
  EXPECT_TRUE(many.back().empty());
}

TEST(SelectorMatch, SubtreeLimitAndFirst) {
  HtmlDocument doc = parse(kPage);
  auto any_li = compile_selector("li");
  auto div = compile_selector("div");
  ASSERT_TRUE(any_li && div);
  const GumboNode* ul = select_first(doc.document(), *compile_selector("#ul"));
  // ul serves as a search root further down, so the test cannot go on without it.
  ASSERT_NE(ul, nullptr);
  // The third argument caps the number of results: of the five list items only the first two in
  // document order come back.
  EXPECT_EQ(labels(select(doc.document(), *any_li, 2)), "li1 li2");
  EXPECT_EQ(label(select_first(doc.document(), *any_li)), "li1");
  // The root element itself is part of its subtree.
  const GumboNode* d1 = select_first(doc.document(), *div);
  EXPECT_EQ(labels(select(d1, *div)), "d1");
  // Ancestors above the subtree root still count for combinators.
  EXPECT_EQ(labels(select(ul, *compile_selector("body li:first-child, html > body li:last-child"))), "li1 li5");
  // The page's one div is a sibling that comes before the list. It lies outside the subtree, so
  // the search ends with null.
  EXPECT_EQ(select_first(ul, *div), nullptr);
  // A default selector matches nothing.
  EXPECT_TRUE(select(doc.document(), Selector()).empty());
  EXPECT_FALSE(matches(d1, Selector()));
  EXPECT_EQ(any_li->text(), "li");
}

TEST(SelectorMatch, TreeRepairedByTheParserKeepsSiblingOrder) {
  // Foster parenting and the adoption agency move nodes around; sibling
  // pseudo-classes must still see the final tree.
  HtmlDocument doc = parse(
      "<table><tr><td>1</td></tr><b id=f1>foster</b><i id=f2>x</i></table>"
      "<p id=p><b id=b1>1<p id=q>2</b>3</p>");
  // Text such as <b> placed directly in a table is moved in front of it, so body starts with f1,
  // f2, table although the source opens with the table. A matcher going by source order would miss
  // f1 as first child.
  EXPECT_EQ(labels(select(doc.document(), *compile_selector("body > :first-child"))), "f1");
  EXPECT_EQ(labels(select(doc.document(), *compile_selector("#f1 + #f2 + table"))), "table");
  // The reconstructed <b> is a clone and keeps the id.
  EXPECT_EQ(labels(select(doc.document(), *compile_selector("p + p > b"))), "b1");
}

// Long sibling lists and deep nesting: sibling combinators and :has() must
// not try every sibling or every descendant again for each element. With
// 50,000 elements a quadratic matcher runs for minutes and hits the test
// timeout; the results themselves are checked here.
TEST(SelectorMatch, LongListsAndDeepNestingStayLinear) {
  // A matcher that looks at all earlier siblings for "b ~ p" would make 50,000 * 49,999 / 2
  // comparisons, about 1.25 billion, since no b exists to end a search early.
  constexpr int kCount = 50000;
  std::string flat = "<!DOCTYPE html><body><div>";
  for (int i = 0; i < kCount; ++i) flat += "<p>x</p>";
  std::string deep = "<!DOCTYPE html><body>";
  for (int i = 0; i < kCount; ++i) deep += "<span>";
  HtmlDocument flat_doc = parse(std::move(flat));
  // Deeper than the parser's nesting limit, which is lifted here: selectors
  // must stay linear on whatever tree they are given.
  HtmlDocument deep_doc = *HtmlDocument::parse(std::move(deep), HtmlLimits::none());
  struct Case {
    const HtmlDocument* doc;
    const char* selector;
    std::size_t expected;
  };
  // Rows expecting 0 are the costly ones, as a failed search has no early exit. "p ~ p" gives
  // 49,999 because the first p has no earlier sibling, and "span:has(span)" gives 49,999 because
  // the innermost span has nothing inside it.
  const Case kCases[] = {
      {&flat_doc, "b ~ p", 0},
      {&flat_doc, "p ~ p", kCount - 1},
      {&flat_doc, "p:has(~ b)", 0},
      {&flat_doc, "p:has(+ b)", 0},
      {&flat_doc, "p:has(+ p b)", 0},
      {&deep_doc, "span:has(b)", 0},
      {&deep_doc, "span:has(span)", kCount - 1},
  };
  for (const Case& t : kCases) {
    SCOPED_TRACE(t.selector);
    // The compiled selector is a temporary that lives until the end of this full expression, so
    // select() can use it by reference.
    EXPECT_EQ(select(t.doc->document(), *compile_selector(t.selector)).size(), t.expected);
  }
}

struct BadCase {
  std::string selector;
  std::string error;
};

TEST(SelectorCompile, Errors) {
  // Positions start at 1 and count characters, not bytes: é takes two bytes in UTF-8, yet the
  // colon after it is at position 2. Running out of text is reported one past the end, so "a >"
  // gives 4. An unclosed construct is reported where it opened: ":not(p" points at the
  // parenthesis, position 5. Empty input and invalid UTF-8 carry no position.
  const BadCase kBad[] = {
      {"", "empty selector"},
      {" \t", "empty selector"},
      {"a >", "selector expected (end of text) at position 4"},
      {"a,", "selector expected (end of text) at position 3"},
      {"a,,b", "unexpected ',' at position 3"},
      {"> a", "unexpected '>' at position 1"},
      {"a{", "unexpected '{' at position 2"},
      {"div:hover", "unknown pseudo-class ':hover' at position 4"},
      {"é:hover", "unknown pseudo-class ':hover' at position 2"},
      {":foo(x)", "unknown pseudo-class ':foo()' at position 1"},
      {"p::before", "pseudo-elements are not supported: '::before' at position 2"},
      {"p:after", "pseudo-elements are not supported: ':after' at position 2"},
      {"[a", "unterminated attribute selector at position 1"},
      {"[a=", "unterminated attribute selector at position 1"},
      {"[]", "attribute name expected at position 2"},
      {"[a=1]", "attribute value must be an identifier or a quoted string at position 4"},
      {"[a='x", "unterminated string at position 4"},
      {"[a='x\n']", "line break inside the string at position 4"},
      {"[a=x q]", "unknown attribute selector flag 'q' at position 6"},
      {"[a=x i j]", "']' expected at position 8"},
      {"[a!=x]", "unexpected '!' in attribute selector at position 3"},
      {"#1a", "invalid ID selector (an ID cannot begin with a digit or '-' and a digit) at position 1"},
      {"a#", "name expected after '#' at position 2"},
      {"a.", "class name expected after '.' at position 2"},
      {"a:", "pseudo-class name expected after ':' at position 2"},
      {":nth-child(2n+)", "invalid An+B expression at position 12"},
      {":nth-child(foo)", "invalid An+B expression at position 12"},
      {":nth-child(2 n)", "'of' or ')' expected at position 14"},
      {":nth-child(+ 2)", "invalid An+B expression at position 12"},
      {":nth-child(1 of)", "white space expected after 'of' at position 16"},
      {":nth-of-type(1 of p)", "unexpected 'o' at position 16"},
      {":not(p", "missing ')' at position 5"},
      {":not()", "unexpected ')' at position 6"},
      {":is(p q", "missing ')' at position 4"},
      {":has(:has(a))", ":has() cannot be nested at position 6"},
      {":has(:not(:has(a)))", ":has() cannot be nested at position 11"},
      {"ns|a", "namespace prefixes are not supported at position 1"},
      {"*|a", "namespace prefixes are not supported at position 1"},
      {"[*|a]", "namespace prefixes are not supported at position 2"},
      {"a > > b", "unexpected '>' at position 5"},
      {std::string("a\xff"), "selector is not valid UTF-8"},
  };
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.selector);
    auto result = compile_selector(c.selector);
    // error() is read next and is meaningful only for a failed result, hence ASSERT.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

TEST(SelectorCompile, NestingIsCapped) {
  // Builds balanced input, so depth is the only thing that can be wrong with it.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += ":not(";
    s += "a";
    for (int i = 0; i < depth; ++i) s += ")";
    return s;
  };
  EXPECT_TRUE(compile_selector(nested(32)).has_value());
  // Each ":not(" is five characters long, so the 33rd begins at 32 * 5 + 1 = 161, the position the
  // message must name.
  auto deep = compile_selector(nested(33));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "selectors nested more than 32 levels deep at position 161");
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_FALSE(compile_selector(nested(100000)).has_value());
}

TEST(SelectorCompile, EscapesAndStrings) {
  HtmlDocument doc = parse(R"(<p id="a:b" class="x.y" title='say "hi"'>t</p>)");
  // After C++ unescaping the last selector reads #\61 \:b. Hex 61 is the letter a, the space ends
  // the hex digits and is swallowed, and \: is a plain colon, so the name is a:b. Without the
  // swallowed space it would become a descendant combinator.
  for (const char* text : {"#a\\:b", ".x\\.y", "[title='say \"hi\"']", "[title=\"say \\\"hi\\\"\"]", "#\\61 \\:b"}) {
    SCOPED_TRACE(text);
    auto selector = compile_selector(text);
    ASSERT_TRUE(selector.has_value()) << selector.error().to_string();
    EXPECT_EQ(select(doc.document(), *selector).size(), 1u);
  }
}

}  // namespace
}  // namespace mlk
