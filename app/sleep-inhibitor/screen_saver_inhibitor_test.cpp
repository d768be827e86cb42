#include "app/sleep-inhibitor/screen_saver_inhibitor.h"

#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QObject>
#include <QStringList>
#include <QThread>

#include "app/model/model_test_support.h"
#include "app/sleep-inhibitor/logind_inhibitor.h"

namespace nimbrel::sleep {

// The session's screen saver as the desktops offer it, recording what it is asked. It lives on
// a thread of its own, so it answers while the thread under test waits in a blocking call.
class FakeScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

 public slots:
  uint Inhibit(const QString& application, const QString& reason) {
    std::lock_guard lock(mutex_);
    calls_ << "Inhibit " + application + ": " + reason;
    return 4242;
  }
  void UnInhibit(uint cookie) {
    std::lock_guard lock(mutex_);
    calls_ << "UnInhibit " + QString::number(cookie);
  }
  // For the test only. Asked over the same connection as the calls above, its answer comes
  // after every call sent before it.
  QStringList Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  QStringList calls_;
};

namespace {

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");
const char* const reason = "Nimbrel Studio is running a workspace task.";

// Runs with a session bus of its own (dbus-run-session) and no system bus.
class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
        << "this suite runs under dbus-run-session";
  }

  void startScreenSaver() {
    screenSaver_ = new FakeScreenSaver;
    screenSaver_->moveToThread(&thread_);
    thread_.start();
    connection_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-screen-saver"));
    ASSERT_TRUE(connection_->registerObject(path, screenSaver_, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(connection_->registerService(service));
  }

  // What the screen saver has been asked, after every call the app's connection has sent.
  QStringList calls() {
    const QDBusReply<QStringList> reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(service, path, service, "Calls"));
    EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    return reply.value();
  }

  void TearDown() override {
    if (!connection_) return;
    connection_->unregisterService(service);
    connection_->unregisterObject(path);
    connection_.reset();
    QDBusConnection::disconnectFromBus("fake-screen-saver");
    thread_.quit();
    thread_.wait();
    delete screenSaver_;
  }

 private:
  QThread thread_;
  FakeScreenSaver* screenSaver_ = nullptr;
  std::unique_ptr<QDBusConnection> connection_;
};

TEST_F(SessionBus, WithoutAScreenSaverNothingIsHeldAndNothingFails) {
  EXPECT_EQ(holdScreenSaverInhibition(reason), nullptr);
  EXPECT_EQ(systemSleepInhibitor()(reason), nullptr);
}

// The model as the app wires it: its sleep prevention asks the system inhibitor.
TEST_F(SessionBus, TheDisplayStaysAwakeFromTheFirstStepsStartToTheLastStepsEnd) {
  startScreenSaver();
  model::testing::FakeWorld world;
  auto services = world.services();
  services.sleepInhibitor = systemSleepInhibitor();
  auto studio = std::make_unique<model::NimbrelStudioModel>(model::NimbrelStudioConfiguration{},
                                                            std::move(services));
  const QString inhibited = QStringLiteral("Inhibit Nimbrel Studio: ") + reason;

  auto extraction = model::ModelTestAccess{*studio}.beginWorkspaceTask(model::WorkspaceTask::extraction);
  EXPECT_TRUE(studio->isHoldingSleepPrevention());
  EXPECT_EQ(calls(), QStringList{inhibited});
  // Overlapping steps share the one inhibition.
  auto runAll = model::ModelTestAccess{*studio}.beginWorkspaceTask(model::WorkspaceTask::runAll);
  model::ModelTestAccess{*studio}.endWorkspaceTask(model::WorkspaceTask::extraction, extraction);
  EXPECT_EQ(calls(), QStringList{inhibited});
  model::ModelTestAccess{*studio}.endWorkspaceTask(model::WorkspaceTask::runAll, runAll);
  EXPECT_FALSE(studio->isHoldingSleepPrevention());
  EXPECT_EQ(calls(), (QStringList{inhibited, "UnInhibit 4242"}));

  // A model that goes while a step runs lets go as well.
  model::ModelTestAccess{*studio}.beginWorkspaceTask(model::WorkspaceTask::sfm);
  studio.reset();
  EXPECT_EQ(calls(), (QStringList{inhibited, "UnInhibit 4242", inhibited, "UnInhibit 4242"}));
}

// Runs with neither bus reachable (as in containers and CI).
TEST(WithoutBuses, NothingIsHeldAndNothingFails) {
  ASSERT_FALSE(QDBusConnection::sessionBus().isConnected());
  EXPECT_EQ(holdScreenSaverInhibition(reason), nullptr);
  EXPECT_EQ(holdLogindInhibitor(reason), nullptr);
  EXPECT_EQ(systemSleepInhibitor()(reason), nullptr);
}

}  // namespace
}  // namespace nimbrel::sleep

#include "screen_saver_inhibitor_test.moc"
