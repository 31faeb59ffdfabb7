#include "platform/sandbox.h"

#include <asm/ioctls.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/fsverity.h>
#include <linux/landlock.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The filter's table holds x86-64's system call numbers.
#if !defined(__x86_64__)
#error "the seccomp filter is written for x86-64"
#endif

namespace mlk::platform {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

Status set_no_new_privs() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Error("no_new_privs: " + errno_text(errno));
  }
  return ok();
}

// ---- Landlock ----------------------------------------------------------------

// Newer than the system's <linux/landlock.h> (Linux 6.1's).
constexpr std::uint64_t kFsTruncate = 1ULL << 14;              // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;              // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;               // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;            // ABI 4
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// struct landlock_ruleset_attr as of ABI 6; the kernel is given the part
// its ABI reads.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// ---- seccomp -----------------------------------------------------------------

// System calls newer than the system's headers (Linux 6.1's); x86-64
// numbers.
constexpr int kNrFchmodat2 = 452;
constexpr int kNrSetxattrat = 463;
constexpr int kNrRemovexattrat = 466;
constexpr int kNrOpenTreeAttr = 467;
constexpr int kNrFileSetattr = 469;
// The newest system call this filter was written against (file_setattr,
// Linux 6.17): any later one is refused as unknown, since a new way to
// change a file would otherwise pass.
constexpr unsigned kLastKnownNr = 469;
constexpr unsigned kX32SyscallBit = 0x40000000;
// ioprio_set's "which" for one process (<linux/ioprio.h> of Linux 6.1 is not
// usable from C++).
constexpr std::uint32_t kIoprioWhoProcess = 1;

// Refused whatever their arguments, with EPERM.
// clang-format off
constexpr int kRefused[] = {
    // Making, truncating, renaming, linking and removing files.
    SYS_creat, SYS_open_by_handle_at, SYS_truncate, SYS_ftruncate, SYS_fallocate,
    SYS_rename, SYS_renameat, SYS_renameat2,
    SYS_unlink, SYS_unlinkat, SYS_rmdir, SYS_mkdir, SYS_mkdirat,
    SYS_link, SYS_linkat, SYS_symlink, SYS_symlinkat, SYS_mknod, SYS_mknodat,
    // A file's mode, owner, times, extended attributes and inode flags.
    SYS_chmod, SYS_fchmod, SYS_fchmodat, kNrFchmodat2,
    SYS_chown, SYS_fchown, SYS_lchown, SYS_fchownat,
    SYS_utime, SYS_utimes, SYS_utimensat, SYS_futimesat,
    SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, kNrSetxattrat,
    SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr, kNrRemovexattrat,
    kNrFileSetattr,
    // Whole-file locks and leases on files opened for reading (the
    // engine's own locks are fcntl record locks, which stay).
    SYS_flock,
    // Named message queues (files of the mqueue file system).
    SYS_mq_open, SYS_mq_unlink,
    // System V shared memory, message queues and semaphores, which outlive
    // the process and reach into others; the kernel's key store.
    SYS_shmget, SYS_shmat, SYS_shmdt, SYS_shmctl, SYS_msgget, SYS_msgsnd, SYS_msgrcv, SYS_msgctl,
    SYS_semget, SYS_semop, SYS_semtimedop, SYS_semctl, SYS_add_key, SYS_request_key, SYS_keyctl,
    // Sockets: every network connection starts with one of these.
    SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4,
    // Programs and new processes (clone for threads is checked below).
    SYS_execve, SYS_execveat, SYS_uselib, SYS_fork, SYS_vfork,
    // io_uring, whose operations no filter sees.
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register,
    // Other processes: their memory, descriptors, signals and state.
    SYS_ptrace, SYS_process_vm_writev, SYS_pidfd_getfd, SYS_pidfd_send_signal, SYS_tkill,
    SYS_process_madvise, SYS_process_mrelease, SYS_kcmp, SYS_perf_event_open,
    // Mounts and the system's files (possible in a user namespace of its own).
    SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_open_tree, kNrOpenTreeAttr,
    SYS_move_mount, SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick, SYS_mount_setattr,
    SYS_swapon, SYS_swapoff, SYS_acct, SYS_quotactl, SYS_quotactl_fd,
};
// clang-format on

// Refused with ENOSYS: openat2, whose flags sit in a structure the filter
// cannot read, and clone3 likewise; the C library then falls back to openat
// and to clone.
constexpr int kUnavailable[] = {SYS_openat2, SYS_clone3};

// open and openat with any of these flags (the flags' argument: 1 for open,
// 2 for openat; the kernel reads its low 32 bits). The kernel's O_TMPFILE
// bit alone: the C library's __O_TMPFILE includes O_DIRECTORY.
constexpr std::uint32_t kTmpfileBit = 020000000;
static_assert((O_TMPFILE & kTmpfileBit) != 0 && (O_DIRECTORY & kTmpfileBit) == 0);
constexpr std::uint32_t kWriteFlags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | kTmpfileBit;
struct FlagCheck {
  int nr;
  int arg;
};
constexpr FlagCheck kOpens[] = {{SYS_open, 1}, {SYS_openat, 2}};

// ioctl commands that change a file through a descriptor opened for reading,
// push input into a terminal, or make a descriptor signal another process
// (the kernel reads the command's low 32 bits).
// clang-format off
constexpr std::uint32_t kRefusedIoctls[] = {
    FS_IOC_SETFLAGS, FS_IOC32_SETFLAGS, FS_IOC_SETVERSION, FS_IOC32_SETVERSION,
    FS_IOC_FSSETXATTR, FS_IOC_ENABLE_VERITY, FS_IOC_SET_ENCRYPTION_POLICY,
    TIOCSTI, TIOCLINUX, FIOSETOWN, SIOCSPGRP,
};
// clang-format on

// fcntl commands refused: a lease on a file opened for reading, and the
// owner and signal of a descriptor's I/O signals, which would let it signal
// another process.
constexpr std::uint32_t kRefusedFcntls[] = {F_SETLEASE, F_SETOWN, F_SETOWN_EX, F_SETSIG};

constexpr std::uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
// The low 32 bits of an argument (little-endian): all the kernel reads of a
// pid, a command, open's flags or clone's flags.
constexpr std::uint32_t arg_offset(int i) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(i));
}

sock_filter stmt(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}
sock_filter refuse(int e) {
  return stmt(BPF_RET | BPF_K,
              SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(e) & SECCOMP_RET_DATA));
}
sock_filter allow() { return stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }
sock_filter load_arg(int i) { return stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(i)); }

using Block = std::vector<sock_filter>;

// One argument and the values it may take.
struct ArgIn {
  int arg;
  std::vector<std::uint32_t> values;
};

// Allowed when every argument holds one of its values, else EPERM.
Block allow_only(const std::vector<ArgIn>& conditions) {
  Block b;
  for (const ArgIn& c : conditions) {
    b.push_back(load_arg(c.arg));
    const std::size_t n = c.values.size();
    for (std::size_t j = 0; j < n; ++j) {
      // Equal: past the other values and the refusal, to the next check.
      b.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, c.values[j], static_cast<std::uint8_t>(n - j), 0));
    }
    b.push_back(refuse(EPERM));
  }
  b.push_back(allow());
  return b;
}

// Refused (EPERM) when the argument holds one of `values`, else allowed.
Block refuse_values(int arg, const std::uint32_t* values, std::size_t n) {
  Block b{load_arg(arg)};
  for (std::size_t j = 0; j < n; ++j) {
    b.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, values[j], 0, 1));
    b.push_back(refuse(EPERM));
  }
  b.push_back(allow());
  return b;
}

// Allowed when the argument has any of `bits` set (`when_set`) or none of
// them (!when_set), else EPERM.
Block allow_bits(int arg, std::uint32_t bits, bool when_set) {
  return {load_arg(arg), jump(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1),
          when_set ? allow() : refuse(EPERM), when_set ? refuse(EPERM) : allow()};
}

// System calls that act on a process named by a pid argument: each may act
// on this process alone. A pid of 0 names the caller for the limit,
// priority and scheduling calls; for kill it names the caller's process
// group, and a negative one a group or everyone, so kill and the queued
// signals need the process's own pid. Thread ids of its own threads are
// refused too (its engine sets nothing per thread).
std::vector<std::pair<int, Block>> process_checks(std::uint32_t self) {
  const std::vector<std::uint32_t> self_only{self};
  const std::vector<std::uint32_t> self_or_caller{0, self};
  return {
      {SYS_kill, allow_only({{0, self_only}})},
      {SYS_tgkill, allow_only({{0, self_only}})},
      {SYS_rt_sigqueueinfo, allow_only({{0, self_only}})},
      {SYS_rt_tgsigqueueinfo, allow_only({{0, self_only}})},
      {SYS_process_vm_readv, allow_only({{0, self_only}})},
      {SYS_prlimit64, allow_only({{0, self_or_caller}})},
      {SYS_setpriority, allow_only({{0, {PRIO_PROCESS}}, {1, self_or_caller}})},
      {SYS_ioprio_set, allow_only({{0, {kIoprioWhoProcess}}, {1, self_or_caller}})},
      {SYS_sched_setaffinity, allow_only({{0, self_or_caller}})},
      {SYS_sched_setscheduler, allow_only({{0, self_or_caller}})},
      {SYS_sched_setparam, allow_only({{0, self_or_caller}})},
      {SYS_sched_setattr, allow_only({{0, self_or_caller}})},
      {SYS_migrate_pages, allow_only({{0, self_or_caller}})},
      {SYS_move_pages, allow_only({{0, self_or_caller}})},
  };
}

void append_block(Block& f, int nr, const Block& block) {
  if (block.size() > 255) throw std::logic_error("a seccomp block is longer than a BPF jump reaches");
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0,
                   static_cast<std::uint8_t>(block.size())));
  f.insert(f.end(), block.begin(), block.end());
}

// Every block ends in a return on each of its paths, so the accumulator
// still holds the system call's number wherever a block is skipped.
Block build_filter(std::uint32_t self) {
  Block f;
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArchOffset));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  f.push_back(refuse(EPERM));
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kNrOffset));
  f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, kX32SyscallBit, 0, 1));
  f.push_back(refuse(EPERM));
  f.push_back(jump(BPF_JMP | BPF_JGT | BPF_K, kLastKnownNr, 0, 1));
  f.push_back(refuse(ENOSYS));
  for (const FlagCheck& open : kOpens) append_block(f, open.nr, allow_bits(open.arg, kWriteFlags, false));
  append_block(f, SYS_ioctl, refuse_values(1, kRefusedIoctls, std::size(kRefusedIoctls)));
  append_block(f, SYS_fcntl, refuse_values(1, kRefusedFcntls, std::size(kRefusedFcntls)));
  // Threads only: a new process would outlive the worker's end.
  append_block(f, SYS_clone, allow_bits(0, CLONE_THREAD, true));
  for (const auto& [nr, block] : process_checks(self)) append_block(f, nr, block);
  for (const int nr : kUnavailable) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    f.push_back(refuse(ENOSYS));
  }
  for (const int nr : kRefused) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    f.push_back(refuse(EPERM));
  }
  f.push_back(allow());
  return f;
}

}  // namespace

Result<int> apply_landlock() {
  MLK_TRY(set_no_new_privs());
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return 0;
    return Error("Landlock: its version: " + errno_text(errno));
  }
  RulesetAttr attr;
  attr.handled_access_fs =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handled_access_fs |= kFsTruncate;
  if (abi >= 5) attr.handled_access_fs |= kFsIoctlDev;
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  // No rule: nothing handled is granted anywhere.
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (ruleset < 0) {
    return Error("Landlock (ABI " + std::to_string(abi) +
                 "): making the ruleset: " + errno_text(errno));
  }
  const long restricted = ::syscall(SYS_landlock_restrict_self, static_cast<int>(ruleset), 0);
  const int restrict_errno = errno;
  ::close(static_cast<int>(ruleset));
  if (restricted != 0) {
    return Error("Landlock (ABI " + std::to_string(abi) +
                 "): restricting the process: " + errno_text(restrict_errno));
  }
  return static_cast<int>(abi);
}

Status apply_seccomp_filter() {
  MLK_TRY(set_no_new_privs());
  std::vector<sock_filter> filter = build_filter(static_cast<std::uint32_t>(::getpid()));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  const long rc =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
  if (rc < 0) return Error("the seccomp filter: " + errno_text(errno));
  // With TSYNC, a positive answer is a thread whose filters are not this
  // thread's: nothing was installed.
  if (rc > 0) {
    return Error("the seccomp filter: thread " + std::to_string(rc) + " has filters of its own");
  }
  return ok();
}

Result<SandboxReport> enter_sandbox() {
  constexpr const char* kFailed = "the worker's sandbox could not be applied";
  SandboxReport report;
  if (Status st = set_no_new_privs(); !st) return std::move(st).error().context(kFailed);
  Result<int> landlock = apply_landlock();
  if (!landlock) return std::move(landlock).error().context(kFailed);
  report.landlock_abi = *landlock;
  if (Status st = apply_seccomp_filter(); !st) return std::move(st).error().context(kFailed);
  report.seccomp = true;
  return report;
}

}  // namespace mlk::platform
