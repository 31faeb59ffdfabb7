// The raw and rendered page merge of a rendering crawl: the rendered page
// becomes the page of record; its links that the raw page lacks are flagged
// `rendered_only` (anchors among them count as js_only_links, per link, not
// per distinct key); the raw page's own links follow, unflagged, in raw order;
// and one render_diff row puts the raw page's key facts next to the rendered
// ones. Two links are the same link when their URL texts (byte for byte) and
// kinds are equal. A failed render keeps the raw page and records the error.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "parse/page.h"
#include "store/crawl_store.h"
#include "util/error.h"

namespace mlk {

struct LinkKey {
  std::string url;
  LinkKind kind = LinkKind::a;
  friend bool operator==(const LinkKey&, const LinkKey&) = default;
};

struct LinkKeyHash {
  std::size_t operator()(const LinkKey& key) const {
    return std::hash<std::string>()(key.url) * 31 + static_cast<std::size_t>(key.kind);
  }
};

using LinkKeySet = std::unordered_set<LinkKey, LinkKeyHash>;

LinkKeySet collect_page_links(const std::vector<PageLink>& links);

// Copies of the raw links whose key is not in `rendered`, in raw order, with
// `rendered_only` false.
std::vector<PageLink> raw_only_links(const std::vector<PageLink>& raw, const LinkKeySet& rendered);

struct MergedPage {
  ParsedPage page;  // the page of record
  RenderDiffRow diff;
};

// A successful render: the rendered page with the merged links, and the
// render_diff row of both pages.
MergedPage merge_rendered_page(std::string page_url, ParsedPage raw, ParsedPage rendered);

// A failed render: the raw page unchanged (links unflagged) and a render_diff
// row holding only the URL and the printed error.
MergedPage merge_failed_render(std::string page_url, ParsedPage raw, const Error& failure);

}  // namespace mlk
