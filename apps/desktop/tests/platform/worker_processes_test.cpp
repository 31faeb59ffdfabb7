// The worker processes' own layer, with this test executable as the worker
// server: started with MLK_TEST_WORKER_SERVER set, it serves workers instead
// of running tests.
#include "platform/worker_processes.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <cstdlib>
#include <string>
#include <thread>

namespace mlk::platform {
namespace {

using namespace std::chrono_literals;

// What a worker sees of its descriptors and of the process that forked it:
// where fds 0 to 2 lead, how the program's standard error is open there
// (the fd's flags), and the threads of its parent.
std::string describe_worker() {
  std::string out;
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out += std::to_string(fd) + "=" + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "closed") + " ";
  }
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(::getppid()) + "/task"),
                                     std::filesystem::directory_iterator());
  return out + "server threads " + std::to_string(threads);
}

// The server, as the program's is: a thread that a library started before
// main runs beside it (WebKit's allocator starts one), with no signal
// blocked. Each worker ends at once with exit status 3, or with "report"
// first says what describe_worker() sees.
[[maybe_unused]] const int kServed = [] {
  const char* mode = std::getenv("MLK_TEST_WORKER_SERVER");
  if (mode == nullptr) return 0;
  std::thread([] {
    for (;;) std::this_thread::sleep_for(1h);
  }).detach();
  const bool report = std::string(mode) == "report";
  std::_Exit(serve_workers([report](WorkerChannel& channel, const Status& set_up) {
    if (report) (void)channel.send('R', set_up ? describe_worker() : set_up.error().to_string());
    std::_Exit(3);
  }));
}();

// This test executable as the worker server, serving in `mode` ("report" or
// any other); the mode is cleared again however the test ends.
struct ServedHere {
  explicit ServedHere(const char* mode) {
    ::setenv("MLK_TEST_WORKER_SERVER", mode, 1);
    server.set_command({"/proc/self/exe"});
  }
  ~ServedHere() { ::unsetenv("MLK_TEST_WORKER_SERVER"); }
  ServedHere(const ServedHere&) = delete;
  ServedHere& operator=(const ServedHere&) = delete;
  WorkerServer server;
};

TEST(WorkerProcesses, EveryWorkersEndIsToldWhateverThreadsTheServerRuns) {
  ServedHere served("1");
  for (int round = 0; round < 20; ++round) {
    auto worker = served.server.start_worker();
    ASSERT_TRUE(worker) << worker.error().to_string();
    // Generous: an end that is never told answers nothing.
    auto got = worker->receive(WorkerProcess::Clock::now() + 30s, 4096);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(got->message);
    EXPECT_EQ(got->ended.value_or("nothing by the deadline"), "exit status 3") << "round " << round;
  }
}

// A worker keeps none of the program's standard streams (its standard error
// may be a log file): all three lead to /dev/null. And it was forked by a
// process with one thread, although the process started as the server runs
// a library's thread beside its own.
TEST(WorkerProcesses, AWorkerHoldsNoStandardStreamOfTheProgramAndComesFromASingleThread) {
  ServedHere served("report");
  for (int round = 0; round < 3; ++round) {
    auto worker = served.server.start_worker();
    ASSERT_TRUE(worker) << worker.error().to_string();
    auto got = worker->receive(WorkerProcess::Clock::now() + 30s, 4096);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(got->message) << got->ended.value_or("nothing by the deadline");
    EXPECT_EQ(got->message->payload, "0=/dev/null 1=/dev/null 2=/dev/null server threads 1");
  }
}

// The program holds each worker by the pidfd the server opened when it forked
// it, before it could reap it: a worker that has ended and been reaped by the
// time the program looks is still known as ended, and stopping it signals
// nobody (its process id is never looked up again, so another process that
// has taken it meanwhile is safe).
TEST(WorkerProcesses, AWorkerReapedBeforeTheProgramLooksIsStillHeldAndStopsWithoutASignal) {
  ServedHere served("1");
  auto worker = served.server.start_worker();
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
}

// kill() from another thread (a stop of the console's queries) while the
// owner stops the worker: kill() never reaches a descriptor that stop() has
// closed, whose number the next socket made here takes.
TEST(WorkerProcesses, KillFromAnotherThreadNeverReachesADescriptorStopClosed) {
  ServedHere served("1");
  for (int round = 0; round < 20; ++round) {
    auto worker = served.server.start_worker();
    ASSERT_TRUE(worker) << worker.error().to_string();
    std::atomic<bool> done{false};
    std::thread killer([&] {
      while (!done) worker->kill();
    });
    worker->stop();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::this_thread::sleep_for(2ms);
    done = true;
    killer.join();
    char got = 0;
    EXPECT_EQ(::send(pair[0], "x", 1, MSG_NOSIGNAL), 1) << "round " << round;
    EXPECT_EQ(::recv(pair[1], &got, 1, MSG_DONTWAIT), 1) << "round " << round;
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace mlk::platform
