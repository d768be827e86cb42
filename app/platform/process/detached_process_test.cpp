#include "app/platform/process/detached_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/platform/process/test_scripts.h"

namespace nimbrel::process {
namespace {

using testing::ScratchFolder;

// A stand-in for a program the user keeps open: it writes its identifier and then waits on a
// named pipe nobody writes to.
std::filesystem::path standIn(const ScratchFolder& scratch) {
  const auto pidFile = scratch.path() / "stand-in.pid";
  const auto fifo = scratch.fifo("never");
  return scratch.script("stand-in", "echo $$ > '" + pidFile.string() + ".part' && mv '" +
                                        pidFile.string() + ".part' '" + pidFile.string() +
                                        "'\nread line < '" + fifo.string() + "'\n");
}

// Bounded only so that a program that never starts fails the test instead of hanging it.
long waitForPidFile(const std::filesystem::path& file) {
  for (int look = 0; look < 6000 && !std::filesystem::exists(file); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(file)) ADD_FAILURE() << "no process identifier in " << file;
  long pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

bool goneSoon(long pid) {
  for (int i = 0; i < 6000; ++i) {
    if (!testing::processExists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The program started for the user stays when the process that started it is ended the way an
// app's process group is at quit or on logout (a signal to the whole group), and it is in a
// session of its own.
TEST(DetachedProcess, TheProgramOutlivesTheProcessGroupThatStartedIt) {
  ScratchFolder scratch;
  const auto program = standIn(scratch);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::setpgid(0, 0);
    try {
      launchDetached(program, {});
    } catch (...) {
      ::_exit(1);
    }
    for (;;) ::pause();
  }
  ::setpgid(owner, owner);
  const long started = waitForPidFile(scratch.path() / "stand-in.pid");
  ASSERT_GT(started, 0);
  EXPECT_NE(::getsid(static_cast<pid_t>(started)), ::getsid(owner));
  EXPECT_NE(::getpgid(static_cast<pid_t>(started)), owner);

  ::kill(-owner, SIGHUP);
  ::kill(-owner, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(testing::processExists(started)) << "the program ended with its owner";

  ::kill(static_cast<pid_t>(started), SIGTERM);
  EXPECT_TRUE(goneSoon(started));
}

TEST(DetachedProcess, ReturnsTheRunningProgramsIdentifierAndLeavesNoChildBehind) {
  ScratchFolder scratch;
  const auto program = standIn(scratch);
  const pid_t started = launchDetached(program, {});
  EXPECT_EQ(waitForPidFile(scratch.path() / "stand-in.pid"), started);
  // Not ours to reap: the middle process is gone and the program was handed to the system.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::getsid(started), ::getsid(0));
  ::kill(started, SIGTERM);
  EXPECT_TRUE(goneSoon(started));
}

TEST(DetachedProcess, TheProgramGetsThisEnvironmentWithTheOverridesOnTop) {
  ScratchFolder scratch;
  const auto seen = scratch.path() / "seen";
  const auto program = scratch.script(
      "reporter", "echo \"$GLOG_log_dir|$TMPDIR|$PATH\" > '" + seen.string() + ".part' && mv '" +
                      seen.string() + ".part' '" + seen.string() + "'\n");
  launchDetached(program, {}, {{"GLOG_log_dir", "/w/old"}, {"GLOG_log_dir", "/w/log s"}, {"TMPDIR", "/w/t"}});
  ASSERT_TRUE(testing::waitForFile(seen));
  const char* path = std::getenv("PATH");
  EXPECT_EQ(testing::readText(seen), std::string("/w/log s|/w/t|") + (path ? path : "") + "\n");
}

TEST(DetachedProcess, LaunchFailuresCarryTheSystemsDescription) {
  ScratchFolder scratch;
  const auto notExecutable = scratch.path() / "plain";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  const struct {
    std::filesystem::path executable;
    std::string description;
  } cases[] = {
      {scratch.path() / "missing", "No such file or directory"},
      {notExecutable, "Permission denied"},
      {scratch.path(), "Permission denied"},
  };
  for (const auto& c : cases) {
    try {
      launchDetached(c.executable, {"gui"});
      ADD_FAILURE() << c.executable;
    } catch (const ProcessLaunchError& error) {
      EXPECT_EQ(std::string(error.what()), c.description) << c.executable;
    }
  }
}

}  // namespace
}  // namespace nimbrel::process
