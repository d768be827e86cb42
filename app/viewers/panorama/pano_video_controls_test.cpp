/*
 * Drives the control bar with synthesized clicks and drags, over a real playback controller whose
 * player is a fake. Input goes in through the buttons and the scrubber, and the checks read what
 * comes out at three places: the bar's own state, the controller's state and the calls the fake
 * recorded. The player's reports and seek completions reach the controller through the event loop,
 * so a test must process events before it checks their effect. The last test uses a scrubber
 * alone, bound to local variables.
 */
#include "app/viewers/panorama/pano_video_controls.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <string>
#include <vector>

#include "app/viewers/panorama/fake_pano_media_player.h"

namespace nimbrel::viewers {
namespace {

using testing::FakePanoMediaPlayer;

// A bar over a controller with a fake player; every callback is logged in order.
struct Bar {
  explicit Bar(double duration = 10) {
    auto owned = std::make_unique<FakePanoMediaPlayer>();
    // Taken before the move: the controller owns the fake from then on, so this pointer is good
    // only while the controller lives.
    player = owned.get();
    controller = std::make_unique<PanoVideoPlaybackController>(std::move(owned), PanoSize{256, 128});
    // The controller listens through a queued connection, so the duration arrives only once events
    // are processed, here before the bar is built.
    emit player->durationLoaded(duration);
    QCoreApplication::processEvents();
    overlay = std::make_unique<PanoVideoControlsOverlay>(
        *controller, [this] { log.push_back("interaction"); },
        [this](bool scrubbing) { log.push_back(scrubbing ? "scrubbing" : "scrubbed"); });
    overlay->resize(460, overlay->sizeHint().height());
    overlay->show();
    QCoreApplication::processEvents();
  }
  // A point on the scrubber's track, in its own coordinates.
  QPoint at(double x) const { return QPoint(int(x), 10); }
  // Tests place points as fractions of this width, so they hold whatever width the layout gives
  // the scrubber.
  double trackWidth() const { return overlay->scrubber()->width(); }
  QString symbol(QToolButton* button) const { return button->property("symbol").toString(); }

  FakePanoMediaPlayer* player;
  std::unique_ptr<PanoVideoPlaybackController> controller;
  // Declared after the controller so that it is destroyed first, since it keeps a reference to the
  // controller.
  std::unique_ptr<PanoVideoControlsOverlay> overlay;
  std::vector<std::string> log;
};

TEST(PanoVideoControls, ButtonsFollowTheControllerAndActOnIt) {
  Bar bar;
  EXPECT_EQ(bar.symbol(bar.overlay->playPauseButton()), "play.fill");
  EXPECT_EQ(bar.overlay->playPauseButton()->accessibleName(), "Play video");
  EXPECT_EQ(bar.symbol(bar.overlay->muteButton()), "speaker.wave.2.fill");
  EXPECT_EQ(bar.overlay->muteButton()->accessibleName(), "Mute video");

  bar.overlay->playPauseButton()->click();
  EXPECT_TRUE(bar.controller->isPlaying());
  EXPECT_EQ(bar.symbol(bar.overlay->playPauseButton()), "pause.fill");
  EXPECT_EQ(bar.overlay->playPauseButton()->accessibleName(), "Pause video");

  bar.overlay->muteButton()->click();
  // Checked on both sides because the controller's setIsMuted changes only its own copy and does
  // not tell the player.
  EXPECT_TRUE(bar.player->muted);
  EXPECT_TRUE(bar.controller->isMuted());
  EXPECT_EQ(bar.symbol(bar.overlay->muteButton()), "speaker.slash.fill");
  EXPECT_EQ(bar.overlay->muteButton()->accessibleName(), "Unmute video");
  bar.overlay->muteButton()->click();
  EXPECT_FALSE(bar.player->muted);
  EXPECT_EQ(bar.log, (std::vector<std::string>{"interaction", "interaction", "interaction"}));

  // After the end the button offers play again, and play starts over.
  emit bar.player->playedToEnd();
  QCoreApplication::processEvents();
  EXPECT_EQ(bar.symbol(bar.overlay->playPauseButton()), "play.fill");
  bar.overlay->playPauseButton()->click();
  // The end left the position at 10, within 0.05 of the duration, so play asks for a seek to 0
  // before anything plays.
  EXPECT_EQ(bar.player->seeks.back(), 0);
}

TEST(PanoVideoControls, ScrubbingAPlayingVideoPausesSeeksAndResumes) {
  Bar bar;
  bar.controller->play();
  bar.log.clear();
  PanoPlaybackScrubber* scrubber = bar.overlay->scrubber();
  QTest::mousePress(scrubber, Qt::LeftButton, {}, bar.at(-40));  // left of the track: 0
  EXPECT_EQ(bar.log, (std::vector<std::string>{"interaction", "interaction", "scrubbing"}));
  EXPECT_TRUE(bar.overlay->isScrubbing());
  EXPECT_FALSE(bar.controller->isPlaying());
  EXPECT_EQ(bar.overlay->scrubTime(), 0);
  EXPECT_FALSE(bar.overlay->timeRow()->isHidden());
  EXPECT_TRUE(bar.player->seeks.empty());  // the position waits for the end of the drag

  QTest::mouseMove(scrubber, bar.at(bar.trackWidth() / 4));
  // A quarter of 10 s. The point is cut to a whole pixel, hence the tolerance.
  EXPECT_NEAR(bar.overlay->scrubTime(), 2.5, 0.1);
  EXPECT_NEAR(bar.overlay->displayedTime(), bar.overlay->scrubTime(), 1e-12);
  // The release carries its own position: no move went to three quarters, yet the seek goes to
  // 7.5.
  QTest::mouseRelease(scrubber, Qt::LeftButton, {}, bar.at(bar.trackWidth() * 3 / 4));
  EXPECT_FALSE(bar.overlay->isScrubbing());
  EXPECT_TRUE(bar.overlay->timeRow()->isHidden());
  ASSERT_EQ(bar.player->seeks.size(), 1u);
  EXPECT_NEAR(bar.player->seeks[0], 7.5, 0.1);
  EXPECT_EQ(bar.controller->currentTime(), bar.player->seeks[0]);  // shown at once
  EXPECT_TRUE(bar.controller->isPlaying());
  EXPECT_EQ(bar.log.back(), "scrubbed");

  // Past the right end: the duration. Resuming there is playing at the end, which starts over.
  QTest::mousePress(scrubber, Qt::LeftButton, {}, bar.at(bar.trackWidth() + 50));
  QTest::mouseRelease(scrubber, Qt::LeftButton, {}, bar.at(bar.trackWidth() + 50));
  ASSERT_EQ(bar.player->seeks.size(), 3u);
  EXPECT_EQ(bar.player->seeks[1], 10);
  EXPECT_EQ(bar.player->seeks[2], 0);
  // The restart sets time 0 and plays only in its seek's completion, which is itself posted to the
  // event loop, so both steps are needed.
  bar.player->completeSeeks();
  QCoreApplication::processEvents();
  EXPECT_TRUE(bar.controller->isPlaying());
  EXPECT_EQ(bar.controller->currentTime(), 0);
  EXPECT_EQ(bar.log.back(), "scrubbed");
}

TEST(PanoVideoControls, ATapSeeksThereAndAPausedVideoStaysPaused) {
  Bar bar;
  PanoPlaybackScrubber* scrubber = bar.overlay->scrubber();
  QTest::mouseClick(scrubber, Qt::LeftButton, {}, bar.at(bar.trackWidth() / 2));
  ASSERT_EQ(bar.player->seeks.size(), 1u);
  EXPECT_NEAR(bar.player->seeks[0], 5, 0.05);
  EXPECT_FALSE(bar.controller->isPlaying());
  // Resuming depends on the video having played before the press, so here play is never called.
  EXPECT_EQ(bar.player->playCalls, 0);
}

TEST(PanoVideoControls, NoScrubBeforeTheDurationIsKnown) {
  Bar bar(0);
  EXPECT_FALSE(bar.overlay->scrubber()->isEnabled());
  QTest::mouseClick(bar.overlay->scrubber(), Qt::LeftButton, {}, bar.at(20));
  EXPECT_FALSE(bar.overlay->isScrubbing());
  EXPECT_TRUE(bar.player->seeks.empty());
  EXPECT_EQ(bar.overlay->displayedTime(), 0);
  emit bar.player->timeObserved(3);  // position known, duration not: shown up to 0.1 s
  QCoreApplication::processEvents();
  // Without a duration the controller keeps the full 3; the limit comes from the bar, which takes
  // the duration as at least 0.1.
  EXPECT_NEAR(bar.overlay->displayedTime(), 0.1, 1e-12);
}

TEST(PanoPlaybackScrubber, ValueUnderAPositionAndTheFilledFraction) {
  double value = 0;
  std::pair<double, double> range{2, 12};
  // Both are captured by reference, so later changes to the value or the range show without
  // telling the scrubber.
  PanoPlaybackScrubber scrubber({[&] { return value; }, [&](double v) { value = v; }},
                                [&] { return range; }, Qt::white, Qt::gray, {}, {});
  scrubber.resize(200, 20);
  struct Case {
    double x, value;
  };
  // The range spans 10 over 200 pixels, so x = 100 gives 2 + 10 * 100 / 200 = 7; points outside
  // the track stop at its ends.
  for (const Case& c : {Case{-10, 2}, Case{0, 2}, Case{100, 7}, Case{200, 12}, Case{900, 12}}) {
    EXPECT_NEAR(scrubber.valueAt(c.x), c.value, 1e-12) << c.x;
  }
  value = 4.5;
  // (4.5 - 2) / (12 - 2) = 0.25.
  EXPECT_NEAR(scrubber.fraction(), 0.25, 1e-12);
  value = 50;
  EXPECT_NEAR(scrubber.fraction(), 1, 1e-12);
  range = {3, 3};  // an empty range: everything is its lower end
  EXPECT_EQ(scrubber.valueAt(150), 3);
  // The value is still 50, above the range, yet the track is empty rather than full: a zero span
  // leaves nothing to divide by.
  EXPECT_EQ(scrubber.fraction(), 0);
}

}  // namespace
}  // namespace nimbrel::viewers
