// A test program: the app exactly as `nimbrel-studio` runs it (runNimbrelStudio), with a model
// whose image preparation is a stand-in, so that the quit and lock tests can hold one of the app's
// workers the way a slow step would, from outside the process. Nothing of it is in the app.
//
// With NIMBREL_QUIT_FIXTURE_LATCH naming a FIFO, the app opens a workspace, chooses an input and
// starts Prepare Images at launch; the stand-in preparation never looks at its cancel, reads the
// FIFO until the test closes its end, then waits until the app's end waits for the app's
// workers, and reports its progress (the hop to the UI thread a step makes). Without it the app
// runs idle (a later launch).
//
// NIMBREL_QUIT_FIXTURE_DEADLINE_MS sets how long the app's end waits for its work (ten minutes
// otherwise, or the app's own deadline without a latch): with 0 and a latch the test never opens,
// the worker blocks past the end's deadline.
//
// With NIMBREL_QUIT_FIXTURE_SHADERS naming a FIFO, the viewers' program library is read from it:
// their compile, which the app starts at launch, waits for the test's writer as a compile on a
// cold driver cache runs on.
// Once the worker has ended, a watchdog ends the program with status 3 and "hang: ..." on its
// standard error if the app has not ended a minute later: the tests' own bound on every wait.
//
// It says on its standard output, one line each:
//   held                     the preparation runs
//   loop-end closing=<0|1>   the event loop has ended; whether the lock said "closing" already
//   worker-end lock=<state>  the preparation goes on after the test let it: "held-closing" while
//                            this app still holds its lock marked as closing, else "released"
//                            or "held-open"
//   note-shown               the window "an earlier instance is still closing" shows
//   main-shown               the main window shows
//   viewer-shown <id>        a viewer window ("splat-viewer" or "pano-viewer") shows
//   alert-shown <title>      an alert shows
//   alert-hidden <title>     an alert goes (answered, or closed with its window)
//   pong                     answer to "ping", said on the UI thread once the device check's answer
//                            has reached every window that waited for it
// and reads commands on its standard input: "close" closes the main window as its Quit item
// does (answering "Quit" to the question a running step asks), "exit" ends the event loop
// without asking the window (an exit the window never sees), "ok" answers "OK" to the alerts shown,
// "quit-key" presses Quit's key in the splat viewer, "ping" asks for "pong".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include "app/model/nimbrel_studio_model.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/application/single_instance.h"
#include "app/shell/application/window_manager.h"
#include "app/shaders/shader_library.h"
#include "app/tasks/work_owner.h"
#include "app/ui-thread/ui_thread.h"
#include "app/viewers/splat/device_compatibility.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

void say(const std::string& line) {
  static std::mutex lock;
  const std::lock_guard guard(lock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string lockState() {
  const shell::SingleInstancePlaces places = shell::SingleInstancePlaces::forUser();
  if (!shell::SingleInstance::isHeld(places)) return "released";
  return shell::SingleInstance::isClosing(places) ? "held-closing" : "held-open";
}

// Reads the FIFO until the test closes its end: the test's latch.
void waitForLatch(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY);
  if (fd < 0) return;
  char byte = 0;
  while (::read(fd, &byte, 1) > 0) {
  }
  ::close(fd);
}

bool answerQuit = false;

// Watches the windows the app shows, and answers the step's question when the test closed the
// window.
class Watcher : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) {
      if (auto* box = qobject_cast<QMessageBox*>(watched)) say("alert-hidden " + box->text().toStdString());
      return false;
    }
    if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
    if (watched->objectName() == QLatin1String("closingNote")) say("note-shown");
    if (watched->objectName() == QLatin1String("main")) say("main-shown");
    const QString identifier = watched->property("windowIdentifier").toString();
    if (identifier == QLatin1String(shell::splatViewerIdentifier) ||
        identifier == QLatin1String(shell::panoViewerIdentifier))
      say("viewer-shown " + identifier.toStdString());
    if (auto* box = qobject_cast<QMessageBox*>(watched)) say("alert-shown " + box->text().toStdString());
    if (auto* box = qobject_cast<QMessageBox*>(watched); box && answerQuit) {
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == QLatin1String("Quit"))
          QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
      }
    }
    return false;
  }
};

void followCommands() {
  auto* commands = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
  QObject::connect(commands, &QSocketNotifier::activated, qApp, [commands] {
    char buffer[64] = {};
    const ssize_t read = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
    if (read <= 0) {
      commands->setEnabled(false);
      return;
    }
    const std::string command(buffer, static_cast<std::size_t>(read));
    if (command.rfind("close", 0) == 0) {
      answerQuit = true;
      for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QLatin1String("main")) window->close();
    } else if (command.rfind("ok", 0) == 0) {
      for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(window);
        if (!box || !box->isVisible()) continue;
        for (QAbstractButton* button : box->buttons())
          if (button->text() == QLatin1String("OK")) button->click();
      }
    } else if (command.rfind("quit-key", 0) == 0) {
      for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() &&
            window->property("windowIdentifier").toString() == QLatin1String(shell::splatViewerIdentifier)) {
          QTest::keySequence(window, QKeySequence(QKeySequence::Quit));
          break;
        }
      }
    } else if (command.rfind("ping", 0) == 0) {
      // The answer's hand-over to the waiting windows was posted before this, so "pong" comes only
      // after the windows have taken it.
      systemDeviceCheck().whenAnswered(uithread::Mailbox::application(), [](bool) {
        uithread::Mailbox::application()->post([] { say("pong"); });
      });
    } else if (command.rfind("exit", 0) == 0) {
      // Not quit(), which Qt turns into closing the windows first.
      QCoreApplication::exit(0);
    }
  });
}

// Made with the application: before the app's own connections, so this runs first at the loop's
// end.
void watchTheApp() {
  qApp->installEventFilter(new Watcher(qApp));
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
    say(std::string("loop-end closing=") + (lockState() == "held-closing" ? "1" : "0"));
  });
  followCommands();
}
Q_COREAPP_STARTUP_FUNCTION(watchTheApp)

// The app ends within moments of its worker's end; one that does not has deadlocked in its end
// (a wait for a worker that waits for it). That is said, and the program ends with a status of
// its own, rather than the test waiting out its own net and learning nothing. The verdict waits as
// long as the tests wait for anything: a loaded machine may take seconds to end a healthy app, and
// a shorter verdict would call that a hang.
constexpr std::chrono::minutes hangVerdict{1};

void watchTheEnd() {
  std::thread([] {
    std::this_thread::sleep_for(hangVerdict);
    std::fputs("hang: the app did not end within a minute of its worker's end\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
  }).detach();
}

shell::ModelFactory heldPreparationModels(std::string latch) {
  return [latch](const model::NimbrelStudioConfiguration& configuration) {
    model::ModelServices services = model::productionModelServices();
    services.analyzeInput = [](const fs::path&, const tasks::CancelToken&) {
      return inputprep::CheckedInput{records::InputAnalysis{records::InputKind::imageFolder, false, true, "Input ok"},
                                     std::nullopt};
    };
    services.prepareInput = [latch](const inputprep::InputPreparationRequest& request,
                                    const tasks::ProgressHandler& progress, const tasks::CancelToken&) {
      say("held");
      waitForLatch(latch);
      while (!tasks::appWork().isWaitedFor()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      say("worker-end lock=" + lockState());
      watchTheEnd();
      progress("Copying images", 0.5);
      records::PreparedInput prepared;
      prepared.imageFolder = request.outputFolder / "images";
      return prepared;
    };
    // The window's wait for the stopped steps passes its bound in a tenth of the time.
    const model::TimerStarter timers = services.startTimer;
    services.startTimer = [timers](std::chrono::milliseconds interval, bool repeating,
                                   std::function<void()> tick) {
      return timers(std::max(interval / 100, std::chrono::milliseconds(1)), repeating, std::move(tick));
    };
    auto made = std::make_unique<model::NimbrelStudioModel>(configuration, std::move(services));
    model::NimbrelStudioModel* appModel = made.get();
    const fs::path input = fs::path(std::getenv("HOME")) / "photos";
    fs::create_directories(input);
    QTimer::singleShot(0, appModel, [appModel, input] {
      appModel->createWorkspace("Quit");
      appModel->chooseInput(input);
    });
    auto started = std::make_shared<bool>(false);
    QObject::connect(appModel, &model::NimbrelStudioModel::stateChanged, appModel, [appModel, started] {
      if (*started || !appModel->canExtractImages()) return;
      *started = true;
      QTimer::singleShot(0, appModel, [appModel] { appModel->startExtraction(); });
    });
    return made;
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* shaders = std::getenv("NIMBREL_QUIT_FIXTURE_SHADERS")) setShaderLibraryPath(shaders);
  const char* latch = std::getenv("NIMBREL_QUIT_FIXTURE_LATCH");
  // The held worker is let go by the test, however long that takes it; a test of the end's
  // deadline sets one.
  std::chrono::milliseconds workDeadline = latch ? std::chrono::minutes(10) : shell::quitWorkDeadline;
  if (const char* bound = std::getenv("NIMBREL_QUIT_FIXTURE_DEADLINE_MS")) {
    workDeadline = std::chrono::milliseconds(std::atoll(bound));
  }
  if (!latch) return shell::runNimbrelStudio(argc, argv, shell::productionModelFactory(), workDeadline);
  return shell::runNimbrelStudio(argc, argv, heldPreparationModels(latch), workDeadline);
}
