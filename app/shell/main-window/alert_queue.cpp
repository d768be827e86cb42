#include "app/shell/main-window/alert_queue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <utility>

namespace nimbrel::shell {

AlertQueue::AlertQueue(QWidget* window) : QObject(window), window_(window) {}

bool AlertQueue::isQueuedOrShowing(const std::string& key) const {
  if (current_ && currentKey_ == key) return true;
  for (const AlertRequest& alert : waiting_)
    if (alert.key == key) return true;
  return false;
}

void AlertQueue::request(AlertRequest alert) {
  if (current_ && currentKey_ == alert.key) return;
  for (AlertRequest& waiting : waiting_) {
    if (waiting.key == alert.key) {
      // The newer request knows better what to say; it keeps the older one's turn.
      waiting = std::move(alert);
      return;
    }
  }
  waiting_.push_back(std::move(alert));
  if (!current_) showNext();
}

void AlertQueue::showNext() {
  while (!waiting_.empty()) {
    AlertRequest alert = std::move(waiting_.front());
    waiting_.pop_front();
    if (alert.stillWanted && !alert.stillWanted()) continue;
    auto* box = new QMessageBox(window_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setObjectName(QString::fromStdString("alert:" + alert.key));
    box->setIcon(QMessageBox::NoIcon);
    box->setText(alert.title);
    box->setInformativeText(alert.message);
    box->setWindowTitle(alert.title);
    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    for (const AlertButton& button : alert.buttons)
      actions->emplace_back(box->addButton(button.text, button.role), button.action);
    current_ = box;
    currentKey_ = alert.key;
    connect(box, &QMessageBox::finished, this, [this, box, alert, actions] {
      std::function<void()> action;
      for (const auto& [button, buttonAction] : *actions)
        if (button == box->clickedButton()) action = buttonAction;
      finished(box, alert, action);
    });
    box->open();
    raiseCurrent();
    // Windows that appear while it shows are watched for until it goes (finished()).
    qApp->installEventFilter(this);
    return;
  }
}

void AlertQueue::raiseCurrent() {
  if (!current_) return;
  current_->raise();
  current_->activateWindow();
}

bool AlertQueue::eventFilter(QObject* watched, QEvent* event) {
  // A window shown, or one whose native window was made anew (Qt does that when a GL view joins a
  // window already on screen), is put on top of the others by the display; the alert goes back
  // above it once it is there. Dialogs and popups are left alone: they come and go over their own
  // windows.
  const QEvent::Type type = event->type();
  if (current_ && (type == QEvent::Show || type == QEvent::WinIdChange) && watched->isWidgetType()) {
    const auto* window = static_cast<QWidget*>(watched);
    if (window != current_ && window->isWindow() && window->windowType() == Qt::Window) {
      QTimer::singleShot(0, this, [this] { raiseCurrent(); });
    }
  }
  return false;
}

void AlertQueue::finished(QMessageBox* box, const AlertRequest& alert,
                          const std::function<void()>& action) {
  if (current_ != box) return;
  qApp->removeEventFilter(this);
  current_ = nullptr;
  currentKey_.clear();
  if (alert.onClose) alert.onClose();
  if (action) action();
  // The next alert opens once this one is gone, from the event loop.
  QTimer::singleShot(0, this, [this] {
    if (!current_) showNext();
  });
}

}  // namespace nimbrel::shell
