// Waits of coroutines that all run on one executor (a crawl's io_context).
//
// - `Wakeup`: a one-time wake-up that one coroutine awaits with a deadline
//   and a cancel signal. `wake()` and the wait run on the executor; only the
//   cancel signal may be raised from another thread.
// - `FifoSemaphore`: a counting semaphore whose waiters get their permit in
//   arrival order; a released permit goes straight to the first waiter, so a
//   newcomer never overtakes. A wait ends without a permit when its cancel
//   signal is raised. Every call runs on the executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/runtime.h"

namespace mlk {

class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // Ends the wait (now or when it starts). Later calls do nothing.
  void wake();
  bool woken() const { return woken_; }

  // Returns once woken, at `deadline`, or when `cancel` (may be null) is
  // raised, whichever comes first; at once when already woken. The caller
  // keeps the Wakeup alive (a shared_ptr) for the whole wait.
  static asio::awaitable<void> wait(std::shared_ptr<Wakeup> self,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::shared_ptr<CancelSignal> cancel);

 private:
  asio::steady_timer timer_;
  bool woken_ = false;
};

class FifoSemaphore {
 public:
  FifoSemaphore(asio::any_io_executor ex, std::size_t permits) : ex_(std::move(ex)), free_(permits) {}

  // True with a permit, false when `cancel` was raised first.
  asio::awaitable<bool> acquire(std::shared_ptr<CancelSignal> cancel);
  void release();

  std::size_t available() const { return free_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    std::shared_ptr<Wakeup> wakeup;
    bool granted = false;
  };
  asio::any_io_executor ex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds one permit and gives it back when it goes out of scope.
class SemaphorePermit {
 public:
  explicit SemaphorePermit(FifoSemaphore* semaphore = nullptr) : semaphore_(semaphore) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept : semaphore_(other.semaphore_) { other.semaphore_ = nullptr; }
  SemaphorePermit& operator=(SemaphorePermit&&) = delete;
  SemaphorePermit(const SemaphorePermit&) = delete;
  ~SemaphorePermit() {
    if (semaphore_) semaphore_->release();
  }

 private:
  FifoSemaphore* semaphore_;
};

}  // namespace mlk
