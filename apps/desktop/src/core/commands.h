// Sets the handler of every command that is built on the router: the one call
// the shells (the window, the loopback command host) make after creating it.
#pragma once

#include "core/router.h"

namespace mlk::desktop_lib {

void register_commands(Router& router);

}  // namespace mlk::desktop_lib
