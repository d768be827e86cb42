#include "app/tasks/work_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/tasks/serial_queue.h"

namespace nimbrel::tasks {
namespace {

using namespace std::chrono_literals;

// Waits until `token` is raised; gives up after a minute only so that a broken owner fails
// instead of hanging, and says whether it was raised.
bool waitForCancel(const CancelToken& token) {
  for (int waited = 0; waited < 6000; ++waited) {
    if (token.isCancelled()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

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

}  // namespace
}  // namespace nimbrel::tasks
