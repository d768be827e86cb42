/*
 * Checks that ticks carry the injected clock's time and that an early stop prevents them, with a
 * scripted clock in one test and an hour-long interval in the other.
 */
#include "app/platform/process/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace nimbrel::process {
namespace {

using namespace std::chrono_literals;

TEST(Heartbeat, TicksWithTheElapsedTimeOfTheInjectedClock) {
  std::mutex mutex;
  std::vector<double> ticks;
  std::atomic<int> calls{0};
  const auto origin = std::chrono::steady_clock::time_point{};
  // Every reading of the clock is 90 seconds after the previous one.
  Heartbeat::Clock clock = [&] { return origin + calls.fetch_add(1) * 90s; };
  std::atomic<int> seen{0};
  {
    Heartbeat heartbeat(1ms, clock, [&](double elapsed) {
      std::lock_guard lock(mutex);
      ticks.push_back(elapsed);
      ++seen;
    });
    while (seen.load() < 3) std::this_thread::yield();
    heartbeat.stop();
    // The second call finds the thread already joined, as does the destructor after it.
    heartbeat.stop();
  }
  ASSERT_GE(ticks.size(), 3u);
  // The loop's start takes reading 0, so the first tick sees reading 1: 1 * 90 - 0 = 90 seconds.
  EXPECT_DOUBLE_EQ(ticks[0], 90);
  EXPECT_DOUBLE_EQ(ticks[1], 180);
  EXPECT_DOUBLE_EQ(ticks[2], 270);
}

TEST(Heartbeat, StoppedBeforeTheFirstIntervalNeverTicks) {
  std::atomic<int> ticks{0};
  Heartbeat heartbeat(1h, {}, [&](double) { ++ticks; });
  heartbeat.stop();
  EXPECT_EQ(ticks.load(), 0);
}

}  // namespace
}  // namespace nimbrel::process
