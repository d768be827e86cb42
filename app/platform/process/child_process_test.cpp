#include "app/platform/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/platform/process/test_scripts.h"

namespace nimbrel::process {
namespace {

using testing::ScratchFolder;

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
  for (int i = 0; i < 500; ++i) {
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

TEST(ChildProcess, DestroyingAnUnwaitedChildEndsAndReapsIt) {
  ScratchFolder scratch;
  const auto fifo = scratch.fifo("block");
  const auto script = scratch.script("stuck", "exec cat '" + fifo.string() + "'\n");
  long pid = 0;
  {
    auto child = ChildProcess::launch({script, {}, {}});
    pid = child->processIdentifier();
  }
  EXPECT_FALSE(testing::processExists(pid));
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
