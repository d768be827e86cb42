#include "app/platform/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "app/platform/process/test_scripts.h"

namespace nimbrel::process {
namespace {

using testing::HangGuard;
using testing::ScratchFolder;

// A stop deadline short enough that the tests of the kill do not wait for it long.
constexpr std::chrono::milliseconds shortDeadline{50};

struct Captured {
  std::string out;
  std::string err;
  ChildProcess::OutputHandler handler() {
    return [this](OutputStream stream, std::string_view chunk) {
      (stream == OutputStream::standardOutput ? out : err).append(chunk);
    };
  }
};

// A process that was signalled may linger as a zombie until its parent reaps it.
bool goneSoon(long pid) {
  for (int i = 0; i < 6000; ++i) {
    if (!testing::processExists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ChildProcess, ReportsBothStreamsArgumentsEnvironmentAndExitStatus) {
  ScratchFolder scratch;
  const auto script = scratch.script(
      "echoer", "printf '%s|' \"$@\"; echo \"GLOG=$GLOG_log_dir\"; echo oops >&2; exit 3\n");
  auto child = ChildProcess::launch(
      {script, {"a b", "", "ü"}, {{"GLOG_log_dir", "/first"}, {"GLOG_log_dir", "/w/x y"}}});
  EXPECT_GT(child->processIdentifier(), 0);
  Captured captured;
  const auto exit = child->waitForExit(captured.handler());
  EXPECT_EQ(captured.out, "a b||ü|GLOG=/w/x y\n");
  EXPECT_EQ(captured.err, "oops\n");
  EXPECT_EQ(exit.terminationStatus, 3);
  EXPECT_FALSE(exit.endedBySignal);
}

TEST(ChildProcess, OnlyTheChildRunsInTheGivenWorkingDirectory) {
  ScratchFolder scratch;
  const auto script = scratch.script("where", "pwd\n");
  const auto folder = scratch.path() / "a folder";
  std::filesystem::create_directories(folder);
  const auto before = std::filesystem::current_path();
  Captured captured;
  ChildProcess::launch({script, {}, {}}, folder)->waitForExit(captured.handler());
  EXPECT_EQ(captured.out, folder.string() + "\n");
  EXPECT_EQ(std::filesystem::current_path(), before);
  EXPECT_THROW(ChildProcess::launch({script, {}, {}}, scratch.path() / "missing"),
               ProcessLaunchError);
}

TEST(ChildProcess, LaunchFailuresCarryTheSystemsDescription) {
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
      ChildProcess::launch({c.executable, {}, {}});
      ADD_FAILURE() << c.executable;
    } catch (const ProcessLaunchError& error) {
      EXPECT_EQ(std::string(error.what()), c.description) << c.executable;
    }
  }
}

TEST(ChildProcess, TerminateEndsTheWholeGroupAndWaitReturns) {
  ScratchFolder scratch;
  const auto fifo = scratch.fifo("block");
  // The helper `cat` is a grandchild holding the pipes; only a signal to the group ends it.
  const auto script = scratch.script(
      "blocker", "cat '" + fifo.string() + "' & echo \"helper $!\"; wait\n");
  auto child = ChildProcess::launch({script, {}, {}});
  std::string out;
  long helper = 0;
  const auto exit = child->waitForExit([&](OutputStream, std::string_view chunk) {
    out.append(chunk);
    if (helper == 0 && out.find('\n') != std::string::npos) {
      helper = std::stol(out.substr(7));
      child->terminate();
      child->terminate();  // a second request is harmless
    }
  });
  EXPECT_TRUE(exit.endedBySignal);
  EXPECT_EQ(exit.terminationStatus, SIGTERM);
  EXPECT_FALSE(testing::processExists(child->processIdentifier()));
  EXPECT_TRUE(goneSoon(helper));
  child->terminate();  // after the reap: must not signal a reused identifier
}

TEST(ChildProcess, ReturnsOnceTheChildExitsEvenIfAGrandchildKeepsThePipesOpen) {
  ScratchFolder scratch;
  const auto fifo = scratch.fifo("block");
  const auto script = scratch.script(
      "leaver", "cat '" + fifo.string() + "' & echo \"helper $!\"; echo done\n");
  auto child = ChildProcess::launch({script, {}, {}});
  Captured captured;
  const auto exit = child->waitForExit(captured.handler());
  EXPECT_EQ(exit.terminationStatus, 0);
  EXPECT_NE(captured.out.find("done\n"), std::string::npos);
  const long helper = std::stol(captured.out.substr(7));
  EXPECT_TRUE(testing::processExists(helper));
  ::kill(static_cast<pid_t>(helper), SIGTERM);
  EXPECT_TRUE(goneSoon(helper));
}

TEST(ChildProcess, ChildIsEndedWhenTheLaunchingThreadEnds) {
  ScratchFolder scratch;
  const auto fifo = scratch.fifo("block");
  const auto script = scratch.script("orphan", "exec cat '" + fifo.string() + "'\n");
  std::unique_ptr<ChildProcess> child;
  std::thread([&] { child = ChildProcess::launch({script, {}, {}}); }).join();
  const auto exit = child->waitForExit({});
  EXPECT_TRUE(exit.endedBySignal);
  EXPECT_EQ(exit.terminationStatus, SIGTERM);
}

// A stop is SIGTERM and, at the deadline, SIGKILL, requested from another thread while the waiting
// thread sleeps: on the pipes, or, once the child has closed its own output, on the child's end.
TEST(ChildProcess, AStopFromAnotherThreadEndsTheChildWhetherItListensOrClosedItsOutput) {
  const struct {
    const char* name;
    std::string prelude;  // before the child says it is ready
    int endingSignal;
  } cases[] = {
      {"ignores SIGTERM", "trap '' TERM; echo listening\n", SIGKILL},
      {"closed its output", "exec >/dev/null 2>&1\n", SIGTERM},
      {"closed its output and ignores SIGTERM", "trap '' TERM; exec >/dev/null 2>&1\n", SIGKILL},
  };
  for (const auto& c : cases) {
    ScratchFolder scratch;
    const auto fifo = scratch.fifo("block");
    const auto ready = scratch.path() / "ready";
    const auto script = scratch.script(
        "child", c.prelude + ": > '" + ready.string() + "'\nexec cat '" + fifo.string() + "'\n");
    auto child = ChildProcess::launch({script, {}, {}, shortDeadline});
    std::atomic<long> waiter{0};
    std::optional<ChildProcessExit> exit;
    std::thread waiting([&] {
      waiter = ::gettid();
      exit = child->waitForExit({});
    });
    {
      HangGuard guard({child->processIdentifier()});
      const bool started = testing::waitForFile(ready);
      EXPECT_TRUE(started) << c.name;
      // The waiting thread has taken in whatever the child did to its pipes and sleeps again.
      for (int i = 0; started && i < 60000 && (waiter == 0 || !testing::threadIsAsleep(waiter)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      child->terminate();
      waiting.join();
      EXPECT_FALSE(guard.fired()) << c.name << ": the stop did not end the child";
    }
    ASSERT_TRUE(exit) << c.name;
    EXPECT_TRUE(exit->endedBySignal) << c.name;
    EXPECT_EQ(exit->terminationStatus, c.endingSignal) << c.name;
    EXPECT_FALSE(testing::processExists(child->processIdentifier())) << c.name;
  }
}

TEST(ChildProcess, DestroyingAnUnwaitedChildEndsAndReapsIt) {
  for (const std::string prelude : {"", "trap '' TERM\n"}) {
    ScratchFolder scratch;
    const auto fifo = scratch.fifo("block");
    const auto ready = scratch.path() / "ready";
    const auto script = scratch.script(
        "stuck", prelude + ": > '" + ready.string() + "'\nexec cat '" + fifo.string() + "'\n");
    long pid = 0;
    {
      auto child = ChildProcess::launch({script, {}, {}, shortDeadline});
      pid = child->processIdentifier();
      HangGuard guard({pid});
      EXPECT_TRUE(testing::waitForFile(ready)) << prelude;
      child.reset();
      EXPECT_FALSE(guard.fired()) << prelude;
    }
    EXPECT_FALSE(testing::processExists(pid)) << prelude;
  }
}

// The policy's bound holds whatever the child's own deadline: a child deaf to SIGTERM with an hour
// of its own is killed at childStopDeadline, not waited for an hour (the guard would fire first).
TEST(ChildProcess, DestroyingAnUnwaitedChildKeepsToThePolicysDeadlineNotTheChilds) {
  ScratchFolder scratch;
  const auto fifo = scratch.fifo("block");
  const auto ready = scratch.path() / "ready";
  const auto script = scratch.script(
      "deaf", "trap '' TERM\n: > '" + ready.string() + "'\nexec cat '" + fifo.string() + "'\n");
  auto child = ChildProcess::launch({script, {}, {}, std::chrono::hours(1)});
  const long pid = child->processIdentifier();
  HangGuard guard({pid});
  ASSERT_TRUE(testing::waitForFile(ready));
  child.reset();
  EXPECT_FALSE(guard.fired()) << "the destructor waited for the child's own deadline";
  EXPECT_FALSE(testing::processExists(pid));
}

// Whatever the child's real exit, a status the wait could not learn is an error, never exit 0.
TEST(ChildProcess, AnExitThatCannotBeLearntIsAnError) {
  for (const int status : {0, 3}) {
    ScratchFolder scratch;
    auto child = ChildProcess::launch({scratch.script("quick", "exit " + std::to_string(status) + "\n"), {}, {}});
    // Reaped behind the class's back: the exit is gone before it asks.
    int reaped = -1;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(child->processIdentifier()), &reaped, 0), child->processIdentifier());
    ASSERT_TRUE(WIFEXITED(reaped));
    EXPECT_EQ(WEXITSTATUS(reaped), status);
    try {
      const auto exit = child->waitForExit({});
      ADD_FAILURE() << "exit " << status << " was reported as " << exit.terminationStatus;
    } catch (const ProcessWaitError& error) {
      // Without a program name given, the executable's file name says which program it was.
      EXPECT_EQ(std::string(error.what()), "How quick (process " + std::to_string(child->processIdentifier()) +
                                               ") ended could not be learnt: No child processes");
    }
  }
}

// With SIGCHLD ignored the kernel reaps every child itself: the wait learns nothing and says so.
// In a process of its own, as the setting holds for the whole process.
TEST(ChildProcessDeathTest, WithSIGCHLDIgnoredTheWaitReportsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGCHLD, SIG_IGN);
        ScratchFolder scratch;
        auto child = ChildProcess::launch({scratch.script("quick", "exit 0\n"), {}, {}});
        int code = 1;
        try {
          child->waitForExit({});
        } catch (const ProcessWaitError&) {
          code = 0;
        }
        child.reset();
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, LargeInterleavedOutputArrivesWhole) {
  ScratchFolder scratch;
  const auto script = scratch.script(
      "chatty", "i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; echo \"err $i\" >&2; "
                "i=$((i+1)); done\n");
  auto child = ChildProcess::launch({script, {}, {}});
  Captured captured;
  child->waitForExit(captured.handler());
  EXPECT_EQ(std::count(captured.out.begin(), captured.out.end(), '\n'), 3000);
  EXPECT_EQ(std::count(captured.err.begin(), captured.err.end(), '\n'), 3000);
  EXPECT_NE(captured.out.find("line 2999\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::process
