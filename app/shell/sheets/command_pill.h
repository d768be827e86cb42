// A shell command in a dark capsule that copies itself: "$", the command on one line (a long one
// scrolls sideways), and a button that puts the whole command on the clipboard and shows a check
// for 1.2 seconds. Each copy starts its own reset, so a second copy within the 1.2 s does not
// push back the first one's.
#pragma once

#include <chrono>
#include <functional>

#include <QFrame>
#include <QString>

class QLabel;
class QScrollArea;
class QToolButton;

namespace nimbrel::shell {

// Runs `action` once after `delay` on the UI thread; the default is a single-shot Qt timer.
using DelayedCall = std::function<void(std::chrono::milliseconds delay, std::function<void()> action)>;

inline constexpr std::chrono::milliseconds commandCopyConfirmation{1200};

class CommandCopyPill : public QFrame {
  Q_OBJECT

 public:
  explicit CommandCopyPill(QString command, QWidget* parent = nullptr, DelayedCall later = {});

  const QString& command() const { return command_; }
  bool didCopy() const { return didCopy_; }
  void copyCommand();

  QLabel* commandLabel() const { return text_; }
  QScrollArea* scrollArea() const { return scroll_; }
  QToolButton* copyButton() const { return copy_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void setDidCopy(bool copied);

  QString command_;
  DelayedCall later_;
  bool didCopy_ = false;
  QLabel* text_;
  QScrollArea* scroll_;
  QToolButton* copy_;
};

}  // namespace nimbrel::shell
