// `marrowlark` with no arguments: the desktop application in its window.
//
// run_desktop(argc, argv), in this order:
// 1. The program image is recorded (for the restart).
// 2. The application context is built on a thread of its own with an 8 MiB
//    stack, and waited for. The thread cannot be made: "unable to create
//    thread with 8MiB stack: {reason}", exit 1. build_context fails: "the
//    generated application context failed during its creation", exit 101.
// 3. The toolkit starts: without a display, "error while running the
//    application: {reason}", exit 1.
// 4. The data folder is resolved and created and its instance lock taken.
//    When another instance holds it and answers on its raise socket
//    (platform/instance_socket.h), that instance brings its window to the
//    front and this one exits 0 without setting anything up.
// 5. The window `main` is created and shown on the start page; then
//    setup_app runs with the lock; then the bridge serves commands. A
//    failure of the window or of setup_app: "Failed to setup app: {error}",
//    exit 1.
// 6. The main loop runs until the window is closed; then live crawls are
//    told to pause (at most 30 s, so they resume where they were) and the
//    process exits 0.
// Messages go to standard error, one line each.
#pragma once

namespace mlk::desktop_lib {

int run_desktop(int argc, char** argv);

}  // namespace mlk::desktop_lib
