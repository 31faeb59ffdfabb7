#include "core/commands.h"

#include "core/sql_commands.h"
#include "core/view_commands.h"

namespace mlk::desktop_lib {

void register_commands(Router& router) {
  // rule_doc is the router's own; the other handlers are set here as their
  // modules are built.
  register_view_commands(router);
  register_sql_commands(router);
}

}  // namespace mlk::desktop_lib
