/*
 * Turns a constant table of issue rules into the complete rule list that the rest of the program
 * reads. On the first request the table's entries are joined, by rule id, with their SQL queries;
 * the result is kept for the life of the process and handed out as a read-only view. Lookup by id
 * walks that same list, so it sees the same objects in the same order. The severity conversions
 * stand apart from this and hold no state.
 */
#include "analysis/rule_catalogue.h"

#include <array>

#include "analysis/rule_queries.h"

namespace mlk {

namespace {

// The catalogue, grouped by category. The order binds: rules run in this order
// and every list of rules walks it in this order. The evidence follows from
// each rule's query (rule_queries.cpp): what rows it reads besides the
// finding's own page.
struct CatalogueEntry {
  // The key that ties everything together: rule_query takes it to find the SQL and find_rule
  // matches it. After a rename, findings that carry the old id match no rule, so proven_gone
  // leaves them as not gone.
  std::string_view id;
  std::string_view title;
  std::string_view category;
  Severity severity;
  // Needs a value in each entry: left out, it would silently become Evidence::page (0), and
  // proven_gone would accept the page's own row as proof even for a rule that depends on other
  // URLs.
  Evidence evidence;
};

// The evidence decides what a partial crawl may conclude. Take duplicate-title with peers: if the
// page was fetched as indexable HTML with status 200, its finding stays open, because an unfetched
// page may share the title; if the page now answers 404, the finding is gone. The size is written
// out here, in build_rules and in rule_catalogue. With fewer entries than 45, the array would end
// in blank rules with an empty id, which find_rule("") would match; with more, it does not
// compile.
constexpr std::array<CatalogueEntry, 45> kEntries = {{
    {"broken-internal-link", "Broken internal link (4xx)", "Response codes", Severity::critical, Evidence::target},
    {"internal-server-error", "Internal server error (5xx) or no response", "Response codes", Severity::critical, Evidence::page},
    {"redirect-loop", "Redirect loop", "Response codes", Severity::critical, Evidence::target},
    {"redirect-chain", "Redirect chain (2+ hops)", "Response codes", Severity::warning, Evidence::next_hop},
    {"temporary-host-redirect", "Temporary redirect (302/307) between hosts or protocols", "Response codes", Severity::warning, Evidence::page},
    {"link-to-redirect", "Internal link points to a redirect", "Response codes", Severity::notice, Evidence::target},
    {"broken-external-link", "Broken external link", "Response codes", Severity::warning, Evidence::target},
    {"internal-link-http", "Internal link to http:// on an https site", "Response codes", Severity::warning, Evidence::page},
    {"canonical-target-bad", "Canonical points to a non-200 or non-indexable URL", "Indexability", Severity::critical, Evidence::target},
    {"canonical-host-mismatch", "Canonical or hreflang points to a different host or protocol", "Indexability", Severity::warning, Evidence::page},
    {"noindex-linked", "Non-indexable page (noindex) linked internally", "Indexability", Severity::warning, Evidence::target},
    {"robots-blocked-linked", "Linked internally but blocked by robots.txt", "Indexability", Severity::warning, Evidence::robots_target},
    {"sitemap-non-indexable", "Non-indexable URL in sitemap", "Indexability", Severity::warning, Evidence::page},
    {"orphan-page", "Orphan page (in sitemap, no internal inlinks)", "Indexability", Severity::warning, Evidence::inlinks},
    {"indexable-not-in-sitemap", "Indexable page missing from sitemap", "Indexability", Severity::notice, Evidence::page},
    {"sitemap-invalid", "Sitemap can't be read", "Indexability", Severity::warning, Evidence::sitemaps},
    {"no-sitemap", "No XML sitemap found", "Indexability", Severity::notice, Evidence::sitemaps},
    {"canonicalised", "Canonicalised page", "Indexability", Severity::notice, Evidence::page},
    {"missing-canonical", "Missing canonical", "Indexability", Severity::notice, Evidence::page},
    {"missing-title", "Missing title", "On-page", Severity::critical, Evidence::page},
    {"duplicate-title", "Duplicate title", "On-page", Severity::warning, Evidence::peers},
    {"title-length", "Title too long or short", "On-page", Severity::notice, Evidence::page},
    {"missing-meta-description", "Missing meta description", "On-page", Severity::notice, Evidence::page},
    {"duplicate-meta-description", "Duplicate meta description", "On-page", Severity::notice, Evidence::peers},
    {"meta-description-length", "Meta description too long or short", "On-page", Severity::notice, Evidence::page},
    {"missing-h1", "Missing H1", "On-page", Severity::warning, Evidence::page},
    {"multiple-h1", "Multiple H1s", "On-page", Severity::notice, Evidence::page},
    {"duplicate-content", "Exact duplicate content", "On-page", Severity::warning, Evidence::peers},
    {"thin-content", "Thin content (< 200 words)", "On-page", Severity::notice, Evidence::page},
    {"broken-image", "Broken image", "Images", Severity::warning, Evidence::target},
    {"missing-alt", "Missing alt text", "Images", Severity::notice, Evidence::page},
    {"large-image", "Large image (> 200 KB)", "Images", Severity::notice, Evidence::target},
    {"crawl-trap", "Links into a crawl trap (URLs skipped)", "Structure & performance", Severity::warning, Evidence::page},
    {"deep-page", "Crawl depth > 4", "Structure & performance", Severity::notice, Evidence::page},
    {"few-inlinks", "Indexable page with < 2 internal inlinks", "Structure & performance", Severity::notice, Evidence::inlinks},
    {"mixed-content", "Mixed content (http resource on an https page)", "Structure & performance", Severity::warning, Evidence::page},
    {"slow-response", "Slow response (TTFB > 1000 ms)", "Structure & performance", Severity::notice, Evidence::page},
    {"large-html", "Large HTML page (> 512 KB)", "Structure & performance", Severity::notice, Evidence::page},
    {"hreflang-no-return", "Hreflang missing return link", "Hreflang", Severity::warning, Evidence::target},
    {"hreflang-bad-target", "Hreflang points to a non-200 or non-canonical URL", "Hreflang", Severity::warning, Evidence::target},
    {"js-changes-critical-tags", "Title, canonical or meta robots changed by JavaScript", "Rendering", Severity::critical, Evidence::page},
    {"js-only-content", "Links or main content only present after JavaScript", "Rendering", Severity::warning, Evidence::page},
    {"render-failed", "Page couldn't be rendered", "Rendering", Severity::warning, Evidence::page},
    {"structured-data-invalid", "Structured data can't be parsed", "Structured data & AI visibility", Severity::warning, Evidence::page},
    {"ai-crawlers-blocked", "AI crawlers blocked in robots.txt", "Structured data & AI visibility", Severity::notice, Evidence::robots},
}};

std::array<Rule, 45> build_rules() {
  std::array<Rule, 45> rules{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    const auto& e = kEntries[i];
    // Rule is filled by position, and its sql comes before evidence, unlike the order in
    // CatalogueEntry. The texts are views of string literals, so copying them into the Rule leaves
    // nothing to keep alive.
    rules[i] = Rule{e.id, e.title, e.category, e.severity, rule_query(e.id), e.evidence};
  }
  return rules;
}

}  // namespace

// Has no default case, so a compiler that checks switches over enums can report a new severity
// left out here. The return after the switch covers only values outside the enumerators.
std::string_view severity_text(Severity severity) {
  switch (severity) {
    case Severity::critical: return "critical";
    case Severity::warning: return "warning";
    case Severity::notice: return "notice";
  }
  return "notice";
}

// The inverse of severity_text for the three names, but stricter: the match is exact and
// case-sensitive, so "Critical" or an empty text gives nullopt and no fallback severity.
std::optional<Severity> severity_from_text(std::string_view text) {
  if (text == "critical") return Severity::critical;
  if (text == "warning") return Severity::warning;
  if (text == "notice") return Severity::notice;
  return std::nullopt;
}

std::span<const Rule> rule_catalogue() {
  // Built on the first call, once even when several threads arrive together. As the array is
  // static and const, the returned span and the pointers from find_rule stay valid until the
  // program's static objects are destroyed.
  static const std::array<Rule, 45> rules = build_rules();
  return rules;
}

// A linear scan, which fill_table repeats for each finding. The first match wins, so a second
// entry with the same id could not be reached from here. Callers must handle nullptr: fill_table
// skips such a finding, and found_issue_holds_when_partial returns true for it.
const Rule* find_rule(std::string_view id) {
  for (const Rule& rule : rule_catalogue()) {
    if (rule.id == id) return &rule;
  }
  return nullptr;
}

}  // namespace mlk
