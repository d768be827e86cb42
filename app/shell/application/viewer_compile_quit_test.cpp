// The app as a user starts it with a splat file on its command line, while the compile of the
// viewers' programs that it starts at launch is still running (its library is read from a FIFO
// the test writes when it chooses, as a compile on a cold driver cache runs for seconds): the
// viewer shows and the UI thread still answers, and Quit's key pressed in the viewer ends the app
// without waiting for the compile, naming it as left running; a compile that fails then shows the
// viewer's load failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace nimbrel::shell {
namespace {

// Only a hang guard: each awaited line comes in well under it.
constexpr int kPatientMilliseconds = 60'000;

class Fixture {
 public:
  Fixture(const QProcessEnvironment& environment, const QStringList& arguments) {
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QString::fromUtf8(NIMBREL_QUIT_FIXTURE_PATH), arguments);
  }
  ~Fixture() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(kPatientMilliseconds);
  }
  // The next line starting with `prefix`; empty when the program ended or the guard ran out first.
  std::string next(const std::string& prefix) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
      while (process_.canReadLine()) {
        const std::string line = process_.readLine().trimmed().toStdString();
        if (line.rfind(prefix, 0) == 0) return line;
      }
      if (process_.state() == QProcess::NotRunning || waited.elapsed() > kPatientMilliseconds) return {};
      process_.waitForReadyRead(1000);
    }
  }
  void command(const char* text) { process_.write(text); }
  // The exit status once it has ended, or -1.
  int waitForExit() {
    if (!process_.waitForFinished(kPatientMilliseconds)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }
  std::string errors() { return process_.readAllStandardError().toStdString(); }

 private:
  QProcess process_;
};

// A user's folders, a splat file, and the viewers' library as a FIFO, for one launch.
struct HeldCompile {
  QTemporaryDir home;
  QString shaders = home.filePath(QStringLiteral("shaders.cl"));
  // Its content is never read: the compile never gets far enough for the viewer to load it.
  QString scene = home.filePath(QStringLiteral("scene.ply"));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

  HeldCompile() {
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(::mkfifo(QFile::encodeName(shaders).constData(), 0600), 0);
    QFile file(scene);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("ply\nformat binary_little_endian 1.0\nelement vertex 0\nend_header\n");
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("NIMBREL_QUIT_FIXTURE_LATCH"));
    environment.insert(QStringLiteral("NIMBREL_QUIT_FIXTURE_SHADERS"), shaders);
    // The end's deadline lies past every guard here: an app whose end waited for the held compile
    // would be seen not to end at all.
    environment.insert(QStringLiteral("NIMBREL_QUIT_FIXTURE_DEADLINE_MS"), QStringLiteral("600000"));
  }

  // Hands the compile `source` once it reads the FIFO; false when it never came to read it.
  bool release(const std::string& source) const {
    int fd = -1;
    const bool reading = QTest::qWaitFor(
        [&] {
          fd = ::open(QFile::encodeName(shaders).constData(), O_WRONLY | O_NONBLOCK);
          return fd >= 0;
        },
        kPatientMilliseconds);
    if (!reading) return false;
    const bool written = ::write(fd, source.data(), source.size()) == static_cast<ssize_t>(source.size());
    ::close(fd);
    return written;
  }
};

// The compile is never let go: the process ends while the compile still waits for its library.
TEST(ViewerCompile, WhileItRunsTheUIThreadAnswersAndQuitsKeyEndsTheAppWithoutWaitingForIt) {
  HeldCompile held;
  Fixture app(held.environment, {held.scene});
  ASSERT_EQ(app.next("viewer-shown"), "viewer-shown splat-viewer");
  // Said once the viewer has taken the device check's answer: a viewer that then waited for the
  // compile on the UI thread would never let it be said.
  app.command("ping\n");
  ASSERT_EQ(app.next("pong"), "pong");
  app.command("quit-key\n");
  EXPECT_FALSE(app.next("loop-end").empty());
  EXPECT_EQ(app.waitForExit(), 0);
  const std::string errors = app.errors();
  EXPECT_NE(errors.find("compile of the viewers' programs"), std::string::npos) << errors;
}

// A compile that fails, after the viewer showed, reaches the viewer as its load failure.
TEST(ViewerCompile, ACompileThatFailsShowsTheViewersLoadFailure) {
  HeldCompile held;
  Fixture app(held.environment, {held.scene});
  ASSERT_EQ(app.next("viewer-shown"), "viewer-shown splat-viewer");
  ASSERT_TRUE(held.release("kernel void broken( {\n"));
  EXPECT_EQ(app.next("alert-shown"), "alert-shown Load Failed");
  app.command("quit-key\n");
  EXPECT_FALSE(app.next("loop-end").empty());
  EXPECT_EQ(app.waitForExit(), 0);
}

}  // namespace
}  // namespace nimbrel::shell
