// The headless browser's command: install_chromium downloads and unpacks the
// pinned build into the browser folder (the data folder / "chromium") and
// emits chromium-progress {done, total} while it downloads. It answers null,
// or the error with its whole chain of causes ("outer: cause: cause").
// A second call while one runs waits for it and answers its result.
//
// The lookups of chromium_status and require_chromium take the same folder:
// headless_shell_pin(chromium_folder(state)).
#pragma once

#include <filesystem>
#include <string>

#include "core/router.h"
#include "render/browser_install.h"

namespace mlk::desktop_lib {

// data_dir / "chromium".
std::filesystem::path chromium_folder(const AppState& state);

// The payload of chromium-progress: {"done": n, "total": n or null}.
std::string chromium_progress_payload(const ChromiumProgress& progress);

// The handler of install_chromium, downloading with `options`.
Handler make_install_chromium_handler(ChromiumInstallOptions options = {});

}  // namespace mlk::desktop_lib
