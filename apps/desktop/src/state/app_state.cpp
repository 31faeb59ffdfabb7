/*
 * Guards the state shared between crawl tasks, commands and event listeners, each group behind its
 * own mutex. A crawl's control enters the map through set_running and leaves through end_running,
 * whose notification wakes the wait that pause_all sits in. Pausing only changes a value in the
 * shared control, so the map empties when end_running is called for each crawl. Listeners and
 * controls are copied out under the lock and used after it is released.
 */
#include "state/app_state.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>


namespace mlk::desktop_lib {

// Members are initialised in declaration order, lock_ before db_, and destroyed in reverse, so the
// connection closes while the instance lock still exists.
AppState::AppState(std::filesystem::path data_dir, SqliteDb db, platform::InstanceLock lock)
    : data_dir_(std::move(data_dir)), lock_(std::move(lock)), db_(std::move(db)) {}

void AppState::set_running(std::int64_t crawl_id, std::shared_ptr<CrawlControl> control) {
  std::lock_guard lock(running_mu_);
  running_[crawl_id] = std::move(control);
}

std::shared_ptr<CrawlControl> AppState::running(std::int64_t crawl_id) const {
  std::lock_guard lock(running_mu_);
  auto it = running_.find(crawl_id);
  return it == running_.end() ? nullptr : it->second;
}

void AppState::end_running(std::int64_t crawl_id, const std::shared_ptr<CrawlControl>& control) {
  std::lock_guard lock(running_mu_);
  auto it = running_.find(crawl_id);
  if (it != running_.end() && it->second == control) {
    running_.erase(it);
    // Sent on every removal, even when entries remain; waiters test for an empty map themselves.
    running_cv_.notify_all();
  }
}

void AppState::set_startup_notice(std::string text) {
  std::lock_guard lock(notice_mu_);
  startup_notice_ = std::move(text);
}

std::optional<std::string> AppState::take_startup_notice() {
  std::lock_guard lock(notice_mu_);
  // The exchange leaves the optional empty; merely moving from it would leave it engaged with a
  // moved-from string, and a second take would return that.
  return std::exchange(startup_notice_, std::nullopt);
}

std::size_t AppState::running_count() const {
  std::lock_guard lock(running_mu_);
  return running_.size();
}

std::vector<std::shared_ptr<CrawlControl>> AppState::running_controls() const {
  std::lock_guard lock(running_mu_);
  std::vector<std::shared_ptr<CrawlControl>> out;
  out.reserve(running_.size());
  for (const auto& [id, control] : running_) out.push_back(control);
  return out;
}

bool AppState::pause_all(std::chrono::milliseconds limit) const {
  // How often the map is walked again for crawls started meanwhile.
  constexpr std::chrono::milliseconds kPass{100};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto controls = running_controls();
    if (controls.empty()) return true;
    for (const auto& control : controls) {
      std::uint8_t expected = kControlRun;
      // Only a control still at run changes, so a stop is not overwritten. A failed exchange
      // writes the found value into `expected`, which is why it is set afresh for each control.
      control->compare_exchange_strong(expected, kControlPause);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the controls were told, so even a zero limit delivers one round of pauses.
    if (left <= std::chrono::milliseconds::zero()) return false;
    // The result is ignored because the next pass reads the map again. With a limit of 250 ms the
    // waits are about 100, 100 and 50 ms.
    wait_until_none_running(std::min(left, kPass));
  }
}

bool AppState::wait_until_none_running(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(running_mu_);
  return running_cv_.wait_for(lock, timeout, [this] { return running_.empty(); });
}

AppHandle::AppHandle() : resolve_data_dir([] { return platform::app_data_dir_from_env(); }) {}

std::shared_ptr<AppState> AppHandle::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void AppHandle::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

std::uint64_t AppHandle::listen(Listener listener) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_shared<const Listener>(std::move(listener)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void AppHandle::emit(std::string_view name, const std::string& payload) const {
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    std::lock_guard lock(mu_);
    listeners.reserve(listeners_.size());
    for (const auto& [id, l] : listeners_) listeners.push_back(l);
  }
  // Runs without mu_, so a listener may call listen or unlisten itself. The copied pointers keep a
  // listener alive, and it may still get this event, if it is removed meanwhile.
  for (const auto& l : listeners) {
    try {
      (*l)(name, payload);
    } catch (...) {
      // A listener's failure is its own; the others still get the event.
    }
  }
}

}  // namespace mlk::desktop_lib
