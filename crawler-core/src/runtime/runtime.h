// The async runtime of the crawler, below the engine and the renderer.
//
// - `blocking_pool()`: one process-wide thread pool (one thread per core) for
//   CPU-heavy or blocking jobs (HTML extraction, exports ...). A coroutine
//   hands a job to it with `run_blocking` and resumes on its own executor.
// - `CrawlExecutor`: one io_context per crawl, run by a thread of its own.
//   The crawl loop and its fetch tasks are coroutines on it.
// - `InFlightOps`: what an execution context has running elsewhere (HTTP
//   transfers, blocking-pool jobs) that will post a completion back to it.
//   Each such operation holds a token from before it starts until its post
//   has returned; a CrawlExecutor raises the context's cancel signal and waits
//   for no token left before it destroys its context, so no completion is
//   ever posted into freed memory, whatever the order of shutdown.
// - `CancelSignal`: a one-way, thread-safe signal that a crawl raises when it
//   fails; subscribed operations (transfers, sleeps) end early.
// - `AsyncEvent`: a one-time event that any number of coroutines await; set
//   once, from any thread, it releases every waiter on the waiter's executor.
// - `Clock`: the monotonic clock, the wall clock and sleeping, behind one
//   interface so that tests can replace time (`system_clock_source()` is the
//   real one).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace mlk {

// ---------------------------------------------------------------------------
// Cancellation

class CancelSignal {
 public:
  using Callback = std::function<void()>;

  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Raises the signal (once; later calls do nothing) and runs every
  // subscribed callback on the calling thread.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Subscribes `fn`; it runs once when the signal is raised, at once when it
  // already is. The returned id removes the subscription.
  std::uint64_t subscribe(Callback fn);
  void unsubscribe(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, Callback>> callbacks_;
};

// Removes its subscription when it goes out of scope. A null signal is
// allowed and subscribes nothing.
class CancelSubscription {
 public:
  CancelSubscription(const std::shared_ptr<CancelSignal>& signal, CancelSignal::Callback fn);
  ~CancelSubscription();
  CancelSubscription(const CancelSubscription&) = delete;
  CancelSubscription& operator=(const CancelSubscription&) = delete;

 private:
  std::shared_ptr<CancelSignal> signal_;
  std::uint64_t id_ = 0;
};

// ---------------------------------------------------------------------------
// Operations in flight

class InFlightOps : public std::enable_shared_from_this<InFlightOps> {
 public:
  // Held by one operation from before it starts until the post of its
  // completion has returned. Move-only; `release` (or the destructor) ends it.
  class Token {
   public:
    Token() = default;
    explicit Token(std::shared_ptr<InFlightOps> ops) : ops_(std::move(ops)) {}
    Token(Token&& other) noexcept : ops_(std::move(other.ops_)) {}
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        ops_ = std::move(other.ops_);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }
    void release();

   private:
    std::shared_ptr<InFlightOps> ops_;
  };

  // The record of `context`, created on first use. It lives as long as the
  // context or the last token, whichever goes later.
  static std::shared_ptr<InFlightOps> of(asio::execution_context& context);
  // The record of the context that runs `ex`.
  template <class Executor>
  static std::shared_ptr<InFlightOps> of_executor(const Executor& ex) {
    return of(asio::query(ex, asio::execution::context));
  }

  // Counts one more operation until the token is released.
  Token enter();
  std::uint64_t count() const;
  // Blocks until no operation is in flight.
  void wait_idle();
  // Raised when the context is about to go: operations that can end early
  // (transfers) subscribe to it.
  const std::shared_ptr<CancelSignal>& cancel() const { return cancel_; }

 private:
  void leave();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::uint64_t count_ = 0;
  std::shared_ptr<CancelSignal> cancel_ = std::make_shared<CancelSignal>();
};

// ---------------------------------------------------------------------------
// Blocking pool

// The process-wide pool, created on first use with one thread per core.
asio::thread_pool& blocking_pool();

// Runs `job` on the blocking pool and resumes the calling coroutine on its own
// executor with the job's result. An exception thrown by the job is rethrown
// in the caller. The job counts as in flight on the caller's context (see
// InFlightOps) until its completion is posted; a job that can stop early
// may watch that context's cancel signal.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job);

// run_blocking on a given pool (a writer thread of its own, say): the same
// guarantees.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(asio::thread_pool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  // The job and its result live in this coroutine's frame, which stays
  // suspended until the pool thread has finished with them.
  Slot result{};
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &job, &result, &failure](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto token = InFlightOps::of_executor(asio::get_associated_executor(handler))->enter();
        asio::post(pool, [&job, &result, &failure, handler = std::move(handler), work = std::move(work),
                          token = std::move(token)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              result = true;
            } else {
              result.emplace(job());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          // The work guard goes along with the handler and ends on the
          // handler's executor, after the handler: releasing it here could
          // touch a context that has already finished and gone.
          {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), work = std::move(work)]() mutable {
              std::move(handler)();
            });
          }
          // Only now may the caller's context go (see InFlightOps).
          token.release();
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
  co_return co_await run_on(blocking_pool(), std::move(job));
}

// ---------------------------------------------------------------------------
// One-time event

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;
  ~AsyncEvent();

  // Sets the event and releases every waiter. Later calls do nothing.
  void set();
  bool is_set() const;

  // Completes once the event is set (at once when it already is), on the
  // awaiting coroutine's executor.
  asio::awaitable<void> wait();

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void release() = 0;
  };
  template <class Handler>
  struct WaiterFor;

  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::unique_ptr<Waiter>> waiters_;
};

// ---------------------------------------------------------------------------
// Time

class Clock {
 public:
  virtual ~Clock() = default;
  // The monotonic clock.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // The wall clock (HTTP dates).
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Sleeps on the calling coroutine's executor. Returns false when `cancel`
  // was raised before the time was up.
  virtual asio::awaitable<bool> sleep_for(std::chrono::nanoseconds duration,
                                          std::shared_ptr<CancelSignal> cancel) const = 0;
};

// The real clocks and a steady_timer sleep.
std::shared_ptr<const Clock> system_clock_source();

// ---------------------------------------------------------------------------
// Per-crawl context

// An io_context run by a thread of its own until the executor is destroyed.
class CrawlExecutor {
 public:
  CrawlExecutor();
  // Stops the context and joins its thread, then raises `cancel_signal()`
  // and waits until no operation of the context is in flight (transfers end
  // at once; a blocking-pool job runs to its end). Coroutines still suspended
  // on it are destroyed without being resumed. Never call it on the
  // executor's own thread.
  ~CrawlExecutor();
  CrawlExecutor(const CrawlExecutor&) = delete;
  CrawlExecutor& operator=(const CrawlExecutor&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  // Raised by the destructor, after the context has stopped.
  const std::shared_ptr<CancelSignal>& cancel_signal() const { return ops_->cancel(); }
  // Operations of this context still in flight elsewhere.
  std::uint64_t in_flight() const { return ops_->count(); }

  // Starts `task` on the context; the future holds its result or exception.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    asio::co_spawn(context_, settle(std::move(task), std::move(promise)), asio::detached);
    return future;
  }

 private:
  template <class T>
  static asio::awaitable<void> settle(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  asio::io_context context_;
  std::shared_ptr<InFlightOps> ops_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// AsyncEvent implementation details (templates)

template <class Handler>
struct AsyncEvent::WaiterFor final : AsyncEvent::Waiter {
  explicit WaiterFor(Handler h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  // The work guard travels with the handler and ends after it has run on its
  // own executor.
  void release() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), w = std::move(work)]() mutable { std::move(h)(); });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace mlk
