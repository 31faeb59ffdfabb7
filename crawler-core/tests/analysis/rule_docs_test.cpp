/*
 * Checks the rule documents from two sides. The RuleDocs tests walk the stored table and the rule
 * catalogue together and require ids, severities, categories, titles and section layout to agree,
 * while the later tests feed small hand-written texts to parse_rule_document and
 * front_matter_value to pin down the accepted format. Both sides rely on the text helpers at the
 * top: crlf_to_lf makes the LF twin of a CR LF document, and split and count take section bodies
 * apart for the markup check. A new rule needs a stored document that passes the table tests.
 */
#include "analysis/rule_docs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/rule_catalogue.h"
#include "util/text.h"

namespace mlk {
namespace {

// Drops a CR only when an LF follows directly, so a lone CR, even as the last character, is kept:
// "a\r\nb\r" becomes "a\nb\r". The bound on i + 1 comes first so that the look-ahead stays inside
// the view.
std::string crlf_to_lf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Returns views into `text`, which must outlive them. n separators give n + 1 parts, so the result
// is never empty and a trailing separator yields an empty last part: "a\n" split at "\n" is {"a",
// ""}. The separator must not be empty, or `start` would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + separator.size();
  }
}

// Counts without overlap, resuming after the whole match: "****" holds "**" twice, not three
// times. The needle must not be empty, since the search would then stay at the same position.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The markup the front end renders: paragraphs split by one blank line, a
// paragraph is either all "- " items or plain lines, bold and code spans
// closed, no links, numbered lists or further headings.
void expect_plain_markup(std::string_view id, std::string_view heading, std::string_view body) {
  SCOPED_TRACE(std::string(id) + " / " + std::string(heading));
  EXPECT_EQ(body.find('\r'), std::string_view::npos);
  EXPECT_EQ(body.find("\n\n\n"), std::string_view::npos);
  EXPECT_EQ(body.find("]("), std::string_view::npos);
  // Each span needs an opening and a closing marker, so an odd count means that one is left open.
  EXPECT_EQ(count(body, "**") % 2, 0u);
  EXPECT_EQ(count(body, "`") % 2, 0u);
  // Runs of three LFs are ruled out above, so an empty paragraph here means an empty body or one
  // that starts or ends with a blank line.
  for (std::string_view paragraph : split(body, "\n\n")) {
    EXPECT_FALSE(paragraph.empty());
    std::size_t items = 0;
    const auto lines = split(paragraph, "\n");
    for (std::string_view line : lines) {
      EXPECT_FALSE(line.empty());
      EXPECT_NE(line.front(), '#') << line;
      EXPECT_FALSE(line.size() > 1 && line[0] >= '0' && line[0] <= '9' && line[1] == '.') << line;
      EXPECT_EQ(trim_white_space(line), line) << line;
      if (line.starts_with("- ")) ++items;
    }
    // Either no line is an item or every line is; two items followed by a plain line give 2 of 3
    // and fail.
    EXPECT_TRUE(items == 0 || items == lines.size()) << "list mixed with text: " << paragraph;
  }
}

// Equal sizes, ids known to the catalogue and strictly ascending order together prove the
// one-to-one match: a duplicate would break the order, and a rule without a document would leave
// the sizes unequal.
TEST(RuleDocs, TableHoldsOneCrLfDocumentPerRuleSortedById) {
  const auto table = rule_document_table();
  ASSERT_EQ(table.size(), rule_catalogue().size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const RuleDocEntry& entry = table[i];
    SCOPED_TRACE(std::string(entry.id));
    EXPECT_NE(find_rule(entry.id), nullptr);
    if (i > 0) {
      EXPECT_LT(table[i - 1].id, entry.id);
    }
    // Every line ends with CR LF, the last one included, and no CR stands alone.
    ASSERT_TRUE(entry.text.ends_with("\r\n"));
    // Each CR LF adds one to both counts, so a bare LF or CR makes them differ: "a\r\n\n" has two
    // LFs but one CR LF.
    EXPECT_EQ(count(entry.text, "\n"), count(entry.text, "\r\n"));
    EXPECT_EQ(count(entry.text, "\r"), count(entry.text, "\r\n"));
  }
}

TEST(RuleDocs, EveryRuleHasItsDocumentWithTheThreeSections) {
  // Document titles that differ from the catalogue's; the rest are equal.
  const std::map<std::string_view, std::string_view> own_titles = {
      {"broken-internal-link", "Broken internal link"},
      {"internal-server-error", "Internal server error (5xx)"},
      {"temporary-host-redirect", "Temporary redirect between hosts or protocols"},
      {"canonical-target-bad", "Canonical points to a broken or non-indexable URL"},
      {"canonical-host-mismatch", "Canonical or hreflang points to a different host"},
      {"noindex-linked", "Noindex page linked internally"},
      {"orphan-page", "Orphan page (in sitemap, no internal links)"},
      {"thin-content", "Thin content"},
      {"large-image", "Large image"},
      {"crawl-trap", "Links into a crawl trap"},
      {"deep-page", "Deep page (more than 4 clicks)"},
      {"few-inlinks", "Indexable page with fewer than 2 internal links"},
      {"mixed-content", "Mixed content"},
      {"slow-response", "Slow response"},
      {"large-html", "Large HTML page"},
      {"hreflang-bad-target", "Hreflang points to a broken or non-canonical URL"},
      {"js-only-content", "Content or links only present after JavaScript"},
  };
  const std::vector<std::string> headings = {"What it means", "Why it matters", "How to fix"};

  for (const Rule& rule : rule_catalogue()) {
    SCOPED_TRACE(std::string(rule.id));
    const auto doc = rule_document(rule.id);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->id, rule.id);
    EXPECT_EQ(doc->severity, severity_text(rule.severity));
    EXPECT_EQ(doc->category, rule.category);
    const auto own = own_titles.find(rule.id);
    EXPECT_EQ(doc->title, own == own_titles.end() ? rule.title : own->second);
    EXPECT_FALSE(doc->summary.empty());

    // Stops the test on a mismatch, because the loop indexes the sections by heading position.
    ASSERT_EQ(doc->sections.size(), headings.size());
    for (std::size_t i = 0; i < headings.size(); ++i) {
      const RuleDocSection& section = doc->sections[i];
      EXPECT_EQ(section.heading, headings[i]);
      EXPECT_FALSE(section.body.empty());
      EXPECT_EQ(trim_white_space(section.body), section.body);
      expect_plain_markup(rule.id, section.heading, section.body);
    }
  }
}

TEST(RuleDocs, LookupIsByExactId) {
  EXPECT_TRUE(rule_document("missing-h1").has_value());
  for (std::string_view id : {"", "no-such-rule", "Missing-H1", "MISSING-H1", "missing-h1 ",
                              " missing-h1", "missing-h", "missing-h1.md"}) {
    EXPECT_FALSE(rule_document(id).has_value()) << '"' << id << '"';
  }
}

// Compares the whole parsed result, so line ends must not leak into any field, section bodies
// included.
TEST(RuleDocs, StoredDocumentsReadTheSameWithLfLineEnds) {
  for (const RuleDocEntry& entry : rule_document_table()) {
    SCOPED_TRACE(std::string(entry.id));
    const auto crlf = parse_rule_document(entry.text);
    ASSERT_TRUE(crlf.has_value());
    EXPECT_EQ(parse_rule_document(crlf_to_lf(entry.text)), crlf);
  }
}

// Irregular on purpose: extra spaces around values and headings, text ahead of the first heading,
// "##" without a space, a doubled blank line, a section with no body and a last line without a
// line end.
constexpr std::string_view kSample =
    "---\r\n"
    "id: sample\r\n"
    "title:  Sample title \r\n"
    "severity: notice\r\n"
    "category: On-page\r\n"
    "summary: One line.\r\n"
    "---\r\n"
    "dropped: text before the first heading\r\n"
    "\r\n"
    "##  What it means \r\n"
    "\r\n"
    "First paragraph.\r\n"
    "##Word stays in the body\r\n"
    "\r\n"
    "- item one\r\n"
    "- item two\r\n"
    "\r\n"
    "\r\n"
    "## Why it matters\r\n"
    "## How to fix\r\n"
    "Last.";

TEST(ParseRuleDocument, ReadsFrontMatterAndSections) {
  // Outer white space goes from titles, headings and bodies, while the blank line inside the first
  // body stays. "##Word" opens no section because a heading needs the space, and an empty section
  // is kept rather than skipped.
  const RuleDoc expected{
      "sample",
      "Sample title",
      "notice",
      "On-page",
      "One line.",
      {
          {"What it means", "First paragraph.\n##Word stays in the body\n\n- item one\n- item two"},
          {"Why it matters", ""},
          {"How to fix", "Last."},
      }};
  EXPECT_EQ(parse_rule_document(kSample), expected);
  EXPECT_EQ(parse_rule_document(crlf_to_lf(kSample)), expected);
}

// `front_matter` must end with a line end, otherwise the closing "---" would join its last line
// and no longer be a delimiter.
std::string with_front_matter(std::string_view front_matter) {
  return "---\n" + std::string(front_matter) + "---\n\n## What it means\n\nText.\n";
}

TEST(ParseRuleDocument, NeedsBothDelimitersAndAllFiveKeys) {
  const std::string keys = "id: x\ntitle: t\nseverity: notice\ncategory: c\n";
  // Shows that the unaltered text parses, so each rejection below comes from its own change.
  ASSERT_TRUE(parse_rule_document(with_front_matter(keys + "summary: s\n")).has_value());

  // A key with an empty value counts as present as long as the space follows the colon; "summary:"
  // alone is among the broken texts below.
  const auto empty_summary = parse_rule_document(with_front_matter(keys + "summary: \n"));
  ASSERT_TRUE(empty_summary.has_value());
  EXPECT_EQ(empty_summary->summary, "");

  const std::string broken[] = {
      "",
      "---",
      "---\n" + keys + "summary: s\n",                        // no closing line
      "---\n" + keys + "summary: s\n----\n",                  // not a delimiter
      "--- \n" + keys + "summary: s\n---\n",                  // opening line with a space
      keys + "summary: s\n---\n",                             // no opening line
      "\n---\n" + keys + "summary: s\n---\n",                 // opening line not first
      with_front_matter(keys),                                // no summary
      with_front_matter(keys + "summary:\n"),                 // ends right after the colon
      with_front_matter(keys + "summary:s\n"),                // no space after the colon
      with_front_matter("title: t\nseverity: notice\ncategory: c\nsummary: s\n"),  // no id
      "---\n" + keys + "---\nsummary: s\n",                   // key after the front matter
  };
  for (const std::string& text : broken) {
    EXPECT_FALSE(parse_rule_document(text).has_value()) << text;
  }
}

// The first "---" after the opening line ends the front matter. The later one falls under heading
// "A" and stays in its body as plain text.
TEST(ParseRuleDocument, ClosingDelimiterIsTheFirstExactLine) {
  const auto doc = parse_rule_document(
      "---\r\nid: x\r\ntitle: t\r\nseverity: notice\r\ncategory: c\r\nsummary: s\r\n"
      "---\r\n## A\r\nbody\r\n---\r\nmore\r\n");
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->sections.size(), 1u);
  EXPECT_EQ(doc->sections[0].body, "body\n---\nmore");
}

// The key must start the line, match in case and be followed by ": "; the rest of the line is then
// trimmed. A line that fails this does not end the search, so "title:" followed by "title: second"
// gives "second". An empty string means the key was found without a value, nullopt that no line
// matched.
TEST(FrontMatterValue, FirstLineWithKeyColonSpace) {
  struct Case {
    std::string_view front_matter;
    std::string_view key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"id: a\ntitle: b\n", "title", "b"},
      {"title:  spaced out \r\n", "title", "spaced out"},
      {"title: \xC2\xA0text\xE3\x80\x80\r\n", "title", "text"},  // Unicode white space
      {"title: a: b", "title", "a: b"},
      {"title: \r\n", "title", ""},
      {"title:\r\n", "title", std::nullopt},
      {"title:", "title", std::nullopt},
      {"title:b\n", "title", std::nullopt},
      {"title:\ntitle: second\n", "title", "second"},
      {"title: first\ntitle: second\n", "title", "first"},
      {"subtitle: x\n", "title", std::nullopt},
      {"titles: x\n", "title", std::nullopt},
      {" title: x\n", "title", std::nullopt},
      {"Title: x\n", "title", std::nullopt},
      {"", "title", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(front_matter_value(c.front_matter, c.key), c.value) << '"' << c.front_matter << '"';
  }
}

}  // namespace
}  // namespace mlk
