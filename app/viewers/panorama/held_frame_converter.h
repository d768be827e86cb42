// Test support: a frame converter the test holds, for the tests of the video frames' way to the
// UI thread (the frame pipeline, the players and the windows that show them).
#pragma once

#include <QCoreApplication>
#include <QImage>
#include <QTest>
#include <QThread>
#include <QVideoFrame>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/viewers/panorama/pano_frame_conversion.h"

namespace nimbrel::viewers::testing {

// Only turns a hang into a failure; every wait on the converter ends on its latch long before.
inline constexpr std::chrono::minutes kGuard{2};
inline constexpr int kGuardMs = 2 * 60 * 1000;

// A converter the test holds: it records each frame it is given (by its start time) and whether
// it ran on the UI thread, and converts only once let go (with `then`, or into a small picture
// that names the frame in its text "frame"). Its own wait is bounded by the guard, so a converter
// run on the UI thread (which the test then waits on) ends the test as a failure rather than a
// hang. Its state is shared with the converters it hands out, which may run after it has gone.
class HeldConverter {
 public:
  explicit HeldConverter(PanoFrameConverter then = {}) : latch_(std::make_shared<Latch>()) {
    latch_->then = std::move(then);
  }
  ~HeldConverter() { letGo(); }
  HeldConverter(const HeldConverter&) = delete;
  HeldConverter& operator=(const HeldConverter&) = delete;

  PanoFrameConverter converter() const {
    return [latch = latch_](const QVideoFrame& frame) {
      {
        std::unique_lock lock(latch->mutex);
        latch->seen.push_back(frame.startTime());
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) latch->onUiThread = true;
        ++latch->inside;
        latch->changed.notify_all();
        latch->changed.wait_for(lock, kGuard, [&] { return !latch->held; });
        --latch->inside;
      }
      if (latch->then) return latch->then(frame);
      QImage picture(2, 2, QImage::Format_RGBX8888);
      picture.fill(Qt::darkGreen);
      picture.setText("frame", QString::number(frame.startTime()));
      return picture;
    };
  }
  // Waits (on another thread, up to the guard) until a conversion has begun and waits for the
  // test. Called on the UI thread, it gives the UI thread's events no turn.
  bool waitUntilInside() const {
    std::unique_lock lock(latch_->mutex);
    return latch_->changed.wait_for(lock, kGuard, [&] { return latch_->inside > 0; });
  }
  bool isInside() const {
    const std::lock_guard lock(latch_->mutex);
    return latch_->inside > 0;
  }
  void letGo() const {
    const std::lock_guard lock(latch_->mutex);
    latch_->held = false;
    latch_->changed.notify_all();
  }
  std::vector<qint64> seen() const {
    const std::lock_guard lock(latch_->mutex);
    return latch_->seen;
  }
  bool ranOnUiThread() const {
    const std::lock_guard lock(latch_->mutex);
    return latch_->onUiThread;
  }

 private:
  struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    int inside = 0;
    bool onUiThread = false;
    std::vector<qint64> seen;
    PanoFrameConverter then;
  };
  std::shared_ptr<Latch> latch_;
};

// Whether an event posted to the UI thread now is served, and while the converter is still held.
inline bool postedEventServedWhileHeld(const HeldConverter& held) {
  struct Answer {
    bool served = false;
    bool whileHeld = false;
  };
  // Shared: an event served after the wait gave up finds it still there.
  auto answer = std::make_shared<Answer>();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [answer, &held = held] {
        answer->served = true;
        answer->whileHeld = held.isInside();
      },
      Qt::QueuedConnection);
  return QTest::qWaitFor([&] { return answer->served; }, kGuardMs) && answer->whileHeld;
}

}  // namespace nimbrel::viewers::testing
