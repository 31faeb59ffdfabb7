// What a crawl that ended before it reached every URL can tell about the
// findings of earlier crawls.
//
// A crawl that was stopped, or that hit its URL limit, holds the final rows
// of every URL it fetched (a page's resources row, links, traps, structured
// data and render differences are written together) and nothing of the URLs
// it did not fetch; its sitemap rows are complete, since the sitemaps are read
// before the first fetch. An issue it did not find is only proven gone when
// every row that could still bring the issue back is among those final rows.
// Each rule's `Evidence` (rule_catalogue.h) says which rows these are:
// - page: the finding URL has an internal resources row;
// - target: that, and the element URL has a resources row or the page no
//   longer refers to it (no link row from the page to it, not its canonical,
//   not its redirect target);
// - next_hop: that, and the page has no redirect target or it has a
//   resources row;
// - peers: that, and the page is not an indexable internal HTML page that
//   answered 200 (what other pages say can then no longer matter);
// - inlinks: the page's own row (further pages only add links);
// - sitemaps: the crawl read the sitemaps (it has sitemaps rows);
// - robots: the crawl read the robots.txt of the finding URL's origin: a 2xx
//   answer whose body was read, or a 4xx other than 429 (there is no file).
//   A 5xx, a 429, a redirect (not followed), a body that could not be read
//   or no answer at all says nothing about the file;
// - robots_target: as target, but a target that was fetched (not blocked)
//   proves nothing when its origin's robots.txt answer is stored and was not
//   read as above (the crawl then let every URL of the origin through).
// A finding of a rule the catalogue does not know is never proven gone.
//
// The other way round, an issue such a crawl found holds for the whole site
// except where further pages could withdraw it: the `inlinks` rules (a page
// with few or no inlinks among the pages fetched may have more among those
// that were not).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "analysis/rule_catalogue.h"
#include "util/error.h"

namespace mlk {

class Connection;

// One finding as the findings know it: (rule id, URL, element, '' for none).
struct FindingKeyView {
  std::string_view rule;
  std::string_view url;
  std::string_view element;
};

// For each finding of `absent` (findings that the crawl's issues lack):
// whether the crawl database on `con` proves it gone, in the order given.
// The findings go into a temporary table of the connection (dropped again),
// which a read-only instance, or one whose default database is read-only,
// refuses to append to. So a crawl file read read-only is ATTACHed to an
// in-memory database and named as `crawl`, which becomes the connection's
// default (USE) once the findings are in; with `crawl` empty the crawl's
// tables are the connection's default ones, which must be writable.
Result<std::vector<bool>> proven_gone(Connection& con, std::span<const FindingKeyView> absent,
                                      std::string_view crawl = {});

// Whether an issue of `rule` found by a crawl that did not reach every URL
// holds for the whole site: false for the inlinks rules only.
bool found_issue_holds_when_partial(std::string_view rule);

}  // namespace mlk
