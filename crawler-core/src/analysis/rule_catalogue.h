// The catalogue of the 45 issue rules: id, title, category, severity, SQL
// query and evidence, in their binding order. Every list of rules (the rule
// run, findings, crawl views, exports, comparison) walks this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mlk {

// Stored and sent as "critical", "warning", "notice".
enum class Severity : std::uint8_t { critical = 0, warning = 1, notice = 2 };

std::string_view severity_text(Severity severity);
std::optional<Severity> severity_from_text(std::string_view text);

// What decides a rule's issue on one URL: which rows of a crawl must be in it
// before the absence of the issue proves it gone. A crawl that ended before
// it reached every URL (stopped, or at its URL limit) holds the final rows of
// every URL it fetched, and nothing of the others; what more pages could
// still change is undecided (analysis/finding_evidence.h).
enum class Evidence : std::uint8_t {
  // The finding's page alone: its resources row and what was stored with it
  // (its links, traps, structured data, render differences).
  page,
  // The page and the URL named as the element (a link's target, the
  // canonical, the redirect target), as long as the page still refers to it.
  target,
  // The page and the page's own redirect target (the first hop of a chain).
  next_hop,
  // Every other page (duplicates): only the page's own facts can rule it out,
  // when it is no longer an indexable HTML page.
  peers,
  // Links from other pages (orphans, inlink counts): more pages only add
  // links, so the page's own row rules the issue out, but an issue found
  // may still be withdrawn by pages not fetched.
  inlinks,
  // The sitemaps, read in full before the first fetch.
  sitemaps,
  // The robots.txt of the finding URL's origin.
  robots,
  // As target, where the target's row proves only what a readable robots.txt
  // of its origin decided (blocked by robots.txt, or an origin whose answer
  // was read).
  robots_target,
};

struct Rule {
  std::string_view id;        // kebab-case, unique
  std::string_view title;     // shown wherever issues and findings are listed
  std::string_view category;  // the category of the rule's document
  Severity severity;
  std::optional<std::string_view> sql;  // yields (url, element, detail); none: skipped by the run
  Evidence evidence = Evidence::page;
};

// The 45 rules in catalogue order.
std::span<const Rule> rule_catalogue();

// The rule with this id (exact match), or nullptr.
const Rule* find_rule(std::string_view id);

}  // namespace mlk
