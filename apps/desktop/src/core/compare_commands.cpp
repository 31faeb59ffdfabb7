/*
 * Unpacks the arguments of the comparison calls and hands them, with the application state, to the
 * comparison functions, whose result or error goes back unchanged. Nothing is kept between calls.
 */
#include "core/compare_commands.h"

#include "views/comparison.h"

namespace mlk::desktop_lib {

Result<Json> compare_summary_handler(CommandContext& ctx) {
  return compare_summary(*ctx.state, ctx.args.integer("base"), ctx.args.integer("target"));
}

Result<Json> compare_page_handler(CommandContext& ctx) {
  PageFilters filters;
  filters.change = ctx.args.text("change");
  // Read as optional, so a call without a field stays distinct from one that names an empty field;
  // change and search are plain texts.
  filters.field = ctx.args.optional_text("field");
  filters.search = ctx.args.text("search");
  return compare_page(*ctx.state, ctx.args.integer("base"), ctx.args.integer("target"), filters,
                      ctx.args.count("offset"), ctx.args.count("limit"));
}

Result<Json> compare_issue_rows_handler(CommandContext& ctx) {
  return compare_issue_rows(*ctx.state, ctx.args.integer("base"), ctx.args.integer("target"), ctx.args.text("rule"),
                            ctx.args.text("change"), ctx.args.text("search"), ctx.args.count("offset"),
                            ctx.args.count("limit"));
}

void register_compare_commands(Router& router) {
  router.set_handler("compare_summary", compare_summary_handler);
  router.set_handler("compare_page", compare_page_handler);
  router.set_handler("compare_issue_rows", compare_issue_rows_handler);
}

}  // namespace mlk::desktop_lib
