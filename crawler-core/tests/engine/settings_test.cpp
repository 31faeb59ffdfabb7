/*
 * Checks the crawl settings from both sides: validation, which applies limits and compiles
 * patterns and extractors, and the JSON form, which is written, read back and compared. Reading
 * checks only structure and types, so a config can read without error and still be refused by
 * validation, as an ftp start URL shows. Error texts are compared word for word in most places,
 * and read errors include the line and column. Each test starts from the default config or its
 * JSON text and changes what it needs.
 */
#include "engine/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <limits>
#include <string>

namespace mlk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reports unparsable text as a test failure but still returns a Url, so one bad literal does not
// stop the rest of a table.
Url url(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url();
}

// These defaults pass validation, as the first row of the bounds table confirms. An error after an
// edit is therefore caused by that edit.
CrawlConfig base_config() { return default_crawl_config(url("https://example.com/")); }

// Nothing is trimmed here, so tests can pass names, selectors and attributes with spaces and see
// what validation makes of them. Without the last argument attr stays unset, which is not the same
// input as an empty string.
Extractor css(std::string name, std::string expr, std::optional<std::string> attr = std::nullopt) {
  return Extractor{std::move(name), ExtractorKind::css, std::move(expr), std::move(attr)};
}
Extractor regex(std::string name, std::string expr) {
  return Extractor{std::move(name), ExtractorKind::regex, std::move(expr), std::nullopt};
}

// "" means the settings pass.
std::string validation_message(const CrawlConfig& c) {
  // The result holds either the compiled settings or an error; only the error's text is of
  // interest here, and the compiled form has its own test.
  auto r = validate_settings(c);
  return r ? std::string() : r.error().to_string();
}

TEST(SettingsValidation, OrderAndBounds) {
  struct Case {
    const char* what;
    std::function<void(CrawlConfig&)> edit;
    // The ending decides how this is compared: a text that ends in a space is a prefix which some
    // cause must follow, and any other non-empty text must match in full.
    std::string expected;
  };
  // Both agent fields give the same message, so the text does not tell which of them was blank.
  const std::string ua_empty = "User agent can't be empty";
  // Rows with two faults fix which one is reported: max_urls before concurrency, sitemaps before
  // extractors, extractors before patterns, include before exclude, and the number of extractors
  // before the content of each. Moving a check in the validator changes these messages. Blank
  // patterns are skipped, but a blank sitemap is an error.
  const Case cases[] = {
      {"defaults", [](CrawlConfig&) {}, ""},
      {"max_depth 0 and max_body_bytes 0", [](CrawlConfig& c) { c.max_depth = 0; c.max_body_bytes = 0; }, ""},
      {"largest max_depth and max_body_bytes",
       [](CrawlConfig& c) {
         // Neither field has an upper or lower bound in validation: zero passes in the row above
         // and the largest value of each type passes here.
         c.max_depth = std::numeric_limits<std::uint32_t>::max();
         c.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
       },
       ""},
      {"upper bounds pass",
       [](CrawlConfig& c) { c.concurrency = 50; c.max_rps = 100; c.timeout_secs = 120; c.max_urls = 1; }, ""},
      {"ftp start URL", [](CrawlConfig& c) { c.start_url = url("ftp://example.com/"); },
       "Start URL must be an http(s) URL with a host"},
      {"start URL without host", [](CrawlConfig& c) { c.start_url = url("mailto:a@example.com"); },
       "Start URL must be an http(s) URL with a host"},
      {"max_urls 0", [](CrawlConfig& c) { c.max_urls = 0; }, "Max URLs must be at least 1"},
      {"max_urls 0 before concurrency 0", [](CrawlConfig& c) { c.max_urls = 0; c.concurrency = 0; },
       "Max URLs must be at least 1"},
      {"concurrency 0", [](CrawlConfig& c) { c.concurrency = 0; }, "Parallel requests must be between 1 and 50"},
      {"concurrency 51", [](CrawlConfig& c) { c.concurrency = 51; }, "Parallel requests must be between 1 and 50"},
      {"max_rps 0", [](CrawlConfig& c) { c.max_rps = 0; }, "Requests per second must be between 1 and 100"},
      {"max_rps 101", [](CrawlConfig& c) { c.max_rps = 101; }, "Requests per second must be between 1 and 100"},
      {"timeout 0", [](CrawlConfig& c) { c.timeout_secs = 0; }, "Timeout must be between 1 and 120 seconds"},
      {"timeout 121", [](CrawlConfig& c) { c.timeout_secs = 121; }, "Timeout must be between 1 and 120 seconds"},
      {"user agent of spaces", [](CrawlConfig& c) { c.user_agent = "   "; }, ua_empty},
      {"robots agent of spaces", [](CrawlConfig& c) { c.robots_agent = "   "; }, ua_empty},
      {"user agent of Unicode white space", [](CrawlConfig& c) { c.user_agent = "\xE3\x80\x80\t"; }, ua_empty},
      {"control character in the user agent passes", [](CrawlConfig& c) { c.user_agent = "bot\r\nX: y"; }, ""},
      {"sitemap with spaces around", [](CrawlConfig& c) { c.sitemaps = {"  https://example.com/s.xml  "}; }, ""},
      {"sitemap of any scheme", [](CrawlConfig& c) { c.sitemaps = {"ftp://example.com/s.xml"}; }, ""},
      {"blank sitemap", [](CrawlConfig& c) { c.sitemaps = {"https://example.com/a.xml", "  "}; },
       "Invalid sitemap URL `  `: "},
      {"relative sitemap", [](CrawlConfig& c) { c.sitemaps = {"/s.xml"}; }, "Invalid sitemap URL `/s.xml`: "},
      {"sitemap before extractors",
       [](CrawlConfig& c) { c.sitemaps = {"x"}; c.extractors = {css("", "div")}; }, "Invalid sitemap URL `x`: "},
      {"blank include skipped", [](CrawlConfig& c) { c.include = {"   ", ""}; }, ""},
      {"bad include quoted trimmed", [](CrawlConfig& c) { c.include = {" (a "}; },
       "Invalid pattern `(a`: missing ): (a"},
      {"include before exclude", [](CrawlConfig& c) { c.include = {"a["}; c.exclude = {"(b"}; },
       "Invalid pattern `a[`: missing ]: ["},
      {"bad exclude", [](CrawlConfig& c) { c.exclude = {"ok", "(b"}; }, "Invalid pattern `(b`: missing ): (b"},
      {"extractors before patterns",
       [](CrawlConfig& c) { c.include = {"(a"}; c.extractors = {regex("r", "(")}; },
       "`r`: invalid regex: missing ): ("},
      {"21 invalid extractors",
       [](CrawlConfig& c) { c.extractors.assign(21, css("", "[")); }, "At most 20 custom extractors"},
      {"20 extractors",
       [](CrawlConfig& c) {
         // The names must differ, because two extractors with the same trimmed name are refused.
         // Twenty is the highest accepted count; the row before has 21 and fails on the count
         // although each entry is invalid too.
         for (int i = 0; i < 20; ++i) c.extractors.push_back(css("e" + std::to_string(i), "div"));
       },
       ""},
      {"blank name", [](CrawlConfig& c) { c.extractors = {css(" \t", "div")}; },
       "Every custom extractor needs a name"},
      {"names equal after trimming", [](CrawlConfig& c) { c.extractors = {css(" price", "a"), css("price ", "b")}; },
       "Two custom extractors are called `price`"},
      {"names differing in case", [](CrawlConfig& c) { c.extractors = {css("Price", "a"), css("price", "b")}; },
       ""},
      {"bad selector", [](CrawlConfig& c) { c.extractors = {css(" sel ", "div[")}; },
       "`sel`: invalid CSS selector: "},
  };
  for (const auto& c : cases) {
    // A new copy for each row, so that edits do not add up.
    CrawlConfig config = base_config();
    c.edit(config);
    const std::string got = validation_message(config);
    if (c.expected.empty()) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      EXPECT_THAT(got, StartsWith(c.expected)) << c.what;
      // The prefix check above holds for both kinds of text. Where the message is fully known it
      // must also end there.
      if (c.expected.back() != ' ') {
        EXPECT_EQ(got, c.expected) << c.what;
      } else {
        // A bare prefix would pass the StartsWith check, so the length proves that a cause was
        // appended.
        EXPECT_GT(got.size(), c.expected.size()) << c.what << ": the cause is missing";
      }
    }
  }
}

TEST(SettingsValidation, CompiledForm) {
  CrawlConfig c = base_config();
  // Patterns are trimmed before they are compiled and blank ones are dropped, so the compiled
  // lists can be shorter than the input. Here the third include becomes index 1.
  c.include = {" /blog/ ", "  ", "\\?page="};
  c.exclude = {"", "logout"};
  // The attributes cover how the choice of plain text is normalised. Unset, "" and " text " all
  // end up unset, " href " is trimmed to "href", and "TEXT" stays as it is because the word is
  // matched with regard to case.
  c.extractors = {
      css(" price ", "  span.price ", std::nullopt),
      css("a", "a", std::string("")),
      css("b", "a", std::string(" text ")),
      css("c", "a", std::string("TEXT")),
      css("d", "a", std::string(" href ")),
      css("e", "a", std::string("html")),
      regex(" r ", "  x(\\d+)"),
  };
  auto r = validate_settings(c);
  ASSERT_TRUE(r) << r.error().to_string();
  // The size checks are fatal because the lines after them index into the lists.
  ASSERT_EQ(r->include.size(), 2u);
  EXPECT_EQ(r->include[0]->pattern(), "/blog/");
  EXPECT_EQ(r->include[1]->pattern(), "\\?page=");
  ASSERT_EQ(r->exclude.size(), 1u);
  const auto& e = r->extractors;
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[0].name, "price");
  // An extractor carries only the compiled form of its kind: css fills selector, while the regex
  // entry at the end fills regex and leaves selector empty.
  ASSERT_TRUE(e[0].selector.has_value());
  EXPECT_EQ(e[0].selector->text(), "span.price");
  EXPECT_EQ(e[0].attr, std::nullopt);
  EXPECT_EQ(e[1].attr, std::nullopt);
  EXPECT_EQ(e[2].attr, std::nullopt);
  EXPECT_EQ(e[3].attr, "TEXT");
  EXPECT_EQ(e[4].attr, "href");
  EXPECT_EQ(e[5].attr, "html");
  EXPECT_EQ(e[6].name, "r");
  EXPECT_EQ(e[6].kind, ExtractorKind::regex);
  ASSERT_NE(e[6].regex, nullptr);
  EXPECT_EQ(e[6].regex->pattern(), "  x(\\d+)");  // not trimmed
  EXPECT_FALSE(e[6].selector.has_value());

  // Having no extractors is valid and gives an empty list, not an error.
  auto none = validate_extractors({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---------------------------------------------------------------------------

constexpr std::string_view kDefaultJson =
    R"({"start_url":"https://example.com/","scope":"domain","max_urls":10000,"max_depth":20,)"
    R"("concurrency":5,"max_rps":5,)"
    R"j("user_agent":"Mozilla/5.0 (compatible; MarrowlarkBot/1.0.0; +https://marrowlark.app/bot)",)j"
    R"("robots_agent":"MarrowlarkBot","respect_robots":true,"check_external":true,"timeout_secs":20,)"
    R"("max_body_bytes":10485760,"include":[],"exclude":[],"use_sitemaps":true,"sitemaps":[],)"
    R"("extractors":[],"render":false})";

// The twelve required keys only.
constexpr std::string_view kRequiredJson =
    R"({"start_url":"https://example.com/a","scope":"subfolder","max_urls":1,"max_depth":0,)"
    R"("concurrency":1,"max_rps":1,"user_agent":"ua","robots_agent":"ra","respect_robots":false,)"
    R"("check_external":false,"timeout_secs":1,"max_body_bytes":0})";

// Changes the first occurrence only, so the search text must be specific enough to hit the
// intended key. A text that is not found is recorded as a failure; otherwise an unchanged config
// would be tested under the wrong description.
std::string replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  const auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

TEST(SettingsJson, WriterIsCompactAndOrdered) {
  // An exact comparison fixes the order of the 18 keys and the absence of white space. The reader
  // tests depend on this text as well, since they build their inputs by replacing parts of it.
  EXPECT_EQ(crawl_config_to_json(base_config()), kDefaultJson);
  EXPECT_EQ(default_user_agent(), "Mozilla/5.0 (compatible; MarrowlarkBot/1.0.0; +" + std::string(kBotInfoUrl) + ")");

  CrawlConfig c = base_config();
  c.extractors = {css("p", "span", std::string("href")), regex("r", "\\d")};
  // Spaces and blank entries are written as they stand. Trimming and dropping belong to validation
  // and do not alter the stored settings.
  c.include = {" a ", ""};
  const std::string json = crawl_config_to_json(c);
  EXPECT_THAT(json, HasSubstr(R"("include":[" a ",""])"));
  // An unset attribute is written as null and not left out, so each extractor object has the same
  // four keys.
  EXPECT_THAT(json, HasSubstr(R"("extractors":[{"name":"p","kind":"css","expr":"span","attr":"href"},)"
                              R"({"name":"r","kind":"regex","expr":"\\d","attr":null}])"));

  // Invalid UTF-8 in a text is written with a replacement character, not a failure.
  c.user_agent = "bad\xff";
  EXPECT_THAT(crawl_config_to_json(c), HasSubstr("\"user_agent\":\"bad\xEF\xBF\xBD\""));

  // The extractor list can also be turned into a JSON value by itself, with the same key order as
  // inside a config.
  auto arr = extractors_to_value(std::vector<Extractor>{css("x", "y")});
  EXPECT_EQ(arr.dump(), R"([{"name":"x","kind":"css","expr":"y","attr":null}])");
}

TEST(SettingsJson, RoundTrip) {
  CrawlConfig c = default_crawl_config(url("http://www.example.com/blog/"));
  auto back = crawl_config_from_json(crawl_config_to_json(c));
  ASSERT_TRUE(back) << back.error().to_string();
  // This relies on the equality operator of CrawlConfig, so a field lost on the way shows up only
  // if that operator compares it.
  EXPECT_EQ(*back, c);

  c.scope = ScopeMode::subfolder;
  // The largest 64-bit value is 18446744073709551615. A detour through a double would round it, so
  // it must be written and read as an integer.
  c.max_urls = std::numeric_limits<std::uint64_t>::max();
  c.max_depth = std::numeric_limits<std::uint32_t>::max();
  // Quotes, a non-ASCII letter and a newline must survive escaping and come back as the same
  // bytes.
  c.user_agent = "ua \"quoted\" \xC3\xA9\n";
  c.include = {"  ", "a"};
  c.exclude = {"b"};
  c.sitemaps = {"https://example.com/s.xml"};
  c.use_sitemaps = false;
  c.render = true;
  // The spaces in " text " and " (x) " must return unchanged, which shows that the reader does not
  // apply the trimming of validation.
  c.extractors = {css("n", "div", std::string(" text ")), regex("r", " (x) ")};
  back = crawl_config_from_json(crawl_config_to_json(c));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
}

// The error text with the position just past the first occurrence of
// `anchor` in `text` (single-line texts).
std::string past(std::string_view description, std::string_view text, std::string_view anchor) {
  // Offsets count from 0 and columns from 1, so offset plus length is the column of the anchor's
  // last character. For `{"start_url":` that is 0 + 13 = 13. With the whole text as anchor, the
  // column is its length. The first occurrence is used, so an anchor must not appear earlier in
  // the text.
  const auto p = text.find(anchor);
  EXPECT_NE(p, std::string_view::npos) << anchor;
  return std::string(description) + " at line 1 column " + std::to_string(p + anchor.size());
}

TEST(SettingsJson, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* what;
    std::string json;
    std::string expected_error;  // "" when the read succeeds
  };
  // Unknown keys are skipped whatever they hold, including nested containers, an empty name and a
  // name that differs from a known key only in case.
  const std::string with_extra = replace(kDefaultJson, "\"render\":false}",
                                         R"("render":false,"Render":[{"x":[1,{"y":null}]}],"":-1e99})");
  // A missing key can be noticed only when the object closes, so the expected position is the end
  // of the text.
  const std::string missing_body = replace(kDefaultJson, R"("max_body_bytes":10485760,)", "");
  // The space before the colon is deliberate: the anchor includes it, so the expected column lies
  // after that space and not at the closing quote of the key.
  const std::string dup_scope =
      replace(kDefaultJson, R"("scope":"domain",)", R"("scope":"domain","scope" :"subdomain",)");
  const std::string capital = replace(kDefaultJson, R"("domain")", R"("Domain")");
  const std::string negative = replace(kDefaultJson, "10000", "-1");
  // "1.0" also occurs in the user agent's version, but max_urls comes earlier in the text, so the
  // anchor search finds the number.
  const std::string fraction = replace(kDefaultJson, "10000", "1.0");
  // This is 2 to the power of 32, one more than max_depth can hold. The row with 4294967295 shows
  // that the largest value itself is read.
  const std::string wide = replace(kDefaultJson, "\"max_depth\":20", "\"max_depth\":4294967296");
  const std::string quoted_number = replace(kDefaultJson, "10000", "\"1\"");
  const std::string map_for_bool = replace(kDefaultJson, "\"render\":false", "\"render\":{ }");
  // The quotes matter: the name also appears inside the user agent, but only the robots_agent
  // value has a quote directly in front of it.
  const std::string null_for_string = replace(kDefaultJson, "\"MarrowlarkBot\",", "null,");
  const std::string number_in_list = replace(kDefaultJson, "\"include\":[]", "\"include\":[\"a\",1]");
  const std::string trailing = std::string(kDefaultJson) + " x";
  // The array form takes the values in key order. The first 12 are required, so 11 are too few,
  // although the message names the full count of 18. In the other direction the 19th value is
  // reported as trailing characters, at that value.
  const std::string array11 = R"(["https://example.com/","domain",1,2,3,4,"ua","ra",true,false,5])";
  const std::string array19 =
      R"(["https://example.com/","domain",1,2,3,4,"ua","ra",true,false,5,6,[],[],true,[],[],false,0])";
  // The missing key is reported at the closing brace of the extractor itself, not at the end of
  // the document, and the extra key before it is skipped.
  const std::string no_expr =
      replace(kDefaultJson, "\"extractors\":[]", R"("extractors":[{"name":"n","kind":"css","extra":0}])");
  const std::string kind_caps =
      replace(kDefaultJson, "\"extractors\":[]", R"("extractors":[{"name":"n","kind":"CSS","expr":"p"}])");
  const std::string attr_number = replace(kDefaultJson, "\"extractors\":[]",
                                          R"("extractors":[{"name":"n","kind":"css","expr":"p","attr":5}])");
  // Positions differ by kind of fault. A wrong scalar or an unknown variant is reported at the end
  // of the value, a missing field at the end of its object. For the relative start URL only the
  // beginning is fixed, because the text after "expected " is left open by the trailing space.
  const Case cases[] = {
      {"defaults", std::string(kDefaultJson), ""},
      {"extra keys of any name and value", with_extra, ""},
      {"optional keys left out", std::string(kRequiredJson), ""},
      {"white space around", " \n" + std::string(kDefaultJson) + "\r\n\t ", ""},
      {"array form, 12 values", R"(["https://example.com/","domain",1,2,3,4,"ua","ra",true,false,5,6])", ""},
      {"array form, 18 values with array extractors",
       R"(["https://example.com/","domain",1,2,3,4,"ua","ra",true,false,5,6,[],[],true,[],[["n","css","p"]],false])", ""},
      {"max_depth at 32 bits", replace(kDefaultJson, "\"max_depth\":20", "\"max_depth\":4294967295"), ""},
      {"missing required key", missing_body, past("missing field `max_body_bytes`", missing_body, missing_body)},
      {"duplicate key", dup_scope, past("duplicate field `scope`", dup_scope, R"("domain","scope" )")},
      {"wrong case of scope", capital,
       past("unknown variant `Domain`, expected one of `subdomain`, `domain`, `subfolder`", capital, "\"Domain\"")},
      {"negative", negative, past("invalid value: integer `-1`, expected u64", negative, "-1")},
      {"fraction", fraction, past("invalid type: floating point `1.0`, expected u64", fraction, "1.0")},
      {"max_depth beyond 32 bits", wide, past("invalid value: integer `4294967296`, expected u32", wide, "4294967296")},
      {"string for a number", quoted_number,
       past("invalid type: string \"1\", expected u64", quoted_number, "\"1\"")},
      // A container of the wrong type is reported at its opening bracket.
      {"object for a boolean", map_for_bool,
       past("invalid type: map, expected a boolean", map_for_bool, "\"render\":")},
      {"null for a string", null_for_string,
       past("invalid type: null, expected a string", null_for_string, "\"robots_agent\":null")},
      {"non-string in a list", number_in_list,
       past("invalid type: integer `1`, expected a string", number_in_list, "[\"a\",1")},
      {"relative start URL", replace(kDefaultJson, "https://example.com/", "example"),
       "invalid value: string \"example\", expected "},
      {"trailing text", trailing, past("trailing characters", trailing, trailing)},
      {"not JSON", "{\"start_url\":", "EOF while parsing a value at line 1 column 13"},
      {"not an object", "\"x\"", "invalid type: string \"x\", expected struct CrawlConfig at line 1 column 3"},
      {"array form too short", array11,
       past("invalid length 11, expected struct CrawlConfig with 18 elements", array11, array11)},
      {"array form too long", array19, past("trailing characters", array19, "false,0")},
      {"extractor missing expr", no_expr, past("missing field `expr`", no_expr, "\"extra\":0}")},
      {"extractor kind in capitals", kind_caps,
       past("unknown variant `CSS`, expected `css` or `regex`", kind_caps, "\"CSS\"")},
      {"extractor attr of wrong type", attr_number,
       past("invalid type: integer `5`, expected a string", attr_number, "\"attr\":5")},
  };
  for (const auto& c : cases) {
    auto r = crawl_config_from_json(c.json);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().to_string());
    } else if (r) {
      // A successful read is caught before the branches below, since they call error(), which
      // needs a failed result.
      ADD_FAILURE() << c.what << ": read succeeded";
    } else if (c.expected_error.back() == ' ') {
      // As in the validation table, a trailing space marks a prefix, so this row checks no
      // position.
      EXPECT_THAT(r.error().to_string(), StartsWith(c.expected_error)) << c.what;
    } else {
      EXPECT_EQ(r.error().to_string(), c.expected_error) << c.what;
    }
  }
}

TEST(SettingsJson, DefaultsOfOptionalKeysAndArrayForm) {
  // Six keys are absent from this text and must take their defaults: the lists are empty and
  // render is off, but use_sitemaps is on. Settings stored without these keys depend on these
  // values.
  auto r = crawl_config_from_json(kRequiredJson);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->start_url.href(), "https://example.com/a");
  EXPECT_EQ(r->scope, ScopeMode::subfolder);
  EXPECT_EQ(r->max_depth, 0u);
  EXPECT_EQ(r->user_agent, "ua");
  EXPECT_FALSE(r->respect_robots);
  EXPECT_TRUE(r->use_sitemaps);
  EXPECT_FALSE(r->render);
  EXPECT_TRUE(r->include.empty() && r->exclude.empty() && r->sitemaps.empty() && r->extractors.empty());

  // This array has 17 values: render, the last one, is left out and takes its default. Extractors
  // may mix both forms in one list; an array of three values leaves attr unset, just as an
  // explicit null does in the object form.
  auto a = crawl_config_from_json(
      R"(["https://example.com/","subdomain",7,2,3,4,"ua","ra",true,false,5,6,["i"],[],false,[],)"
      R"([["n","regex","\\d"],{"name":"m","kind":"css","expr":"p","attr":null},["o","css","q","href"]]])");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->scope, ScopeMode::subdomain);
  EXPECT_EQ(a->max_urls, 7u);
  EXPECT_EQ(a->include, std::vector<std::string>{"i"});
  EXPECT_FALSE(a->use_sitemaps);
  EXPECT_FALSE(a->render);
  // The count must be right before the three entries are indexed, so the check is fatal.
  ASSERT_EQ(a->extractors.size(), 3u);
  EXPECT_EQ(a->extractors[0], regex("n", "\\d"));
  EXPECT_EQ(a->extractors[1], css("m", "p"));
  EXPECT_EQ(a->extractors[2], css("o", "q", std::string("href")));

  // A start URL that is absolute but not http(s) reads; validation refuses it.
  auto ftp = crawl_config_from_json(replace(kDefaultJson, "https://example.com/", "ftp://example.com/"));
  ASSERT_TRUE(ftp);
  EXPECT_EQ(validation_message(*ftp), "Start URL must be an http(s) URL with a host");
}

TEST(SettingsJson, FromValueHasNoPositions) {
  // A parsed value no longer knows where its parts stood in the text, so the same fault that gives
  // a line and column in the tests above gives only the bare message here.
  auto value = read_json(replace(kDefaultJson, R"("max_body_bytes":10485760,)", ""));
  ASSERT_TRUE(value);
  auto r = crawl_config_from_value(*value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `max_body_bytes`");

  // read_json has to keep both members with the same name. If it merged them, the repeated key
  // would be lost before crawl_config_from_value could report it.
  auto dup = read_json(replace(kDefaultJson, "\"render\":false", "\"render\":false,\"render\":true"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(crawl_config_from_value(*dup).error().to_string(), "duplicate field `render`");

  auto ok = read_json(kDefaultJson);
  ASSERT_TRUE(ok);
  // The route through a parsed value must give the same config as the defaults, so the two readers
  // agree on a complete text.
  auto c = crawl_config_from_value(*ok);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, base_config());
}

}  // namespace
}  // namespace mlk
