// The program image recorded at start-up, and re-executing a program.
#include "platform/program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/app_data.h"
#include "support/temp_dir.h"

namespace mlk::platform {
namespace {

TEST(Program, CurrentProgramIsThisExecutable) {
  const char* argv[] = {"first", "--second", nullptr};
  auto image = current_program(2, argv);
  ASSERT_TRUE(image) << image.error().to_string();
  EXPECT_TRUE(std::filesystem::equivalent(image->path, "/proc/self/exe"));
  EXPECT_EQ(image->args, (std::vector<std::string>{"first", "--second"}));
}

// The new process gets the arguments and can take the instance lock that the
// old one held: the lock goes with the exec, and so does a lock held through a
// descriptor that was opened without close-on-exec.
TEST(Program, ExecPassesArgumentsAndReleasesLocks) {
  testing::TempDir dir("mlk-program");
  const std::string lock_file = (dir.path() / "instance.lock").string();
  for (bool instance_lock : {true, false}) {
    SCOPED_TRACE(instance_lock ? "instance lock" : "inherited descriptor");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (instance_lock) {
        auto lock = lock_instance(dir.path());
        if (!lock || !lock->held()) ::_exit(90);
        (void)exec_program({"/usr/bin/flock", {"flock", "-n", lock_file, "true"}});
      } else {
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(92);
        (void)exec_program({"/usr/bin/flock", {"flock", "-n", lock_file, "true"}});
      }
      ::_exit(91);
    }
    // flock -n exits 1 while anyone still holds the lock.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  const Status missing = exec_program({"/nonexistent/marrowlark", {"marrowlark"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "restarting /nonexistent/marrowlark: No such file or directory");
}

}  // namespace
}  // namespace mlk::platform
