// The catalogue of the 45 issue rules: id, title, category, severity and SQL
// query, in their binding order. Every list of rules (the rule run, findings,
// crawl views, exports, comparison) walks this one table.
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

struct Rule {
  std::string_view id;        // kebab-case, unique
  std::string_view title;     // shown wherever issues and findings are listed
  std::string_view category;  // the category of the rule's document
  Severity severity;
  std::optional<std::string_view> sql;  // yields (url, element, detail); none: skipped by the run
};

// The 45 rules in catalogue order.
std::span<const Rule> rule_catalogue();

// The rule with this id (exact match), or nullptr.
const Rule* find_rule(std::string_view id);

}  // namespace mlk
