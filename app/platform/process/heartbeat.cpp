/*
 * Runs a worker thread that waits out an interval on a condition variable, then hands the elapsed
 * time to a callback, until stop sets the flag under the mutex, wakes the wait and joins.
 */
#include "app/platform/process/heartbeat.h"

namespace nimbrel::process {

Heartbeat::Heartbeat(std::chrono::nanoseconds interval, Clock clock, Tick tick)
    : interval_(interval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      tick_(std::move(tick)) {
  thread_ = std::thread([this] { loop(); });
}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::loop() {
  const auto start = clock_();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + interval_;
      // A spurious wake-up is not a tick: wait out the whole interval.
      if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
    }
    const std::chrono::duration<double> elapsed = clock_() - start;
    // Called with the mutex released, so stop can set the flag while a tick runs and then wait for
    // it in join.
    if (tick_) tick_(elapsed.count());
  }
}

}  // namespace nimbrel::process
