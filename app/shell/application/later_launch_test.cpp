#include "app/shell/application/later_launch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <QDialog>
#include <QLabel>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

using Outcome = LaterLaunch::Outcome;

constexpr int patientMilliseconds = 30'000;

using Places = testing::TemporaryInstancePlaces;

// Short limits, so that a launch that gave up on an ending instance would do it within the test.
constexpr LaterLaunchLimits quick{std::chrono::milliseconds(50), std::chrono::milliseconds(10)};

std::optional<Outcome> waitForOutcome(LaterLaunch& later) {
  std::optional<Outcome> outcome;
  later.start([&](Outcome ended) { outcome = ended; });
  (void)QTest::qWaitFor([&] { return outcome.has_value(); }, patientMilliseconds);
  return outcome;
}

// The fault: a launch while the first instance was stopping its steps after Quit hung for 20 s
// with no window and no message, then ended without opening anything.
TEST(LaterLaunch, WaitsInSightForAnEndingInstanceAndStartsOnceItHasGone) {
  Places p;
  auto earlier = std::make_unique<SingleInstance>(p.places);
  ASSERT_EQ(earlier->claim(), SingleInstance::Role::primary);
  earlier->listen();
  earlier->beginClosing();

  SingleInstance launch(p.places);
  ASSERT_EQ(launch.claim(), SingleInstance::Role::secondary);
  const QList<QUrl> files{QUrl::fromLocalFile(QStringLiteral("/data/scene.rad"))};
  LaterLaunch later(launch, files, quick);
  std::optional<Outcome> outcome;
  later.start([&](Outcome ended) { outcome = ended; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return later.closingNote() && later.closingNote()->isVisible(); },
                              patientMilliseconds));
  const auto* text = later.closingNote()->findChild<QLabel*>(QStringLiteral("closingNoteText"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "An earlier Nimbrel Studio is still closing.\nThis one opens as soon as it has closed.");
  testing::saveScreenshot(later.closingNote(), "later-launch-closing-note");
  // An ending instance answers no hand-over; the launch keeps waiting past its patience.
  ASSERT_TRUE(QTest::qWaitFor([&] { return later.handOverAttempts() >= 3; }, patientMilliseconds));
  EXPECT_FALSE(outcome);

  earlier.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, patientMilliseconds));
  EXPECT_EQ(outcome, Outcome::startHere);
  EXPECT_TRUE(launch.isPrimary());
  EXPECT_FALSE(SingleInstance::isClosing(p.places));
  EXPECT_EQ(later.closingNote(), nullptr);
  // The hand-overs still under way were ended with the claim: none can reach this instance once
  // it listens and open its own files a second time.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(launch.findChildren<QLocalSocket*>().isEmpty());
}

TEST(LaterLaunch, HandsItsFilesToARunningInstanceWithoutANote) {
  Places p;
  SingleInstance running(p.places);
  ASSERT_EQ(running.claim(), SingleInstance::Role::primary);
  running.listen();
  QSignalSpy received(&running, &SingleInstance::filesReceived);

  SingleInstance launch(p.places);
  ASSERT_EQ(launch.claim(), SingleInstance::Role::secondary);
  const QList<QUrl> files{QUrl::fromLocalFile(QStringLiteral("/data/scene.rad"))};
  LaterLaunch later(launch, files, quick);
  EXPECT_EQ(waitForOutcome(later), Outcome::handedOver);
  ASSERT_EQ(received.count(), 1);
  EXPECT_EQ(received[0][0].value<QList<QUrl>>(), files);
  EXPECT_EQ(later.closingNote(), nullptr);
  EXPECT_FALSE(launch.isPrimary());
}

TEST(LaterLaunch, ARunningInstanceThatDoesNotAnswerIsGivenUpOnAfterThePatience) {
  Places p;
  SingleInstance silent(p.places);
  ASSERT_EQ(silent.claim(), SingleInstance::Role::primary);  // holds the lock, never listens

  SingleInstance launch(p.places);
  ASSERT_EQ(launch.claim(), SingleInstance::Role::secondary);
  LaterLaunch later(launch, {}, quick);
  EXPECT_EQ(waitForOutcome(later), Outcome::notAnswered);
  EXPECT_EQ(later.closingNote(), nullptr);
}

TEST(LaterLaunch, TheUserMayStopWaiting) {
  Places p;
  SingleInstance earlier(p.places);
  ASSERT_EQ(earlier.claim(), SingleInstance::Role::primary);
  earlier.beginClosing();

  SingleInstance launch(p.places);
  ASSERT_EQ(launch.claim(), SingleInstance::Role::secondary);
  LaterLaunch later(launch, {}, quick);
  std::optional<Outcome> outcome;
  later.start([&](Outcome ended) { outcome = ended; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return later.closingNote() && later.closingNote()->isVisible(); },
                              patientMilliseconds));
  later.closingNote()->reject();
  ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, patientMilliseconds));
  EXPECT_EQ(outcome, Outcome::cancelled);
  EXPECT_FALSE(launch.isPrimary());
}

}  // namespace
}  // namespace nimbrel::shell
