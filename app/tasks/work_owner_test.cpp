#include "app/tasks/work_owner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/process/child_process.h"
#include "app/platform/process/test_scripts.h"
#include "app/tasks/serial_queue.h"

namespace nimbrel::tasks {
namespace {

using namespace std::chrono_literals;

// Waits until `token` is raised; gives up after a minute only so that a broken owner fails
// instead of hanging, and says whether it was raised.
bool waitForCancel(const CancelToken& token) {
  std::mutex mutex;
  std::condition_variable raised;
  bool cancelled = false;
  const CancelHook hook(token.stopToken(), [&] {
    {
      const std::lock_guard lock(mutex);
      cancelled = true;
    }
    raised.notify_all();
  });
  std::unique_lock lock(mutex);
  return raised.wait_for(lock, 60s, [&] { return cancelled; });
}

// Opened once; waits are bounded by a minute only so that a broken owner fails instead of hanging.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool waitOpen(std::chrono::seconds bound = 60s) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Each way a job reaches the owner; every one must hear the one cancel.
struct Road {
  const char* name;
  std::function<void(WorkOwner&, Job)> start;
};

TEST(WorkOwner, OneCancelReachesEveryJobHoweverItRunsAndTheWaitThenEnds) {
  SerialQueue queue;
  std::vector<std::thread> ownThreads;
  const std::vector<Road> roads = {
      {"on the pool", [](WorkOwner& owner, Job job) { owner.start(std::move(job)); }},
      {"of a bounded kind", [](WorkOwner& owner, Job job) {
         job.kind = {"bounded", 1};
         owner.start(std::move(job));
       }},
      {"on a serial queue", [&queue](WorkOwner& owner, Job job) { queue.submit(owner.adopt(std::move(job))); }},
      {"on a thread of its own",
       [&ownThreads](WorkOwner& owner, Job job) { ownThreads.emplace_back(owner.adopt(std::move(job))); }},
  };
  WorkOwner owner;
  std::vector<std::shared_ptr<std::atomic<bool>>> heard;
  std::atomic<int> hooked{0};
  for (const Road& road : roads) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    heard.push_back(cancelled);
    Job job;
    job.name = road.name;
    job.onCancel = [&hooked] { ++hooked; };
    job.work = [cancelled, token = job.cancel] { *cancelled = waitForCancel(token); };
    road.start(owner, std::move(job));
  }
  EXPECT_EQ(owner.runningJobNames().size(), roads.size());
  EXPECT_FALSE(owner.isCancelled());
  owner.cancelAll();
  EXPECT_TRUE(owner.isCancelled());
  EXPECT_TRUE(owner.waitUntil(WorkOwner::Clock::now() + 60s).empty());
  for (std::size_t i = 0; i < roads.size(); ++i) EXPECT_TRUE(*heard[i]) << roads[i].name;
  EXPECT_EQ(hooked.load(), static_cast<int>(roads.size()));

  // A job given after the cancel starts cancelled.
  Job late;
  late.name = "late";
  late.onCancel = [&hooked] { ++hooked; };
  const CancelToken lateToken = late.cancel;
  owner.start(std::move(late));
  EXPECT_TRUE(lateToken.isCancelled());
  EXPECT_EQ(hooked.load(), static_cast<int>(roads.size()) + 1);
  for (std::thread& thread : ownThreads) thread.join();
}

// A job that goes on past the deadline is named, and only it; the wait returns at the deadline
// rather than at the job's end. A job dropped without running counts as ended.
TEST(WorkOwner, TheWaitEndsAtItsDeadlineAndNamesWhatStillRuns) {
  WorkOwner owner;
  Job blocking;
  blocking.name = "reading pano.jpg";
  const CancelToken release = blocking.cancel;
  blocking.work = [release] { waitForCancel(release); };
  Job quick;
  quick.name = "quick";
  quick.work = [] {};
  // A job that has returned is not named: it is waited for first, as a job that ended long ago.
  owner.start(std::move(quick));
  EXPECT_TRUE(owner.waitUntil(WorkOwner::Clock::now() + 60s).empty());
  std::function<void()> dropped = owner.adopt(Job{"dropped", {}, {}, {}, [] {}});
  owner.start(std::move(blocking));
  dropped = nullptr;
  // Passed already: the wait names what runs without waiting for it.
  EXPECT_EQ(owner.waitUntil(WorkOwner::Clock::now()), std::vector<std::string>{"reading pano.jpg"});
  release.cancel();
  EXPECT_TRUE(owner.waitUntil(WorkOwner::Clock::now() + 60s).empty());
}

// What a job's work captured goes before the job counts as ended, however the job ran and also
// when it was dropped unrun: the app's end takes apart what those captures hold (a window's
// state, a renderer) once its wait has seen every job end. A captured object's destructor here
// says it has begun and holds until let go; meanwhile the job must still count as running.
TEST(WorkOwner, AJobEndsOnlyOnceWhatItsWorkCapturedHasGone) {
  class Parting {
   public:
    Parting(Gate& begun, Gate& letGo) : begun_(begun), letGo_(letGo) {}
    ~Parting() {
      begun_.open();
      letGo_.waitOpen();
    }
    Parting(const Parting&) = delete;
    Parting& operator=(const Parting&) = delete;

   private:
    Gate& begun_;
    Gate& letGo_;
  };
  std::vector<std::thread> threads;
  const std::vector<Road> roads = {
      {"on the pool", [](WorkOwner& owner, Job job) { owner.start(std::move(job)); }},
      {"on a thread of its own",
       [&threads](WorkOwner& owner, Job job) { threads.emplace_back(owner.adopt(std::move(job))); }},
      {"dropped unrun", [&threads](WorkOwner& owner, Job job) {
         threads.emplace_back([dropped = owner.adopt(std::move(job))]() mutable { dropped = nullptr; });
       }},
  };
  for (const Road& road : roads) {
    WorkOwner owner;
    Gate begun;
    Gate letGo;
    Job job;
    job.name = road.name;
    job.work = [parting = std::make_shared<Parting>(begun, letGo)] {};
    road.start(owner, std::move(job));
    ASSERT_TRUE(begun.waitOpen()) << road.name;
    // Passed already: the wait names what runs without waiting for it.
    EXPECT_EQ(owner.waitUntil(WorkOwner::Clock::now()), std::vector<std::string>{road.name})
        << road.name << ": the job counted as ended while its captures were going";
    letGo.open();
    EXPECT_TRUE(owner.waitUntil(WorkOwner::Clock::now() + 60s).empty()) << road.name;
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  }
}

// The end is one call: the cancel, the stop of every child process, the wait. A job that looks at
// no token and waits for a child deaf to SIGTERM ends because the end stops the child; a job
// that cannot listen and still runs at the deadline is named as such.
TEST(WorkOwner, TheEndStopsTheChildrenAndNamesWhatStillRuns) {
  process::testing::ScratchFolder scratch;
  const auto fifo = scratch.fifo("block");
  const auto ready = scratch.path() / "ready";
  const auto script =
      scratch.script("deaf", "trap '' TERM\n: > '" + ready.string() + "'\nexec cat '" + fifo.string() + "'\n");
  WorkOwner owner;
  std::optional<process::ChildProcessExit> exit;
  long pid = 0;
  Gate launched;
  Job waiting{.name = "waits for its child"};
  waiting.work = [&] {
    auto child = process::ChildProcess::launch({script, {}, {}});
    pid = child->processIdentifier();
    launched.open();
    exit = child->waitForExit({});
  };
  owner.start(std::move(waiting));
  ASSERT_TRUE(launched.waitOpen());
  process::testing::HangGuard guard({pid});
  ASSERT_TRUE(process::testing::waitForFile(ready));
  EXPECT_TRUE(owner.end(WorkOwner::Clock::now() + 60s).empty());
  EXPECT_FALSE(guard.fired());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->endedBySignal);
  EXPECT_EQ(exit->terminationStatus, SIGKILL);

  owner.reopen();
  Gate held;
  Job deaf{.name = "compile", .work = [&held] { held.waitOpen(); }, .listens = false};
  owner.start(std::move(deaf));
  Job listening{.name = "read", .work = [&held] { held.waitOpen(); }};
  owner.start(std::move(listening));
  EXPECT_EQ(owner.end(WorkOwner::Clock::now()),
            (std::vector<UnfinishedJob>{{"compile", false}, {"read", true}}));
  held.open();
  EXPECT_TRUE(owner.waitUntil(WorkOwner::Clock::now() + 60s).empty());
}

// Work whose result nothing needs once the app ends, and that no cancel reaches, does not hold the
// end: the end waits for the rest (here a job that finishes only once the end waits for it) and
// answers the left work as running and not awaited. The left work is held past the end's
// deadline (a hang guard), so an end that waited for it would return only at that deadline.
TEST(WorkOwner, TheEndWaitsForTheRestButNotForWorkItLeaves) {
  WorkOwner owner;
  Gate held;
  owner.start({.name = "compile", .work = [&held] { held.waitOpen(120s); }, .listens = false, .awaitedAtEnd = false});
  std::atomic<bool> written{false};
  owner.start({.name = "write", .work = [&owner, &written] {
                 while (!owner.isWaitedFor()) std::this_thread::sleep_for(1ms);
                 written = true;
               }});
  const auto deadline = WorkOwner::Clock::now() + 60s;
  EXPECT_EQ(owner.end(deadline), (std::vector<UnfinishedJob>{{"compile", false, false}}));
  EXPECT_LT(WorkOwner::Clock::now(), deadline) << "the end waited for the work it leaves";
  EXPECT_TRUE(written);
  held.open();
  EXPECT_TRUE(owner.waitUntil(WorkOwner::Clock::now() + 60s).empty());
}

}  // namespace
}  // namespace nimbrel::tasks
