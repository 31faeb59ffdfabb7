/*
 * Turns crawl-view commands into calls on the view functions. Each handler takes its named
 * arguments from ctx.args, passes them on with the application state, and returns the view's
 * Result as it is, so errors pass through too. The router reaches the handlers through the names
 * set in register_view_commands.
 */
#include "core/view_commands.h"

#include "views/crawl_views.h"
#include "views/resource_grid.h"

namespace mlk::desktop_lib {

namespace {

// Keeps the argument name in one place, since every handler below starts from the crawl's id.
std::int64_t crawl_id(const CommandContext& ctx) { return ctx.args.integer("crawlId"); }

}  // namespace

Result<Json> crawl_overview_handler(CommandContext& ctx) { return crawl_overview(*ctx.state, crawl_id(ctx)); }

Result<Json> crawl_issues_handler(CommandContext& ctx) { return crawl_issues(*ctx.state, crawl_id(ctx)); }

Result<Json> crawl_issue_rows_handler(CommandContext& ctx) {
  return crawl_issue_rows(*ctx.state, crawl_id(ctx), ctx.args.text("rule"), ctx.args.count("offset"),
                          ctx.args.count("limit"));
}

Result<Json> crawl_resources_handler(CommandContext& ctx) {
  // Filled field by field: a field added to ResourcesQuery keeps its initial value until a line
  // here reads it.
  ResourcesQuery q;
  q.view = ctx.args.text("view");
  q.kind = ctx.args.text("kind");
  q.extract = ctx.args.texts("extract");
  q.search = ctx.args.text("search");
  q.sort = ctx.args.text("sort");
  q.desc = ctx.args.boolean("desc");
  q.offset = ctx.args.count("offset");
  q.limit = ctx.args.count("limit");
  return crawl_resources(*ctx.state, crawl_id(ctx), q);
}

Result<Json> crawl_resource_kinds_handler(CommandContext& ctx) {
  return crawl_resource_kinds(*ctx.state, crawl_id(ctx), ctx.args.text("view"));
}

Result<Json> crawl_resource_detail_handler(CommandContext& ctx) {
  return crawl_resource_detail(*ctx.state, crawl_id(ctx), ctx.args.text("url"));
}

Result<Json> crawl_extractors_handler(CommandContext& ctx) { return crawl_extractors(*ctx.state, crawl_id(ctx)); }

Result<Json> crawl_schema_handler(CommandContext& ctx) { return crawl_schema(*ctx.state, crawl_id(ctx)); }

// The strings are the names callers send: renaming a handler function leaves callers unaffected,
// changing a string does not.
void register_view_commands(Router& router) {
  router.set_handler("crawl_overview", crawl_overview_handler);
  router.set_handler("crawl_issues", crawl_issues_handler);
  router.set_handler("crawl_issue_rows", crawl_issue_rows_handler);
  router.set_handler("crawl_resources", crawl_resources_handler);
  router.set_handler("crawl_resource_kinds", crawl_resource_kinds_handler);
  router.set_handler("crawl_resource_detail", crawl_resource_detail_handler);
  router.set_handler("crawl_extractors", crawl_extractors_handler);
  router.set_handler("crawl_schema", crawl_schema_handler);
}

}  // namespace mlk::desktop_lib
