// The SQL query of each issue rule, by rule id. Each query yields exactly three
// columns: url, element, detail.
#pragma once

#include <optional>
#include <string_view>

namespace mlk {

// The query of the rule with this id; none for an unknown id.
std::optional<std::string_view> rule_query(std::string_view id);

}  // namespace mlk
