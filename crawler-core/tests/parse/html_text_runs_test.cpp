#include "parse/html_text_runs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>
#include <string>
#include <string_view>

#include "parse/html_document.h"
#include "support/html_tree_dump.h"
#include "util/text.h"

namespace mlk {
namespace {

std::string parse_and_dump(const std::string& html, bool stand_ins) {
  return testing::html_tree_dump_of(html, stand_ins);
}

// At 55 bytes it must be no shorter than kMinStandInRun, or the cases below that expect a
// replacement would find no run.
const std::string kLong = "Lorem ipsum dolor sit amet, consectetur adipiscing elit";  // a run long enough

// Inputs that exercise each place where the tokenizer or the tree builder
// could treat a stand-in differently from the text it stands for.
std::vector<std::string> tricky_pages() {
  const std::string& t = kLong;
  return {
      "<!doctype html><title>" + t + "</title><p>" + t + "</p>",
      t + " before any tag " + t,
      "<html>" + t + "<head>" + t + "</head>" + t,
      "  \n " + t + "<p>x",
      "<head> " + t + " <meta name=x></head> <body>" + t,
      "<pre>\n" + t + "</pre><textarea>\n" + t + "</textarea><listing>" + t + "</listing>",
      "<table>" + t + "<tr><td>" + t + "</td></tr>" + t + "</table>",
      "<table><tbody>  " + t + "  <tr>" + t + "<td>x</td></tr></tbody></table>",
      "<table><colgroup>" + t + "</colgroup></table>",
      "<select>" + t + "<option>" + t + "</select>",
      "<frameset>" + t + "<frame></frameset>" + t,
      "<frameset></frameset> " + t,
      "<p>" + t + "</p></body></html>" + t + "<!--" + t + "-->" + t,
      "<p>a &amp; " + t + " &copy " + t + "&#169;" + t + "&notit; " + t + "</p>",
      "<p>&amp" + t + "&#x41" + t + "&" + t + "</p>",
      "<p>" + t + "</x>0123 " + t + "</b>99</p>",
      "<p>" + t + "\r\n" + t + "\r" + t + "\f" + t + "</p>",
      std::string("<p>") + t + std::string(1, '\0') + t + "\x01" + t + "\xEF\xBF\xBE" + t + "</p>",
      "<p>" + t + "\xEE\x80\x80" + t + "</p>",
      "<p>&#xE000;" + t + "&#57345;" + t + "&#xe002" + t + "</p>",
      "<script>" + t + "<!--<script>" + t + "</script>" + t + "-->" + t + "</script>" + t,
      "<script>" + t + "<!-- " + t + " --> " + t + "</script><p>" + t,
      "<style>" + t + "</style><xmp>" + t + "</xmp><iframe>" + t + "</iframe><noembed>" + t + "</noembed>",
      "<noscript>" + t + "</noscript><noframes>" + t + "</noframes>",
      "<svg><title>" + t + "</title><style>" + t + "</style><![CDATA[" + t + "]]>" + t + "</svg>" + t,
      "<math><mi>" + t + "</mi><![CDATA[ x ]]> " + t + "</math>",
      "<![CDATA[" + t + "]]>" + t,
      "<a title=\"x>" + t + "\" href='y>" + t + "'>" + t + "</a><b x=a>" + t + "</b>",
      "<a title=\"" + t + "\"" + t + ">" + t + "</a>",
      "<div a=b/c" + t + ">" + t + "</div><div \"x>" + t + "</div>",
      "<!-->" + t + "<!--->" + t + "<!-- a --!>" + t + "<!--!>" + t + "-->" + t,
      "<?xml " + t + ">" + t + "</ " + t + ">" + t + "</>" + t + "<3 " + t,
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">" + t,
      "<b><i>" + t + "</b>" + t + "</i>" + t,
      "<p><b>" + t + "<p>" + t + "<a><table>" + t + "<a>" + t + "</table>",
      "<template>" + t + "<td>" + t + "</template>" + t,
      "<plaintext>" + t + "</plaintext>" + t,
      "<p>" + t + "<",
      "<p>" + t + "<!--",
      "<p>" + t + "<a href=\"" + t,
      "<p>caf\xC3\xA9 " + t + " \xE2\x80\x94 " + t + " \xF0\x9F\x98\x80 " + t + "\xC3" + t + "</p>",
      "<p>" + t + "\xC2\x85" + t + "\xC2\xA0 " + t + "</p>",
      "\xEF\xBB\xBF" + t + "<p>\xEF\xBB\xBF" + t,
  };
}

TEST(HtmlTextRuns, TreesAreThoseOfTheSourceItself) {
  for (const std::string& html : tricky_pages()) {
    SCOPED_TRACE(html);
    EXPECT_EQ(parse_and_dump(html, true), parse_and_dump(html, false));
  }
}

// The page restore_text_runs built, or none when it refused the stand-ins.
struct Restored {
  bool replaced = false;  // stand_in_text_runs found runs
  // Stays false when replaced is false, since try_stand_ins returns before parsing.
  bool restored = false;
};

// Every allocation of one parse, freed together.
struct TestArena {
  TestArena() = default;
  // A copy would hold the same pointers, and the two destructors would free each block twice.
  TestArena(const TestArena&) = delete;
  TestArena& operator=(const TestArena&) = delete;
  ~TestArena() {
    for (void* p : blocks) std::free(p);
  }
  std::vector<void*> blocks;
};

void* test_alloc(void* userdata, std::size_t size) {
  // malloc(0) may return null, which a caller could take for a failed allocation, so a zero size
  // asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  static_cast<TestArena*>(userdata)->blocks.push_back(p);
  return p;
}

// Does nothing because ~TestArena frees each recorded block; freeing here too would release a
// block twice.
void test_free(void*, void*) {}

Restored try_stand_ins(const std::string& html) {
  Restored r;
  TextRunStandIns stand_ins;
  r.replaced = stand_in_text_runs(html, stand_ins);
  if (!r.replaced) return r;
  // Lives until the return, so the tree is valid through the restore; the tree dies with it, and
  // only the two flags leave the function.
  TestArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &test_alloc;
  options.deallocator = &test_free;
  options.userdata = &arena;
  // Gumbo then keeps no error records, which nothing here reads.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, stand_ins.text.data(), stand_ins.text.size());
  // The same allocator and arena go in again, so memory taken during the restore is freed together
  // with the tree.
  r.restored = restore_text_runs(output->document, html, stand_ins, &test_alloc, &arena);
  return r;
}

TEST(HtmlTextRuns, StandsInWherePlainTextGoesAndRefusesElsewhere) {
  const std::string& t = kLong;
  struct Case {
    std::string html;
    bool replaced;
    bool restored;
  } cases[] = {
      {"<p>" + t + "</p>", true, true},
      {"<p>short text</p><p>" + t.substr(0, kMinStandInRun - 1) + "</p>", false, false},
      {"<title>" + t + "</title><script>" + t + "</script><!--" + t + "-->", false, false},
      {"<table>" + t + "<tr><td>" + t, true, true},
      {"<p>&#xE000;" + t + "\xEE\x80\x81" + t, true, true},  // another marker is picked
      {"<!--!>" + t + "-->" + t + "<!-- a --!>" + t, true, true},
      // Dropped by the frameset modes, or read as script text: the source
      // is parsed instead.
      {"<frameset>" + t + "</frameset>", true, false},
      {"<script><!--<script>" + t + "</script>" + t + "</script>", true, false},
  };
  // Every marker taken by the page: no stand-ins.
  std::string all_markers = "<p>" + t;
  // Even code points go in as raw UTF-8 and odd ones as decimal references, so both spellings must
  // count as taken. 0xE000 becomes its three bytes, while 0xE001 becomes "&#57345;".
  for (char32_t cp = 0xE000; cp <= 0xE0FF; ++cp) {
    if (cp % 2 == 0) {
      append_utf8(all_markers, cp);
    } else {
      all_markers += "&#" + std::to_string(cp) + ";";
    }
  }
  const Restored none = try_stand_ins(all_markers);
  EXPECT_FALSE(none.replaced);
  EXPECT_EQ(parse_and_dump(all_markers, true), parse_and_dump(all_markers, false));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    const Restored r = try_stand_ins(c.html);
    EXPECT_EQ(r.replaced, c.replaced);
    EXPECT_EQ(r.restored, c.restored);
  }
}

// A long page of many text runs, as crawled sites serve them.
TEST(HtmlTextRuns, ManyRunsOnOnePage) {
  std::string html = "<!doctype html><html><head><title>A page</title></head><body><h1>Heading</h1><ul>";
  for (int i = 0; i < 30; ++i) html += "<li><a href=\"/p/" + std::to_string(i) + "\">Child page " + std::to_string(i) + "</a>";
  html += "</ul>";
  // The number makes 150 distinct texts, 0 to 149, so a run restored to the wrong paragraph would
  // change the dump.
  for (int i = 0; i < 150; ++i) html += "<p>" + kLong + " " + std::to_string(i) + "</p>";
  const Restored r = try_stand_ins(html);
  EXPECT_TRUE(r.replaced);
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(parse_and_dump(html, true), parse_and_dump(html, false));
}

}  // namespace
}  // namespace mlk
