/*
 * Supplies the threading base of a crawl: a pool for blocking work, a one-shot cancel signal,
 * counts of operations in flight, an awaitable event, a cancellable clock and the executor that
 * runs the crawl on one thread. The count is tied to an execution context, so that the executor's
 * destructor can raise the record's cancel signal and wait for outstanding operations before the
 * context goes away.
 */
#include "runtime/runtime.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace mlk {

asio::thread_pool& blocking_pool() {
  // hardware_concurrency may return 0 when the number is unknown, hence the minimum of one thread.
  // The pool is created on the first call.
  static asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

// ---------------------------------------------------------------------------

void CancelSignal::cancel() {
  // The callbacks run under the lock: an unsubscribe racing with the signal
  // waits until they are done, so a callback never outlives what it points
  // to. Callbacks only post work; they never touch the signal itself.
  std::lock_guard lock(mu_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
}

std::uint64_t CancelSignal::subscribe(Callback fn) {
  {
    std::lock_guard lock(mu_);
    // The flag is set under the same lock, so a callback is either listed before the signal is
    // raised or sees the flag here; none is lost between the two.
    if (!cancelled_.load(std::memory_order_acquire)) {
      const std::uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Already cancelled: the callback runs at once on the caller's thread, outside the lock, and id
  // 0 tells unsubscribe that there is nothing to remove.
  fn();
  return 0;
}

void CancelSignal::unsubscribe(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                         [id](const auto& entry) { return entry.first == id; });
  if (it != callbacks_.end()) callbacks_.erase(it);
}

CancelSubscription::CancelSubscription(const std::shared_ptr<CancelSignal>& signal,
                                       CancelSignal::Callback fn)
    : signal_(signal) {
  if (signal_) id_ = signal_->subscribe(std::move(fn));
}

CancelSubscription::~CancelSubscription() {
  if (signal_) signal_->unsubscribe(id_);
}

// ---------------------------------------------------------------------------

namespace {

// Keeps a context's InFlightOps record as one of the context's services.
class InFlightService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit InFlightService(asio::execution_context& context)
      : asio::execution_context::service(context), ops(std::make_shared<InFlightOps>()) {}
  void shutdown() override {}
  // Shared, because tokens hold the record too and may outlive the context.
  const std::shared_ptr<InFlightOps> ops;
};

asio::execution_context::id InFlightService::id;

}  // namespace

std::shared_ptr<InFlightOps> InFlightOps::of(asio::execution_context& context) {
  return asio::use_service<InFlightService>(context).ops;
}

InFlightOps::Token InFlightOps::enter() {
  std::lock_guard lock(mu_);
  ++count_;
  return Token(shared_from_this());
}

void InFlightOps::leave() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) idle_.notify_all();
}

std::uint64_t InFlightOps::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void InFlightOps::wait_idle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return count_ == 0; });
}

void InFlightOps::Token::release() {
  // Moving the reference out makes a second release do nothing, and the local copy keeps the
  // record alive until leave has returned.
  if (auto ops = std::move(ops_)) ops->leave();
}

// ---------------------------------------------------------------------------

AsyncEvent::~AsyncEvent() { set(); }

void AsyncEvent::set() {
  std::vector<std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    waiters.swap(waiters_);
  }
  // The waiters are released outside the lock, so whatever a release runs can use the event
  // without deadlocking. Later calls return early, so each waiter is released once.
  for (auto& w : waiters) w->release();
}

bool AsyncEvent::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

asio::awaitable<void> AsyncEvent::wait() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mu_);
        if (set_) {
          lock.unlock();
          // The executor is fetched before the handler is moved from. Posting, rather than calling
          // the handler here, keeps it from running inside its own initiation.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.push_back(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
}

// ---------------------------------------------------------------------------

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  asio::awaitable<bool> sleep_for(std::chrono::nanoseconds duration,
                                  std::shared_ptr<CancelSignal> cancel) const override {
    // Tested before the duration, so even a zero-length sleep reports false once the signal is
    // raised.
    if (cancel && cancel->cancelled()) co_return false;
    if (duration <= std::chrono::nanoseconds::zero()) co_return true;
    auto ex = co_await asio::this_coro::executor;
    // Shared with the cancel callback, whose posted work may run after this coroutine has
    // finished.
    auto timer = std::make_shared<asio::steady_timer>(ex, duration);
    // The timer is touched only on its executor: the signal posts the cancel.
    CancelSubscription sub(cancel, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // The signal is tested again because a timer that has already expired completes without an
    // error even if a cancel follows.
    co_return !ec && !(cancel && cancel->cancelled());
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock_source() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// ---------------------------------------------------------------------------

CrawlExecutor::CrawlExecutor()
    : ops_(InFlightOps::of(context_)),
      work_(asio::make_work_guard(context_)),
      thread_([this] { context_.run(); }) {}

CrawlExecutor::~CrawlExecutor() {
  // Nothing resumes from here on: completions still to come are queued on the
  // stopped context and destroyed with it.
  work_.reset();
  // Stopping makes run return even with work queued; the join then ensures that no handler is
  // still running. The destructor must not run on the crawl's own thread, which cannot join
  // itself.
  context_.stop();
  if (thread_.joinable()) thread_.join();
  // Operations elsewhere still hold the context: end what can end early and
  // wait for every completion post to have returned.
  ops_->cancel()->cancel();
  // Without this wait, an operation on another thread could post its completion to a context that
  // has already been destroyed.
  ops_->wait_idle();
}

}  // namespace mlk
