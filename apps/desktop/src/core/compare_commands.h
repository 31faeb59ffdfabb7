// The handlers of the comparison commands: each reads its arguments from the
// call and runs its comparison (views/comparison.h) on the application state;
// the comparison's error message is the answer.
//   compare_summary {base, target}, compare_page {base, target, change,
//   field (optional), search, offset, limit}, compare_issue_rows {base,
//   target, rule, change, search, offset, limit}.
#pragma once

#include "core/router.h"

namespace mlk::desktop_lib {

Result<Json> compare_summary_handler(CommandContext& ctx);
Result<Json> compare_page_handler(CommandContext& ctx);
Result<Json> compare_issue_rows_handler(CommandContext& ctx);

// Sets the three handlers above on the router.
void register_compare_commands(Router& router);

}  // namespace mlk::desktop_lib
