#include "app/shell/application/nimbrel_studio_app.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/rad-export/rad_view_optimization.h"
#include "app/shell/sheets/about_sheet.h"
#include "app/shell/updater/app_update_controller.h"
#include "app/shell/application/dialog_title_width.h"
#include "app/shell/application/later_launch.h"
#include "app/shell/application/process_environment.h"
#include "app/shell/updater/feed_updater.h"
#include "app/shell/viewers/pano_viewer_window.h"
#include "app/tasks/work_owner.h"
#include "app/shell/application/single_instance.h"
#include "app/shell/style/symbols.h"
#include "app/shell/application/termination_signals.h"
#include "app/shell/application/window_manager.h"
#include "app/viewers/splat/renderer_bridge.h"
#include "app/viewers/splat/splat_viewer_window.h"

namespace nimbrel::shell {

model::NimbrelStudioConfiguration studioConfiguration() {
  return {"Nimbrel Studio", "_NimbrelStudio", "Nimbrel", "NimbrelStudio"};
}

QList<QUrl> commandLineFileURLs(const QStringList& arguments) {
  QList<QUrl> urls;
  for (const QString& argument : arguments) {
    if (argument.isEmpty()) continue;
    const QUrl given = QUrl::fromUserInput(argument, QDir::currentPath(), QUrl::AssumeLocalFile);
    // Only files of this machine are viewed; other addresses are not opened from here.
    if (!given.isLocalFile()) continue;
    urls.push_back(standardizedFileURL(given));
  }
  return urls;
}

NimbrelStudioApp::NimbrelStudioApp(ModelFactory makeModel, std::unique_ptr<Updater> updater,
                                   DesktopURLOpener openURL, QObject* parent,
                                   std::function<bool()> ownsSharedFiles)
    : QObject(parent),
      updateController_(std::make_unique<AppUpdateController>(updater ? std::move(updater)
                                                                       : makeConfiguredUpdater())),
      ownsSharedFiles_(ownsSharedFiles ? std::move(ownsSharedFiles)
                                       : [] { return !SingleInstance::isHeld(); }) {
  // A crash or a kill can leave converted files behind; they are never reused. Another running
  // instance's files may still be converting or shown, so they are left to it.
  if (ownsSharedFiles_()) removeViewOptimizationsDirectory();
  // Every dialog of the app, the viewers' alerts included, shows its whole title.
  if (qApp) qApp->installEventFilter(new DialogTitleWidthFilter(this));
  windows_ = std::make_unique<WindowManager>(studioConfiguration(), std::move(makeModel),
                                             updateController_.get(), std::move(openURL));
  installPanoViewerFactory(*windows_);
  windows_->setViewerFactory(QString::fromLatin1(splatViewerIdentifier), makeSplatViewerWindow);
}

NimbrelStudioApp::~NimbrelStudioApp() {
  windows_.reset();
  willTerminate();
}

namespace {

// Where the app keeps what it remembers for the user (the model keeps its recent list there).
QSettings userSettings() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Nimbrel"),
                   QStringLiteral("NimbrelStudio"));
}

}  // namespace

void NimbrelStudioApp::launch(const QList<QUrl>& files) {
  // The window comes back as the user left it: size, place and maximised state.
  MainWindow* main = windows_->mainWindow();
  {
    const QSettings settings = userSettings();
    restoreMainWindowGeometry(*main, settings);
  }
  connect(main, &MainWindow::closeAccepted, this, [main] {
    QSettings settings = userSettings();
    saveMainWindowGeometry(*main, settings);
  });
  windows_->openWindow(QString::fromLatin1(mainWindowIdentifier));
  windows_->mainWindow()->studioView()->viewFiles(files);
}

void NimbrelStudioApp::openFiles(const QList<QUrl>& files) {
  windows_->openWindow(QString::fromLatin1(mainWindowIdentifier));
  MainWindow* window = windows_->mainWindow();
  if (window->isMinimized()) window->showNormal();
  window->raise();
  window->activateWindow();
  window->studioView()->viewFiles(files);
}

std::vector<std::string> NimbrelStudioApp::end(std::chrono::steady_clock::time_point deadline) {
  // The windows go first, and with them every model and the mailbox its workers report through:
  // a worker that reports now is let go without its report, rather than left waiting for this
  // thread while this thread waits for it.
  windows_.reset();
  // The jobs' cancel, their children's stop and the wait for both.
  std::vector<std::string> stillRunning;
  for (const tasks::UnfinishedJob& job : tasks::appWork().end(deadline)) {
    const char* why = !job.awaited    ? "nothing needs once the app ends"
                      : job.listens ? "did not end in time"
                                    : "cannot be cancelled and did not end in time";
    std::fprintf(stderr, "Nimbrel Studio: quitting without waiting for \"%s\", which %s\n", job.name.c_str(), why);
    stillRunning.push_back(job.name);
  }
  std::fflush(stderr);
  // Only now: a worker of a conversion for viewing may have written into the folder until here.
  willTerminate();
  return stillRunning;
}

void NimbrelStudioApp::willTerminate() {
  if (ownsSharedFiles_()) removeViewOptimizationsDirectory();
}

namespace {

// The last resort of the end: what comes before the wait for the app's work (the windows'
// closing) or after it may block too, on a thread's join, say. If the end has not returned by
// `limit`, this names what still runs and ends the process from its own thread; the lock is the
// kernel's and goes with the process.
class EndWatchdog {
 public:
  EndWatchdog(std::chrono::steady_clock::time_point limit, int status)
      : thread_([this, limit, status] { watch(limit, status); }) {}
  ~EndWatchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  EndWatchdog(const EndWatchdog&) = delete;
  EndWatchdog& operator=(const EndWatchdog&) = delete;

 private:
  void watch(std::chrono::steady_clock::time_point limit, int status) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, limit, [this] { return done_; })) return;
    std::fputs("Nimbrel Studio: the quit did not finish in time; ending without it\n", stderr);
    for (const std::string& job : tasks::appWork().runningJobNames()) {
      std::fprintf(stderr, "Nimbrel Studio: still running: \"%s\"\n", job.c_str());
    }
    std::fflush(nullptr);
    std::_Exit(status);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int runNimbrelStudio(int argc, char** argv, ModelFactory makeModel, std::chrono::milliseconds workDeadline) {
  // Before Qt and every other thread: WebEngine reads its switches once, when it starts.
  settleProcessEnvironment();
  QApplication application(argc, argv);
  // The organisation and application names are where the stored settings live.
  QApplication::setOrganizationName(QStringLiteral("Nimbrel"));
  QApplication::setApplicationName(QStringLiteral("NimbrelStudio"));
  QApplication::setApplicationDisplayName(QStringLiteral("Nimbrel Studio"));
  QApplication::setApplicationVersion(appVersionText());
  QApplication::setDesktopFileName(QStringLiteral("nimbrel-studio"));
  QApplication::setWindowIcon(applicationIcon());

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Nimbrel Studio"));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Files to view."),
                               QStringLiteral("[FILE...]"));
  parser.process(application);

  const QList<QUrl> files = commandLineFileURLs(parser.positionalArguments());
  // The main window decides when the app ends (after stopping running steps); a later launch's
  // note closing is no end either.
  QApplication::setQuitOnLastWindowClosed(false);
  SingleInstance instance;
  if (instance.claim() == SingleInstance::Role::secondary) {
    // The running instance opens the files; this launch only delivers them, or, when that
    // instance is ending, waits in sight and then starts in its place.
    std::optional<LaterLaunch::Outcome> outcome;
    QEventLoop waiting;
    LaterLaunch later(instance, files);
    later.start([&](LaterLaunch::Outcome ended) {
      outcome = ended;
      waiting.quit();
    });
    if (!outcome) waiting.exec();
    switch (*outcome) {
      case LaterLaunch::Outcome::handedOver:
      case LaterLaunch::Outcome::cancelled:
        return 0;
      case LaterLaunch::Outcome::notAnswered: {
        const char* message =
            "Nimbrel Studio is already running but does not answer; the files were not opened.";
        std::fprintf(stderr, "%s\n", message);
        QMessageBox::warning(nullptr, QStringLiteral("Nimbrel Studio"), QString::fromUtf8(message));
        return 1;
      }
      case LaterLaunch::Outcome::startHere:
        break;
    }
  }

  NimbrelStudioApp app(std::move(makeModel), {}, {}, nullptr,
                       [&instance] { return instance.isPrimary(); });
  QObject::connect(&application, &QApplication::aboutToQuit, &app, &NimbrelStudioApp::willTerminate);
  QObject::connect(&instance, &SingleInstance::filesReceived, &app, &NimbrelStudioApp::openFiles);
  // Hand-overs wait for the app: the leftovers are cleared and the main window is made.
  QObject::connect(app.windows().mainWindow(), &MainWindow::closeAccepted, &application,
                   &QApplication::quit, Qt::QueuedConnection);
  // A signal asks nobody: the steps are stopped and their processes waited for, then the app ends.
  MainWindow* mainWindow = app.windows().mainWindow();
  NimbrelStudioView* view = mainWindow->studioView();
  // Files handed to an app that is ending would go with its windows: from the quit on, a later
  // launch waits for this one to end instead.
  QObject::connect(view, &NimbrelStudioView::quitStarted, &instance, &SingleInstance::beginClosing);
  QObject::connect(&application, &QApplication::aboutToQuit, &instance, &SingleInstance::beginClosing);
  auto signalHandling = handleTerminationSignals([mainWindow, view](int) {
    if (view->isQuitting()) return;
    view->markQuitting();
    view->stopAllTasksThen([mainWindow] {
      // Qt's quit closes every window first; the main window must not ask again.
      mainWindow->allowClose();
      QApplication::quit();
    });
  });
  // The viewers' OpenCL programs take seconds to compile, and their device check a GL context: both
  // run on workers while the main window shows, not on the UI thread when the first scene opens.
  // They are jobs of the app's work: a quit while the check runs waits for it in the end, to its
  // deadline, not in exit's teardown; a quit while the compile runs leaves it to go with the
  // process, since no renderer will be made from it.
  static_cast<void>(prepareViewerRendererInBackground());
  app.launch(files);
  instance.listen();
  const int status = application.exec();
  signalHandling.reset();
  // The lock goes only after the app's work has (`instance` goes after `app`): a launch that
  // waits for this instance must not start while a worker of this one still writes into a
  // workspace.
  const auto deadline = std::chrono::steady_clock::now() + workDeadline;
  std::vector<std::string> stillRunning;
  {
    const EndWatchdog watchdog(deadline + quitEndGrace, status);
    stillRunning = app.end(deadline);
  }
  if (!stillRunning.empty()) {
    // What still runs blocks where no cancel reaches (a read of a stalled file, say, or the
    // compile the end left) and would hold the process, and with it the lock, for ever. Records
    // are written whole or not at all, so nothing half-written stays, and the settings were
    // written when the windows closed: the lock goes, then the process, without the destructors
    // that would wait for those jobs.
    instance.release();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace nimbrel::shell
