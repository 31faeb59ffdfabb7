// The handlers of the export commands. Each checks its arguments and reads
// what it needs from the application state on the command's thread, then
// runs the writing as one job on the blocking pool and answers when it ends
// (a job that throws answers "the export task failed: {what}").
//   export_crawl {crawlId, dataset, format, path} -> the row count
//   export_findings {projectId, format, path} -> the row count
//   generate_sitemap {crawlId, path} -> [URL count, file count]
#pragma once

#include "core/router.h"

namespace mlk::desktop_lib {

Result<Json> export_crawl_handler(CommandContext& ctx);
Result<Json> export_findings_handler(CommandContext& ctx);
Result<Json> generate_sitemap_handler(CommandContext& ctx);

// Sets the three handlers above on the router.
void register_export_commands(Router& router);

}  // namespace mlk::desktop_lib
