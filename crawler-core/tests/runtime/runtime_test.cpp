#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace mlk {
namespace {

TEST(CrawlExecutor, DestroyedWithABlockingJobInFlightWaitsForItsCompletion) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<int> orphan;
  {
    CrawlExecutor executor;
    // The job ends when the executor is on its way out: its completion is
    // posted while the destructor waits, never after the context is gone.
    executor.cancel_signal()->subscribe([&release] { release.set_value(); });
    orphan = executor.spawn(run_blocking([&started, released] {
      started.set_value();
      released.wait();
      return 7;
    }));
    started.get_future().wait();
    EXPECT_EQ(executor.in_flight(), 1u);
  }
  // The awaiting coroutine was destroyed without being resumed.
  EXPECT_THROW(orphan.get(), std::future_error);
}

}  // namespace
}  // namespace mlk
