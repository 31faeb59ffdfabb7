// Worker processes: short-lived processes of this program that each do one
// piece of work which must not be able to take the program down.
//
// A worker is forked from a server process (this program started once with
// the command given to WorkerServer::set_command, which runs
// serve_workers): the server loads the program and then only forks, so a
// new worker starts in about a millisecond, already loaded, and shares
// nothing with the program but its channel. The server ends when the
// program's side of its control channel closes; a worker ends when it is
// done, when it is stopped, or when the program closes its channel.
//
// Channels carry messages: one kind byte, a u64 little-endian length, the
// payload. Kind 'X' belongs to this layer: once a worker has ended the
// server writes how it ended ("exit status N", or the signal's name such as
// "SIGSEGV").
//
// Program side:
// - WorkerServer::start_worker(): a new worker with its channel (the server
//   is started first when there is none, and again when it has gone). The
//   server opens a pidfd of each worker the moment it forks it and hands it
//   over with its answer, so the program holds the worker itself, never a
//   process id that could be reused once the worker has gone.
//   Failure: "starting {command}: {reason}" or "no worker command is set".
// - WorkerProcess::send(kind, payload); receive(deadline, max_payload): the
//   worker's next message, or how it ended (also when its channel closed
//   without a word: "ended"), or nothing by the deadline. A message longer
//   than max_payload is refused: the worker is stopped and counted as
//   ended ("an unreadable answer"). kill() ends the worker and returns at
//   once; it may be called from another thread while one receive()s or
//   stop()s, and a receive() then answers how it ended. stop() ends the
//   worker (SIGKILL through its pidfd, so never another process), waits
//   until it has gone (and with it every file lock it held), however long
//   the kernel keeps it (after 10 s it says on standard error that it is
//   still waiting), and closes the channel; the destructor stops it too.
// Worker side:
// - serve_workers(work, setup): the server's main: forks one worker per
//   request; each runs setup() first, while it has a single thread, then
//   work(channel, what setup answered), and then exits. Returns when the
//   program closes the control channel.
// - watch_resident_growth(bytes, exceeded): a thread that samples the
//   process's resident memory every few milliseconds and calls `exceeded`
//   once it has grown by more than `bytes` (a burst may pass the mark by
//   what it allocates between two samples).
// - set_default_thread_stack(bytes), run_with_stack(bytes, fn): threads
//   with stacks of a chosen size, for code that recurses deeply.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mlk::platform {

struct WorkerMessage {
  char kind = 0;
  std::string payload;
};

// The message framing of worker channels.
std::string encode_worker_message(char kind, std::string_view payload);
// The framing's integers, 8 bytes little-endian; also for what messages
// carry. read_u64_le reads the first 8 bytes of `bytes`, which must have them.
void append_u64_le(std::string& out, std::uint64_t v);
std::uint64_t read_u64_le(std::string_view bytes);

class WorkerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  struct Received {
    std::optional<WorkerMessage> message;  // the worker's next message
    std::optional<std::string> ended;      // how the worker ended
    // Neither: nothing by the deadline.
  };

  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  Status send(char kind, std::string_view payload);
  Result<Received> receive(Clock::time_point deadline, std::size_t max_payload);
  void kill();
  void stop();
  // Whether the worker is held by a pidfd (false only where the kernel has
  // none; kill() then shuts its channel, which ends it too).
  bool held() const { return pidfd_ >= 0; }

 private:
  friend class WorkerServer;
  WorkerProcess(int channel, int pidfd) : channel_(channel), pidfd_(pidfd) {}
  // The first complete message in buffer_, taking 'X' on the way.
  std::optional<Received> take_message(std::size_t max_payload);

  // Guards the two descriptors between kill() and stop(); its own for each
  // object, so that a moved-from one can still be stopped.
  std::unique_ptr<std::mutex> fds_mu_ = std::make_unique<std::mutex>();
  int channel_ = -1;
  int pidfd_ = -1;
  std::string buffer_;
};

class WorkerServer {
 public:
  WorkerServer() = default;
  ~WorkerServer();
  WorkerServer(const WorkerServer&) = delete;
  WorkerServer& operator=(const WorkerServer&) = delete;

  // Stops using the current server (it ends once it sees its channel
  // close); the next worker comes from a server started with `argv`.
  void set_command(std::vector<std::string> argv);
  Result<WorkerProcess> start_worker();

 private:
  Status start_server();
  void drop_server();

  std::mutex mu_;
  std::vector<std::string> command_;
  pid_t server_pid_ = -1;
  int control_ = -1;
};

// The worker's side of its channel.
class WorkerChannel {
 public:
  explicit WorkerChannel(int fd) : fd_(fd) {}
  Status send(char kind, std::string_view payload);
  // The next message (blocking); none once the program has closed the
  // channel.
  std::optional<WorkerMessage> receive();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffer_;
};

// What a worker runs first, alone in its process; its failure is handed to
// the work, which answers it.
using WorkerSetup = std::function<Status()>;
using WorkerWork = std::function<void(WorkerChannel&, const Status& setup)>;

int serve_workers(const WorkerWork& work, const WorkerSetup& setup = {});

// Watches the calling process's resident memory from a thread of its own:
// once it has grown by more than `bytes` over what it is now, `exceeded`
// runs on that thread, once.
Status watch_resident_growth(std::uint64_t bytes, std::function<void()> exceeded);

// The stack size of every thread the process starts from now on without
// choosing one (libraries' threads among them).
Status set_default_thread_stack(std::size_t bytes);

// Runs fn on a new thread with a stack of `bytes` and waits for it; the
// error when the thread cannot be started.
Status run_with_stack(std::size_t bytes, const std::function<void()>& fn);

}  // namespace mlk::platform
