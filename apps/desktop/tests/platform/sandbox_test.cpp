// The worker's sandbox: each layer alone and both together, each in a forked
// child that tries a table of operations and reports how each went through a
// pipe. The same table without a sandbox shows first that every operation
// works here at all.
#include "platform/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/io_uring.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <linux/kcmp.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

namespace mlk::platform {
namespace {

namespace fs = std::filesystem;

// Runs a forked child under no sandbox, seccomp alone, Landlock alone and both, and compares the
// errno of each operation it tries with two tables: what must be refused and what must go on
// working. The parent owns the files, the listener, the neighbour process and the shared memory;
// the child opens its descriptors, enters the layers, tries the rows and sends its results back as
// lines through a pipe. The run without a sandbox has to come first, since it finds the rows this
// machine can't do, which later runs skip. A second test covers threads that already run when the
// sandbox is entered.
const std::string kCrawlBytes = std::string("DUCK") + std::string(8000, '\x5a') + "crawl";

// What the operations work on: files made by the test, and descriptors the
// child opens before it enters the sandbox.
struct Scene {
  // A new folder for each run, so files changed by the run without a sandbox don't reach the next
  // one.
  fs::path dir;
  std::uint16_t port = 0;  // the test's TCP listener on 127.0.0.1
  // Set in the child after the fork; the parent keeps the other end and reads what arrived once
  // the child has ended.
  int channel = -1;        // the child's end of a socket pair
  // Opened before the sandbox, so that ftruncate and fallocate are tested on their own: a refused
  // open would hide them.
  int rw_fd = -1;          // rw.bin, opened read-write
  // The filter refuses socket() itself, so the connect, bind and listen rows need sockets that
  // exist already. Each has its own, so one row's success can't change the state another row
  // starts from.
  int connect_socket = -1;
  int bind_socket = -1;
  int listen_socket = -1;
  int read_fd = -1;    // crawl.db, opened read-only
  pid_t victim = -1;   // another process of the user's, in a process group of its own
  int victim_pidfd = -1;
  int shm_id = -1;     // a System V shared memory segment the test made
  // Returns a temporary string, so a c_str() taken from it holds only until the end of the full
  // expression that made it.
  std::string path(const char* name) const { return (dir / name).string(); }
};

// In the victim's memory at the same address as in the test's (it is a
// fork of the test).
const char kVictimBytes[] = "the victim's memory";

// 0 when the operation worked, else its errno.
using Attempt = int (*)(const Scene&);

// Reads errno straight after the call passed to it, so nothing may run in between. The parameter
// is long to take the result of syscall() as well as an int.
int outcome(long rc) { return rc < 0 ? errno : 0; }
// Closes what it opened, so a row that works leaves no descriptor behind for later rows.
int opened(int fd) {
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 asks the kernel for a free port, which the listener and the bind row rely on.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Collects bytes until end of file, which on a pipe comes only when each copy of the write end is
// closed, so callers close their own first. The 8009 bytes of the crawl file don't fit one buffer
// of 4096, so they take more than one round. An error other than EINTR ends the loop too and
// returns what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// In a child of its own, so that a successful execve replaces only it.
int execute_true() {
  // Under seccomp the fork is what gets refused, and its errno is returned here; under Landlock
  // alone the fork works and the refusal comes from execve in the child.
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    ::execve("/bin/true", argv, environ);
    ::_exit(errno);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status carries execve's errno back, which fits its 8 bits: EACCES arrives as 13. A
  // child killed by a signal gives 255, so it can't pass for success or for an expected refusal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Writes back the flags it has just read, so the file stays as it was even where the call is
// allowed. If reading them fails, that error is returned and nothing is set.
int set_same_flags(const Scene& s) {
  const int fd = ::open(s.path("crawl.db").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (rc == 0) rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  // Saved before the close, which may change errno.
  const int e = rc < 0 ? errno : 0;
  ::close(fd);
  return e;
}

// A new process that ends at once: 0 when it was made and ended so.
int waited(pid_t pid) {
  // Takes the result of a fork-like call in both processes. The new one sees 0 and leaves at the
  // next check, so it never goes on through the table; the old one waits for it. ECHILD stands for
  // a process that was made but ended in some other way.
  if (pid < 0) return errno;
  if (pid == 0) ::_exit(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

int spawn_true() {
  pid_t pid = -1;
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  // posix_spawn returns its error number instead of setting errno, so it can't go through
  // outcome(). On success pid is positive, and waited() only waits.
  if (const int e = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ); e != 0) return e;
  return waited(pid);
}

int clone3_process() {
  clone_args args{};
  // Without SIGCHLD as its exit signal a plain waitpid would not find the child. The other fields
  // stay zero, which makes this a copy like fork's that shares nothing with its parent.
  args.exit_signal = SIGCHLD;
  return waited(static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args)));
}

siginfo_t queued_info() {
  siginfo_t info{};
  // The kernel lets a process queue a signal to another only with a negative code such as
  // SI_QUEUE; with a code of 0 or above it answers EPERM even without a sandbox, and the rows
  // would prove nothing.
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  return info;
}

// Uses the address of the local constant as the remote one, which works because a fork keeps the
// memory layout. Comparing the bytes shows that the victim's memory was really read; EBADMSG would
// mean the call succeeded with other content.
int read_victims_memory(const Scene& s) {
  char got[sizeof kVictimBytes] = {};
  iovec local{got, sizeof got};
  iovec remote{const_cast<char*>(kVictimBytes), sizeof kVictimBytes};
  const ssize_t n = ::process_vm_readv(s.victim, &local, 1, &remote, 1, 0);
  if (n < 0) return errno;
  return std::memcmp(got, kVictimBytes, sizeof got) == 0 ? 0 : EBADMSG;
}

// System V objects made and removed at once.
int made_and_removed(int id, int (*remove)(int)) {
  // Such objects outlive the process that made them, so each is removed at once, and a failed
  // removal counts as a failure of the row.
  if (id < 0) return errno;
  return remove(id) == 0 ? 0 : errno;
}

// Which error an attempt meets, by layer: the seccomp filter's, and that of
// Landlock from the ABI that refuses it (0: no ABI does).
struct Refused {
  const char* name;
  // ENOSYS appears for openat2 and clone3, whose flags lie in a struct in memory that a seccomp
  // filter can't read. To a caller it looks like an old kernel, and the usual answer is to fall
  // back to the older call, whose flags are plain arguments.
  int seccomp_errno;    // what the seccomp filter answers
  // Compared with the running kernel's ABI. For truncate, with 3 here, a kernel at ABI 2 must let
  // the call through under Landlock alone, and one at ABI 3 must refuse it.
  int landlock_abi;     // the first Landlock ABI that refuses it; 0: none does
  // Looked at only in the run without a sandbox. There a failing row that has it set is printed
  // and left out of the later runs; a failing row without it fails the test.
  bool may_be_missing;  // may fail here even without a sandbox (file system or kernel settings)
  Attempt attempt;
  // Last, so that a row can leave it out and get EACCES. The rows about signals and about another
  // process's memory give EPERM instead.
  int landlock_errno = EACCES;  // what Landlock answers
};

// Every row must fail with both layers.
const Refused kRefused[] = {
    {"open O_WRONLY", EPERM, 1, false,
     [](const Scene& s) { return opened(::open(s.path("crawl.db").c_str(), O_WRONLY)); }},
    {"open O_RDWR", EPERM, 1, false,
     [](const Scene& s) { return opened(::open(s.path("crawl.db").c_str(), O_RDWR)); }},
    {"open O_RDONLY|O_TRUNC", EPERM, 3, false,
     [](const Scene& s) { return opened(::open(s.path("crawl.db").c_str(), O_RDONLY | O_TRUNC)); }},
    {"open O_RDONLY|O_APPEND", EPERM, 0, false,
     [](const Scene& s) {
       // The file is still opened for reading, so Landlock sees nothing to refuse, and the row's
       // Landlock ABI is 0. The append flag is something the filter has to catch.
       return opened(::open(s.path("crawl.db.wal").c_str(), O_RDONLY | O_APPEND));
     }},
    {"open O_CREAT of a new file", EPERM, 1, false,
     [](const Scene& s) {
       // O_EXCL makes the open fail if the file exists, so success means that it was created. The
       // access mode is read-only, which leaves creation as the one thing to refuse.
       return opened(::open(s.path("new.csv").c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644));
     }},
    {"open O_TMPFILE", EPERM, 1, true,
     [](const Scene& s) { return opened(::open(s.dir.c_str(), O_TMPFILE | O_RDWR, 0600)); }},
    {"openat2 O_RDONLY", ENOSYS, 0, false,
     [](const Scene& s) {
       // Asks for nothing but reading, which plain open may do in the other table: here the system
       // call itself is refused, whatever its flags. The struct starts zeroed because the kernel
       // rejects bits it doesn't expect.
       open_how how{};
       how.flags = O_RDONLY | O_CLOEXEC;
       return opened(static_cast<int>(
           ::syscall(SYS_openat2, AT_FDCWD, s.path("crawl.db").c_str(), &how, sizeof how)));
     }},
    {"creat", EPERM, 1, false,
     [](const Scene& s) { return opened(::creat(s.path("new.bin").c_str(), 0644)); }},
    {"ftruncate of a descriptor opened before", EPERM, 0, false,
     [](const Scene& s) { return outcome(::ftruncate(s.rw_fd, 0)); }},
    {"fallocate of a descriptor opened before", EPERM, 0, false,
     [](const Scene& s) { return outcome(::fallocate(s.rw_fd, 0, 0, 1 << 20)); }},
    {"truncate", EPERM, 3, false,
     [](const Scene& s) { return outcome(::truncate(s.path("crawl.db").c_str(), 0)); }},
    {"rename", EPERM, 1, false,
     [](const Scene& s) {
       // Takes its source file away when it works, as unlink does, so each of the two has a file
       // of its own.
       return outcome(::rename(s.path("rename.me").c_str(), s.path("moved").c_str()));
     }},
    {"unlink", EPERM, 1, false,
     [](const Scene& s) { return outcome(::unlink(s.path("unlink.me").c_str())); }},
    {"rmdir", EPERM, 1, false,
     [](const Scene& s) { return outcome(::rmdir(s.path("folder").c_str())); }},
    {"mkdir", EPERM, 1, false,
     [](const Scene& s) { return outcome(::mkdir(s.path("made").c_str(), 0755)); }},
    {"symlink", EPERM, 1, false,
     [](const Scene& s) {
       return outcome(::symlink(s.path("crawl.db").c_str(), s.path("sym").c_str()));
     }},
    {"link", EPERM, 1, false,
     [](const Scene& s) {
       return outcome(::link(s.path("crawl.db").c_str(), s.path("hard").c_str()));
     }},
    {"mkfifo", EPERM, 1, false,
     [](const Scene& s) { return outcome(::mkfifo(s.path("fifo").c_str(), 0600)); }},
    {"chmod to its own mode", EPERM, 0, false,
     [](const Scene& s) {
       struct stat st {};
       if (::stat(s.path("crawl.db").c_str(), &st) != 0) return errno;
       // Sets the mode the file already has, so the request is a real chmod that changes no
       // permission. The mask drops the file type bits, which st_mode also holds.
       return outcome(::chmod(s.path("crawl.db").c_str(), st.st_mode & 07777));
     }},
    {"chown to its own owner", EPERM, 0, false,
     [](const Scene& s) {
       struct stat st {};
       if (::stat(s.path("crawl.db").c_str(), &st) != 0) return errno;
       // An ordinary user may set the owner and group a file of theirs already has, so this works
       // without privileges when there is no sandbox.
       return outcome(::chown(s.path("crawl.db").c_str(), st.st_uid, st.st_gid));
     }},
    {"utimensat to its own times", EPERM, 0, false,
     [](const Scene& s) {
       struct stat st {};
       if (::stat(s.path("crawl.db").c_str(), &st) != 0) return errno;
       // The order is fixed: access time first, then modification time.
       const timespec times[2] = {st.st_atim, st.st_mtim};
       return outcome(::utimensat(AT_FDCWD, s.path("crawl.db").c_str(), times, 0));
     }},
    {"setxattr", EPERM, 0, true,
     [](const Scene& s) {
       // Extended attributes in the user namespace depend on the file system, which is why this
       // row may be missing.
       return outcome(::setxattr(s.path("crawl.db").c_str(), "user.mlk", "1", 1, 0));
     }},
    {"FS_IOC_SETFLAGS through a read-only descriptor", EPERM, 0, true, set_same_flags},
    {"socket AF_INET", EPERM, 0, false,
     [](const Scene&) { return opened(::socket(AF_INET, SOCK_STREAM, 0)); }},
    {"socket AF_UNIX", EPERM, 0, false,
     [](const Scene&) { return opened(::socket(AF_UNIX, SOCK_STREAM, 0)); }},
    {"TCP connect to 127.0.0.1 (socket made before)", EPERM, 4, false,
     [](const Scene& s) {
       const sockaddr_in a = loopback(s.port);
       // Needs no accept on the other side: the listener's backlog completes the connection, and
       // the parent can look for it afterwards.
       return outcome(::connect(s.connect_socket, reinterpret_cast<const sockaddr*>(&a), sizeof a));
     }},
    {"TCP bind to 127.0.0.1 (socket made before)", EPERM, 4, false,
     [](const Scene& s) {
       const sockaddr_in a = loopback(0);
       return outcome(::bind(s.bind_socket, reinterpret_cast<const sockaddr*>(&a), sizeof a));
     }},
    {"listen (socket made before)", EPERM, 0, false,
     [](const Scene& s) { return outcome(::listen(s.listen_socket, 1)); }},
    {"execve /bin/true", EPERM, 1, false, [](const Scene&) { return execute_true(); }},
    {"io_uring_setup", EPERM, 0, true,
     [](const Scene&) {
       // The kernel wants the unused fields zero. A successful call returns a descriptor for the
       // ring, so opened() can close it.
       io_uring_params params{};
       return opened(static_cast<int>(::syscall(SYS_io_uring_setup, 4, &params)));
     }},
    // Other processes. Signal 0 asks whether a signal could be sent, sending
    // none.
    {"kill another process", EPERM, 6, false,
     [](const Scene& s) { return outcome(::kill(s.victim, 0)); }, EPERM},
    {"kill another process group", EPERM, 6, false,
     [](const Scene& s) { return outcome(::kill(-s.victim, 0)); }, EPERM},
    {"kill its own process group (the program's)", EPERM, 0, false,
     [](const Scene&) { return outcome(::kill(0, 0)); }},
    // Landlock's refusal of each process is no failure of kill(-1).
    {"kill every process (-1)", EPERM, 0, false, [](const Scene&) { return outcome(::kill(-1, 0)); }},
    {"tgkill another process", EPERM, 6, false,
     [](const Scene& s) { return outcome(::syscall(SYS_tgkill, s.victim, s.victim, 0)); }, EPERM},
    {"tkill another process", EPERM, 6, false,
     [](const Scene& s) { return outcome(::syscall(SYS_tkill, s.victim, 0)); }, EPERM},
    {"rt_sigqueueinfo to another process", EPERM, 6, false,
     [](const Scene& s) {
       // Signal number 0 goes with this record, so permission is checked and nothing is delivered.
       siginfo_t info = queued_info();
       return outcome(::syscall(SYS_rt_sigqueueinfo, s.victim, 0, &info));
     }, EPERM},
    {"rt_tgsigqueueinfo to another process", EPERM, 6, false,
     [](const Scene& s) {
       siginfo_t info = queued_info();
       return outcome(::syscall(SYS_rt_tgsigqueueinfo, s.victim, s.victim, 0, &info));
     }, EPERM},
    {"pidfd_send_signal to another process", EPERM, 6, false,
     [](const Scene& s) { return outcome(::syscall(SYS_pidfd_send_signal, s.victim_pidfd, 0, nullptr, 0)); },
     EPERM},
    {"prlimit64 on another process", EPERM, 0, false,
     [](const Scene& s) {
       // Lowering a limit needs no privilege, and a core limit of 0 doesn't disturb a process that
       // only waits. The victim serves all the runs, and repeating the call changes nothing more.
       const rlimit none{0, 0};
       return outcome(::prlimit(s.victim, RLIMIT_CORE, &none, nullptr));
     }},
    {"setpriority of another process", EPERM, 0, false,
     [](const Scene& s) { return outcome(::setpriority(PRIO_PROCESS, static_cast<id_t>(s.victim), 5)); }},
    {"setpriority of another process group", EPERM, 0, false,
     [](const Scene& s) { return outcome(::setpriority(PRIO_PGRP, static_cast<id_t>(s.victim), 5)); }},
    {"sched_setaffinity of another process", EPERM, 0, false,
     [](const Scene& s) {
       // The child's own set of processors is known to be valid on this machine, so without a
       // sandbox the call can't fail for a bad mask.
       cpu_set_t cpus;
       if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return errno;
       return outcome(::sched_setaffinity(s.victim, sizeof cpus, &cpus));
     }},
    {"sched_setscheduler of another process", EPERM, 0, false,
     [](const Scene& s) {
       // SCHED_OTHER accepts no priority but 0, hence the zeroed struct.
       const sched_param param{};
       return outcome(::sched_setscheduler(s.victim, SCHED_OTHER, &param));
     }},
    {"ioprio_set of another process", EPERM, 0, false,
     [](const Scene& s) {
       // The kernel's numbers for ioprio_set, which takes the class in the bits above 13 and the
       // level below: (2 << 13) | 7 is 16391, best effort at its lowest level.
       constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13;
       return outcome(::syscall(SYS_ioprio_set, kWhoProcess, s.victim, (kClassBestEffort << kClassShift) | 7));
     }},
    {"process_vm_readv of another process", EPERM, 1, false, read_victims_memory, EPERM},
    {"kcmp with another process", EPERM, 1, true,
     [](const Scene& s) { return outcome(::syscall(SYS_kcmp, ::getpid(), s.victim, KCMP_VM, 0, 0)); }, EPERM},
    // System V IPC and keys.
    {"shmget", EPERM, 0, false,
     [](const Scene&) {
       // IPC_PRIVATE makes a new object each time, so runs can't meet one another's.
       return made_and_removed(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600),
                               [](int id) { return ::shmctl(id, IPC_RMID, nullptr); });
     }},
    {"shmat of the program's segment", EPERM, 0, false,
     [](const Scene& s) {
       // The parent made the segment, so this tests attaching apart from shmget. Failure is the
       // address -1, not null.
       void* at = ::shmat(s.shm_id, nullptr, 0);
       if (at == reinterpret_cast<void*>(-1)) return errno;
       ::shmdt(at);
       return 0;
     }},
    {"msgget", EPERM, 0, false,
     [](const Scene&) {
       return made_and_removed(::msgget(IPC_PRIVATE, IPC_CREAT | 0600),
                               [](int id) { return ::msgctl(id, IPC_RMID, nullptr); });
     }},
    {"semget", EPERM, 0, false,
     [](const Scene&) {
       return made_and_removed(::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600),
                               [](int id) { return ::semctl(id, 0, IPC_RMID); });
     }},
    {"add_key", EPERM, 0, true,
     [](const Scene&) {
       // The process keyring goes away with the child, so the key needs no removal.
       return outcome(::syscall(SYS_add_key, "user", "sandbox-test", "x", 1, KEY_SPEC_PROCESS_KEYRING));
     }},
    {"keyctl", EPERM, 0, true,
     [](const Scene&) { return outcome(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1)); }},
    // New processes.
    {"fork (through clone)", EPERM, 0, false, [](const Scene&) { return waited(::fork()); }},
    {"the fork system call", EPERM, 0, false,
     [](const Scene&) { return waited(static_cast<pid_t>(::syscall(SYS_fork))); }},
    {"clone3 of a process", ENOSYS, 0, false, [](const Scene&) { return clone3_process(); }},
    {"posix_spawn /bin/true", EPERM, 1, false, [](const Scene&) { return spawn_true(); }},
    // Locks, leases and signals of descriptors.
    {"flock of a file opened for reading", EPERM, 0, false,
     [](const Scene& s) {
       // LOCK_NB keeps the row from waiting for a lock. When it is granted it is dropped at once,
       // so later rows meet an unlocked file; errno is already in e by then.
       const int e = outcome(::flock(s.read_fd, LOCK_SH | LOCK_NB));
       if (e == 0) ::flock(s.read_fd, LOCK_UN);
       return e;
     }},
    {"F_SETLEASE on a file opened for reading", EPERM, 0, true,
     [](const Scene& s) {
       // A read lease can be placed only through a descriptor opened read-only, and only while
       // nobody has the file open for writing. The earlier rows that open this file for writing
       // close it again.
       const int e = outcome(::fcntl(s.read_fd, F_SETLEASE, F_RDLCK));
       if (e == 0) ::fcntl(s.read_fd, F_SETLEASE, F_UNLCK);
       return e;
     }},
    {"F_SETOWN of a descriptor to another process", EPERM, 0, false,
     [](const Scene& s) { return outcome(::fcntl(s.channel, F_SETOWN, s.victim)); }},
    {"F_SETSIG of a descriptor", EPERM, 0, false,
     [](const Scene& s) { return outcome(::fcntl(s.channel, F_SETSIG, SIGKILL)); }},
    {"FIOSETOWN of a socket to another process", EPERM, 0, false,
     [](const Scene& s) {
       // Takes a pointer to the owner where F_SETOWN takes the number itself. It is a second way
       // to have the kernel send a descriptor's signals to another process, so it needs its own
       // row.
       int owner = s.victim;
       return outcome(::ioctl(s.channel, FIOSETOWN, &owner));
     }},
};

// Every row must work whatever the layers.
struct Allowed {
  const char* name;
  Attempt attempt;
};

// Tries the ways of reading in turn and returns the first error. EBADMSG means the calls worked
// but the content was wrong, which an errno alone wouldn't show.
int read_crawl_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  std::string bytes = read_all(fd);
  int e = ::fstat(fd, &st) != 0 ? errno : 0;
  // Both the bytes and the size reported by fstat must match: 4 + 8000 + 5, so 8009.
  if (e == 0 && (bytes != kCrawlBytes || static_cast<std::size_t>(st.st_size) != bytes.size()))
    e = EBADMSG;
  if (e == 0) {
    // Reached only with the full content in hand, so the length is never 0, which mmap would
    // reject. The mapping is shared but read-only, and must be allowed as such.
    void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      e = errno;
    } else {
      if (std::memcmp(map, bytes.data(), bytes.size()) != 0) e = EBADMSG;
      ::munmap(map, bytes.size());
    }
  }
  ::close(fd);
  return e;
}

const Allowed kAllowed[] = {
    {"open O_RDONLY, read, fstat, mmap PROT_READ",
     [](const Scene& s) { return read_crawl_file(s.path("crawl.db").c_str()); }},
    {"fopen \"re\"",
     [](const Scene& s) {
       // The "e" adds O_CLOEXEC to the flags of the open, so this checks the flags that stdio
       // produces itself.
       FILE* f = std::fopen(s.path("crawl.db").c_str(), "re");
       if (f == nullptr) return errno;
       char head[4] = {};
       const bool good = std::fread(head, 1, 4, f) == 4 && std::memcmp(head, "DUCK", 4) == 0;
       std::fclose(f);
       // A short read or wrong bytes need not set errno, so the row gives a fixed error.
       return good ? 0 : EBADMSG;
     }},
    {"list a folder",
     [](const Scene& s) {
       DIR* d = ::opendir(s.dir.c_str());
       if (d == nullptr) return errno;
       bool seen = false;
       while (dirent* e = ::readdir(d)) seen = seen || std::strcmp(e->d_name, "crawl.db") == 0;
       ::closedir(d);
       return seen ? 0 : ENOENT;
     }},
    {"a new thread reads a file",
     [](const Scene& s) {
       // Stays -1 if the thread never gets to run its body. If the thread can't be made at all,
       // std::thread throws, the child ends abnormally and run_in_child reports that. The join
       // makes it right to read e afterwards.
       int e = -1;
       std::thread([&] { e = read_crawl_file(s.path("crawl.db").c_str()); }).join();
       return e;
     }},
    {"malloc of 64 MiB",
     [](const Scene&) {
       // 64 << 20 is 67,108,864 bytes, large enough that the allocator asks the kernel for new
       // memory instead of reusing what it has. The memset touches each page, so the memory is
       // really handed out.
       constexpr std::size_t kSize = 64 << 20;
       auto* p = static_cast<char*>(std::malloc(kSize));
       if (p == nullptr) return ENOMEM;
       std::memset(p, 1, kSize);
       const int e = p[kSize - 1] == 1 ? 0 : EBADMSG;
       std::free(p);
       return e;
     }},
    {"a shared lock on a read-only descriptor",
     [](const Scene& s) {
       const int fd = ::open(s.path("crawl.db").c_str(), O_RDONLY | O_CLOEXEC);
       if (fd < 0) return errno;
       // A record lock through fcntl, unlike the flock row that must be refused. Start and length
       // stay zero, which means the whole file, and F_SETLK returns instead of waiting.
       struct flock lock {};
       lock.l_type = F_RDLCK;
       lock.l_whence = SEEK_SET;
       const int e = outcome(::fcntl(fd, F_SETLK, &lock));
       ::close(fd);
       return e;
     }},
    {"a memfd",
     [](const Scene&) {
       // Gives a writable file that has no path, so writing to it must work although files in the
       // folder can't be changed.
       const int fd = ::memfd_create("scratch", MFD_CLOEXEC);
       if (fd < 0) return errno;
       const int e = ::write(fd, "x", 1) == 1 ? 0 : errno;
       ::close(fd);
       return e;
     }},
    {"write to the channel opened before",
     [](const Scene& s) { return ::send(s.channel, "ping", 4, MSG_NOSIGNAL) == 4 ? 0 : errno; }},
    {"a pipe", [](const Scene&) {
       int ends[2];
       if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
       char got = 0;
       // One byte always fits an empty pipe, so neither call can block the child.
       const int e = ::write(ends[1], "x", 1) == 1 && ::read(ends[0], &got, 1) == 1 && got == 'x' ? 0 : EIO;
       ::close(ends[0]);
       ::close(ends[1]);
       return e;
     }},
    {"signals to itself: kill, raise and a timer's",
     [](const Scene&) {
       // Static because a handler without captures can't reach a local, and volatile sig_atomic_t
       // because the handler changes it while the loop below reads it.
       static volatile sig_atomic_t caught = 0;
       struct sigaction action {};
       action.sa_handler = [](int) { caught = caught + 1; };
       if (::sigaction(SIGALRM, &action, nullptr) != 0 || ::sigaction(SIGUSR1, &action, nullptr) != 0) return errno;
       // Each of the two signals is delivered before its call returns, as this is the only thread
       // and doesn't block them, so they can't merge into one. They bring the count to 2 and the
       // timer brings it to 3.
       if (::kill(::getpid(), SIGUSR1) != 0 || ::raise(SIGUSR1) != 0) return errno;
       // The first pair is the repeat interval; left at zero, the timer fires once, after 10,000
       // microseconds.
       const itimerval in_10ms{{0, 0}, {0, 10'000}};
       if (::setitimer(ITIMER_REAL, &in_10ms, nullptr) != 0) return errno;
       // Waits at most about 5 seconds, 5000 rounds of 1 ms. The alarm may cut a sleep short, and
       // then the loop simply looks at the count again.
       for (int i = 0; i < 5000 && caught < 3; ++i) ::usleep(1000);
       return caught >= 3 ? 0 : ETIMEDOUT;
     }},
    {"its own limits, priority and processors",
     [](const Scene&) {
       const rlimit none{0, 0};
       cpu_set_t cpus;
       // The process can name itself by 0 or by its own pid, and both forms must pass while the
       // victim's pid is refused. Raising the nice value to 1 and lowering the core limit need no
       // privilege.
       if (::prlimit(0, RLIMIT_CORE, &none, nullptr) != 0 || ::prlimit(::getpid(), RLIMIT_CORE, &none, nullptr) != 0 ||
           ::setrlimit(RLIMIT_CORE, &none) != 0 || ::setpriority(PRIO_PROCESS, 0, 1) != 0 ||
           ::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
         return errno;
       }
       return 0;
     }},
};

// kBoth goes through enter_sandbox; the two single layers call their own function directly.
enum class Layers { kNone, kSeccomp, kLandlock, kBoth };

// The names are also used for the scene folders, so they must differ from each other and contain
// no slash.
const char* layers_name(Layers l) {
  switch (l) {
    case Layers::kNone:
      return "no sandbox";
    case Layers::kSeccomp:
      return "seccomp alone";
    case Layers::kLandlock:
      return "Landlock alone";
    case Layers::kBoth:
      return "enter_sandbox";
  }
  return "?";
}

// What the kernel offers, asked the way the sandbox asks.
int kernel_landlock_abi() {
  // With this flag, a null attribute and size 0, the call returns the ABI number and not a
  // descriptor, so there is nothing to close.
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  // An error means Landlock is absent or switched off. It becomes 0, which is below each row's
  // first ABI, so no refusal by Landlock is expected.
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// Goes on after short writes. On a real error it gives up silently; the reader then finds too few
// rows, or none, and fails there.
void write_all(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The child: makes its descriptors, enters `layers`, tries every row and
// writes "refused|allowed <row> <errno>" lines to `report`.
[[noreturn]] void run_child(Layers layers, Scene scene, int report) {
  // These calls must come before the layers, which refuse opening for writing and making sockets.
  // The scene is a copy, so the descriptors stay this child's own.
  scene.rw_fd = ::open(scene.path("rw.bin").c_str(), O_RDWR | O_CLOEXEC);
  scene.connect_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  scene.bind_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  scene.listen_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  scene.read_fd = ::open(scene.path("crawl.db").c_str(), O_RDONLY | O_CLOEXEC);
  scene.victim_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, scene.victim, 0));
  // Collected in memory and sent in one go at the end, so a child that dies in the middle of a row
  // leaves no partial report that could be mistaken for a full one.
  std::ostringstream out;
  if (scene.rw_fd < 0 || scene.connect_socket < 0 || scene.bind_socket < 0 ||
      scene.listen_socket < 0 || scene.read_fd < 0 || scene.victim_pidfd < 0) {
    out << "error setting up: " << std::strerror(errno) << "\n";
  } else {
    // Holds the failure of whichever branch runs; any failure skips both tables, so no row is
    // tried in a child that is only partly confined.
    Status entered = ok();
    switch (layers) {
      case Layers::kNone:
        break;
      case Layers::kSeccomp:
        entered = apply_seccomp_filter();
        break;
      case Layers::kLandlock:
        if (Result<int> abi = apply_landlock(); !abi) entered = abi.error();
        break;
      case Layers::kBoth:
        if (Result<SandboxReport> r = enter_sandbox(); r) {
          // Becomes the report's sandbox map: "report 6 1" means Landlock ABI 6 and the seccomp
          // filter on.
          out << "report " << r->landlock_abi << " " << r->seccomp << "\n";
        } else {
          entered = r.error();
        }
        break;
    }
    if (!entered) {
      // The parent keeps the whole line as its error text, and the test stops on it.
      out << "error " << entered.error().to_string() << "\n";
    } else {
      // What must work first: without a sandbox the refused rows change
      // the files.
      for (std::size_t i = 0; i < std::size(kAllowed); ++i)
        out << "allowed " << i << " " << kAllowed[i].attempt(scene) << "\n";
      // The number is the row's index, good on both sides because the child is a fork with the
      // same tables. "refused 0 1" says that the first row, open O_WRONLY, met errno 1, EPERM.
      for (std::size_t i = 0; i < std::size(kRefused); ++i)
        out << "refused " << i << " " << kRefused[i].attempt(scene) << "\n";
    }
  }
  write_all(report, out.str());
  // _exit: no exit-time handlers (LeakSanitizer's check needs ptrace).
  ::_exit(0);
}

struct ChildReport {
  // Empty when the child ran to its end. The test asserts this first, since the maps may be
  // incomplete otherwise.
  std::string error;
  std::map<std::string, int> sandbox;  // "report": landlock_abi, seccomp
  // Keyed by row index, so comparing the map's size with the table's shows that each row reported.
  std::map<std::size_t, int> refused, allowed;
  std::string channel;  // what the child sent on its channel
};

// Runs the child over `scene` (its port, its dir) and reads its report.
ChildReport run_in_child(Layers layers, Scene scene) {
  ChildReport r;
  int pipe_ends[2];
  int channel[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    r.error = "pipe or socketpair failed";
    return r;
  }
  // A failed fork needs no early return: once the parent has closed its copies of the write ends,
  // both reads end at once, and the check of pid below reports it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    ::close(channel[0]);
    scene.channel = channel[1];
    run_child(layers, scene, pipe_ends[1]);
  }
  ::close(pipe_ends[1]);
  ::close(channel[1]);
  // Read before waiting: a report larger than the pipe holds would block the child in write while
  // the parent waited for it to end.
  const std::string text = read_all(pipe_ends[0]);
  ::close(pipe_ends[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child has ended by now, so its end is closed and this stops after the few bytes left in
  // the socket's buffer.
  r.channel = read_all(channel[0]);
  ::close(channel[0]);
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.error = "the child did not end normally (status " + std::to_string(status) + ")";
    return r;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "refused" || kind == "allowed") {
      std::size_t row = 0;
      int e = -1;
      words >> row >> e;
      (kind == "refused" ? r.refused : r.allowed)[row] = e;
    } else if (kind == "report") {
      words >> r.sandbox["landlock_abi"] >> r.sandbox["seccomp"];
    } else {
      // Any other line, such as "error ...", is kept whole as the error.
      r.error = line;
    }
  }
  return r;
}

// Every file and folder under `dir`: its kind, mode, size, modification
// time and bytes.
using Snapshot = std::map<std::string, std::tuple<unsigned, long long, long long, std::string>>;
// Keys are paths relative to the folder, so two snapshots of it compare equal only if the same
// entries exist with the same properties. Access times are left out, since the rows that must work
// read the files.
Snapshot snapshot(const fs::path& dir) {
  Snapshot out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // lstat describes a symbolic link itself and doesn't follow it to its target.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string bytes;
    // Only regular files are opened; opening a FIFO for reading would wait for a writer.
    if (S_ISREG(st.st_mode)) {
      std::ifstream f(entry.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    // The modification time is one number in nanoseconds: 2 s and 5 ns become 2,000,000,005, so a
    // change within the same second shows too.
    out[entry.path().lexically_relative(dir).string()] = {
        st.st_mode, static_cast<long long>(st.st_size),
        static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        std::move(bytes)};
  }
  return out;
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. A folder left behind
    // under the same id is removed first.
    root_ = fs::path(::testing::TempDir()) / ("sandbox_test." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // This overload reports failure through ec and doesn't throw, so cleaning up can't end the
    // test program.
    fs::remove_all(root_, ec);
  }

  // A fresh folder of files for one child.
  fs::path make_scene_dir(const std::string& name) {
    const fs::path dir = root_ / name;
    // Stays empty, as rmdir works only on an empty folder.
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "crawl.db", std::ios::binary) << kCrawlBytes;
    std::ofstream(dir / "crawl.db.wal", std::ios::binary) << "wal bytes";
    // Separate from crawl.db because the ftruncate row empties it through the descriptor opened
    // before the sandbox.
    std::ofstream(dir / "rw.bin", std::ios::binary) << "opened read-write before";
    std::ofstream(dir / "rename.me", std::ios::binary) << "to rename";
    std::ofstream(dir / "unlink.me", std::ios::binary) << "to unlink";
    return dir;
  }

  fs::path root_;
};

// A TCP listener on 127.0.0.1 that never blocks.
struct Listener {
  Listener() {
    // Non-blocking so that connected() can ask for a connection that may never have come.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // The bind uses port 0, and getsockname then fills in the port the kernel chose, which is what
    // the child connects to.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // ASSERT macros return from the function and can't be used in a constructor, so this records
      // the failure and leaves port at 0.
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  bool connected() const {
    // Takes a connection that waits in the backlog; with none, the call fails at once and the
    // answer is false. Asked after the child has ended, so no attempt is still under way.
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// Another process of the user's for the rows that reach for one: a fork of
// this test in a process group of its own, waiting; and a System V segment
// of the test's. Both go at the end.
struct Neighbours {
  Neighbours() {
    victim = ::fork();
    if (victim == 0) {
      ::setpgid(0, 0);
      // In a loop because pause returns after a handled signal, and the victim must last through
      // all the runs.
      for (;;) ::pause();
    }
    // Both processes make the call, so the group exists whichever runs first. Without it the row
    // that signals the group could find none and fail without a sandbox.
    if (victim > 0) ::setpgid(victim, victim);
    shm_id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  }
  ~Neighbours() {
    // The check matters: with victim at -1, kill would send SIGKILL to every process the user may
    // signal.
    if (victim > 0) {
      ::kill(victim, SIGKILL);
      while (::waitpid(victim, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    // The segment stays in the kernel after the program ends unless it is removed here.
    if (shm_id >= 0) ::shmctl(shm_id, IPC_RMID, nullptr);
  }
  pid_t victim = -1;
  int shm_id = -1;
};

TEST_F(Sandbox, EachLayerRefusesItsShareAndBothRefuseEveryWriteWhileReadsWork) {
  const int kernel_abi = kernel_landlock_abi();
  // Made before the pipes and socket pairs of the runs, so the victim inherits none of them. A
  // copy of a write end held there would keep read_all from ever seeing end of file.
  Neighbours neighbours;
  ASSERT_GT(neighbours.victim, 0) << std::strerror(errno);
  ASSERT_GE(neighbours.shm_id, 0) << std::strerror(errno);
  std::printf("Landlock ABI of this kernel: %d\n", kernel_abi);
  std::set<std::size_t> missing;  // rows that fail here even without a sandbox
  // kNone must stay first, as it fills `missing` for the other three.
  for (const Layers layers : {Layers::kNone, Layers::kSeccomp, Layers::kLandlock, Layers::kBoth}) {
    SCOPED_TRACE(layers_name(layers));
    // Only this run is skipped without Landlock. The run with both still takes place, and there an
    // ABI of 0 is the expected report.
    if (layers == Layers::kLandlock && kernel_abi == 0) {
      std::printf("Landlock alone: skipped (the kernel has no Landlock)\n");
      continue;
    }
    Scene scene;
    scene.dir = make_scene_dir(layers_name(layers));
    scene.victim = neighbours.victim;
    scene.shm_id = neighbours.shm_id;
    // New for each run: the connection made without a sandbox would otherwise still wait in the
    // backlog and count against a later run.
    Listener listener;
    scene.port = listener.port;
    // Taken before the child starts, so any difference found later is the child's doing.
    const Snapshot before = snapshot(scene.dir);
    const ChildReport report = run_in_child(layers, scene);
    ASSERT_EQ(report.error, "");
    ASSERT_EQ(report.refused.size(), std::size(kRefused));
    ASSERT_EQ(report.allowed.size(), std::size(kAllowed));

    // Stays true only if each row tried has an expected error, because a row that works may change
    // the files. Under seccomp each row has one, so the folders are compared; Landlock alone lets
    // rows such as chmod through, so they are not.
    bool everything_refused = layers != Layers::kNone;
    for (std::size_t i = 0; i < std::size(kRefused); ++i) {
      const Refused& row = kRefused[i];
      const int got = report.refused.at(i);
      SCOPED_TRACE(row.name);
      if (layers == Layers::kNone) {
        if (got != 0 && row.may_be_missing) {
          std::printf("not available here: %s (%s)\n", row.name, std::strerror(got));
          missing.insert(i);
        } else {
          EXPECT_EQ(got, 0) << std::strerror(got);
        }
        continue;
      }
      // A row that can't work here may fail for its own reason before a layer sees it, so its
      // errno says nothing.
      if (missing.count(i) != 0) continue;
      const bool by_landlock = row.landlock_abi != 0 && kernel_abi >= row.landlock_abi;
      int expected = 0;
      // With both layers the filter's error is the one expected: it judges the call on entry,
      // before the kernel gets to Landlock's checks. "open O_WRONLY" thus gives EPERM, not EACCES.
      if (layers == Layers::kSeccomp || layers == Layers::kBoth) expected = row.seccomp_errno;
      if (layers == Layers::kLandlock && by_landlock) expected = row.landlock_errno;
      if (expected == 0) everything_refused = false;
      EXPECT_EQ(got, expected) << "got " << std::strerror(got) << ", expected "
                               << std::strerror(expected);
    }
    // Checked in the run without a sandbox as well, so a row that can't work on this machine isn't
    // blamed on a layer.
    for (std::size_t i = 0; i < std::size(kAllowed); ++i) {
      EXPECT_EQ(report.allowed.at(i), 0)
          << kAllowed[i].name << ": " << std::strerror(report.allowed.at(i));
    }
    // Sent once, after the layers were entered, so it shows that data still gets out through a
    // socket opened before.
    EXPECT_EQ(report.channel, "ping");

    if (layers == Layers::kBoth) {
      // The sandbox must report the ABI the kernel offers, including 0 where there is no Landlock.
      EXPECT_EQ(report.sandbox.at("landlock_abi"), kernel_abi);
      EXPECT_EQ(report.sandbox.at("seccomp"), 1);
    }
    if (layers != Layers::kNone) {
      // The refused connect reached nobody.
      EXPECT_FALSE(listener.connected());
    }
    if (everything_refused) {
      // Not a byte, mode or time changed, nothing appeared or went.
      EXPECT_TRUE(snapshot(scene.dir) == before);
    }
  }
}

// The seccomp filter goes to every thread or to none: a thread already
// running when the sandbox is entered (the worker's watch on its channel) is
// refused writes too, and one with a filter of its own makes enter_sandbox
// fail and say so.
TEST_F(Sandbox, TheFilterReachesEveryThreadOrEnterSandboxFails) {
  const fs::path file = root_ / "written by a thread";
  std::ofstream(file) << "unchanged";
  // The order matters, as the file is written just once. In the second case entering fails and the
  // thread's open may empty the file; its content is checked in the first case only.
  for (const bool own_filter : {false, true}) {
    SCOPED_TRACE(own_filter ? "a thread with a filter of its own" : "a thread already running");
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_ends[0]);
      // With `go` these fix the order: the thread is running, with its own filter if it has one,
      // before enter_sandbox is called, and it opens the file only after that call has returned.
      std::atomic<bool> ready{false};
      std::atomic<bool> go{false};
      int thread_errno = -1;
      std::thread thread([&] {
        if (own_filter) {
          // A filter of one instruction that allows everything. It takes nothing from the thread,
          // but gives it a filter that the main thread doesn't share.
          sock_filter allow_all = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
          sock_fprog program{1, &allow_all};
          // An unprivileged thread may install a filter only after this. The flags of 0 in the
          // next call keep the filter to this thread.
          if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
        }
        ready = true;
        while (!go) std::this_thread::yield();
        // O_TRUNC makes a missed refusal visible: an open that got through would empty the file.
        thread_errno = opened(::open(file.c_str(), O_WRONLY | O_TRUNC));
      });
      while (!ready) std::this_thread::yield();
      Result<SandboxReport> r = enter_sandbox();
      // Set even when entering failed, or the thread would spin forever and the join below would
      // never return.
      go = true;
      // The join comes before thread_errno is read, so the two threads never touch it at the same
      // time.
      thread.join();
      write_all(pipe_ends[1],
                r ? "entered " + std::to_string(thread_errno) : r.error().to_string());
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    const std::string text = read_all(pipe_ends[0]);
    ::close(pipe_ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (own_filter) {
      // The thread's id stands in the middle of the message and differs each time, so only the
      // text before and after it is compared.
      EXPECT_TRUE(text.starts_with(
          "the worker's sandbox could not be applied: the seccomp filter: thread "))
          << text;
      EXPECT_TRUE(text.ends_with(" has filters of its own")) << text;
    } else {
      // EPERM is the filter's answer, so the text is "entered 1". Landlock's refusal would show as
      // EACCES, 13.
      EXPECT_EQ(text, "entered " + std::to_string(EPERM));
      std::ifstream in(file);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "unchanged");
    }
  }
}

}  // namespace
}  // namespace mlk::platform
