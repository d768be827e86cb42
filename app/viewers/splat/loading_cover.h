// The black cover over the splat view while it loads, with a spinner: a faint full ring and an
// arc from 0.18 to 0.82 of the circle turning once every 0.85 s. It comes and goes with an
// ease-in-out fade of its opacity; the first cover of a window is there from the start.
#pragma once

#include <QVariantAnimation>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace nimbrel {

class LoadingCover : public QWidget {
 public:
  static constexpr int fadeMilliseconds = 350;

  explicit LoadingCover(QWidget* parent = nullptr);
  bool isSpinning() const { return spin_.state() == QAbstractAnimation::Running; }

  // Fades the cover in (shown at once, opacity rising) or out (hidden once transparent). A fade
  // the other way that is still running turns round from the opacity it reached.
  void fadeIn();
  void fadeOut();
  bool isLeaving() const { return leaving_; }
  double opacity() const;
  // The running fade, for tests that step it without waiting.
  QVariantAnimation& fade() { return fade_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void fadeTo(double target);

  QVariantAnimation spin_;
  QVariantAnimation fade_;
  QGraphicsOpacityEffect* effect_ = nullptr;
  bool leaving_ = false;
  double angle_ = 0;
};

}  // namespace nimbrel
