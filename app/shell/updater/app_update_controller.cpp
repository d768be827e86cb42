/*
 * Connects an updater's answers to a menu action and a toolbar button. The updater's callbacks set
 * two flags, and each setter emits a signal; the controls listen to those signals and read the
 * flags back, while their clicks go to the updater as user checks. A control can be made at any
 * time, since it takes the present flags first.
 */
#include "app/shell/updater/app_update_controller.h"

#include <QAction>
#include <QPointer>
#include <QToolButton>

namespace nimbrel::shell {
namespace {

class NullUpdater final : public Updater {
 public:
  void start(Delegate) override {}
  bool isConfigured() const override { return false; }
  bool canCheckForUpdates() const override { return false; }
  void observeCanCheckForUpdates(std::function<void(bool)>) override {}
  bool automaticallyChecksForUpdates() const override { return false; }
  void checkForUpdatesInBackground() override {}
  void checkForUpdates() override {}
};

}  // namespace

std::unique_ptr<Updater> makeNullUpdater() { return std::make_unique<NullUpdater>(); }

AppUpdateController::AppUpdateController(std::unique_ptr<Updater> updater, QObject* parent)
    : QObject(parent), updater_(std::move(updater)) {
  // The callbacks may be held beyond the controller's life; the guarded pointer turns a call after
  // its destruction into nothing.
  QPointer<AppUpdateController> self(this);
  updater_->start({
      [self] { if (self) self->setIsUpdateAvailable(true); },
      [self] { if (self) self->setIsUpdateAvailable(false); },
      [self] { if (self) self->setIsUpdateAvailable(false); },
  });
  // The observer hears only of later changes, so the first value has to be read here.
  setCanCheckForUpdates(updater_->canCheckForUpdates());
  updater_->observeCanCheckForUpdates([self](bool value) {
    if (self) self->setCanCheckForUpdates(value);
  });
  // Comes last, because a check can report at once: the feed updater calls its observer with false
  // while the check begins.
  if (updater_->automaticallyChecksForUpdates()) updater_->checkForUpdatesInBackground();
}

AppUpdateController::~AppUpdateController() = default;

void AppUpdateController::checkForUpdates() { updater_->checkForUpdates(); }

void AppUpdateController::setCanCheckForUpdates(bool value) {
  // Stored before the signal goes out, as listeners get no value and read the flag back.
  canCheckForUpdates_ = value;
  emit canCheckForUpdatesChanged();
}

void AppUpdateController::setIsUpdateAvailable(bool value) {
  isUpdateAvailable_ = value;
  emit isUpdateAvailableChanged();
}

QAction* AppUpdateController::makeCheckForUpdatesAction(QObject* parent) {
  auto* action = new QAction(QStringLiteral("Check for Updates..."), parent);
  action->setEnabled(canCheckForUpdates_);
  action->setVisible(updater_->isConfigured());
  // With the action as context, the connection ends when the action is destroyed, so the lambda's
  // pointer is not used late.
  connect(this, &AppUpdateController::canCheckForUpdatesChanged, action,
          [this, action] { action->setEnabled(canCheckForUpdates_); });
  connect(action, &QAction::triggered, this, &AppUpdateController::checkForUpdates);
  return action;
}

QToolButton* AppUpdateController::makeUpdateButton(QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(QStringLiteral("Update"));
  button->setObjectName(QStringLiteral("updateButton"));
  button->setToolTip(QStringLiteral("Install available update"));
  button->setStyleSheet(QStringLiteral(
      "QToolButton { background: #2f7cf6; color: white; border-radius: 5px; padding: 2px 9px; }"
      "QToolButton:disabled { background: #9db9e8; }"));
  auto sync = [this, button] {
    button->setVisible(isUpdateAvailable_);
    button->setEnabled(canCheckForUpdates_);
  };
  sync();
  connect(this, &AppUpdateController::isUpdateAvailableChanged, button, sync);
  connect(this, &AppUpdateController::canCheckForUpdatesChanged, button, sync);
  connect(button, &QToolButton::clicked, this, &AppUpdateController::checkForUpdates);
  return button;
}

}  // namespace nimbrel::shell
