// The headless browser of one run of a rendering crawl, and page rendering.
//
// `launch_render_browser` names a fresh profile folder
// ("marrowlark-chrome-<pid>-<nanoseconds since the epoch>" in the system's
// temporary folder), starts the browser through the DevTools client with the
// crawl's user agent (no images, no sound, no scroll bars, 800 x 600), spawns
// `drive_browser_handler` on the calling coroutine's executor, asks
// Browser.getVersion for the product text (empty when that fails) and builds
// the `RenderBrowser` with its render permits. A launch that fails reads
// "starting Chromium: <cause>".
//
// `render_page` loads one URL in a fresh tab and returns its HTML: one permit
// (first come, first served), then open a tab (deadline `open_tab`), navigate
// and wait for the load (`load`; when it passes, the page is read as it
// stands), pause (`settle`), read the HTML (`read`; cut in the page at
// `max_body_bytes`), and close the tab on every path once it is open. Every
// wait also ends when the crawl's cancel signal is raised. Errors: "opening a
// tab timed out", "opening a tab: <cause>", "loading the page: <cause>",
// "reading the rendered page timed out", "reading the rendered page: <cause>".
//
// `shutdown_render_browser` closes the browser (Browser.close, at most 5 s for
// the exit, then SIGKILL), reaps it and deletes the profile folder;
// `release_render_browser`, for a run that failed, closes the pipe instead
// (2 s). Both do nothing but drop their reference while someone else still
// holds the browser; the last holder's release then does the same.
//
// Everything runs on the crawl's executor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "render/devtools.h"
#include "runtime/runtime.h"
#include "runtime/waits.h"
#include "util/error.h"
#include "util/url.h"

namespace mlk {

// The deadlines of one render.
struct RenderDeadlines {
  std::chrono::milliseconds open_tab{25'000};
  std::chrono::milliseconds load{15'000};
  std::chrono::milliseconds settle{500};
  std::chrono::milliseconds read{5'000};
};

inline constexpr std::size_t kRenderPermits = 4;

struct RenderBrowserOptions {
  std::filesystem::path executable;
  std::string user_agent;
  // Rendered HTML is cut at this many bytes; messages from the browser over
  // 6 times this plus 1 MiB are skipped (non-ASCII text arrives escaped).
  std::uint64_t max_body_bytes = 10ull << 20;
  // The crawl's cancel signal; may be null.
  std::shared_ptr<CancelSignal> cancel;
  RenderDeadlines deadlines;
  std::chrono::milliseconds launch_timeout{20'000};
  std::chrono::milliseconds command_timeout{25'000};
  std::size_t permits = kRenderPermits;
};

class RenderBrowser {
 public:
  RenderBrowser(std::shared_ptr<DevToolsBrowser> browser, std::string version, RenderBrowserOptions options,
                asio::any_io_executor ex);

  DevToolsBrowser& browser() const { return *browser_; }
  const std::shared_ptr<DevToolsBrowser>& browser_handle() const { return browser_; }
  const std::filesystem::path& profile_folder() const { return browser_->user_data_dir(); }
  pid_t pid() const { return browser_->pid(); }
  // The browser's product text, or empty.
  const std::string& version() const { return version_; }
  const RenderDeadlines& deadlines() const { return options_.deadlines; }
  std::uint64_t max_body_bytes() const { return options_.max_body_bytes; }
  const std::shared_ptr<CancelSignal>& cancel() const { return options_.cancel; }
  FifoSemaphore& permits() const { return *permits_; }

 private:
  std::shared_ptr<DevToolsBrowser> browser_;
  std::string version_;
  RenderBrowserOptions options_;
  std::unique_ptr<FifoSemaphore> permits_;
};

// "marrowlark-chrome-<pid>-<nanos>" inside `temp_dir`.
std::filesystem::path profile_folder_path(const std::filesystem::path& temp_dir, pid_t pid,
                                          std::uint64_t nanos_since_epoch);

// The launch configuration of a rendering crawl's browser.
BrowserLaunchConfig render_launch_config(const RenderBrowserOptions& options,
                                         const std::filesystem::path& profile_folder);

asio::awaitable<Result<std::shared_ptr<RenderBrowser>>> launch_render_browser(RenderBrowserOptions options);
asio::awaitable<void> shutdown_render_browser(std::shared_ptr<RenderBrowser> browser);
asio::awaitable<void> release_render_browser(std::shared_ptr<RenderBrowser> browser);

// Takes every message of the connection until it ends; items are dropped.
asio::awaitable<void> drive_browser_handler(BrowserHandler handler);

asio::awaitable<Result<std::string>> render_page(const RenderBrowser& browser, const Url& url);

}  // namespace mlk
