// The sandbox a worker process puts itself in before it runs code that must
// not change anything outside it (the SQL console's engine): whatever that
// code does, the process can read files but not change them, and cannot
// reach the network or start programs.
//
// enter_sandbox() confines the calling process for good:
// - no file can be opened for writing (O_WRONLY, O_RDWR, O_CREAT, O_TRUNC,
//   O_APPEND, O_TMPFILE), created, truncated, renamed, linked or removed,
//   nor have its mode, owner, times, extended attributes or inode flags
//   changed; no folder, device node, named pipe or symbolic link can be made;
// - no socket can be created, connected, bound, listened or accepted on;
// - no program can be executed and no process made (fork, vfork, clone
//   without CLONE_THREAD; clone3 answers ENOSYS, so the C library makes
//   threads with clone);
// - no other process can be signalled (kill, tgkill, tkill, the queued
//   signals, pidfd_send_signal, a descriptor's I/O signal owner), nor have
//   its limits, priority, processors, I/O class or pages changed: each of
//   these is allowed on the process itself alone (by its pid, or 0 where 0
//   names the caller), never on a process group or everyone;
// - no System V shared memory, message queue or semaphore, no key of the
//   kernel's key store, no whole-file lock (flock) or lease;
// - io_uring, mounts, ptrace, reading or writing another process's memory,
//   taking its descriptors (pidfd_getfd), kcmp and perf_event_open are
//   refused, and so is pushing input into a terminal (TIOCSTI).
// It leaves: reading files and folders (open O_RDONLY, read, stat, mmap
// PROT_READ, record locks), threads, memory, pipes and memfds, signals,
// limits and priorities of the process itself, and the descriptors the
// process already holds, its channel socket among them (only its
// descriptors opened for writing before this call can still write: a
// worker points its standard streams at /dev/null first).
//
// Two layers: the seccomp filter alone refuses all of the above; Landlock
// refuses again, by other means, most of what reaches files by path:
// - Landlock, where the kernel has it (ABI 1 and later): a ruleset that
//   handles every write-side file right the kernel's ABI knows (write,
//   remove, make, refer from ABI 2, truncate from 3, device ioctls from 5),
//   execution, TCP bind and connect from ABI 4, and from ABI 6 signals to
//   and abstract Unix sockets of processes outside the sandbox, granting
//   none of them: reads stay unrestricted. A kernel without Landlock (or
//   with it disabled) is no failure: the seccomp layer then stands alone.
// - A seccomp filter, always: a table of refused system calls (EPERM), the
//   open flags above, a few ioctl commands, openat2 (ENOSYS, so the C
//   library falls back to openat), any system call newer than the table
//   (ENOSYS) and every call through another ABI (i386, x32: EPERM). It is
//   all there is for what Landlock does not see (mode, owner, times,
//   attributes, descriptors opened before, sockets other than TCP,
//   io_uring, new processes, System V IPC, limits and priorities of other
//   processes, and their signals below ABI 6) and for everything where
//   Landlock is missing; it sees no path, so without Landlock the files of
//   other processes under /proc (mem, fd, environ) stay readable as the
//   user's are. The process's own pid is written into the filter. no_new_privs
//   is set first.
// Call it while the process has a single thread: Landlock confines only the
// calling thread and the threads it starts later (a thread already running
// keeps the seccomp layer alone: the filter is synchronised to every thread
// of the process).
//
// Failure: "the worker's sandbox could not be applied: {what}: {why}"; the
// caller must then not go on (a layer may already be in place: nothing
// reports success after a part failed).
//
// apply_landlock() and apply_seccomp_filter() are the two layers alone,
// each setting no_new_privs first; the tests check each on its own. The
// filter is x86-64's (the module builds for that processor only).
#pragma once

#include "util/error.h"

namespace mlk::platform {

struct SandboxReport {
  int landlock_abi = 0;  // 0: Landlock not used (the kernel lacks it or it is disabled)
  bool seccomp = false;  // the seccomp filter is installed
};

Result<SandboxReport> enter_sandbox();

// The Landlock ABI applied, 0 where the kernel has none.
Result<int> apply_landlock();
Status apply_seccomp_filter();

}  // namespace mlk::platform
