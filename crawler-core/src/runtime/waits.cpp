#include "runtime/waits.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace mlk {

void Wakeup::wake() {
  if (woken_) return;
  woken_ = true;
  timer_.cancel();
}

asio::awaitable<void> Wakeup::wait(std::shared_ptr<Wakeup> self, std::chrono::steady_clock::time_point deadline,
                                   std::shared_ptr<CancelSignal> cancel) {
  // The signal may be raised on any thread: it posts the cancel of the timer
  // to the timer's executor, holding the Wakeup until then.
  auto ex = self->timer_.get_executor();
  CancelSubscription sub(cancel, [self, ex] { asio::post(ex, [self] { self->timer_.cancel(); }); });
  while (!self->woken_ && !(cancel && cancel->cancelled()) && std::chrono::steady_clock::now() < deadline) {
    self->timer_.expires_at(deadline);
    (void)co_await self->timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> FifoSemaphore::acquire(std::shared_ptr<CancelSignal> cancel) {
  if (cancel && cancel->cancelled()) co_return false;
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    co_return true;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->wakeup = std::make_shared<Wakeup>(ex_);
  waiters_.push_back(waiter);
  co_await Wakeup::wait(waiter->wakeup, std::chrono::steady_clock::time_point::max(), cancel);
  if (waiter->granted) co_return true;
  // Cancelled before a permit came: leave the line.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  co_return false;
}

void FifoSemaphore::release() {
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> first = std::move(waiters_.front());
    waiters_.pop_front();
    // A waiter whose wait already ended (cancelled) takes no permit.
    if (first->wakeup->woken()) continue;
    first->granted = true;
    first->wakeup->wake();
    return;
  }
  ++free_;
}

}  // namespace mlk
