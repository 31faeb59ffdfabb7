/*
 * Checks how structured data is collected from a page: the type names, the error text for a broken
 * block, and the format of the item. The JSON-LD and microdata tests go through items_of(), which
 * parses a page and runs the collector over it. The streaming tests skip the page and call
 * json_ld_item() and read_ld_types() on bare JSON text. Their reference is tree_item(), which
 * reads the complete value first and walks it afterwards; both ways must agree on types, errors
 * and positions.
 */
#include "parse/structured_data.h"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "parse/html_document.h"
#include "util/text.h"

namespace mlk {

// GoogleTest finds this through argument-dependent lookup when a comparison fails. It therefore
// stays outside the unnamed namespace, where that lookup would not see it.
void PrintTo(const StructuredDataItem& item, std::ostream* os) {
  *os << "{types=\"" << item.types << "\" error=" << (item.error ? "\"" + *item.error + "\"" : "none")
      << " format=" << item.format << "}";
}

namespace {

std::vector<StructuredDataItem> items_of(const std::string& html) {
  Result<HtmlDocument> doc = HtmlDocument::parse(html);
  EXPECT_TRUE(doc.has_value());
  return collect_structured_data(doc->document(), html.size());
}

// The JSON goes in unescaped, because HTML treats script content as raw text. JSON containing a
// closing script tag would end the element early and must not be passed here.
std::string ld(const std::string& json) { return "<script type=\"application/ld+json\">" + json + "</script>"; }

// types is the joined form, with ", " between names, not a single type.
StructuredDataItem json_ld(std::string types) { return {std::move(types), std::nullopt, "json-ld"}; }
// A block that fails to parse reports no types, even those read before the error.
StructuredDataItem broken(std::string error) { return {"", std::move(error), "json-ld"}; }
StructuredDataItem microdata(std::string types) { return {std::move(types), std::nullopt, "microdata"}; }

// An object's own types come before those of its @graph, whatever the order of the keys: the
// second case has the graph first and still gives A, B, C. Only arrays and @graph are entered, so
// the Offer under "offers" is not found. A valid block without types still gives an item, with
// empty types.
TEST(JsonLd, Types) {
  struct Case {
    const char* what;
    std::string json;
    std::string types;
  } cases[] = {
      {"string type", R"({"@type":"Product"})", "Product"},
      {"array type then graph",
       R"({"@graph":[{"@type":"C"}],"@type":["A","B"]})", "A, B, C"},
      {"array of objects", R"([{"@type":"X"},{"@type":"Y"}])", "X, Y"},
      {"non-strings in a type array are skipped", R"({"@type":[1,"S",null,["T"]]})", "S"},
      {"nested under other keys is not collected", R"({"offers":{"@type":"Offer"}})", ""},
      {"graph of graphs", R"({"@graph":{"@type":"G","@graph":[{"@type":"H"},[{"@type":"I"}]]}})", "G, H, I"},
      {"type of another JSON type adds nothing", R"({"@type":{"@type":"No"}})", ""},
      {"scalars", R"("Product")", ""},
      {"white space of any kind around", "\xC2\xA0\n {\"@type\":\"W\"}\t\xE3\x80\x80 ", "W"},
  };
  for (const Case& c : cases) {
    // Comparing with a one-element vector also checks that a block gives exactly one item.
    EXPECT_EQ(items_of(ld(c.json)), std::vector<StructuredDataItem>{json_ld(c.types)}) << c.what;
  }
}

// Lines and columns start at 1. An unexpected character is reported at its own column:
// {"@type":"A"} is 13 characters, so the x after it is at 14. Input that ends early is reported at
// its last character, so "[1," gives column 3 and empty input column 0. Three spaces also give 0,
// because the block is trimmed before it is read.
TEST(JsonLd, ErrorTextsWithPositions) {
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 0"},
      {R"({"@type":"A"}x)", "trailing characters at line 1 column 14"},
      {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({a:1})", "key must be a string at line 1 column 2"},
      {R"([1,)", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"(["abc)", "EOF while parsing a string at line 1 column 5"},
      {R"(tru)", "EOF while parsing a value at line 1 column 3"},
      {R"(nul!)", "expected ident at line 1 column 4"},
      {R"(@)", "expected value at line 1 column 1"},
      {R"(["\q"])", "invalid escape at line 1 column 4"},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {R"([-])", "invalid number at line 1 column 3"},
      {R"([1e999])", "number out of range at line 1 column 6"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(items_of(ld(c.json)), std::vector<StructuredDataItem>{broken(c.error)}) << c.json;
  }
  // 128 levels are fine.
  EXPECT_EQ(items_of(ld(std::string(128, '[') + std::string(128, ']'))),
            std::vector<StructuredDataItem>{json_ld("")});
}

TEST(JsonLd, EveryBlockGivesOneItemInDocumentOrder) {
  // A broken block between two good ones must not stop the collection. The type attribute is
  // compared without regard to case but not trimmed, so the value with a trailing space does not
  // count as JSON-LD.
  const std::string html = "<head>" + ld(R"({"@type":"A"})") + "</head><body>" + ld("{broken") +
                           "<script type='Application/LD+JSON'>{\"@type\":\"B\"}</script>"
                           "<script type='application/ld+json '>{\"@type\":\"NotLd\"}</script>"
                           "<script type='application/json'>{\"@type\":\"NotLd\"}</script>"
                           "<script>{\"@type\":\"NotLd\"}</script>";
  EXPECT_EQ(items_of(html), (std::vector<StructuredDataItem>{
                                json_ld("A"), broken("key must be a string at line 1 column 2"), json_ld("B")}));
}

// Script elements nest inside SVG: each still gives one item, and their
// texts are gathered in one walk.
TEST(JsonLd, NestedScriptsInSvg) {
  constexpr int kDepth = 300;
  std::string html = "<body><svg>";
  // The scripts are left open on purpose. Inside SVG a script's content is parsed as markup, so
  // every new one becomes a child of the one before.
  for (int i = 0; i < kDepth; ++i) html += R"(<script type="application/ld+json">{"@type":"T"})";
  const std::vector<StructuredDataItem> items = items_of(html);
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kDepth));
  // The outermost script's text includes that of all the scripts inside it. Its first object ends
  // at column 13, so the second one starts as trailing characters at 14. Only the innermost script
  // holds a single object and parses.
  EXPECT_EQ(items.front(), broken("trailing characters at line 1 column 14"));
  EXPECT_EQ(items.back(), json_ld("T"));
}

// All itemscope elements of a page share one item. A type is the part after the last slash, and
// repeats are judged on that short name: a/T followed by b/T gives a single T. In the first case
// the names in document order are Product, Product, Offer, Product, and only the adjacent pair
// collapses.
TEST(Microdata, TypesAndDedupe) {
  struct Case {
    const char* what;
    std::string html;
    std::vector<StructuredDataItem> want;
  } cases[] = {
      {"adjacent repeats collapse, others stay",
       R"(<div itemscope itemtype="https://schema.org/Product"><div itemscope itemtype="https://schema.org/Product">
          </div><div itemscope itemtype=" https://schema.org/Offer "></div></div>
          <div itemscope itemtype="https://schema.org/Product"></div>)",
       {microdata("Product, Offer, Product")}},
      {"elements without itemtype do not break a run",
       R"(<p itemscope itemtype="a/T"><p itemscope><p itemscope itemtype="b/T">)", {microdata("T")}},
      {"itemscope without itemtype", R"(<div itemscope><span itemscope></span></div>)", {microdata("")}},
      {"no itemscope, no item", R"(<div itemtype="https://schema.org/Thing"></div>)", {}},
      {"itemtype ending in a slash", R"(<div itemscope itemtype="https://schema.org/"></div>)", {microdata("")}},
      {"no slash", R"(<div itemscope itemtype="Recipe"></div>)", {microdata("Recipe")}},
      {"after JSON-LD", ld(R"({"@type":"L"})") + R"(<div ITEMSCOPE itemtype="x/M">)",
       {json_ld("L"), microdata("M")}},
  };
  for (const Case& c : cases) EXPECT_EQ(items_of(c.html), c.want) << c.what;
}

// The tree path: read the whole value, then walk it.
StructuredDataItem tree_item(std::string_view block, std::vector<std::string>& types) {
  StructuredDataItem item{"", std::nullopt, "json-ld"};
  JsonError error;
  // Trimming comes first so that error positions count from the first character that is not white
  // space, as they do on the streaming side.
  Result<JsonValue> value = read_json(trim_white_space(block), JsonReadOptions{}, &error);
  if (!value) {
    item.error = format_json_error(error);
    return item;
  }
  collect_ld_types(*value, types);
  for (std::size_t i = 0; i < types.size(); ++i) item.types += (i > 0 ? ", " : "") + types[i];
  return item;
}

// The streaming path must give what the tree path gives: the joined item,
// and the type list itself (joining could hide a type holding ", ").
void expect_same_as_tree(std::string_view block) {
  std::vector<std::string> tree_types;
  const StructuredDataItem want = tree_item(block, tree_types);
  EXPECT_EQ(json_ld_item(block), want) << block;
  // The entry already present shows whether read_ld_types() appends to the caller's list. After an
  // error the list must be back to just this entry, even if types had been read before the fault.
  std::vector<std::string> streamed{"kept"};
  JsonError error;
  Status read = read_ld_types(trim_white_space(block), streamed, &error);
  EXPECT_EQ(read.has_value(), !want.error.has_value()) << block;
  if (read) {
    // Only tree_types changes here. The joined item was built earlier and does not contain the
    // marker.
    tree_types.insert(tree_types.begin(), "kept");
    EXPECT_EQ(streamed, tree_types) << block;
  } else {
    EXPECT_EQ(streamed, std::vector<std::string>{"kept"}) << block;
    EXPECT_EQ(format_json_error(error), *want.error) << block;
  }
}

// No expected results are listed, because the tree path supplies them. The blocks concentrate on
// what a streaming reader can get wrong: @graph ahead of @type, repeated keys, an escaped spelling
// of a key, keys that differ by a space or by case, and a type that itself contains ", ". The last
// two sit on either side of the 128-level limit.
const std::vector<std::string>& tricky_blocks() {
  static const std::vector<std::string> blocks = {
      R"({"@type":"A"})",
      R"({"@graph":[{"@type":"G1"},{"@type":["G2","G3"]}],"@type":["O1","O2"]})",
      R"({"@type":"P","@graph":{"@graph":[{"@graph":[],"@type":"Deep"},"s",1],"@type":"Mid"}})",
      R"({"@graph":[{"@graph":{"@type":"X"},"@type":"Y"},{"@type":"Z","@graph":[{"@type":"W"}]}],"@type":"Top"})",
      R"({"@type":[1,"S",null,true,{"@type":"no"},["no"],"T",""]})",
      R"({"@type":"first","@type":"second","@graph":{"@type":"g1"},"@graph":{"@type":"g2"}})",
      R"({"@type":{"@type":"obj"},"@type":"late","@graph":7,"@graph":[{"@type":"late-graph"}]})",
      R"({"@graph":[{"@type":"in"}],"other":{"@type":"ignored","@graph":[{"@type":"ignored"}]},"@type":"out"})",
      R"([{"@type":"a"},[{"@type":"b"},[[{"@type":"c"}]]],"@type",{"x":[{"@type":"no"}]}])",
      R"({"\u0040type":"escaped key","@graph":{"@type":"a, b"}})",
      R"({"@type ":"spaced","@Type":"cased","type":"plain"})",
      R"({"@type":"\u00e9\ud83d\ude00\n","@graph":[null,false,-1.5e3,"@type"]})",
      R"({"@graph":[{"@type":[]},{"@type":[[]]},{"@graph":{}},{}],"@type":[]})",
      R"({"@type":["A"],"@graph":[{"@graph":[{"@graph":[{"@type":"D3"}],"@type":"D2"}],"@type":"D1"}]})",
      "\n\t {\"@graph\" : [ { \"@type\" : \"Spaced\" } ] , \"@type\" : \"Out\" }\r\n ",
      R"("just a string")",
      R"(42)",
      R"([])",
      R"({})",
      // Errors of each kind, at different depths and roles.
      R"({"@type":"A","@graph":[{"@type":"B"})",
      R"({"@graph":[{"@type":"B"}],"@type":"A"} x)",
      R"({"@type":["A",]})",
      R"({"@type":"A",})",
      R"({"@type" "A"})",
      R"({"@graph":[{"@type":"B"} {"@type":"C"}]})",
      R"({"@type":"A" "@graph":1})",
      R"({"@type":"A",@graph:1})",
      R"({"@type":["A")",
      R"({"@type":"A)",
      R"({"@type":"A\q"})",
      R"({"@type":"\u12"})",
      R"({"@type":"\ud800x"})",
      R"({"@type":"\udc00"})",
      "{\"@type\":\"bad \xff utf8\"}",
      "{\"@type\":\"tab\there\"}",
      R"({"@graph":[01]})",
      R"({"@graph":[1e999]})",
      R"({"@graph":[tru]})",
      R"({"@graph":[nul!]})",
      R"({"@graph":[@]})",
      R"({"@graph":)",
      R"({"@graph")",
      R"({)",
      R"([)",
      "",
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
  };
  return blocks;
}

TEST(JsonLdStreaming, SameAsTreeOnTrickyBlocks) {
  for (const std::string& block : tricky_blocks()) expect_same_as_tree(block);
}

// Random edits of the tricky blocks reach errors at every kind of position
// and odd but valid shapes; both paths must agree on each.
TEST(JsonLdStreaming, SameAsTreeOnMutations) {
  static constexpr std::string_view kPieces[] = {
      "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "\n", "0", "-", "1e", "\"@type\":", "\"@graph\":",
      "\"T\"", "null", "tru", "\\u", "\xff", "\t", "{\"@type\":\"N\"}", "[\"L\",1]", "\"@type\"", "x"};
  // The fixed seed makes a failure repeatable with the same standard library. The distribution's
  // algorithm is left to the implementation, so another library may produce different edits.
  std::mt19937 rng(20240611);
  // Gives a number from 0 to n - 1. n must be at least 1, because 0 - 1 would wrap around to the
  // largest size_t.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int valid = 0;
  // Inside this test the name hides the broken() helper.
  int broken = 0;
  for (const std::string& seed : tricky_blocks()) {
    for (int round = 0; round < 150; ++round) {
      std::string text = seed;
      const std::size_t edits = 1 + below(3);
      for (std::size_t e = 0; e < edits; ++e) {
        // The position can equal the size. That is valid for inserting and truncating, while the
        // cases that need a byte at the position check for it first.
        const std::size_t at = below(text.size() + 1);
        switch (below(5)) {
          case 0:  // insert a piece
            text.insert(at, kPieces[below(std::size(kPieces))]);
            break;
          case 1:  // delete a few bytes
            if (at < text.size()) text.erase(at, 1 + below(3));
            break;
          case 2:  // replace a byte
            // Only the first byte of the piece is used, so the length stays the same. Overwriting
            // part of a multi-byte character leaves invalid UTF-8, which both paths must report
            // alike.
            if (at < text.size()) text[at] = kPieces[below(std::size(kPieces))][0];
            break;
          case 3:  // truncate
            text.resize(at);
            break;
          default:  // repeat a slice
            // substr() makes a copy before the insertion, so growing the text cannot disturb the
            // slice. One such edit can at most double the length.
            if (at < text.size()) text.insert(at, text.substr(at, 1 + below(text.size() - at)));
            break;
        }
      }
      // Fresh for every round, as tree_item() would otherwise join in the types of earlier rounds.
      std::vector<std::string> ignored;
      (tree_item(text, ignored).error ? broken : valid) += 1;
      expect_same_as_tree(text);
    }
  }
  // The edits must exercise both outcomes.
  EXPECT_GT(valid, 100);
  EXPECT_GT(broken, 100);
}

TEST(JsonLdStreaming, LargeBlockOfEmptyArrays) {
  std::string empties;
  // One batch is 10,000 * 3 = 30,000 bytes, so 334 appends take the block past ten million bytes,
  // over three million empty arrays. Its trailing comma is valid because another element follows.
  for (int i = 0; i < 10'000; ++i) empties += "[],";
  std::string block = "{\"@graph\":[";
  while (block.size() < 10'000'000) block += empties;
  block += "{\"@type\":\"Last\"}],\"@type\":\"First\"}";
  // First stands at the very end of the block but must come out ahead of Last, so the reader has
  // to place an outer type before graph types it has already read.
  EXPECT_EQ(json_ld_item(block), json_ld("First, Last"));

  std::string many = "[";
  for (int i = 0; i < 100'000; ++i) many += "{\"@type\":\"T\"},";
  // Replaces the comma after the last object, which would otherwise be a trailing comma error.
  many.back() = ']';
  std::vector<std::string> types;
  ASSERT_TRUE(read_ld_types(many, types));
  // Equal JSON-LD types are all kept, even next to each other, unlike those of microdata.
  EXPECT_EQ(types, std::vector<std::string>(100'000, "T"));
}

}  // namespace
}  // namespace mlk
