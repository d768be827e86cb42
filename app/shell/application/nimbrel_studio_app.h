// The application: the configuration the windows share, the clean-up of the temporary
// view-optimised files at launch and at quit, the main window, and the files named on the command
// line, which go through the view-file flow as opening a document with the app does. One app
// runs per user: a later launch hands its files to it (single_instance.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QStringList>
#include <QUrl>

#include "app/model/model_types.h"
#include "app/shell/main-window/nimbrel_studio_view.h"

namespace nimbrel::shell {

class AppUpdateController;
class Updater;
class WindowManager;

// The four product texts.
model::NimbrelStudioConfiguration studioConfiguration();

// The files named on the command line, as standardized file URLs, in their order.
QList<QUrl> commandLineFileURLs(const QStringList& arguments);

class NimbrelStudioApp : public QObject {
  Q_OBJECT

 public:
  // Deletes the leftover temporary folder when `ownsSharedFiles` says this app may: by default
  // when no running instance holds the instance lock. The main window is made by `launch`.
  explicit NimbrelStudioApp(ModelFactory makeModel = productionModelFactory(),
                            std::unique_ptr<Updater> updater = {}, DesktopURLOpener openURL = {},
                            QObject* parent = nullptr, std::function<bool()> ownsSharedFiles = {});
  ~NimbrelStudioApp() override;

  // Opens the main window and hands the files to the view-file flow.
  void launch(const QList<QUrl>& files = {});
  // Files another launch handed over: the main window comes forward and each file goes through
  // the view-file flow.
  void openFiles(const QList<QUrl>& files);
  // The app's end, after its event loop: closes its windows (and with them the models, whose
  // workers are then let go of any report they wait to make), cancels all of the app's long work,
  // waits for it until `deadline`, then deletes the temporary folder. Answers the jobs that still
  // ran at the deadline, each named on standard error; the caller then ends the process without
  // waiting for them. The instance lock is let go of only after this.
  std::vector<std::string> end(std::chrono::steady_clock::time_point deadline);
  // The process's last step: deletes the temporary folder again, under the same rule.
  void willTerminate();
  WindowManager& windows() const { return *windows_; }
  AppUpdateController& updateController() const { return *updateController_; }

 private:
  std::unique_ptr<AppUpdateController> updateController_;
  std::unique_ptr<WindowManager> windows_;
  std::function<bool()> ownsSharedFiles_;
};

// The process entry: parses the command line, runs the application's event loop and answers
// the exit status. The main window's model comes from `makeModel`.
// How long a quit waits for the app's long work once it has cancelled it: past it, a job that
// still blocks (a read of a stalled file, say) is named and the process ends without it.
inline constexpr std::chrono::milliseconds quitWorkDeadline{5000};
// What the rest of the end (the windows' closing before that wait, the folder's removal after it)
// may take beyond that deadline before the process ends regardless.
inline constexpr std::chrono::milliseconds quitEndGrace{3000};

int runNimbrelStudio(int argc, char** argv, ModelFactory makeModel = productionModelFactory(),
                     std::chrono::milliseconds workDeadline = quitWorkDeadline);

}  // namespace nimbrel::shell
