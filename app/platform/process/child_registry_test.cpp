#include "app/platform/process/child_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/platform/process/child_process.h"
#include "app/platform/process/test_scripts.h"

namespace nimbrel::process {
namespace {

using testing::HangGuard;
using testing::ScratchFolder;

// A signalled process may still run for a moment, or linger as a zombie until it is reaped.
bool goneSoon(long pid) {
  for (int i = 0; i < 3000; ++i) {
    if (!testing::processExists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool hasExited(long pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// One call ends every live child within its own deadline, whatever the children's own deadlines:
// the one that listens by SIGTERM, the one that does not (and its helper, which does not either)
// by SIGKILL to its group; when it returns, each has ended and waits for its owner's reap.
TEST(ChildRegistry, StopAllEndsEveryChildAndItsGroupByTheDeadline) {
  ScratchFolder scratch;
  const auto fifo = scratch.fifo("block");
  const auto helperFile = scratch.path() / "helper";
  const std::chrono::hours ownDeadline{1};
  auto listening = ChildProcess::launch(
      {scratch.script("listening", "exec cat '" + fifo.string() + "'\n"), {}, {}, ownDeadline});
  auto deaf = ChildProcess::launch(
      {scratch.script("deaf", "trap '' TERM\ncat '" + fifo.string() + "' &\necho $! > '" +
                                  helperFile.string() + ".part'; mv '" + helperFile.string() +
                                  ".part' '" + helperFile.string() + "'\nwait\n"),
       {},
       {},
       ownDeadline});
  ASSERT_TRUE(testing::waitForFile(helperFile));
  long helper = 0;
  std::ifstream(helperFile) >> helper;
  ASSERT_GT(helper, 0);

  HangGuard guard({listening->processIdentifier(), deaf->processIdentifier()});
  stopAllChildProcesses(std::chrono::milliseconds(50));
  EXPECT_TRUE(hasExited(listening->processIdentifier()));
  EXPECT_TRUE(hasExited(deaf->processIdentifier()));

  const auto listened = listening->waitForExit({});
  EXPECT_TRUE(listened.endedBySignal);
  EXPECT_EQ(listened.terminationStatus, SIGTERM);
  const auto killed = deaf->waitForExit({});
  EXPECT_TRUE(killed.endedBySignal);
  EXPECT_EQ(killed.terminationStatus, SIGKILL);
  EXPECT_TRUE(goneSoon(helper));
  EXPECT_FALSE(guard.fired());
}

// With nothing registered (every child reaped and gone) there is nothing to wait for.
TEST(ChildRegistry, StopAllWithoutChildrenReturns) {
  ScratchFolder scratch;
  ChildProcess::launch({scratch.script("quick", "exit 0\n"), {}, {}})->waitForExit({});
  stopAllChildProcesses(std::chrono::hours(1));
}

}  // namespace
}  // namespace nimbrel::process
