// The guard every test program links: a change of the environment ends the process while a second
// thread runs, and passes while the process has one thread.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

// How `change` ends in a forked child (which starts with one thread, and the environment set up
// by `before`): the exit status, or minus the signal number. With `threadRunning` a second thread
// waits in the child meanwhile.
int outcomeInChild(const std::function<int()>& change, bool threadRunning,
                   const std::function<void()>& before = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (before) before();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::thread other;
    if (threadRunning) {
      other = std::thread([&] {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
      });
    }
    const int result = change();
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_one();
    if (other.joinable()) other.join();
    ::_exit(result == 0 && std::getenv("NIMBREL_GUARD_PROBE") == nullptr ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(EnvironmentGuard, AChangeWhileAnotherThreadRunsEndsTheProcess) {
  static char entry[] = "NIMBREL_GUARD_PROBE=1";
  const struct {
    const char* name;
    std::function<int()> change;
  } cases[] = {
      {"setenv then unsetenv", [] { return ::setenv("NIMBREL_GUARD_PROBE", "1", 1) | ::unsetenv("NIMBREL_GUARD_PROBE"); }},
      {"putenv then unsetenv", [] { return ::putenv(entry) | ::unsetenv("NIMBREL_GUARD_PROBE"); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcomeInChild(row.change, false), 0);
    EXPECT_EQ(outcomeInChild(row.change, true), -SIGABRT);
  }
}

// A call that leaves the environment as it is moves nothing, whatever runs: a library that sets a
// variable on its own thread is given the value first.
TEST(EnvironmentGuard, ACallThatChangesNothingPasses) {
  const struct {
    const char* name;
    std::function<int()> change;
    int withAThreadRunning;
  } cases[] = {
      {"the same value again", [] { return ::setenv("NIMBREL_GUARD_SAME", "1", 1); }, 0},
      {"another value", [] { return ::setenv("NIMBREL_GUARD_SAME", "2", 1); }, -SIGABRT},
      {"removing what is not there", [] { return ::unsetenv("NIMBREL_GUARD_PROBE"); }, 0},
      {"removing what is there", [] { return ::unsetenv("NIMBREL_GUARD_SAME"); }, -SIGABRT},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto before = [] { ::setenv("NIMBREL_GUARD_SAME", "1", 1); };
    EXPECT_EQ(outcomeInChild(row.change, false, before), 0);
    EXPECT_EQ(outcomeInChild(row.change, true, before), row.withAThreadRunning);
  }
}

}  // namespace
