// The handler of the SQL console's command: run_sql {crawlId, sql} runs
// views/sql_console.h's run_sql on the application state (a task command:
// it waits while the query runs in a worker process).
#pragma once

#include "core/router.h"

namespace mlk::desktop_lib {

Result<Json> run_sql_handler(CommandContext& ctx);

// Sets run_sql's handler on the router.
void register_sql_commands(Router& router);

}  // namespace mlk::desktop_lib
