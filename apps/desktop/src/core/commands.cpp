#include "core/commands.h"

namespace mlk::desktop_lib {

void register_commands(Router&) {
  // rule_doc is the router's own; the other handlers are set here as their
  // modules are built.
}

}  // namespace mlk::desktop_lib
