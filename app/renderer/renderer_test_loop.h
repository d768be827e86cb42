// Test support for SplatRenderer on the device: a main thread run by hand, a global queue the test
// runs, a fixed media clock, and the renderer's printed output and encoded passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/renderer/gpu_test_support.h"
#include "app/renderer/splat_renderer.h"

namespace nimbrel::testing {

struct MainLoop {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> work;
  void post(std::function<void()> f) {
    {
      const std::lock_guard lock(mutex);
      work.push_back(std::move(f));
    }
    posted.notify_all();
  }
  // Waits, at most `limit`, until something was posted.
  bool waitForWork(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return posted.wait_for(lock, limit, [&] { return !work.empty(); });
  }
  // The oldest posted work, taken out without running it (waits at most `limit`).
  std::function<void()> take(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    if (!posted.wait_for(lock, limit, [&] { return !work.empty(); })) return nullptr;
    auto next = std::move(work.front());
    work.pop_front();
    return next;
  }
  int runAll() {
    int ran = 0;
    for (;;) {
      std::function<void()> next;
      {
        const std::lock_guard lock(mutex);
        if (work.empty()) return ran;
        next = std::move(work.front());
        work.pop_front();
      }
      next();
      ++ran;
    }
  }
  // Runs posted work until `done` holds, waiting at most `limit` for each next piece of work.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    while (!done()) {
      if (runAll() == 0 && !waitForWork(limit)) return done();
    }
    return true;
  }
};

class RendererTest : public GpuTest {
 protected:
  RendererEnvironment environment() {
    RendererEnvironment env = defaultRendererEnvironment([this](auto f) { main.post(std::move(f)); });
    env.runOnGlobalQueue = [this](auto f) { global.push_back(std::move(f)); };
    env.mediaTime = [this] { return now; };
    env.postNotification = [this](const RendererNotification& n) { notifications.push_back(n); };
    env.out = &printed;
    env.recorder = &recorder;
    return env;
  }
  void runGlobal() {
    auto pending = std::move(global);
    global.clear();
    for (auto& f : pending) f();
  }

  MainLoop main;
  std::vector<std::function<void()>> global;
  std::vector<RendererNotification> notifications;
  std::ostringstream printed;
  CommandRecorder recorder;
  double now = 42.0;
};

}  // namespace nimbrel::testing
