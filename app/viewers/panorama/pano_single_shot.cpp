/*
 * Holds one callback beside a single-shot QTimer; starting replaces both and cancelling drops
 * both, so a superseded callback is never run.
 */
#include "app/viewers/panorama/pano_single_shot.h"

#include <QTimer>

namespace nimbrel::viewers {

namespace {

class QtSingleShot final : public PanoSingleShot {
 public:
  QtSingleShot() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // Moves the callback out before running it, so a callback that calls start again keeps the
      // new one it has just stored.
      auto fire = std::move(fire_);
      fire_ = nullptr;
      if (fire) fire();
    });
  }
  void start(std::chrono::nanoseconds delay, std::function<void()> fire) override {
    timer_.stop();
    fire_ = std::move(fire);
    timer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
  }
  void cancel() override {
    timer_.stop();
    fire_ = nullptr;
  }
  bool isPending() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  std::function<void()> fire_;
};

}  // namespace

std::unique_ptr<PanoSingleShot> makeQtSingleShot() { return std::make_unique<QtSingleShot>(); }

}  // namespace nimbrel::viewers
