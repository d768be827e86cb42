#include "app/tasks/serial_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::tasks {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInSubmissionOrderOnOneThread) {
  SerialQueue queue;
  std::vector<int> order;  // touched only on the queue's thread
  std::vector<std::thread::id> threads;
  std::vector<std::future<int>> results;
  // Submitted from several threads at once: each thread's items keep their order.
  std::vector<std::thread> submitters;
  std::mutex submitMutex;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        int value = t * 100 + i;
        std::lock_guard lock(submitMutex);
        results.push_back(queue.submit([&, value] {
          order.push_back(value);
          threads.push_back(std::this_thread::get_id());
          return value;
        }));
      }
    });
  }
  for (auto& s : submitters) s.join();
  for (auto& r : results) ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(order.size(), 100u);
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int v : order) {
      if (v / 100 != t) continue;
      EXPECT_GT(v, last);
      last = v;
    }
  }
  for (auto id : threads) EXPECT_EQ(id, queue.threadId());
  EXPECT_NE(queue.threadId(), std::this_thread::get_id());
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, FuturesAndCompletionsCarryResultsAndFailures) {
  SerialQueue queue;
  auto value = queue.submit([] { return std::string("done"); });
  auto failed = queue.submit([]() -> int { throw std::runtime_error("gone"); });
  ASSERT_EQ(value.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(value.get(), "done");
  EXPECT_THROW(failed.get(), std::runtime_error);

  std::promise<std::pair<bool, bool>> outcome;  // (failed, ran on the queue's thread)
  queue.submit([] { throw std::logic_error("bad"); },
               [&](std::exception_ptr failure) {
                 outcome.set_value({failure != nullptr, queue.isCurrent()});
               });
  auto seen = outcome.get_future();
  ASSERT_EQ(seen.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(seen.get(), (std::pair<bool, bool>{true, true}));

  // A completion may queue more work: nothing waits on the queue's thread.
  std::promise<int> chained;
  queue.submit([] {}, [&](std::exception_ptr failure) {
    EXPECT_EQ(failure, nullptr);
    queue.submit([] {}, [&](std::exception_ptr) { chained.set_value(7); });
  });
  auto chain = chained.get_future();
  ASSERT_EQ(chain.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(chain.get(), 7);
}

TEST(SerialQueue, DestructionRunsWhatWasQueuedThenJoins) {
  std::vector<int> ran;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  bool drainBegan = false;
  std::thread releaser;
  {
    SerialQueue queue;
    // The first item holds the thread until destruction has begun, so the rest are still queued
    // when the queue is told to stop.
    queue.submit([gate] { gate.wait_for(60s); }, nullptr);
    for (int i = 0; i < 5; ++i) queue.submit([&ran, i] { ran.push_back(i); }, nullptr);
    // Work queued while draining still runs.
    queue.submit([&] { queue.submit([&ran] { ran.push_back(99); }, nullptr); }, nullptr);
    releaser = std::thread([&] {
      // Bounded only so that a destructor that never begins fails the test instead of hanging it.
      for (int look = 0; look < 60000 && !queue.isStopping(); ++look) {
        std::this_thread::sleep_for(1ms);
      }
      drainBegan = queue.isStopping();
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_TRUE(drainBegan);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

}  // namespace
}  // namespace nimbrel::tasks
