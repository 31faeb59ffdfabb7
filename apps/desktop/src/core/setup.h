// Start-up: setup_app runs once, before any command is served.
//
// In order: resolve and create the data folder (mode 0700), take its instance
// lock (a second process on the same folder would take the first one's live
// crawls for leftovers and mark them paused), open and migrate app.sqlite,
// mark the crawls a previous process left running (or with no outcome) as
// paused, read the projects, register the AppState with the handle, then
// apply retention to each project in name order (a failure is one line on
// standard error and start-up goes on). A failure before the registration
// registers nothing. The window takes the lock before it exists (a second
// start must not open one) and hands it over: a held `lock` is used as it
// is, and must be the lock of the folder resolve_data_dir gives.
#pragma once

#include "platform/app_data.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::desktop_lib {

Status setup_app(AppHandle& app, platform::InstanceLock lock = {});

}  // namespace mlk::desktop_lib
