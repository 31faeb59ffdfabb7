// The raw and rendered page merge on its own: links of record, flags,
// js_only_links and the render_diff row.
#include "engine/page_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mlk {
namespace {

// Leaves rendered_only at its default, so an "r" in a later comparison can only come from the
// merge itself.
PageLink link(const std::string& url, LinkKind kind = LinkKind::a) {
  PageLink l;
  l.url = parse_url(url).value();
  l.kind = kind;
  return l;
}

// "url kind [r]" per link of record, r marking rendered_only.
std::vector<std::string> describe(const std::vector<PageLink>& links) {
  std::vector<std::string> out;
  for (const PageLink& l : links) {
    out.push_back(l.url.href() + " " + std::string(link_kind_name(l.kind)) + (l.rendered_only ? " r" : ""));
  }
  return out;
}

// Each case feeds two bare link lists to the merge. A link's identity is its URL together with its
// kind: raw anchor a and rendered image a stay two links, and the image is flagged because no raw
// image has that URL. Only rendered-only anchors add to js_only_links, so {a anchor, b image}
// against an empty raw list flags both but counts 1.
TEST(PageMerge, LinksOfRecord) {
  struct Case {
    std::string name;
    std::vector<PageLink> raw;
    std::vector<PageLink> rendered;
    std::vector<std::string> expected;
    std::uint32_t js_only_links;
  };
  // Expected lists are order-sensitive: rendered links come first in their own order, then the raw
  // links that no rendered link matched. Raw {a, b} with rendered {b} therefore gives b, a.
  const std::string a = "http://s.test/a";
  const std::string b = "http://s.test/b";
  const std::vector<Case> cases = {
      {"shared link listed once, from the rendered list", {link(a)}, {link(a)}, {a + " a"}, 0},
      {"rendered-only anchor flagged and counted", {}, {link(a)}, {a + " a r"}, 1},
      {"rendered-only image, script, style sheet flagged, not counted",
       {},
       {link(a, LinkKind::img), link(b, LinkKind::js), link(b, LinkKind::css)},
       {a + " img r", b + " js r", b + " css r"},
       0},
      {"raw-only link appended after the rendered ones", {link(a), link(b)}, {link(b)}, {b + " a", a + " a"}, 0},
      {"same URL, other kind: two links",
       {link(a)},
       {link(a, LinkKind::img)},
       {a + " img r", a + " a"},
       0},
      {"a trailing slash makes another link", {link(a)}, {link(a + "/")}, {a + "/ a r", a + " a"}, 1},
      {"an anchor twice counts twice", {}, {link(a), link(a)}, {a + " a r", a + " a r"}, 2},
      {"raw extraction failed: everything rendered is rendered-only",
       {},
       {link(a), link(b, LinkKind::img)},
       {a + " a r", b + " img r"},
       1},
  };
  for (const Case& c : cases) {
    ParsedPage raw;
    raw.links = c.raw;
    ParsedPage rendered;
    rendered.links = c.rendered;
    MergedPage merged = merge_rendered_page("http://s.test/", raw, rendered);
    EXPECT_EQ(describe(merged.page.links), c.expected) << c.name;
    EXPECT_EQ(merged.diff.js_only_links, c.js_only_links) << c.name;
  }
}

TEST(PageMerge, RenderDiffRows) {
  ParsedPage raw;
  raw.title = "Raw";
  raw.canonical = parse_url("http://s.test/c").value();
  raw.h1 = "H";
  raw.word_count = 3;
  raw.meta_description = "raw description";
  raw.links = {link("http://s.test/a")};
  ParsedPage rendered;
  // The two pages differ in which optional fields they fill. The merged page must take the
  // rendered side even where that side is empty, so the raw description is gone from it, while the
  // raw title, canonical and h1 survive only in the diff row.
  rendered.title = "Rendered";
  rendered.meta_robots = "noindex";
  rendered.word_count = 70;

  MergedPage ok = merge_rendered_page("http://s.test/", raw, rendered);
  EXPECT_EQ(ok.page.title, "Rendered");
  EXPECT_EQ(ok.page.meta_robots, "noindex");
  EXPECT_EQ(ok.page.meta_description, std::nullopt);
  EXPECT_EQ(ok.diff.url, "http://s.test/");
  EXPECT_EQ(ok.diff.raw_title, "Raw");
  EXPECT_EQ(ok.diff.raw_canonical, "http://s.test/c");
  EXPECT_EQ(ok.diff.raw_meta_robots, std::nullopt);
  EXPECT_EQ(ok.diff.raw_h1, "H");
  EXPECT_EQ(ok.diff.raw_word_count, 3u);
  EXPECT_EQ(ok.diff.rendered_word_count, 70u);
  EXPECT_EQ(ok.diff.error, std::nullopt);

  // A failed render keeps the whole raw page as the page of record. The diff row then carries just
  // the URL and the error: its raw title is empty and its counts are 0 although the raw page has a
  // title and 3 words. The context goes in front of the message, joined by a colon.
  MergedPage failed = merge_failed_render("http://s.test/", raw, Error("timed out").context("loading the page"));
  EXPECT_EQ(failed.page, raw);
  EXPECT_EQ(failed.diff.url, "http://s.test/");
  EXPECT_EQ(failed.diff.raw_title, std::nullopt);
  EXPECT_EQ(failed.diff.raw_word_count, 0u);
  EXPECT_EQ(failed.diff.rendered_word_count, 0u);
  EXPECT_EQ(failed.diff.js_only_links, 0u);
  EXPECT_EQ(failed.diff.error, "loading the page: timed out");
}

}  // namespace
}  // namespace mlk
