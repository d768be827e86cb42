// One pending delayed call that every new start and every cancel replaces: the controls'
// auto-hide. The app's runs on a Qt timer; tests fire a fake by hand instead of waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace nimbrel::viewers {

class PanoSingleShot {
 public:
  virtual ~PanoSingleShot() = default;
  // Cancels any pending call, then calls `fire` once after `delay` on this thread.
  virtual void start(std::chrono::nanoseconds delay, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
  virtual bool isPending() const = 0;
};

std::unique_ptr<PanoSingleShot> makeQtSingleShot();

}  // namespace nimbrel::viewers
