#include "app/shell/application/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <QFileSystemWatcher>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/model/model_test_support.h"
#include "app/rad-export/rad_view_optimization.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;

constexpr int patientMilliseconds = 30'000;

using Places = testing::TemporaryInstancePlaces;

// Hands `files` over from `from`, waiting for the answer (the hand-over's own deadline bounds it).
std::optional<bool> handOver(SingleInstance& from, const QList<QUrl>& files,
                             std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  std::optional<bool> handed;
  from.handOver(files, patience, [&](bool done) { handed = done; });
  (void)QTest::qWaitFor([&] { return handed.has_value(); }, patientMilliseconds);
  return handed;
}

TEST(SingleInstance, ASecondLaunchHandsItsFilesToTheFirst) {
  Places p;
  SingleInstance first(p.places);
  ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
  first.listen();
  EXPECT_TRUE(first.isPrimary());
  EXPECT_TRUE(SingleInstance::isHeld(p.places));
  QSignalSpy received(&first, &SingleInstance::filesReceived);

  SingleInstance second(p.places);
  ASSERT_EQ(second.claim(), SingleInstance::Role::secondary);
  EXPECT_FALSE(second.isPrimary());
  // Names with blanks, non-ASCII letters and line-break look-alikes arrive as they were sent,
  // standardized.
  const QList<QUrl> files{QUrl::fromLocalFile(QStringLiteral("/data/my scans/Küche 1.ply")),
                          QUrl::fromLocalFile(QStringLiteral("/data/x/../pano%0A.jpg"))};
  EXPECT_EQ(handOver(second, files), true);
  ASSERT_EQ(received.count(), 1);
  EXPECT_EQ(received[0][0].value<QList<QUrl>>(),
            (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/data/my scans/Küche 1.ply")),
                         QUrl::fromLocalFile(QStringLiteral("/data/pano%0A.jpg"))}));

  // A launch without files still reaches the running instance, which comes forward.
  EXPECT_EQ(handOver(second, {}), true);
  ASSERT_EQ(received.count(), 2);
  EXPECT_TRUE(received[1][0].value<QList<QUrl>>().isEmpty());
}

TEST(SingleInstance, TheLockGoesWithItsHolderAndAStaleSocketIsReplaced) {
  Places p;
  {
    SingleInstance first(p.places);
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
  }
  EXPECT_FALSE(SingleInstance::isHeld(p.places));
  // What a crashed instance leaves where the socket goes.
  std::ofstream(p.places.socketPath.toStdString()) << "left over";
  SingleInstance next(p.places);
  ASSERT_EQ(next.claim(), SingleInstance::Role::primary);
  next.listen();
  QSignalSpy received(&next, &SingleInstance::filesReceived);
  SingleInstance later(p.places);
  ASSERT_EQ(later.claim(), SingleInstance::Role::secondary);
  EXPECT_EQ(handOver(later, {QUrl::fromLocalFile(QStringLiteral("/data/a.rad"))}), true);
  EXPECT_EQ(received.count(), 1);
}

TEST(SingleInstance, AnInstanceThatDoesNotAnswerIsReportedAndStrangersAreCutOff) {
  Places p;
  SingleInstance running(p.places);
  ASSERT_EQ(running.claim(), SingleInstance::Role::primary);
  running.listen();
  QSignalSpy received(&running, &SingleInstance::filesReceived);

  // Something else than a hand-over: the connection is dropped and nothing is opened.
  QLocalSocket stranger;
  stranger.connectToServer(p.places.socketPath);
  ASSERT_TRUE(stranger.waitForConnected(patientMilliseconds));
  stranger.write("GET / HTTP/1.0\n\n");
  stranger.flush();
  EXPECT_TRUE(QTest::qWaitFor([&] { return stranger.state() == QLocalSocket::UnconnectedState; },
                              patientMilliseconds));
  EXPECT_EQ(stranger.state(), QLocalSocket::UnconnectedState);
  EXPECT_EQ(received.count(), 0);

  // The lock is held but nobody listens where this launch looks: it gives up and says so.
  SingleInstancePlaces elsewhere = p.places;
  elsewhere.socketPath = p.folder.filePath(QStringLiteral("run/nobody.socket"));
  SingleInstance late(elsewhere);
  ASSERT_EQ(late.claim(), SingleInstance::Role::secondary);
  EXPECT_EQ(handOver(late, {}, std::chrono::milliseconds(300)), false);
  EXPECT_EQ(received.count(), 0);
}

// Files handed to an app that is ending would go with its windows.
TEST(SingleInstance, AnEndingInstanceTakesNoMoreFilesAndSaysSoUntilTheNextOneClaims) {
  Places p;
  auto ending = std::make_unique<SingleInstance>(p.places);
  ASSERT_EQ(ending->claim(), SingleInstance::Role::primary);
  ending->listen();
  QSignalSpy received(ending.get(), &SingleInstance::filesReceived);
  EXPECT_FALSE(SingleInstance::isClosing(p.places));
  ending->beginClosing();
  EXPECT_TRUE(SingleInstance::isClosing(p.places));
  EXPECT_FALSE(QFile::exists(p.places.socketPath));
  SingleInstance late(p.places);
  ASSERT_EQ(late.claim(), SingleInstance::Role::secondary);
  EXPECT_EQ(handOver(late, {}, std::chrono::milliseconds(300)), false);
  EXPECT_EQ(received.count(), 0);

  ending.reset();
  SingleInstance next(p.places);
  ASSERT_EQ(next.claim(), SingleInstance::Role::primary);
  EXPECT_FALSE(SingleInstance::isClosing(p.places));
}

ModelFactory fakeModels(model::testing::FakeWorld& world) {
  return [&world](const model::NimbrelStudioConfiguration& configuration) {
    return std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
  };
}

fs::path convertedFile() {
  const fs::path file = makeViewOptimizedPath("/somewhere/scene.ply");
  std::ofstream(file) << "RAD0";
  return file;
}

// The fault: a second app's start-up clean-up deleted the temporary RAD file the first was still
// converting or showing.
TEST(SingleInstance, AnotherAppLeavesTheRunningInstancesFilesAlone) {
  model::testing::FakeWorld world;
  const fs::path converting = convertedFile();
  {
    SingleInstance running;
    ASSERT_EQ(running.claim(), SingleInstance::Role::primary);
    {
      NimbrelStudioApp other(fakeModels(world));
      EXPECT_TRUE(fs::exists(converting));
      other.willTerminate();
      EXPECT_TRUE(fs::exists(converting));
    }
    EXPECT_TRUE(fs::exists(converting));
  }
  // Once nobody runs, a start clears what is left.
  NimbrelStudioApp alone(fakeModels(world));
  EXPECT_FALSE(fs::exists(converting));
}

// The program itself, twice: the second launch hands its file over and exits at once, leaving
// the first instance's temporary files in place; the first clears them when it quits.
TEST(SingleInstance, TheProgramLaunchedTwiceKeepsOneInstance) {
  QTemporaryDir home;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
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

  QFileSystemWatcher watcher({runtime});
  QSignalSpy runtimeChanged(&watcher, &QFileSystemWatcher::directoryChanged);
  QProcess first;
  first.setProcessEnvironment(environment);
  first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  first.start(QString::fromUtf8(NIMBREL_STUDIO_PATH), {});
  ASSERT_TRUE(first.waitForStarted(patientMilliseconds));
  // The first instance has started (its leftovers cleared, its window made) once its socket is
  // there.
  auto listening = [&] {
    return !QDir(runtime).entryList({QStringLiteral("nimbrel-studio-*.socket")}, QDir::System).isEmpty();
  };
  while (!listening() && first.state() == QProcess::Running && runtimeChanged.wait(patientMilliseconds)) {
  }
  ASSERT_TRUE(listening());

  // A conversion of the first instance, in its temporary folder.
  const fs::path folder = fs::path(home.filePath(QStringLiteral(".cache")).toStdString()) / "NimbrelStudio" /
                          "RADViewOptimizations";
  fs::create_directories(folder);
  const fs::path converting = folder / "scene-6C0D8A4E-0B8E-4A57-9A52-3F1F9D0D2B11.rad";
  std::ofstream(converting) << "RAD0";

  QProcess second;
  second.setProcessEnvironment(environment);
  second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  second.start(QString::fromUtf8(NIMBREL_STUDIO_PATH), {home.filePath(QStringLiteral("notes.txt"))});
  ASSERT_TRUE(second.waitForFinished(patientMilliseconds));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(fs::exists(converting));
  EXPECT_EQ(first.state(), QProcess::Running);

  first.terminate();
  ASSERT_TRUE(first.waitForFinished(patientMilliseconds));
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_FALSE(fs::exists(converting));
}

}  // namespace
}  // namespace nimbrel::shell
