// The worker processes' own layer, with this test executable as the worker
// server: started with MLK_TEST_WORKER_SERVER set, it serves workers instead
// of running tests.
#include "platform/worker_processes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace mlk::platform {
namespace {

using namespace std::chrono_literals;

// The server, as the program's is: a thread that a library started before
// main runs beside it (WebKit's allocator starts one), with no signal
// blocked. Each worker ends at once with exit status 3.
[[maybe_unused]] const int kServed = [] {
  if (std::getenv("MLK_TEST_WORKER_SERVER") == nullptr) return 0;
  std::thread([] {
    for (;;) std::this_thread::sleep_for(1h);
  }).detach();
  std::_Exit(serve_workers([](WorkerChannel&, const Status&) { std::_Exit(3); }));
}();

TEST(WorkerProcesses, EveryWorkersEndIsToldWhateverThreadsTheServerRuns) {
  ::setenv("MLK_TEST_WORKER_SERVER", "1", 1);
  WorkerServer server;
  server.set_command({"/proc/self/exe"});
  for (int round = 0; round < 20; ++round) {
    auto worker = server.start_worker();
    ASSERT_TRUE(worker) << worker.error().to_string();
    // Generous: an end that is never told answers nothing.
    auto got = worker->receive(WorkerProcess::Clock::now() + 30s, 4096);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(got->message);
    EXPECT_EQ(got->ended.value_or("nothing by the deadline"), "exit status 3") << "round " << round;
  }
  ::unsetenv("MLK_TEST_WORKER_SERVER");
}

// The program holds each worker by the pidfd the server opened when it forked
// it, before it could reap it: a worker that has ended and been reaped by the
// time the program looks is still known as ended, never looked up again by
// a process id that another process may have taken meanwhile.
TEST(WorkerProcesses, TheProgramHoldsEachWorkerFromItsFork) {
  ::setenv("MLK_TEST_WORKER_SERVER", "1", 1);
  WorkerServer server;
  server.set_command({"/proc/self/exe"});
  auto worker = server.start_worker();
  ASSERT_TRUE(worker) << worker.error().to_string();
  ASSERT_TRUE(worker->held());
  // The worker ends at once; the server reaps it and says so.
  auto got = worker->receive(WorkerProcess::Clock::now() + 30s, 4096);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->ended.value_or("nothing by the deadline"), "exit status 3");
  // Stopping it signals nothing and returns at once.
  const auto before = WorkerProcess::Clock::now();
  worker->stop();
  EXPECT_LT(WorkerProcess::Clock::now() - before, 5s);
  ::unsetenv("MLK_TEST_WORKER_SERVER");
}

}  // namespace
}  // namespace mlk::platform
