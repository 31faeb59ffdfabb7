#include "analysis/rule_queries.h"

namespace mlk {

std::optional<std::string_view> rule_query(std::string_view) { return std::nullopt; }

}  // namespace mlk
