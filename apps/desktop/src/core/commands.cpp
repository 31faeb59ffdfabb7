#include "core/commands.h"

#include "core/chromium_commands.h"

namespace mlk::desktop_lib {

void register_commands(Router& router) {
  // rule_doc is the router's own; the other handlers are set here as their
  // modules are built.
  router.set_handler("install_chromium", make_install_chromium_handler());
}

}  // namespace mlk::desktop_lib
