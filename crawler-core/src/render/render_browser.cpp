/*
 * Starts one headless Chromium and turns URLs into the HTML their pages hold after loading.
 * Launching builds a configuration, starts the browser and spawns a detached loop that reads its
 * messages; commands depend on that loop for their answers. Each render takes a permit, opens its
 * own tab, loads, pauses, reads and closes the tab, with a separate time limit for opening,
 * loading and reading. Shutdown and release act only for the last owner, so callers must hand over
 * their pointer rather than keep a copy.
 */
#include "render/render_browser.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace mlk {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns);
}

bool cancelled(const std::shared_ptr<CancelSignal>& cancel) { return cancel && cancel->cancelled(); }

}  // namespace

// `permits_` reads `options_.permits` because the parameter has been moved from by then. Members
// initialize in declaration order, so `options_` must stay declared before `permits_`.
RenderBrowser::RenderBrowser(std::shared_ptr<DevToolsBrowser> browser, std::string version,
                             RenderBrowserOptions options, asio::any_io_executor ex)
    : browser_(std::move(browser)),
      version_(std::move(version)),
      options_(std::move(options)),
      permits_(std::make_unique<FifoSemaphore>(std::move(ex), options_.permits)) {}

std::filesystem::path profile_folder_path(const std::filesystem::path& temp_dir, pid_t pid,
                                          std::uint64_t nanos) {
  return temp_dir / ("marrowlark-chrome-" + std::to_string(pid) + "-" + std::to_string(nanos));
}

BrowserLaunchConfig render_launch_config(const RenderBrowserOptions& options,
                                         const std::filesystem::path& profile_folder) {
  BrowserLaunchConfig config;
  config.executable = options.executable;
  config.user_data_dir = profile_folder;
  // These reach the browser as argv entries without a shell, so spaces in the user agent need no
  // quoting.
  config.args = {"--user-agent=" + options.user_agent, "--blink-settings=imagesEnabled=false", "--mute-audio",
                 "--hide-scrollbars"};
  config.headless = true;
  config.viewport_width = 800;
  config.viewport_height = 600;
  config.launch_timeout = options.launch_timeout;
  config.command_timeout = options.command_timeout;
  config.max_message_bytes = options.max_body_bytes > ((std::uint64_t{1} << 60) / 6)
                                 ? std::uint64_t{1} << 60
                                 : 6 * options.max_body_bytes + (1u << 20);
  return config;
}

asio::awaitable<Result<std::shared_ptr<RenderBrowser>>> launch_render_browser(RenderBrowserOptions options) {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const std::filesystem::path folder = profile_folder_path(temp, ::getpid(), nanos_since_epoch());
  const BrowserLaunchConfig config = render_launch_config(options, folder);
  if (auto refused = browser_arguments(config); !refused) co_return std::move(refused).error();

  auto launched = co_await launch_browser(config);
  if (!launched) co_return std::move(launched).error().context("starting Chromium");

  auto ex = co_await asio::this_coro::executor;
  // Must precede the command below, whose answer would otherwise go unread until it timed out. The
  // coroutine owns the handler by value, so it can outlive this call.
  asio::co_spawn(ex, drive_browser_handler(std::move(launched->handler)), asio::detached);

  std::string version;
  auto answer = co_await launched->browser->command("Browser.getVersion", nlohmann::json::object(), {},
                                                    std::nullopt, options.cancel);
  // The version is optional: an error, a time-out or a cancel here leaves it empty and the launch
  // still succeeds.
  if (answer && answer->is_object()) {
    auto product = answer->find("product");
    if (product != answer->end() && product->is_string()) version = product->get<std::string>();
  }
  co_return std::make_shared<RenderBrowser>(std::move(launched->browser), std::move(version), std::move(options),
                                            ex);
}

asio::awaitable<void> shutdown_render_browser(std::shared_ptr<RenderBrowser> browser) {
  if (!browser || browser.use_count() > 1) co_return;
  std::shared_ptr<DevToolsBrowser> handle = browser->browser_handle();
  // Drops this reference to the `RenderBrowser` so that its hold on the handle goes too; otherwise
  // the count below would stay above 1 and `close` would be skipped.
  browser.reset();
  if (handle.use_count() == 1) co_await handle->close();
}

asio::awaitable<void> release_render_browser(std::shared_ptr<RenderBrowser> browser) {
  if (!browser || browser.use_count() > 1) co_return;
  std::shared_ptr<DevToolsBrowser> handle = browser->browser_handle();
  browser.reset();
  if (handle.use_count() == 1) co_await handle->release();
}

asio::awaitable<void> drive_browser_handler(BrowserHandler handler) {
  // (A plain statement: g++ 12 miscompiles co_await in a loop condition.)
  for (;;) {
    const bool more = co_await handler.next();
    if (!more) break;
  }
}

asio::awaitable<Result<std::string>> render_page(const RenderBrowser& rb, const Url& url) {
  const std::shared_ptr<CancelSignal>& cancel = rb.cancel();
  const RenderDeadlines& d = rb.deadlines();
  DevToolsBrowser& browser = rb.browser();

  // 1. A permit, held until the call returns.
  const bool admitted = co_await rb.permits().acquire(cancel);
  if (!admitted) co_return Error("cancelled").context("opening a tab");
  SemaphorePermit permit(&rb.permits());

  // 2. A fresh tab.
  const auto open_deadline = SteadyClock::now() + d.open_tab;
  auto tab = co_await browser.open_tab(open_deadline, cancel);
  if (!tab) {
    // Any failure at or past the deadline is reported as a time-out, unless the caller cancelled.
    // With a 10 s limit, an error after 3 s keeps its own message.
    if (SteadyClock::now() >= open_deadline && !cancelled(cancel)) co_return Error("opening a tab timed out");
    co_return std::move(tab).error().context("opening a tab");
  }

  // 3 to 5. Load, pause, read.
  std::optional<Result<std::string>> result;
  auto loaded = co_await browser.navigate(*tab, url.href(), SteadyClock::now() + d.load, cancel);
  if (!loaded) {
    // Stored rather than returned, so that a failed load still reaches `close_tab`.
    result.emplace(std::move(loaded).error().context("loading the page"));
  } else {
    // A load still running at the deadline is read as it stands.
    auto pause = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    // The outcome of the pause is not checked; a cancel during it is left to `page_html`, which
    // gets the same signal.
    co_await Wakeup::wait(pause, SteadyClock::now() + d.settle, cancel);
    const auto read_deadline = SteadyClock::now() + d.read;
    auto html = co_await browser.page_html(*tab, rb.max_body_bytes(), read_deadline, cancel);
    if (html) {
      result.emplace(std::move(html).value());
    } else if (SteadyClock::now() >= read_deadline && !cancelled(cancel)) {
      result.emplace(Error("reading the rendered page timed out"));
    } else {
      result.emplace(std::move(html).error().context("reading the rendered page"));
    }
  }

  // 6. Close the tab whatever happened.
  co_await browser.close_tab(*tab, cancel);
  // Every branch above has filled `result`, so the dereference is valid.
  co_return std::move(*result);
}

}  // namespace mlk
