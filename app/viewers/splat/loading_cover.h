// The black cover over the splat view while it loads, with a spinner: a faint full ring and an
// arc from 0.18 to 0.82 of the circle turning once every 0.85 s.
#pragma once

#include <QVariantAnimation>
#include <QWidget>

namespace nimbrel {

class LoadingCover : public QWidget {
 public:
  explicit LoadingCover(QWidget* parent = nullptr);
  bool isSpinning() const { return spin_.state() == QAbstractAnimation::Running; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QVariantAnimation spin_;
  double angle_ = 0;
};

}  // namespace nimbrel
