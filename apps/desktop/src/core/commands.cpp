#include "core/commands.h"

#include "core/chromium_commands.h"
#include "core/compare_commands.h"
#include "core/crawl_commands.h"
#include "core/findings_commands.h"
#include "core/project_commands.h"
#include "core/export_commands.h"
#include "core/sql_commands.h"
#include "core/view_commands.h"

namespace mlk::desktop_lib {

void register_commands(Router& router) {
  // rule_doc is the router's own; the other handlers are set here as their
  // modules are built.
  register_project_commands(router);
  register_crawl_commands(router);
  register_findings_commands(router);
  router.set_handler("install_chromium", make_install_chromium_handler());
  register_view_commands(router);
  register_compare_commands(router);
  register_export_commands(router);
  register_sql_commands(router);
}

}  // namespace mlk::desktop_lib
