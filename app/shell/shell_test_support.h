// Test helpers of the shell: a gate for workers, screenshots, finding and answering the window's
// alerts, answering the file panels, a fake updater, and an instance lock and socket of a test's
// own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include "app/shell/updater/app_update_controller.h"
#include "app/shell/pickers/file_picker.h"
#include "app/shell/application/single_instance.h"

namespace nimbrel::shell::testing {

// The instance lock and socket in a temporary folder, apart from the user's.
struct TemporaryInstancePlaces {
  QTemporaryDir folder;
  SingleInstancePlaces places{folder.filePath(QStringLiteral("cache/NimbrelStudio/instance.lock")),
                              folder.filePath(QStringLiteral("run/nimbrel-studio.socket"))};
  TemporaryInstancePlaces() { QDir(folder.path()).mkpath(QStringLiteral("run")); }
};

// A gate a worker waits at until the test opens it. The wait gives up after a minute only so that
// a fault that would hang the test fails it instead: `wait` says whether the gate was opened.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
  }
  bool isOpen() {
    const std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// tests/screenshots in the build tree.
inline std::filesystem::path screenshotFolder() {
  std::filesystem::path folder = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "screenshots";
  std::filesystem::create_directories(folder);
  return folder;
}

// Saves `widget` as it is drawn now; answers the file.
inline std::filesystem::path saveScreenshot(QWidget* widget, const std::string& name) {
  QApplication::processEvents();
  const std::filesystem::path file = screenshotFolder() / (name + ".png");
  widget->grab().save(QString::fromStdString(file.string()));
  return file;
}

// Every visible top-level window, one file each.
inline void saveScreenshots(const std::string& name) {
  int index = 0;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    saveScreenshot(window, name + "-" + std::to_string(index++));
  }
}

// Lets queued events (the next alert, deferred deletes) run.
inline void settle() {
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Makes `window` the application's active window, as a click on it would, and says whether it
// became so within `waitMs` (a hang guard only). QWindow counts a dialog as active while its
// transient parent holds the focus, so a wait on the window's own state can end before Qt has moved
// the focus to it; the application's active window is what routes the keys.
inline bool activateAndWait(QWidget* window, int waitMs) {
  window->activateWindow();
  return QTest::qWaitFor(
      [&] {
        if (QApplication::activeWindow() == window) return true;
        // A window the desktop had not yet mapped drops the first request.
        window->activateWindow();
        return false;
      },
      waitMs);
}

inline QAbstractButton* buttonNamed(QMessageBox* box, const QString& text) {
  for (QAbstractButton* button : box->buttons())
    if (button->text() == text) return button;
  return nullptr;
}

inline std::vector<QString> buttonTexts(QMessageBox* box) {
  std::vector<QString> texts;
  for (QAbstractButton* button : box->buttons()) texts.push_back(button->text());
  return texts;
}

// Clicks the button `text` of `box` and lets the alert close.
inline void answer(QMessageBox* box, const QString& text) {
  QAbstractButton* button = buttonNamed(box, text);
  ASSERT_NE(button, nullptr) << text.toStdString();
  button->click();
  settle();
}

// The panels' requests, answered when the test says.
struct PickerLog {
  std::vector<FilePickerRequest> requests;
  std::function<void(std::optional<QUrl>)> pending;
  FilePicker picker() {
    return [this](QWidget*, const FilePickerRequest& request,
                  std::function<void(std::optional<QUrl>)> done) {
      requests.push_back(request);
      pending = std::move(done);
    };
  }
  void answer(std::optional<QUrl> url) {
    ASSERT_TRUE(pending);
    auto done = std::move(pending);
    pending = nullptr;
    done(url);
  }
};

// An updater whose answers the test gives.
class FakeUpdater : public Updater {
 public:
  struct Log {
    int backgroundChecks = 0;
    int userChecks = 0;
    Delegate delegate;
    std::function<void(bool)> observer;
    bool canCheck = true;
  };
  FakeUpdater(Log& log, bool automaticChecks) : log_(log), automatic_(automaticChecks) {}
  void start(Delegate delegate) override { log_.delegate = std::move(delegate); }
  bool canCheckForUpdates() const override { return log_.canCheck; }
  void observeCanCheckForUpdates(std::function<void(bool)> observer) override {
    log_.observer = std::move(observer);
  }
  bool automaticallyChecksForUpdates() const override { return automatic_; }
  void checkForUpdatesInBackground() override { ++log_.backgroundChecks; }
  void checkForUpdates() override { ++log_.userChecks; }

 private:
  Log& log_;
  bool automatic_;
};

}  // namespace nimbrel::shell::testing
