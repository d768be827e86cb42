#include "orvane/engine/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

// Runs `body` in a child process (priority changes cannot be undone without privilege) and
// returns its exit status.
template <typename F>
int inChild(F body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(LowerProcessPriority, NiceTenInheritedByLaterThreads) {
  const int status = inChild([] {
    if (getpriority(PRIO_PROCESS, 0) >= 10) return 0;  // nothing to show from here
    lowerProcessPriority();
    if (getpriority(PRIO_PROCESS, 0) != 10) return 1;
    std::atomic<int> threadNice{-100};
    std::thread([&] { threadNice = getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid))); }).join();
    return threadNice == 10 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST(LowerProcessPriority, NeverRaisesAnAlreadyLowerPriority) {
  const int status = inChild([] {
    if (setpriority(PRIO_PROCESS, 0, 15) != 0) return 0;
    lowerProcessPriority();
    return getpriority(PRIO_PROCESS, 0) == 15 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orvane
