// The app's update controller: it speaks to an `Updater` interface, whose production form reads
// the release feed the build names (feed_updater.h). A build without a feed has the null updater:
// no "Check for Updates..." item, no check, no "Update" button. Tests give a fake that reports
// what a real updater would.
#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QAction;
class QToolButton;
class QWidget;

namespace nimbrel::shell {

// What the controller needs of an update framework.
class Updater {
 public:
  struct Delegate {
    std::function<void()> didFindValidUpdate;
    std::function<void()> didNotFindUpdate;
    std::function<void()> didNotFindUpdateWithError;
  };
  virtual ~Updater() = default;
  // Whether this build has anywhere to look for updates at all; the menu item shows only then.
  virtual bool isConfigured() const { return true; }
  // Starts the updater; its callbacks go to `delegate` from then on.
  virtual void start(Delegate delegate) = 0;
  virtual bool canCheckForUpdates() const = 0;
  // Called with every later value of the flag.
  virtual void observeCanCheckForUpdates(std::function<void(bool)> observer) = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void checkForUpdatesInBackground() = 0;
  virtual void checkForUpdates() = 0;
};

// The updater of a build without a release feed: never able to check, never checks.
std::unique_ptr<Updater> makeNullUpdater();

class AppUpdateController : public QObject {
  Q_OBJECT

 public:
  explicit AppUpdateController(std::unique_ptr<Updater> updater = makeNullUpdater(),
                               QObject* parent = nullptr);
  ~AppUpdateController() override;

  bool canCheckForUpdates() const { return canCheckForUpdates_; }
  bool isUpdateAvailable() const { return isUpdateAvailable_; }
  void checkForUpdates();

  // The application menu's "Check for Updates..." item, enabled exactly while a check may start;
  // hidden when the updater has nowhere to look.
  QAction* makeCheckForUpdatesAction(QObject* parent);
  // The toolbar's "Update" button: shown only while an update is available, enabled while a
  // check may start.
  QToolButton* makeUpdateButton(QWidget* parent);

 signals:
  void canCheckForUpdatesChanged();
  void isUpdateAvailableChanged();

 private:
  void setCanCheckForUpdates(bool value);
  void setIsUpdateAvailable(bool value);

  std::unique_ptr<Updater> updater_;
  bool canCheckForUpdates_ = false;
  bool isUpdateAvailable_ = false;
};

}  // namespace nimbrel::shell
