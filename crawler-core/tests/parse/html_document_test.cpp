#include "parse/html_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "parse/html_guard.h"
#include "parse/html_text.h"
#include "parse/selector.h"
#include "util/text.h"

// Some tests below raise real assertion failures, in every build type.
#undef NDEBUG
#include <cassert>
#include <csignal>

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
// may selector matching, the text helpers or serialisation. The default
// limits would cut such a text; without limits it is parsed whole.
// Inputs on which gumbo's own assertions fail: the page fails to parse, the
// process lives on, and later parses (on this and other threads) work.
TEST(HtmlDocument, ParserAssertionFailsThePageNotTheProcess) {
  const std::string kBad[] = {
      "<table><svg><select><title><select><tr>",
      "<p>before</p><table><svg><select><title><select><tr><td>x",
  };
  for (const std::string& bad : kBad) {
    auto doc = HtmlDocument::parse(bad);
    ASSERT_FALSE(doc) << bad;
    EXPECT_EQ(doc.error().to_string(), "the HTML parser failed on this page");
    EXPECT_TRUE(HtmlDocument::parse("<title>fine</title>"));
  }
  std::thread other([&] {
    EXPECT_FALSE(HtmlDocument::parse(kBad[0]));
    EXPECT_TRUE(HtmlDocument::parse("<p>fine</p>"));
  });
  other.join();
  // An abort outside a parse still ends the process.
  EXPECT_DEATH(std::abort(), "");
}

// Only the parser's assertions are recovered: any other abort raised while a
// page is being parsed (here from inside the parser's allocation, where the C
// library's own abort on a corrupt heap would come from) ends the process.
TEST(HtmlDocument, OtherAbortsDuringAParseAreNotSwallowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        set_html_arena_hook_for_testing([](std::size_t) -> bool { std::abort(); });
        (void)HtmlDocument::parse("<p>x");
      },
      "");
}

// A failed allocation fails that page with a clear error, and leaves the
// thread able to recover from the parser's assertions on later pages.
TEST(HtmlDocument, FailedAllocationFailsThePageAndRecoveryStillWorks) {
  static int allocations_left;
  for (int fail_at : {0, 3, 50}) {
    SCOPED_TRACE(fail_at);
    allocations_left = fail_at;
    set_html_arena_hook_for_testing([](std::size_t) { return allocations_left-- > 0; });
    std::string many_elements;
    for (int i = 0; i < 20000; ++i) many_elements += "<i>x</i>";
    auto doc = HtmlDocument::parse("<!DOCTYPE html><title>t</title><p>" + many_elements);
    set_html_arena_hook_for_testing(nullptr);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().to_string(), "the HTML parser ran out of memory on this page");

    auto bad = HtmlDocument::parse("<table><svg><select><title><select><tr>");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "the HTML parser failed on this page");
    EXPECT_TRUE(HtmlDocument::parse("<p>fine</p>"));
  }

  // No recovery point is left behind by the failed parse, not even when the
  // failure came out of the parser as an exception: an assertion outside a
  // parse still ends the process, with the C library's message.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        allocations_left = 0;
        set_html_arena_hook_for_testing([](std::size_t) { return allocations_left-- > 0; });
        try {
          (void)HtmlDocument::parse("<p>x");
        } catch (...) {
        }
        set_html_arena_hook_for_testing(nullptr);
        assert(allocations_left > 0 && "checked outside a parse");
      },
      ::testing::KilledBySignal(SIGABRT), "checked outside a parse");
}

TEST(HtmlDocument, DeepNesting) {
  constexpr int kDepth = 100000;
  std::string html = "<!DOCTYPE html><body><div>";
  html.reserve(kDepth * 14 + 64);
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += "x<b>y</b>";
  EXPECT_EQ(scan_html_limits(html).reason, HtmlTruncation::too_deep);
  auto doc = HtmlDocument::parse(std::move(html), HtmlLimits::none());
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(doc->truncated());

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


std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A start tag with `n` attributes of assorted syntax: unquoted, quoted with
// spaces and '>' inside, without value.
std::string tag_with_attributes(std::string_view name, std::size_t n, bool end_tag = false) {
  std::string out = end_tag ? "</" : "<";
  out += name;
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: out += " a" + std::to_string(i) + "=v"; break;
      case 1: out += " b" + std::to_string(i) + "=\"x > y\""; break;
      case 2: out += "\tc" + std::to_string(i) + "='<p q=\"r\">'"; break;
      default: out += "/d" + std::to_string(i); break;
    }
  }
  out += ">";
  return out;
}

constexpr std::size_t kWhole = std::string::npos;
// Cut somewhere (before a tag), where exactly depends on how the parser
// would have reopened or moved elements.
constexpr std::size_t kSomewhere = std::string::npos - 1;

struct GuardCase {
  const char* name;
  std::string html;
  // Where the text is cut (kWhole: parsed whole), and why.
  std::size_t cut;
  HtmlTruncation reason;
};

// Builds `before` + `offending` + `after` and expects the cut at the start of
// `offending`.
GuardCase cut_case(const char* name, const std::string& before, const std::string& offending,
                   const std::string& after, HtmlTruncation reason) {
  return {name, before + offending + after, before.size(), reason};
}

GuardCase whole_case(const char* name, std::string html) {
  return {name, std::move(html), kWhole, HtmlTruncation::none};
}

GuardCase deep_case(const char* name, std::string html) {
  return {name, std::move(html), kSomewhere, HtmlTruncation::too_deep};
}

std::vector<GuardCase> guard_cases() {
  constexpr std::size_t A = MAX_ATTRIBUTES_PER_TAG;
  constexpr std::size_t D = MAX_NESTING_DEPTH;
  using enum HtmlTruncation;
  const std::string head = "<!DOCTYPE html><title>t</title><p>first</p>";
  return {
      // Attributes on one tag.
      whole_case("attributes at the limit", head + tag_with_attributes("div", A) + "x</div>"),
      cut_case("attributes over the limit", head, tag_with_attributes("div", A + 1), "x</div>",
               too_many_attributes),
      cut_case("attributes over the limit on an end tag", head + "<div>x", tag_with_attributes("div", A + 1, true),
               "y", too_many_attributes),
      cut_case("attributes over the limit on a later tag", head + tag_with_attributes("div", A) + "</div>",
               tag_with_attributes("img", A + 1), "", too_many_attributes),
      whole_case("attribute-like text in values and comments",
                 head + "<div title=\"" + repeat(" a=1", 2 * A) + "\"><!--<p " + repeat(" a=1", 2 * A) + ">-->"),
      whole_case("many tags with many attributes", head + repeat(tag_with_attributes("i", A) + "</i>", 5)),

      // Nesting.
      whole_case("nesting at the limit", repeat("<div>", D) + "x"),
      cut_case("nesting over the limit", repeat("<div>", D), "<div>", "x", too_deep),
      cut_case("nesting of unknown elements", repeat("<x-a>", D), "<x-b>", "", too_deep),
      cut_case("self-closing syntax does not close HTML elements", repeat("<div/>", D), "<div/>", "", too_deep),
      cut_case("nesting of SVG elements", "<svg>" + repeat("<g>", D - 1), "<g>", "", too_deep),
      cut_case("nesting after a style element", "<style>a{}</style>" + repeat("<div>", D), "<div>", "",
               too_deep),
      cut_case("nesting after a comment", "<!-- <div> -->" + repeat("<div>", D), "<div>", "", too_deep),
      cut_case("CDATA outside SVG is a bogus comment ending at '>'", "<![CDATA[ <g> ]]>" + repeat("<b>", D), "<b>",
               "]]>", too_deep),
      whole_case("void elements do not nest", repeat("<div>", D - 1) + repeat("<br><img src=a><input><hr>", 1000)),
      whole_case("self-closing SVG elements do not nest",
                 repeat("<div>", D - 2) + "<svg>" + repeat("<path d='M0 0'/>", 4000) + "</svg>"),
      whole_case("closed elements", repeat("<div><span>x</span></div>", 10 * D)),
      whole_case("end tags in other case", repeat("<DIV><Span>x</SPAN></div>", 10 * D)),
      whole_case("paragraphs without end tags", repeat("<p>x", 10 * D)),
      whole_case("list items without end tags", "<ul>" + repeat("<li>x", 10 * D) + "</ul>"),
      whole_case("definitions without end tags", "<dl>" + repeat("<dt>a<dd>b", 10 * D) + "</dl>"),
      whole_case("table cells without end tags", "<table>" + repeat("<tr><td>a<th>b", 10 * D) + "</table>"),
      whole_case("options without end tags", "<select>" + repeat("<option>a", 10 * D) + "</select>"),
      whole_case("links without end tags", repeat("<a href=x>y", 10 * D)),
      whole_case("headings without end tags", repeat("<h2>a<h3>b", 10 * D)),
      whole_case("formatting left open in paragraphs", repeat("<p><b>x</p><p><i class=c>y</p>", 10 * D)),
      whole_case("forms", repeat("<form><input name=q></form>", 10 * D)),
      whole_case("SVG left with a block", repeat("<div><svg><g><circle r=1><div>x</div></div>", 10 * D)),

      // Markup that is text: none of it nests.
      whole_case("script", "<script>var s = \"" + repeat("<div>", 20 * D) + "\";</script>"),
      whole_case("escaped script", "<script><!--<script></script>" + repeat("<div>", 2 * D) + "</script>-->" +
                                       repeat("<b>", D) + "</script>"),
      whole_case("style", "<style>" + repeat("<div>", 2 * D) + "</style>"),
      whole_case("textarea", "<textarea>" + repeat("<div>", 2 * D) + "</TEXTAREA>"),
      whole_case("title", "<title>" + repeat("<div>", 2 * D) + "</title >"),
      whole_case("xmp, iframe, noembed, noframes",
                 "<xmp>" + repeat("<p>", 2 * D) + "</xmp><iframe>" + repeat("<p>", 2 * D) + "</iframe><noembed>" +
                     repeat("<p>", 2 * D) + "</noembed><noframes>" + repeat("<p>", 2 * D) + "</noframes>"),
      whole_case("plaintext", "<plaintext>" + repeat("<div>", 2 * D) + "</plaintext>"),
      whole_case("comments", "<!--" + repeat("<div>", 2 * D) + "--><!-- a -- b --!>" + repeat("<div>", D - 1)),
      whole_case("bogus comments and doctype",
                 "<!DOCTYPE html><?xml " + repeat("<div ", 2 * D) + "?></ " + repeat("<div ", 2 * D) + ">"),
      whole_case("attribute values", "<p title='" + repeat("<div>", 2 * D) + "' alt=\"" + repeat("<div>", 2 * D) +
                                         "\">"),
      whole_case("CDATA in SVG", "<svg><![CDATA[" + repeat("<g>", 2 * D) + "]]></svg>"),
      // In SVG, <style> and <script> content is markup; nested elements count.
      cut_case("style in SVG is markup", "<svg><style>" + repeat("<g>", D - 2), "<g>", "</style>", too_deep),

      // Insertion modes that change what nests or what is text. Each of these
      // nests more than MAX_NESTING_DEPTH elements in the parser.
      deep_case("a table end tag closes a select in a table",
                "<table><tr><td><select></td>" + repeat("<div>", D + 1)),
      deep_case("a table cell closes a select in a table", "<table><tr><td><select><td>" + repeat("<div>", D + 1)),
      deep_case("table cells outside a table are ignored",
                "<tr><td>" + repeat("<span>", D / 2 + 1) + "<td>" + repeat("<span>", D / 2 + 1)),
      deep_case("an end tag of a form leaves the elements in it open",
                "<form>" + repeat("<span>", D / 2 + 1) + "</form><form>" + repeat("<span>", D / 2 + 1)),
      deep_case("a select in SVG is an SVG element", "<svg><select>" + repeat("<g>", D + 1)),
      deep_case("script in annotation-xml without an HTML encoding is markup",
                "<math><annotation-xml><script>" + repeat("<mrow>", D + 1)),
      whole_case("script in annotation-xml with an HTML encoding is text",
                 "<math><annotation-xml encoding='text/html'><script>" + repeat("<div>", D + 1) + "</script>"),
      deep_case("a noscript in the head closes before other content",
                "<noscript><option>" + repeat("<span>", D / 2 + 1) + "</noscript>" + repeat("<span>", D / 2 + 1)),
      deep_case("an end tag of noscript under a special element is ignored",
                "x<noscript><dt>" + repeat("<span>", D / 2 + 1) + "</noscript>" + repeat("<span>", D / 2 + 1)),
      deep_case("raw text tags are ignored in a template of columns",
                "<template><col><iframe>" + repeat("<template>", D + 1)),
      deep_case("raw text tags are ignored in a select", "<select><xmp><select>" + repeat("<div>", D + 1)),

      // Work: reopened formatting elements and stack walks at depth.
      cut_case("reopened formatting elements", "", [] {
        std::string s;
        for (int i = 0; i < 2000; ++i) s += "<p><b id=" + std::to_string(i) + "></p>";
        return s;
      }(), "", too_much_work),
      cut_case("end tags walking a deep stack", repeat("<span>", D - 1), repeat("</x>", 200000), "",
               too_much_work),
  };
}

// Where work runs out depends on the estimate: only the reason and a prefix
// that ends before a '<' are checked.
bool exact_cut(const GuardCase& c) { return c.cut != kSomewhere && c.reason != HtmlTruncation::too_much_work; }

TEST(HtmlGuard, LimitsAndWhatCounts) {
  for (const GuardCase& c : guard_cases()) {
    SCOPED_TRACE(c.name);
    const HtmlScan scan = scan_html_limits(c.html);
    EXPECT_EQ(scan.reason, c.reason) << to_string(scan.reason);
    if (c.cut == kWhole) {
      EXPECT_EQ(scan.prefix, c.html.size());
    } else if (exact_cut(c)) {
      EXPECT_EQ(scan.prefix, c.cut);
    } else {
      ASSERT_LT(scan.prefix, c.html.size());
      if (c.cut != kSomewhere) {
        EXPECT_GE(scan.prefix, c.cut);
      }
      EXPECT_EQ(c.html[scan.prefix], '<');
    }
  }
}

TEST(HtmlGuard, TruncatedDocumentHoldsThePrefix) {
  const std::string prefix = "<!DOCTYPE html><p id=a>one</p>" + repeat("<div>", MAX_NESTING_DEPTH);
  const std::string html = prefix + "<div id=cut>x</div><p id=b>two</p>";
  auto doc = HtmlDocument::parse(html);
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->truncated());
  EXPECT_EQ(doc->truncation(), HtmlTruncation::too_deep);
  EXPECT_EQ(doc->parsed_size(), prefix.size());
  EXPECT_EQ(doc->text(), html);  // the source stays whole
  EXPECT_EQ(count(*doc, "#a"), 1u);
  EXPECT_EQ(count(*doc, "div"), MAX_NESTING_DEPTH);
  EXPECT_EQ(count(*doc, "#cut"), 0u);
  EXPECT_EQ(count(*doc, "#b"), 0u);

  auto whole = HtmlDocument::parse(html, HtmlLimits::none());
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->truncated());
  EXPECT_EQ(whole->parsed_size(), html.size());
  EXPECT_EQ(count(*whole, "#b"), 1u);
}

TEST(HtmlGuard, OtherLimits) {
  const std::string html = "<p a b c>" + repeat("<div>", 10);
  EXPECT_EQ(scan_html_limits(html, {2, 100, 1000000}).prefix, 0u);
  EXPECT_EQ(scan_html_limits(html, {3, 100, 1000000}).reason, HtmlTruncation::none);
  EXPECT_EQ(scan_html_limits(html, {3, 10, 1000000}).reason, HtmlTruncation::none);
  const HtmlScan deep = scan_html_limits(html, {3, 9, 1000000});
  EXPECT_EQ(deep.reason, HtmlTruncation::too_deep);
  EXPECT_EQ(deep.prefix, html.size() - 5);

  // The plain-words reason names the limit that cut.
  EXPECT_EQ(describe_truncation(HtmlTruncation::too_many_attributes),
            "an element has more than 1,000 attributes");
  EXPECT_EQ(describe_truncation(HtmlTruncation::too_many_attributes, {999, 1, 1}),
            "an element has more than 999 attributes");
  EXPECT_EQ(describe_truncation(HtmlTruncation::too_many_attributes, {1234567, 1, 1}),
            "an element has more than 1,234,567 attributes");
  EXPECT_EQ(describe_truncation(HtmlTruncation::none), "");
}

// Under the parser alone these take minutes to hours; cut, they parse at once.
TEST(HtmlGuard, HostilePagesParseQuickly) {
  struct Hostile {
    const char* name;
    std::string html;
    HtmlTruncation reason;
  };
  std::string attrs = "<html><body><div";
  for (int i = 0; i < 200000; ++i) attrs += " a" + std::to_string(i);
  attrs += ">x";
  std::string reopen;
  for (int i = 0; i < 50000; ++i) reopen += "<p><b id=" + std::to_string(i) + "></p>";
  const Hostile cases[] = {
      {"2 MB of <div>", repeat("<div>", 400000), HtmlTruncation::too_deep},
      {"200k attributes", std::move(attrs), HtmlTruncation::too_many_attributes},
      {"reopened formatting elements", std::move(reopen), HtmlTruncation::too_much_work},
      {"end tags at depth", repeat("<span>", 4000) + repeat("</x>", 1000000), HtmlTruncation::too_much_work},
  };
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.name);
    auto doc = HtmlDocument::parse(h.html);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->truncation(), h.reason);
    EXPECT_LT(doc->parsed_size(), h.html.size());
    EXPECT_EQ(element_local_name(doc->root()), "html");
  }
}

// A page using the constructs the scan models is parsed whole, to the same
// tree as without limits.
TEST(HtmlGuard, OrdinaryPageIsParsedWhole) {
  std::string page =
      "<!DOCTYPE html><html lang=en><head><meta charset=utf-8><title>Shop &amp; <b>more</b></title>"
      "<link rel=canonical href=/x><style>div > p { color: red } /* <div> */</style>"
      "<script>if (a < b && c > d) document.write('<div><div>'); // </scrip</script>"
      "<script><!-- var x = '<script>'; </script> --></script>"
      "<noscript><img src=pixel.gif></noscript></head><body class='home page'>"
      "<!-- header --><header><nav><ul><li><a href=/>Home<li><a href=/a>A</a></ul></nav></header>"
      "<main><h1>Title</h1><p>Intro <b>bold <i>both</b> italic</i>";
  for (int i = 0; i < 3000; ++i) {
    page += "<article data-i=" + std::to_string(i) +
            "><h2>Item</h2><p>Text <a href='/i?x=1&y=2'>link</a><br>more<p>next <font color=red>red"
            "<table><tr><td>1<td>2<tr><td>3</table><svg viewBox='0 0 1 1'><path d='M0 0'/><g><circle r=1/></g>"
            "</svg><form action=/s><select name=s><option>a<option>b</select><textarea><p></textarea></form>"
            "<dl><dt>k<dd>v</dl></article>\n";
  }
  page += "</main><footer><p>&copy; 2024</footer></body></html>";
  EXPECT_EQ(scan_html_limits(page).reason, HtmlTruncation::none);
  auto doc = HtmlDocument::parse(page);
  auto unlimited = HtmlDocument::parse(page, HtmlLimits::none());
  ASSERT_TRUE(doc.has_value() && unlimited.has_value());
  EXPECT_FALSE(doc->truncated());
  EXPECT_EQ(doc->parsed_size(), page.size());
  EXPECT_EQ(inner_html(doc->root()), inner_html(unlimited->root()));
  EXPECT_EQ(count(*doc, "article"), 3000u);
}

}  // namespace
}  // namespace mlk
