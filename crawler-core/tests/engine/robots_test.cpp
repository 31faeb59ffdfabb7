/*
 * Checks robots.txt handling at three levels: parsing text into rules for one agent, turning an
 * HTTP status and body into a stored file, and asking which AI crawlers may fetch a page. The
 * parser reports an error for binary or markup input; the answer level turns that error into a
 * file without rules, and such a file allows the URLs asked about here. The tests share no state
 * beyond the agent name, and the tables set a trace so that a failure shows its row.
 */
#include "engine/robots.h"

#include <gtest/gtest.h>

#include <string>

namespace mlk {
namespace {

// Compared with User-agent lines without regard to case, and a version after a slash in the file
// is ignored: both "marrowlarkbot" and "MarrowlarkBot/1.0" select the group in the table below.
constexpr std::string_view AGENT = "MarrowlarkBot";

struct MatchCase {
  const char* name;
  std::string robots;
  std::string url;
  bool allowed;
};

TEST(RobotsParse, MatchTable) {
  // The value alone fills the line limit, so any prefix pushes the line over it: "Disallow: /"
  // adds 11 bytes and "User-agent: " adds 12. Deriving it from the constant keeps those rows
  // overlong if the limit changes.
  const std::string long_value(ROBOTS_MAX_LINE_BYTES, 'a');
  const MatchCase cases[] = {
      {"longest match: allow deeper", "User-agent: *\nDisallow: /a\nAllow: /a/b\n",
       "https://h.test/a/b/c", true},
      {"longest match: disallow shallower", "User-agent: *\nDisallow: /a\nAllow: /a/b\n",
       "https://h.test/a/c", false},
      {"longer disallow beats allow /", "User-agent: *\nAllow: /\nDisallow: /private\n",
       "https://h.test/private/x", false},
      {"tie: allow wins", "User-agent: *\nDisallow: /page\nAllow: /page\n",
       "https://h.test/page1", true},
      {"no matching rule allows", "User-agent: *\nDisallow: /x\n", "https://h.test/y", true},
      {"wildcard suffix", "User-agent: *\nDisallow: /*.pdf$\n", "https://h.test/d/a.pdf", false},
      {"wildcard suffix with query", "User-agent: *\nDisallow: /*.pdf$\n",
       "https://h.test/d/a.pdf?x=1", true},
      {"wildcards in order", "User-agent: *\nDisallow: /a*b*c\n", "https://h.test/axxbyyc", false},
      {"wildcards out of order", "User-agent: *\nDisallow: /a*b*c\n", "https://h.test/axxcyyb",
       true},
      {"anchored root only", "User-agent: *\nDisallow: /$\n", "https://h.test/", false},
      {"anchored root, empty path", "User-agent: *\nDisallow: /$\n", "https://h.test", false},
      {"anchored root vs page", "User-agent: *\nDisallow: /$\n", "https://h.test/x", true},
      {"$ inside a pattern is literal", "User-agent: *\nDisallow: /a$b\n", "https://h.test/a$bc",
       false},
      {"query matched", "User-agent: *\nDisallow: /*?sort=\n", "https://h.test/list?sort=a", false},
      {"query absent", "User-agent: *\nDisallow: /*?sort=\n", "https://h.test/list", true},
      {"fragment ignored", "User-agent: *\nDisallow: /a$\n", "https://h.test/a#top", false},
      {"paths are case-sensitive", "User-agent: *\nDisallow: /X\n", "https://h.test/x", true},
      {"escaped unreserved in pattern", "User-agent: *\nDisallow: /%7Efoo\n",
       "https://h.test/~foo", false},
      {"escaped unreserved in URL", "User-agent: *\nDisallow: /baz\n", "https://h.test/%62%61%7A",
       false},
      {"raw UTF-8 pattern, encoded URL", "User-agent: *\nDisallow: /\xE3\x83\x84\n",
       "https://h.test/%E3%83%84", false},
      {"lower-case hex escape", "User-agent: *\nDisallow: /%e3%83%84\n",
       "https://h.test/%E3%83%84", false},
      {"encoded slash stays distinct", "User-agent: *\nDisallow: /a%2Fb\n", "https://h.test/a/b",
       true},
      {"encoded slash matches itself", "User-agent: *\nDisallow: /a%2fb\n",
       "https://h.test/a%2Fb", false},
      {"invalid UTF-8 pattern", "User-agent: *\nDisallow: /\xFF\n", "https://h.test/%FF", false},
      {"BOM skipped", "\xEF\xBB\xBFUser-agent: *\nDisallow: /\n", "https://h.test/x", false},
      {"CR line ends", "User-agent: *\rDisallow: /x\r", "https://h.test/x", false},
      {"CRLF line ends", "User-agent: *\r\nDisallow: /x\r\n", "https://h.test/x", false},
      {"comments and key case", "USER-AGENT: * # all\nDISALLOW: /x # no\n", "https://h.test/x",
       false},
      {"rule outside any group", "Disallow: /\n", "https://h.test/x", true},
      {"empty disallow", "User-agent: *\nDisallow:\n", "https://h.test/x", true},
      {"robots.txt always allowed", "User-agent: *\nDisallow: /\n", "https://h.test/robots.txt",
       true},
      {"groups of the token merged",
       "User-agent: MarrowlarkBot\nDisallow: /a\n\nUser-agent: other\nDisallow: /b\n\n"
       "user-agent: marrowlarkbot\nDisallow: /c\n",
       "https://h.test/c", false},
      {"other token's group not merged",
       "User-agent: MarrowlarkBot\nDisallow: /a\n\nUser-agent: other\nDisallow: /b\n",
       "https://h.test/b", true},
      {"token with version", "User-agent: MarrowlarkBot/1.0\nDisallow: /\n", "https://h.test/x",
       false},
      {"token in a shared group", "User-agent: a\nUser-agent: MarrowlarkBot\nDisallow: /\n",
       "https://h.test/x", false},
      {"fallback to *", "User-agent: *\nDisallow: /x\n\nUser-agent: other\nDisallow: /\n",
       "https://h.test/x", false},
      {"own group replaces *", "User-agent: *\nDisallow: /\n\nUser-agent: MarrowlarkBot\nDisallow: /x\n",
       "https://h.test/y", true},
      {"no group for token or *", "User-agent: other\nDisallow: /\n", "https://h.test/x", true},
      {"sitemap line keeps the group",
       "User-agent: a\nSitemap: https://h.test/s.xml\nUser-agent: MarrowlarkBot\nDisallow: /\n",
       "https://h.test/x", false},
      {"overlong rule line ignored", "User-agent: *\nDisallow: /" + long_value + "\nDisallow: /z\n",
       "https://h.test/" + long_value, true},
      {"overlong user-agent line ignored",
       "User-agent: " + long_value + "\nUser-agent: *\nDisallow: /x\n", "https://h.test/x", false},
      {"path given without origin", "User-agent: *\nDisallow: /p\n", "/p?q", false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The result holds either rules or an error, so the assertion after it must come before the
    // rules are used. It also ends the whole table at the first row that fails to parse, while a
    // wrong verdict lets the later rows run.
    auto rules = parse_robots(c.robots, AGENT);
    ASSERT_TRUE(rules.has_value()) << rules.error().to_string();
    EXPECT_EQ(rules->is_allowed(c.url), c.allowed);
  }
}

TEST(RobotsParse, SitemapLinesInFileOrderFromEveryGroup) {
  // Sitemap lines belong to the file and not to a group, so the one inside the group for "other"
  // counts too. The input covers surrounding spaces, a lower-case key, a fragment that is cut off
  // and an empty value that adds no entry.
  auto rules = parse_robots(
      "Sitemap: https://h.test/a.xml\nUser-agent: other\nSitemap:  https://h.test/b.xml \n"
      "Disallow: /\nsitemap: https://h.test/c.xml#x\nSitemap:\n",
      AGENT);
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->sitemaps, (std::vector<std::string>{"https://h.test/a.xml", "https://h.test/b.xml",
                                                       "https://h.test/c.xml"}));
  // The only group names another agent and there is no * group, so its "Disallow: /" must not
  // reach this agent even though the sitemap beside it does.
  EXPECT_TRUE(rules->rules.empty());
}

TEST(RobotsParse, RejectsBinaryAndMarkup) {
  // Bodies with NUL bytes need the explicit length, since a plain literal would be read as ending
  // at the first NUL. The first one is 13 + 1 + 11 + 1 = 26 bytes and so ends with the NUL itself.
  const struct {
    std::string body;
    bool accepted;
  } cases[] = {
      {std::string("User-agent: *\nDisallow: /\0x", 26), false},
      {std::string("\x1F\x8B\x08\x00\x00\x00", 6), false},
      {"<!DOCTYPE html><html><body>Disallow: /</body></html>", false},
      {"\xEF\xBB\xBF \r\n\t<html>", false},
      {"", true},
      {"# only a comment\n", true},
      {"User-agent: *\nDisallow: /a<b\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Markup is recognised by a "<" as the first character after an optional BOM and white space,
    // so "<" inside a pattern such as /a<b is accepted. An empty body is a valid file, not an
    // error.
    EXPECT_EQ(parse_robots(c.body, AGENT).has_value(), c.accepted);
  }
}

TEST(RobotsParse, ManyWildcardsDoNotBacktrack) {
  // A pattern that forces exponential work on a backtracking matcher.
  std::string pattern = "/";
  // The finished pattern is 1 + 2000 * 2 + 2 = 4003 bytes. With "Disallow: " in front it must stay
  // within the line limit, because an overlong line is ignored and the last expectation would then
  // fail.
  for (int i = 0; i < 2000; ++i) pattern += "*a";
  pattern += "*b";
  // Every "*a" can be satisfied here in a huge number of ways, but the closing "*b" cannot, so a
  // matcher that retries each placement would not finish in reasonable time.
  const std::string url = "https://h.test/" + std::string(20000, 'a');
  auto rules = parse_robots("User-agent: *\nDisallow: " + pattern + "\n", AGENT);
  ASSERT_TRUE(rules.has_value());
  EXPECT_TRUE(rules->is_allowed(url));
  // One "b" at the end satisfies the whole pattern. This proves that the rule was kept and that
  // the allowed verdict above came from matching and not from a dropped line.
  EXPECT_FALSE(rules->is_allowed(url + "b"));
}

// One HTTP outcome and what must be kept of it. An unset status means that no answer came, an
// unset body means that none could be read, and stored_body is the text expected in the resulting
// file, which can differ from the text received.
struct AnswerCase {
  const char* name;
  std::optional<std::uint16_t> status;
  std::optional<std::string> body;
  std::optional<std::string> stored_body;
  bool has_rules;
  bool private_allowed;
};

TEST(RobotsAnswer, Table) {
  const std::string rules_text = "User-agent: *\nDisallow: /private\nSitemap: https://h.test/s.xml\n";
  // Only the 200 and 204 rows keep a body; for 301, 404, 500 and 503 the supplied text is
  // discarded. A rejected 200 body is still stored, but without rules. In the invalid UTF-8 row
  // the stray byte is stored as a replacement character, and the pattern then no longer matches
  // /private/x, so that URL is allowed.
  const AnswerCase cases[] = {
      {"no answer", std::nullopt, std::nullopt, std::nullopt, false, true},
      {"200 parsed", 200, rules_text, rules_text, true, false},
      {"200 rejected", 200, "<html>Disallow: /private</html>", "<html>Disallow: /private</html>",
       false, true},
      {"200 unreadable body", 200, std::nullopt, std::nullopt, false, true},
      {"204 empty", 204, "", "", true, true},
      {"200 invalid UTF-8", 200, "User-agent: *\nDisallow: /private\xFF\n",
       "User-agent: *\nDisallow: /private\xEF\xBF\xBD\n", true, true},
      {"301 not followed", 301, rules_text, std::nullopt, false, true},
      {"404", 404, rules_text, std::nullopt, false, true},
      {"500", 500, rules_text, std::nullopt, false, true},
      {"503", 503, rules_text, std::nullopt, false, true},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> body;
    // Unset and empty must stay distinct: the 204 row passes an empty body and gets a rule set,
    // while the 200 row without a body gets none.
    if (c.body) body = *c.body;
    const RobotsFile file = robots_file_from_answer(c.status, body, AGENT);
    EXPECT_EQ(file.status, c.status);
    EXPECT_EQ(file.body, c.stored_body);
    EXPECT_EQ(file.rules.has_value(), c.has_rules);
    // A file without rules allows the URL, so private_allowed is false only where the rules were
    // really parsed and applied.
    EXPECT_EQ(robots_allows(file, "https://h.test/private/x"), c.private_allowed);
    EXPECT_TRUE(robots_allows(file, "https://h.test/public"));
  }
  const RobotsFile parsed = robots_file_from_answer(200, rules_text, AGENT);
  ASSERT_TRUE(parsed.rules);
  EXPECT_EQ(parsed.rules->sitemaps, std::vector<std::string>{"https://h.test/s.xml"});
}

TEST(RobotsAnswer, BodyCappedAtWholeLines) {
  const std::string head = "User-agent: *\nDisallow: /\n";
  // A body of exactly the cap is kept whole, its last line included.
  {
    // The # turns the filler into one long comment line, so the only rules are the Disallow in the
    // head and the Allow in the tail. The filler length is the cap less both parts, which makes
    // the body end exactly at the cap.
    std::string body = head + "#";
    const std::string tail = "\nAllow: /open";
    body += std::string(ROBOTS_MAX_BYTES - body.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), ROBOTS_MAX_BYTES);
    const RobotsFile file = robots_file_from_answer(200, body, AGENT);
    EXPECT_EQ(file.body, body);
    // "/open" is longer than "/", so the URL is allowed only if the last line, which has no line
    // end, was read.
    EXPECT_TRUE(robots_allows(file, "https://h.test/open"));
  }
  // One byte more: the line that the cap cuts ("Allow: /open" read as
  // "Allow: /") is dropped instead of allowing everything.
  {
    std::string body = head + "#";
    const std::string tail = "\nAllow: /";
    // The cap falls right after "Allow: /", and "open" is the first text beyond it. If the cut
    // line were kept, it would tie with "Disallow: /", and a tie goes to allow.
    body += std::string(ROBOTS_MAX_BYTES - body.size() - tail.size(), 'x') + tail + "open\n";
    const std::string rest(2 * ROBOTS_MAX_BYTES, '#');
    body += "Disallow: /never-read\n" + rest;
    const RobotsFile file = robots_file_from_answer(200, body, AGENT);
    ASSERT_TRUE(file.body);
    EXPECT_LE(file.body->size(), ROBOTS_MAX_BYTES);
    // Cutting back to the last complete line leaves the newline that ends the comment filler as
    // the final byte.
    EXPECT_EQ(file.body->back(), '\n');
    ASSERT_TRUE(file.rules);
    // Only "Disallow: /" from the head may remain: neither the cut Allow nor the /never-read line
    // beyond the cap counts.
    EXPECT_EQ(file.rules->rules.size(), 1u);
    EXPECT_FALSE(robots_allows(file, "https://h.test/open"));
    EXPECT_FALSE(robots_allows(file, "https://h.test/x"));
  }
}

TEST(RobotsAiAccess, Table) {
  // Reduces a check to its allow flags in AI_CRAWLERS order, after confirming that each result
  // names the bot at the same index. The rows below can then compare plain vectors.
  const auto allowed_of = [](std::string_view robots) {
    std::vector<bool> out;
    const auto result = check_ai_bot_access(robots, "https://h.test/");
    EXPECT_EQ(result.size(), AI_CRAWLERS.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].bot, AI_CRAWLERS[i]);
      out.push_back(result[i].allowed);
    }
    return out;
  };
  // The length 11 must equal the size of AI_CRAWLERS, so a change to that list has to be followed
  // here and in the store check below.
  std::vector<bool> all_true(11, true), all_false(11, false);
  std::vector<bool> gpt_blocked = all_true;
  // Index 0 stands for GPTBot, which the expectation on AI_CRAWLERS.front() pins.
  gpt_blocked[0] = false;

  EXPECT_EQ(allowed_of("User-agent: GPTBot\nDisallow: /\n"), gpt_blocked);
  EXPECT_EQ(allowed_of("User-agent: gptbot\nDisallow: /\n"), gpt_blocked);
  EXPECT_EQ(allowed_of("User-agent: *\nDisallow: /\n"), all_false);
  // A bot's own group replaces the * group, so GPTBot is allowed while the other ten stay blocked.
  EXPECT_EQ(allowed_of("User-agent: *\nDisallow: /\n\nUser-agent: GPTBot\nAllow: /\n"),
            [&] { auto v = all_false; v[0] = true; return v; }());
  EXPECT_EQ(allowed_of("User-agent: *\nDisallow: /private\n"), all_true);
  // Markup is rejected by the parser, and without rules each bot counts as allowed, even though
  // the text contains a Disallow line.
  EXPECT_EQ(allowed_of("<html>User-agent: *\nDisallow: /</html>"), all_true);
  EXPECT_EQ(allowed_of(""), all_true);

  // The assignment compiles only while the function's signature fits AiBotCheck, so it guards the
  // interface as well as the result.
  const AiBotCheck store_check = check_ai_bot_access;  // usable as the store's check
  EXPECT_EQ(store_check("User-agent: *\nDisallow: /\n", "https://h.test/").size(), 11u);
  EXPECT_EQ(AI_CRAWLERS.front(), "GPTBot");
  EXPECT_EQ(AI_CRAWLERS.back(), "meta-externalagent");
}

}  // namespace
}  // namespace mlk
