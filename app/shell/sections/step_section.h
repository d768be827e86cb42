// The card drawn around each numbered step of the workspace screen: its content in a column at the
// leading edge, padded 16 points, on a rounded card of the controls' background with a faint
// border. It spans the full width of its column whatever its content's width.
#pragma once

#include <QFrame>

class QVBoxLayout;

namespace nimbrel::shell {

class StepSection : public QFrame {
  Q_OBJECT

 public:
  explicit StepSection(QWidget* parent = nullptr);
  // The column the content goes into (spacing 9, leading-aligned).
  QVBoxLayout* contentLayout() const { return content_; }
  void addContent(QWidget* widget);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* content_;
};

}  // namespace nimbrel::shell
