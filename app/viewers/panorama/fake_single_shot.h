// The auto-hide timer for tests: nothing fires until the test says the delay has passed.
#pragma once

#include "app/viewers/panorama/pano_single_shot.h"

namespace nimbrel::viewers::testing {

class FakeSingleShot : public PanoSingleShot {
 public:
  void start(std::chrono::nanoseconds delay, std::function<void()> fire) override {
    lastDelay = delay;
    fire_ = std::move(fire);
  }
  void cancel() override { fire_ = nullptr; }
  bool isPending() const override { return bool(fire_); }
  // The delay passes: the pending call runs.
  void elapse() {
    auto fire = std::move(fire_);
    fire_ = nullptr;
    if (fire) fire();
  }
  std::chrono::nanoseconds lastDelay{0};

 private:
  std::function<void()> fire_;
};

}  // namespace nimbrel::viewers::testing
