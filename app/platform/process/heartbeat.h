// A periodic tick on a thread of its own while a child process runs: the runners turn it into a
// progress report. The interval and the clock that measures elapsed time are injectable, so
// tests tick in milliseconds and read whatever elapsed time they script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace nimbrel::process {

class Heartbeat {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Tick = std::function<void(double elapsedSeconds)>;

  // Calls `tick` after every `interval` of real time with the seconds `clock` says have passed
  // since the start. An empty clock is the steady clock.
  Heartbeat(std::chrono::nanoseconds interval, Clock clock, Tick tick);
  // Stops and joins.
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // No tick starts after this returns; a tick that is running is waited for. Idempotent; never
  // call it from inside a tick.
  void stop();

 private:
  void loop();

  std::chrono::nanoseconds interval_;
  Clock clock_;
  Tick tick_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nimbrel::process
