#include "parse/structured_data.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "parse/html_document.h"

namespace mlk {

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

std::string ld(const std::string& json) { return "<script type=\"application/ld+json\">" + json + "</script>"; }

StructuredDataItem json_ld(std::string types) { return {std::move(types), std::nullopt, "json-ld"}; }
StructuredDataItem broken(std::string error) { return {"", std::move(error), "json-ld"}; }
StructuredDataItem microdata(std::string types) { return {std::move(types), std::nullopt, "microdata"}; }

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
    EXPECT_EQ(items_of(ld(c.json)), std::vector<StructuredDataItem>{json_ld(c.types)}) << c.what;
  }
}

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
  for (int i = 0; i < kDepth; ++i) html += R"(<script type="application/ld+json">{"@type":"T"})";
  const std::vector<StructuredDataItem> items = items_of(html);
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(items.front(), broken("trailing characters at line 1 column 14"));
  EXPECT_EQ(items.back(), json_ld("T"));
}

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

}  // namespace
}  // namespace mlk
