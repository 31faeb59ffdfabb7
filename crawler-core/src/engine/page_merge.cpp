/*
 * Joins two parsed versions of one page by comparing sets of link keys in both directions.
 * merge_rendered_page flags the rendered links against the raw keys, appends the raw links that
 * remain, and then moves both pages into the result. merge_failed_render needs no comparison,
 * because it has one page to work with.
 */
#include "engine/page_merge.h"

namespace mlk {

namespace {

LinkKey key_of(const PageLink& link) { return LinkKey{link.url.href(), link.kind}; }

}  // namespace

LinkKeySet collect_page_links(const std::vector<PageLink>& links) {
  LinkKeySet keys;
  keys.reserve(links.size());
  for (const PageLink& link : links) keys.insert(key_of(link));
  return keys;
}

std::vector<PageLink> raw_only_links(const std::vector<PageLink>& raw, const LinkKeySet& rendered) {
  std::vector<PageLink> out;
  for (const PageLink& link : raw) {
    // Tests against the rendered keys alone, so a link that the raw page holds twice and the
    // rendered page lacks is returned twice.
    if (rendered.contains(key_of(link))) continue;
    PageLink copy = link;
    copy.rendered_only = false;
    out.push_back(std::move(copy));
  }
  return out;
}

MergedPage merge_rendered_page(std::string page_url, ParsedPage raw, ParsedPage rendered) {
  const LinkKeySet raw_keys = collect_page_links(raw.links);
  std::uint32_t js_only_links = 0;
  for (PageLink& link : rendered.links) {
    if (raw_keys.contains(key_of(link))) continue;
    link.rendered_only = true;
    if (link.kind == LinkKind::a) ++js_only_links;
  }
  // Taken before the append below, so the set describes the rendered page's own links and not the
  // merged list.
  const LinkKeySet rendered_keys = collect_page_links(rendered.links);
  std::vector<PageLink> raw_only = raw_only_links(raw.links, rendered_keys);
  rendered.links.insert(rendered.links.end(), std::make_move_iterator(raw_only.begin()),
                        std::make_move_iterator(raw_only.end()));

  MergedPage merged;
  RenderDiffRow& d = merged.diff;
  d.url = std::move(page_url);
  d.raw_title = std::move(raw.title);
  if (raw.canonical) d.raw_canonical = raw.canonical->href();
  d.raw_meta_robots = std::move(raw.meta_robots);
  d.raw_h1 = std::move(raw.h1);
  d.raw_word_count = raw.word_count;
  // Both word counts are read here because `rendered` is moved into the result just below.
  d.rendered_word_count = rendered.word_count;
  d.js_only_links = js_only_links;
  merged.page = std::move(rendered);
  return merged;
}

MergedPage merge_failed_render(std::string page_url, ParsedPage raw, const Error& failure) {
  MergedPage merged;
  merged.diff.url = std::move(page_url);
  merged.diff.error = failure.to_string();
  for (PageLink& link : raw.links) link.rendered_only = false;
  merged.page = std::move(raw);
  return merged;
}

}  // namespace mlk
