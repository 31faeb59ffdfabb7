// Start-up: setup_app runs once, before any command is served.
//
// In order: resolve and create the data folder (mode 0700), take its instance
// lock (a second process on the same folder would take the first one's live
// crawls for leftovers and mark them paused), open and migrate app.sqlite,
// mark the crawls a previous process left running (or with no outcome) as
// paused, read the projects, register the AppState with the handle, then
// apply retention to each project in name order (a failure is one line on
// standard error and start-up goes on). A failure before the registration
// registers nothing.
//
// An application database that is lost never starts over silently, and no
// file of it is overwritten. When app.sqlite is not a database or is corrupt,
// or is empty (0 bytes) while crawl folders or a write-ahead log exist, it is
// moved with its "-wal" and "-shm" files to app.sqlite.damaged-<UTC time>; a
// missing app.sqlite while crawl folders exist is noted as well. Start-up then
// goes on with a new database and records a notice for the user (the
// AppState's startup notice, also one line on standard error) that names the
// kept file and the crawl folders left as they are. Other failures to open
// the database (it cannot be opened, is locked, a migration fails) end
// start-up with the error and leave the file in place. The window takes the lock before it exists (a second
// start must not open one) and hands it over: a held `lock` is used as it
// is, and must be the lock of the folder resolve_data_dir gives.
#pragma once

#include "platform/app_data.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::desktop_lib {

Status setup_app(AppHandle& app, platform::InstanceLock lock = {});

}  // namespace mlk::desktop_lib
