#include "app/tasks/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nimbrel::tasks {
namespace {

using namespace std::chrono_literals;

// A gate the test opens; `waitOpen` gives up after a minute only so that a broken pool fails
// instead of hanging, and says whether the gate was opened.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool waitOpen() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Works that wait for each other all run: none queues behind another, whatever the machine's
// cores (a pool capped at the cores would leave the last ones waiting for a place).
TEST(WorkerPool, EveryWorkRunsAtOnceOnAThreadOfItsOwn) {
  const std::size_t works = std::thread::hardware_concurrency() + 3;
  WorkerPool pool;
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t present = 0;
  std::set<std::thread::id> threads;
  std::atomic<int> metAll{0};
  for (std::size_t i = 0; i < works; ++i) {
    pool.start([&] {
      std::unique_lock lock(mutex);
      ++present;
      threads.insert(std::this_thread::get_id());
      arrived.notify_all();
      if (arrived.wait_for(lock, 60s, [&] { return present == works; })) ++metAll;
    });
  }
  pool.waitForDone();
  EXPECT_EQ(metAll.load(), static_cast<int>(works));
  EXPECT_EQ(threads.size(), works);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// The wait covers what was given and what that gave meanwhile; a thread that became idle takes
// the next work rather than a new one being made.
TEST(WorkerPool, WaitForDoneCoversFollowUpsAndIdleThreadsAreReused) {
  WorkerPool pool;
  std::atomic<int> ran{0};
  pool.start([&] {
    ++ran;
    pool.start([&] { ++ran; });
  });
  pool.waitForDone();
  EXPECT_EQ(ran.load(), 2);
  const std::size_t made = pool.threadCount();
  EXPECT_GE(made, 1u);
  EXPECT_LE(made, 2u);
  for (int i = 0; i < 5; ++i) {
    pool.start([&] { ++ran; });
    pool.waitForDone();
  }
  EXPECT_EQ(ran.load(), 7);
  EXPECT_EQ(pool.threadCount(), made);
}

// A work still running holds the waiter, who is seen waiting; the work's captures are gone by
// the time the wait returns.
TEST(WorkerPool, TheWaiterIsSeenAndReturnsOnlyAfterTheWorkAndItsCaptures) {
  WorkerPool pool;
  Gate gate;
  std::atomic<bool> sawWaiter{false};
  auto capture = std::make_shared<int>(7);
  std::weak_ptr<int> watched = capture;
  pool.start([&pool, &gate, &sawWaiter, capture] {
    if (!gate.waitOpen()) return;
    // Blocks until the test thread has entered the wait below.
    while (!pool.isWaitedFor()) std::this_thread::yield();
    sawWaiter = true;
  });
  capture.reset();
  EXPECT_FALSE(pool.isWaitedFor());
  gate.open();
  pool.waitForDone();
  EXPECT_TRUE(sawWaiter.load());
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(pool.isWaitedFor());
}

// A bounded kind runs at most its bound at once and the rest in the order given, while work of
// no kind and of another kind starts at once beside it.
TEST(WorkerPool, ABoundedKindQueuesOnlyItsOwnBeyondItsBound) {
  const JobKind inspection{"inspection", 2};
  const JobKind reading{"reading", 1};
  WorkerPool pool;
  Gate held;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> inspected;
  std::vector<int> read;
  int atOnce = 0;
  int mostAtOnce = 0;
  for (int i = 0; i < 5; ++i) {
    pool.start(inspection, [&, i] {
      {
        const std::lock_guard lock(mutex);
        inspected.push_back(i);
        mostAtOnce = std::max(mostAtOnce, ++atOnce);
      }
      changed.notify_all();
      held.waitOpen();
      const std::lock_guard lock(mutex);
      --atOnce;
    });
  }
  // One at a time: each reading starts only once the one before has ended, in the order given.
  for (int i = 0; i < 3; ++i) {
    pool.start(reading, [&, i] {
      {
        const std::lock_guard lock(mutex);
        read.push_back(i);
      }
      changed.notify_all();
    });
  }
  Gate otherRan;
  pool.start([&] { otherRan.open(); });
  EXPECT_TRUE(otherRan.waitOpen());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return inspected.size() == 2 && read.size() == 3; }));
    // The first two given hold the two places while they are held.
    EXPECT_EQ(std::min(inspected[0], inspected[1]), 0);
    EXPECT_EQ(std::max(inspected[0], inspected[1]), 1);
    EXPECT_EQ(read, (std::vector<int>{0, 1, 2}));
  }
  held.open();
  pool.waitForDone();
  EXPECT_EQ(inspected.size(), 5u);
  EXPECT_EQ(mostAtOnce, 2);
}

// A thread idle for the pool's idle lifetime ends; the next work gets a thread again.
TEST(WorkerPool, IdleThreadsEnd) {
  WorkerPool pool(0ms);
  std::atomic<int> ran{0};
  for (int round = 0; round < 2; ++round) {
    pool.start([&] { ++ran; });
    pool.waitForDone();
    // Only a hang guard: with no idle lifetime the thread ends as soon as it finds no work.
    for (int waited = 0; pool.liveThreadCount() > 0 && waited < 6000; ++waited) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.liveThreadCount(), 0u);
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(pool.threadCount(), 2u);
}

TEST(WorkerPool, DestructionRunsEverythingGivenThenJoins) {
  std::atomic<int> ran{0};
  Gate gate;
  {
    WorkerPool pool;
    for (int i = 0; i < 4; ++i) {
      pool.start([&] {
        if (gate.waitOpen()) ++ran;
      });
    }
    gate.open();
  }
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace nimbrel::tasks
