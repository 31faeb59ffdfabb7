// The handlers of the crawl-view commands: each reads its arguments from
// the call and runs its view (views/crawl_views.h, views/resource_grid.h) on
// the application state; the view's error message is the answer.
//   crawl_overview {crawlId}, crawl_issues {crawlId}, crawl_issue_rows
//   {crawlId, rule, offset, limit}, crawl_resources {crawlId, view, kind,
//   extract, search, sort, desc, offset, limit}, crawl_resource_kinds
//   {crawlId, view}, crawl_resource_detail {crawlId, url}, crawl_extractors
//   {crawlId}, crawl_schema {crawlId}.
#pragma once

#include "core/router.h"

namespace mlk::desktop_lib {

Result<Json> crawl_overview_handler(CommandContext& ctx);
Result<Json> crawl_issues_handler(CommandContext& ctx);
Result<Json> crawl_issue_rows_handler(CommandContext& ctx);
Result<Json> crawl_resources_handler(CommandContext& ctx);
Result<Json> crawl_resource_kinds_handler(CommandContext& ctx);
Result<Json> crawl_resource_detail_handler(CommandContext& ctx);
Result<Json> crawl_extractors_handler(CommandContext& ctx);
Result<Json> crawl_schema_handler(CommandContext& ctx);

// Sets the eight handlers above on the router.
void register_view_commands(Router& router);

}  // namespace mlk::desktop_lib
