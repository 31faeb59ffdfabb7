#include "platform/worker_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace mlk::platform {

namespace {

// The server's control channel, and each worker's channel, in their process.
constexpr int kChannelFd = 3;
constexpr std::size_t kHeader = 9;

std::string errno_text(int e) { return std::strerror(e); }

// Through the system calls: glibc 2.36's <sys/pidfd.h> is not usable from
// C++ (its declarations lack C linkage).
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void kill_by_pidfd(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// The first message of `buffer`, taken out of it: none while incomplete;
// `too_long` when its length is over `max_payload`.
std::optional<WorkerMessage> take(std::string& buffer, std::size_t max_payload, bool& too_long) {
  too_long = false;
  if (buffer.size() < kHeader) return std::nullopt;
  const std::uint64_t length = read_u64_le(std::string_view(buffer).substr(1));
  if (length > max_payload) {
    too_long = true;
    return std::nullopt;
  }
  if (buffer.size() - kHeader < length) {
    buffer.reserve(kHeader + length);
    return std::nullopt;
  }
  WorkerMessage m{buffer[0], buffer.substr(kHeader, length)};
  buffer.erase(0, kHeader + length);
  return m;
}

std::string describe_end(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// A message of one byte with room for one descriptor: the server's requests.
struct FdMessage {
  explicit FdMessage(char b) : byte(b) {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

// The descriptor a message of FdMessage carries, or -1.
int carried_fd(FdMessage& m) {
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c != nullptr; c = CMSG_NXTHDR(&m.msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    }
  }
  return fd;
}

// Puts `fd` into the message (none for -1).
void carry_fd(FdMessage& m, int fd) {
  if (fd < 0) {
    m.msg.msg_control = nullptr;
    m.msg.msg_controllen = 0;
    return;
  }
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
}

ssize_t send_fd_message(int socket, FdMessage& m) {
  ssize_t n = -1;
  do {
    n = ::sendmsg(socket, &m.msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The server's answers to a request for a worker: started (with its pidfd,
// where the kernel has pidfds), or not started.
constexpr char kStarted = 'W';
constexpr char kNotStarted = 'N';
// How long the program waits for that answer before it takes the server for
// gone.
constexpr int kServerAnswerMs = 10'000;
// How long stop() waits for a killed worker before it says it is still
// waiting.
constexpr int kStopReportMs = 10'000;

// Ends the calling worker as soon as the program closes its channel: it no
// longer waits for the answer, or it has ended.
void exit_when_abandoned(int fd) {
  std::thread([fd] {
    for (;;) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, -1) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ::_exit(0);
    }
  }).detach();
}

// Points the worker's standard input, output and error at /dev/null: the
// program's standard error may be a file (a log), and the worker holds no
// descriptor it could write to but its channel. What a worker has to say
// goes over the channel, and how it ended the server tells.
Status quiet_standard_streams() {
  const int read_end = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int write_end = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool done = read_end >= 0 && write_end >= 0;
  const int open_errno = errno;
  if (done) {
    done = ::dup2(read_end, STDIN_FILENO) == STDIN_FILENO && ::dup2(write_end, STDOUT_FILENO) == STDOUT_FILENO &&
           ::dup2(write_end, STDERR_FILENO) == STDERR_FILENO;
  }
  const int dup_errno = errno;
  if (read_end >= 0) ::close(read_end);
  if (write_end >= 0) ::close(write_end);
  if (!done) {
    // Nothing keeps the program's descriptors then.
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    return Error("the worker's standard streams: " +
                 errno_text(read_end >= 0 && write_end >= 0 ? dup_errno : open_errno));
  }
  return ok();
}

// In a new worker, forked by the server: its channel at kChannelFd, its
// standard streams on /dev/null, nothing else of the server's; its signals
// are the server's, which was started with none blocked and every one at
// its default, and changes neither.
[[noreturn]] void run_worker(int channel, const WorkerWork& work, const WorkerSetup& setup) {
  ::dup2(channel, kChannelFd);
  ::close_range(kChannelFd + 1, ~0U, 0);
  WorkerChannel ch(kChannelFd);
  // While this is the process's only thread.
  Status set_up = quiet_standard_streams();
  if (set_up && setup) set_up = setup();
  exit_when_abandoned(kChannelFd);
  work(ch, set_up);
  ::_exit(0);
}

}  // namespace

void append_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t read_u64_le(std::string_view bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return v;
}

std::string encode_worker_message(char kind, std::string_view payload) {
  std::string out(1, kind);
  append_u64_le(out, payload.size());
  out.append(payload);
  return out;
}

// ---- WorkerProcess ---------------------------------------------------------

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : channel_(std::exchange(other.channel_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      buffer_(std::move(other.buffer_)) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    stop();
    std::lock_guard g(*fds_mu_);
    channel_ = std::exchange(other.channel_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

WorkerProcess::~WorkerProcess() { stop(); }

void WorkerProcess::kill() {
  // Under the lock: stop() cannot close a descriptor (whose number could
  // then be reused) while it is used here.
  std::lock_guard g(*fds_mu_);
  if (pidfd_ >= 0) {
    kill_by_pidfd(pidfd_);
  } else if (channel_ >= 0) {
    // Not held: a worker ends once its channel is shut.
    ::shutdown(channel_, SHUT_RDWR);
  }
}

void WorkerProcess::stop() {
  int pidfd = -1;
  int channel = -1;
  {
    std::lock_guard g(*fds_mu_);
    pidfd = std::exchange(pidfd_, -1);
    channel = std::exchange(channel_, -1);
  }
  if (pidfd >= 0) {
    kill_by_pidfd(pidfd);
    // Gone, with every file lock it held, before this returns: SIGKILL
    // cannot be caught or ignored, so only the kernel can keep the worker
    // (a process in an uninterruptible wait, say on a file system that no
    // longer answers). Returning before it has gone would let the caller
    // take a file the worker still locks, so this waits as long as it
    // takes, and says so once.
    bool told = false;
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kStopReportMs);
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
      if (ready == 0 && !told) {
        std::fprintf(stderr, "a worker process has not ended %d s after it was killed; waiting for it\n",
                     kStopReportMs / 1000);
        told = true;
      }
    }
    ::close(pidfd);
  }
  // A worker not held by a pidfd ends once it sees its channel close.
  if (channel >= 0) ::close(channel);
}

Status WorkerProcess::send(char kind, std::string_view payload) {
  if (channel_ < 0) return Error("the worker has been stopped");
  if (Status st = send_all(channel_, encode_worker_message(kind, payload)); !st) {
    return Error("writing to the worker: " + st.error().to_string());
  }
  return ok();
}

std::optional<WorkerProcess::Received> WorkerProcess::take_message(std::size_t max_payload) {
  for (;;) {
    bool too_long = false;
    std::optional<WorkerMessage> m = take(buffer_, std::max<std::size_t>(max_payload, 4096), too_long);
    if (too_long) {
      stop();
      return Received{std::nullopt, std::string("an unreadable answer")};
    }
    if (!m) return std::nullopt;
    if (m->kind == 'X') return Received{std::nullopt, std::move(m->payload)};
    return Received{std::move(m), std::nullopt};
  }
}

Result<WorkerProcess::Received> WorkerProcess::receive(Clock::time_point deadline, std::size_t max_payload) {
  for (;;) {
    if (auto r = take_message(max_payload)) return *r;
    if (channel_ < 0) return Received{std::nullopt, std::string("ended")};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Received{};
    pollfd p{channel_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error("waiting for the worker: " + errno_text(errno));
    }
    if (ready == 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(channel_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ECONNRESET) return Error("reading from the worker: " + errno_text(errno));
    }
    if (n <= 0) {
      // Closed by every writer: the worker and the server have both let go.
      if (auto r = take_message(max_payload)) return *r;
      return Received{std::nullopt, std::string("ended")};
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- WorkerServer ----------------------------------------------------------

WorkerServer::~WorkerServer() { drop_server(); }

void WorkerServer::set_command(std::vector<std::string> argv) {
  std::lock_guard g(mu_);
  drop_server();
  command_ = std::move(argv);
}

void WorkerServer::drop_server() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
  if (server_pid_ > 0) {
    // Its workers are not its to end: each ends with its own channel.
    ::kill(server_pid_, SIGKILL);
    while (::waitpid(server_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  server_pid_ = -1;
}

Status WorkerServer::start_server() {
  const std::string program = command_.front();
  auto failed = [&](const std::string& why) { return Error("starting " + program + ": " + why); };
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return failed(errno_text(errno));
  // The server's end goes above the standard descriptors first: a dup2 onto
  // its own number would keep close-on-exec.
  const int server_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  const int dup_errno = errno;
  ::close(ends[1]);
  if (server_end < 0) {
    ::close(ends[0]);
    return failed(errno_text(dup_errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, server_end, kChannelFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kChannelFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = command_;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(server_end);
  if (rc != 0) {
    ::close(ends[0]);
    return failed(errno_text(rc));
  }
  server_pid_ = pid;
  control_ = ends[0];
  return ok();
}

Result<WorkerProcess> WorkerServer::start_worker() {
  std::lock_guard g(mu_);
  if (command_.empty()) return Error("no worker command is set");
  for (int attempt = 0;; ++attempt) {
    if (control_ < 0) MLK_TRY(start_server());
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return Error("starting a worker: " + errno_text(errno));
    }
    FdMessage request('F');
    carry_fd(request, ends[1]);
    const ssize_t sent = send_fd_message(control_, request);
    int failure = sent == 1 ? 0 : errno;
    ::close(ends[1]);
    if (sent == 1) {
      // The server's answer, with the worker's pidfd; requests are made one
      // at a time (under mu_), so this answer is this worker's.
      FdMessage answer(0);
      pollfd p{control_, POLLIN, 0};
      int ready = 0;
      while ((ready = ::poll(&p, 1, kServerAnswerMs)) < 0 && errno == EINTR) {
      }
      ssize_t n = -1;
      if (ready > 0) {
        do {
          n = ::recvmsg(control_, &answer.msg, MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
      }
      const int pidfd = n == 1 ? carried_fd(answer) : -1;
      if (n == 1 && (answer.byte == kStarted || answer.byte == kNotStarted)) {
        // Not started: the server has told the channel why ('X').
        return WorkerProcess(ends[0], pidfd);
      }
      if (pidfd >= 0) ::close(pidfd);
      failure = ready == 0 ? ETIMEDOUT : n == 0 ? EPIPE : errno;
    }
    ::close(ends[0]);
    // The server has gone (it was ended from outside) or no longer answers:
    // once more with a new one.
    drop_server();
    if (attempt > 0) return Error("starting a worker: " + errno_text(failure));
  }
}

// ---- The worker's side -----------------------------------------------------

Status WorkerChannel::send(char kind, std::string_view payload) {
  return send_all(fd_, encode_worker_message(kind, payload));
}

std::optional<WorkerMessage> WorkerChannel::receive() {
  for (;;) {
    bool too_long = false;
    if (auto m = take(buffer_, SIZE_MAX, too_long)) return m;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

// -1 in the child that serves; in the process that started as the server,
// once that child has ended, its exit status (1 when it could not be
// started).
int serve_from_a_single_thread() {
  const pid_t server = ::fork();
  if (server == 0) return -1;
  // The control channel is the child's alone: the program sees it close
  // when the child ends.
  ::close(kChannelFd);
  if (server < 0) return 1;
  int status = 0;
  while (::waitpid(server, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int serve_workers(const WorkerWork& work, const WorkerSetup& setup) {
  // A crash writes no core file, in the server or a worker.
  rlimit no_core{};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Workers are forked from a process with a single thread. Libraries
  // loaded with the program start threads of their own before main
  // (WebKit's allocator starts its heap scavenger), and every fork made
  // beside such a thread copies whatever it is half-way through. So the
  // process started as the server forks once, here, and only waits; its
  // child, whose only thread is this one, serves. That one fork can copy
  // only the scavenger's own state, of a heap that neither the server nor
  // its workers use.
  if (const int served = serve_from_a_single_thread(); served >= 0) return served;
  // Each worker's end is seen through a pidfd of its own, not through
  // SIGCHLD, which a thread other than the server's would not see.
  struct Child {
    int channel = -1;  // kept to tell the program how the worker ended
    int pidfd = -1;    // -1 where the kernel has no pidfds: polled for instead
  };
  std::map<pid_t, Child> children;
  // Tells the program how a worker ended, and lets go of its channel. Never
  // blocks: a worker that ended has left its answer, if any, ahead of this;
  // when the program has not read it yet and no room is left, the program
  // learns of the end by the channel's close alone.
  auto tell_end = [](int channel, const std::string& how) {
    const std::string frame = encode_worker_message('X', how);
    (void)::send(channel, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(channel);
  };
  auto reap = [&] {
    int status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = children.find(pid);
      if (it == children.end()) continue;
      tell_end(it->second.channel, describe_end(status));
      if (it->second.pidfd >= 0) ::close(it->second.pidfd);
      children.erase(it);
    }
  };
  std::vector<pollfd> polled;
  for (;;) {
    polled.assign(1, pollfd{kChannelFd, POLLIN, 0});
    bool unwatched = false;
    for (const auto& [pid, child] : children) {
      if (child.pidfd >= 0) {
        polled.push_back(pollfd{child.pidfd, POLLIN, 0});
      } else {
        unwatched = true;
      }
    }
    if (::poll(polled.data(), polled.size(), unwatched ? 50 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Every turn, whatever woke the loop.
    reap();
    if ((polled[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    FdMessage request(0);
    const ssize_t n = ::recvmsg(kChannelFd, &request.msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program has gone
    const int channel = carried_fd(request);
    if (channel < 0) continue;
    const pid_t pid = ::fork();
    if (pid == 0) run_worker(channel, work, setup);
    if (pid < 0) {
      tell_end(channel, "not started: " + errno_text(errno));
      FdMessage answer(kNotStarted);
      carry_fd(answer, -1);
      (void)send_fd_message(kChannelFd, answer);
      continue;
    }
    // Opened before this loop can reap the worker, so it names the worker
    // even when it has ended already (it is then readable at once); the
    // program gets a copy with the answer.
    const int pidfd = open_pidfd(pid);
    children[pid] = Child{channel, pidfd};
    FdMessage answer(kStarted);
    carry_fd(answer, pidfd);
    (void)send_fd_message(kChannelFd, answer);
  }
  for (auto& [pid, child] : children) {
    ::close(child.channel);
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
  return 0;
}

Status watch_resident_growth(std::uint64_t bytes, std::function<void()> exceeded) {
  // Resident pages, the second field; read again with each pread.
  const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (statm < 0) return Error("watching the memory: " + errno_text(errno));
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto resident = [statm, page]() -> std::uint64_t {
    char text[128];
    const ssize_t n = ::pread(statm, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    char* rest = nullptr;
    (void)std::strtoull(text, &rest, 10);
    return std::strtoull(rest, nullptr, 10) * page;
  };
  const std::uint64_t start = resident();
  if (start == 0) {
    ::close(statm);
    return Error("watching the memory: the resident size cannot be read");
  }
  try {
    std::thread([statm, start, bytes, resident, exceeded = std::move(exceeded)] {
      while (resident() <= start + bytes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(statm);
      exceeded();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(statm);
    return Error(std::string("watching the memory: ") + e.what());
  }
  return ok();
}

Status set_default_thread_stack(std::size_t bytes) {
  pthread_attr_t attr;
  if (const int e = ::pthread_attr_init(&attr); e != 0) return Error("setting the thread stack size: " + errno_text(e));
  int e = ::pthread_attr_setstacksize(&attr, bytes);
  if (e == 0) e = ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
  if (e != 0) return Error("setting the thread stack size: " + errno_text(e));
  return ok();
}

Status run_with_stack(std::size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (const int e = ::pthread_attr_init(&attr); e != 0) return Error("starting a thread: " + errno_text(e));
  pthread_t thread{};
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int e = ::pthread_attr_setstacksize(&attr, bytes);
  if (e == 0) e = ::pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  ::pthread_attr_destroy(&attr);
  if (e != 0) return Error("starting a thread: " + errno_text(e));
  ::pthread_join(thread, nullptr);
  return ok();
}

}  // namespace mlk::platform
