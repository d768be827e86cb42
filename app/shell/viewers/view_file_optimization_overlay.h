// The card over the whole main window while a file is converted for viewing: "Optimizing", the
// bar and the whole percentage. It takes every click, so the window cannot be used meanwhile,
// and it shows exactly while the flow's progress is set.
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

namespace nimbrel::shell {

class ViewFileFlow;

class ViewFileOptimizationOverlay : public QWidget {
  Q_OBJECT

 public:
  // Covers `window` (and follows its size).
  ViewFileOptimizationOverlay(ViewFileFlow* flow, QWidget* window);
  QString percentText() const;
  int barValue() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void update(double progress);
  void sync();

  ViewFileFlow* flow_;
  QWidget* card_;
  QProgressBar* bar_;
  QLabel* percent_;
};

// The progress as the user's locale writes a whole percentage (0.02 gives "2%").
QString wholePercentText(double progress);

}  // namespace nimbrel::shell
