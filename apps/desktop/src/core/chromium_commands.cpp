/*
 * Installs the pinned headless browser into its folder under the data folder and reports progress
 * to the window as small JSON payloads.
 */
#include "core/chromium_commands.h"

#include <utility>

namespace mlk::desktop_lib {

std::filesystem::path chromium_folder(const AppState& state) { return state.data_dir() / "chromium"; }

std::string chromium_progress_payload(const ChromiumProgress& progress) {
  Json j;
  j["done"] = progress.done;
  // A download whose size is not announced has no total, so the key stays with null: 512 done of
  // an unknown size gives done 512, total null.
  j["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Handler make_install_chromium_handler(ChromiumInstallOptions options) {
  return [options = std::move(options)](CommandContext& ctx) -> Result<Json> {
    AppHandle& app = ctx.app;
    Status done = install_chromium(
        chromium_folder(*ctx.state),
        [&app](const ChromiumProgress& p) { app.emit("chromium-progress", chromium_progress_payload(p)); }, options);
    // The answer carries the whole chain, not only the outermost message.
    if (!done) return Error(done.error().to_string());
    return Json(nullptr);
  };
}

}  // namespace mlk::desktop_lib
