// The quit and the instance lock as the app wires them in runNimbrelStudio, tried on a program
// that runs it (quit_fixture_main.cpp) while one of its workers goes on without looking at its
// cancel, and on a later launch of the same program; and the files of a launch's command line and
// of a later launch's hand-over, as that program opens them.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace nimbrel::shell {
namespace {

// Only a safety net: each awaited line comes in well under a second.
constexpr int patientMilliseconds = 60'000;

// One launch of the program and the lines it says.
class Launch {
 public:
  // `keepErrors`: what the program says on its standard error is kept for `errors`, not shown.
  explicit Launch(const QProcessEnvironment& environment, bool keepErrors = false,
                  const QStringList& arguments = {}) {
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(keepErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    process_.setReadChannel(QProcess::StandardOutput);
    process_.start(QString::fromUtf8(NIMBREL_QUIT_FIXTURE_PATH), arguments);
  }
  ~Launch() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(patientMilliseconds);
    }
  }

  // The next line that starts with `prefix` (the lines before it are passed over, and kept in
  // `passed` when given); empty when the program ended or said nothing more within the safety net.
  std::string next(const std::string& prefix, std::vector<std::string>* passed = nullptr) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
      while (process_.canReadLine()) {
        const std::string line = process_.readLine().trimmed().toStdString();
        if (line.rfind(prefix, 0) == 0) return line;
        if (passed) passed->push_back(line);
      }
      if (process_.state() == QProcess::NotRunning || waited.elapsed() > patientMilliseconds) return {};
      process_.waitForReadyRead(1000);
    }
  }
  void command(const char* text) { process_.write(text); }
  std::string errors() { return process_.readAllStandardError().toStdString(); }
  void terminate() { process_.terminate(); }
  bool running() const { return process_.state() == QProcess::Running; }
  // The exit status once it has ended, or -1. A little past the safety net: the program's own
  // verdict on an end that hangs (status 3, "hang: ...") comes at a minute, and names the hang.
  int waitForExit() {
    if (!process_.waitForFinished(patientMilliseconds + 15'000)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

 private:
  QProcess process_;
};

struct Folders {
  QTemporaryDir home;
  QString latch = home.filePath(QStringLiteral("latch"));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

  Folders() {
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("NIMBREL_QUIT_FIXTURE_LATCH"));
    ::mkfifo(QFile::encodeName(latch).constData(), 0600);
  }
  QProcessEnvironment holding() const {
    QProcessEnvironment held = environment;
    held.insert(QStringLiteral("NIMBREL_QUIT_FIXTURE_LATCH"), latch);
    return held;
  }
  // Held, with an end that waits for nobody: the worker blocks past the deadline.
  QProcessEnvironment blocking() const {
    QProcessEnvironment held = holding();
    held.insert(QStringLiteral("NIMBREL_QUIT_FIXTURE_DEADLINE_MS"), QStringLiteral("0"));
    return held;
  }
  // Lets the held worker go on: the reader sees the end of the FIFO.
  bool openLatch() const {
    const int fd = ::open(QFile::encodeName(latch).constData(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;  // nobody reads it: the worker is not there
    ::close(fd);
    return true;
  }
};

enum class Quit { signal, window, loop };

// The app is quit while its worker is held. The lock says "closing" from the quit on; a later
// launch waits in sight; the app ends only after its worker, still holding its lock (marked
// closing) when the worker ends; the later launch starts after it.
void quitWhileAWorkerIsHeld(Quit quit) {
  Folders folders;
  Launch earlier(folders.holding());
  ASSERT_EQ(earlier.next("held"), "held");

  switch (quit) {
    case Quit::signal: earlier.terminate(); break;
    case Quit::window: earlier.command("close\n"); break;
    case Quit::loop: earlier.command("exit\n"); break;
  }
  const std::string loopEnd = earlier.next("loop-end");
  ASSERT_FALSE(loopEnd.empty());
  // The window's quit and the signal tell later launches at their start, not only once the
  // steps have stopped.
  if (quit != Quit::loop) {
    EXPECT_EQ(loopEnd, "loop-end closing=1");
  }

  Launch later(folders.environment);
  EXPECT_EQ(later.next("note-shown"), "note-shown");
  EXPECT_TRUE(earlier.running());
  EXPECT_TRUE(later.running());

  ASSERT_TRUE(folders.openLatch());
  EXPECT_EQ(earlier.next("worker-end"), "worker-end lock=held-closing");
  EXPECT_EQ(earlier.waitForExit(), 0);

  EXPECT_EQ(later.next("main-shown"), "main-shown");
  later.terminate();
  EXPECT_EQ(later.waitForExit(), 0);
}

TEST(QuitAndLock, ASignalEndsTheAppAfterItsHeldWorkerAndALaterLaunchWaitsInSight) {
  quitWhileAWorkerIsHeld(Quit::signal);
}

TEST(QuitAndLock, TheWindowsQuitEndsTheAppAfterItsHeldWorkerAndALaterLaunchWaitsInSight) {
  quitWhileAWorkerIsHeld(Quit::window);
}

// An exit of the event loop that the window never sees (none of the app's own quits does this:
// Qt's quit() asks the windows first) still marks the lock before the app waits for its workers.
TEST(QuitAndLock, AnExitTheWindowNeverSawStillMarksTheLockBeforeTheWait) {
  quitWhileAWorkerIsHeld(Quit::loop);
}

// A worker that blocks where no cancel reaches (the FIFO stands for a stalled file) does not
// hold the quit: the app ends at its deadline, names the worker on its standard error, and a
// later launch then opens its main window.
TEST(QuitAndLock, AWorkerThatStillBlocksAtTheDeadlineIsNamedAndTheAppEndsWithoutIt) {
  Folders folders;
  Launch earlier(folders.blocking(), true);
  ASSERT_EQ(earlier.next("held"), "held");
  earlier.terminate();
  EXPECT_EQ(earlier.waitForExit(), 0);
  const std::string errors = earlier.errors();
  EXPECT_NE(errors.find("\"Prepare Images\""), std::string::npos) << errors;
  EXPECT_EQ(errors.find("hang:"), std::string::npos) << errors;

  Launch later(folders.environment);
  EXPECT_EQ(later.next("main-shown"), "main-shown");
  later.terminate();
  EXPECT_EQ(later.waitForExit(), 0);
}

// Six files on the command line, then six more handed over by a later launch: each request goes
// through the app's one cap, four viewers and one alert each, and nothing more opens afterwards.
TEST(LaunchFiles, TheCommandLineAndAHandOverEachOpenFourViewersAndOneAlert) {
  Folders folders;
  const auto sixFiles = [&](const QString& stem) {
    QStringList files;
    for (int i = 0; i < 6; ++i) files << folders.home.filePath(QStringLiteral("%1%2.jpg").arg(stem).arg(i));
    return files;
  };
  const auto viewersShown = [](const std::vector<std::string>& lines) {
    return std::count(lines.begin(), lines.end(), "viewer-shown pano-viewer");
  };
  Launch running(folders.environment, false, sixFiles(QStringLiteral("first")));
  std::vector<std::string> passed;
  EXPECT_EQ(running.next("alert-shown Too Many Files", &passed), "alert-shown Too Many Files");
  EXPECT_EQ(viewersShown(passed), 4);
  // Alerts show one at a time, and one like an alert on screen is not shown again: the next
  // request's comes once this one is answered.
  running.command("ok\n");
  EXPECT_EQ(running.next("alert-hidden Too Many Files"), "alert-hidden Too Many Files");
  // Hand-overs are taken once the app listens on its socket.
  const QString runtime = folders.environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !QDir(runtime).entryList({QStringLiteral("nimbrel-studio-*.socket")}, QDir::System).isEmpty(); },
      patientMilliseconds));

  Launch later(folders.environment, false, sixFiles(QStringLiteral("later")));
  EXPECT_EQ(later.waitForExit(), 0);
  passed.clear();
  EXPECT_EQ(running.next("alert-shown Too Many Files", &passed), "alert-shown Too Many Files");
  EXPECT_EQ(viewersShown(passed), 4);

  running.terminate();
  EXPECT_EQ(running.waitForExit(), 0);
  passed.clear();
  EXPECT_EQ(running.next("no such line", &passed), "");
  EXPECT_EQ(viewersShown(passed), 0);
}

}  // namespace
}  // namespace nimbrel::shell
