// The window's alerts: message boxes opened with open() (never exec(), so the event loop and tests
// go on while one shows), one at a time. An alert asked for while another shows waits its turn;
// one whose reason has gone by then (its `stillWanted` says no) is dropped, and a newer request
// with the key of a waiting one takes its place. An alert shows above the app's other windows: it
// is raised and made active as it shows, and raised again whenever another of the app's windows
// appears on screen while it is up (a viewer the same request opened, whose window is made anew
// when its GL view arrives), so it is never left behind the viewers with its window taking no
// input and nothing on screen to say why.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

namespace nimbrel::shell {

struct AlertButton {
  QString text;
  QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
  std::function<void()> action;  // runs after the alert has closed
};

struct AlertRequest {
  std::string key;  // one request per key waits or shows at a time
  QString title;
  QString message;
  std::vector<AlertButton> buttons;
  std::function<bool()> stillWanted;  // none: always
  std::function<void()> onClose;      // runs for any way of closing, before the button's action
};

class AlertQueue : public QObject {
  Q_OBJECT

 public:
  explicit AlertQueue(QWidget* window);
  // Queues the alert; nothing when one with the same key is showing, and in the place of one
  // with the same key that waits.
  void request(AlertRequest alert);
  bool isQueuedOrShowing(const std::string& key) const;
  // The alert on screen, if any.
  QMessageBox* current() const { return current_; }
  const std::string& currentKey() const { return currentKey_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;

  void showNext();
  void raiseCurrent();
  void finished(QMessageBox* box, const AlertRequest& alert, const std::function<void()>& action);

  QWidget* window_;
  std::deque<AlertRequest> waiting_;
  QPointer<QMessageBox> current_;
  std::string currentKey_;
};

}  // namespace nimbrel::shell
