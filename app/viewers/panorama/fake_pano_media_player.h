// A player for the controller's tests: it plays nothing; the test moves it (observed times, the
// end of the item, the duration) and completes its seeks.
#pragma once

#include <functional>
#include <limits>
#include <vector>

#include "app/viewers/panorama/pano_media_player.h"

namespace nimbrel::viewers::testing {

class FakePanoMediaPlayer : public PanoMediaPlayer {
 public:
  void play() override {
    ++playCalls;
    paused = false;
  }
  void pause() override { paused = true; }
  bool isPaused() const override { return paused; }
  bool isAtItemEnd() const override { return atEnd; }
  bool isMuted() const override { return muted; }
  void setMuted(bool value) override { muted = value; }
  double itemDurationSeconds() const override { return itemDuration; }
  void seek(double seconds, std::function<void()> completion) override {
    seeks.push_back(seconds);
    pendingSeeks.push_back(std::move(completion));
  }
  void clearItem() override { ++clearCalls; }

  void completeSeeks() {
    auto pending = std::move(pendingSeeks);
    pendingSeeks.clear();
    for (auto& completion : pending) completion();
  }

  bool paused = true;
  bool atEnd = false;
  bool muted = false;
  double itemDuration = std::numeric_limits<double>::quiet_NaN();
  int playCalls = 0;
  int clearCalls = 0;
  std::vector<double> seeks;
  std::vector<std::function<void()>> pendingSeeks;
};

}  // namespace nimbrel::viewers::testing
