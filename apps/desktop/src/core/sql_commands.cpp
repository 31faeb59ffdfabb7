/*
 * Connects the run_sql command to the console's query function, reading crawlId as an integer and
 * sql as text.
 */
#include "core/sql_commands.h"

#include "views/sql_console.h"

namespace mlk::desktop_lib {

Result<Json> run_sql_handler(CommandContext& ctx) {
  return run_sql(*ctx.state, ctx.args.integer("crawlId"), ctx.args.text("sql"));
}

void register_sql_commands(Router& router) { router.set_handler("run_sql", run_sql_handler); }

}  // namespace mlk::desktop_lib
