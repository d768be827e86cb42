#include "app/viewers/panorama/pano_video_playback_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/platform/media/test_video_writer.h"
#include "app/viewers/panorama/fake_pano_media_player.h"
#include "app/viewers/panorama/pano_test_support.h"

namespace nimbrel::viewers {
namespace {

using testing::FakePanoMediaPlayer;
using testing::waitFor;

// Runs the queued reports and seek completions that are already posted.
void deliverQueued() { QCoreApplication::processEvents(); }

struct Fixture {
  Fixture() {
    auto owned = std::make_unique<FakePanoMediaPlayer>();
    player = owned.get();
    controller = std::make_unique<PanoVideoPlaybackController>(std::move(owned), PanoSize{128, 64});
  }
  void loadDuration(double seconds) {
    emit player->durationLoaded(seconds);
    deliverQueued();
  }
  FakePanoMediaPlayer* player;
  std::unique_ptr<PanoVideoPlaybackController> controller;
};

TEST(PanoVideoPlaybackController, StartsStoppedWithABlackTextureOfTheVideoSize) {
  Fixture f;
  EXPECT_EQ(f.controller->currentTime(), 0);
  EXPECT_EQ(f.controller->duration(), 0);
  EXPECT_FALSE(f.controller->isPlaying());
  EXPECT_FALSE(f.controller->isMuted());
  EXPECT_EQ(f.controller->materialContents().size(), QSize(128, 64));
  EXPECT_EQ(f.controller->materialContents().pixelColor(5, 5), QColor(Qt::black));

  // A video that reports no size still gets a 1 x 1 texture and plays.
  auto player = std::make_unique<FakePanoMediaPlayer>();
  FakePanoMediaPlayer* raw = player.get();
  PanoVideoPlaybackController empty(std::move(player), PanoSize{0, 0});
  EXPECT_EQ(empty.materialContents().size(), QSize(1, 1));
  empty.play();
  EXPECT_TRUE(empty.isPlaying());
  EXPECT_EQ(raw->playCalls, 1);
}

TEST(PanoVideoPlaybackController, ClampsTimesToTheKnownDuration) {
  Fixture f;
  struct Case {
    double duration, asked, expected;
  };
  const Case cases[] = {{0, -5, 0},   {0, 1e6, 1e6},  {0, 3, 3},
                        {10, -5, 0}, {10, 25, 10},   {10, 4.5, 4.5}};
  for (const Case& c : cases) {
    f.loadDuration(c.duration);
    EXPECT_EQ(f.controller->clampedTime(c.asked), c.expected) << c.duration << " " << c.asked;
    f.controller->seek(c.asked);
    EXPECT_EQ(f.controller->currentTime(), c.expected);  // at once, before the seek completes
    EXPECT_EQ(f.player->seeks.back(), c.expected);
  }
  // Durations that cannot be read leave it at 0.
  f.loadDuration(std::numeric_limits<double>::infinity());
  EXPECT_EQ(f.controller->duration(), 0);
  f.loadDuration(std::nan(""));
  EXPECT_EQ(f.controller->duration(), 0);
}

TEST(PanoVideoPlaybackController, EndOfItemStopsAndPlayStartsOver) {
  Fixture f;
  f.loadDuration(2.0);
  f.controller->play();
  EXPECT_TRUE(f.controller->isPlaying());
  emit f.player->timeObserved(1.0);
  deliverQueued();
  EXPECT_EQ(f.controller->currentTime(), 1.0);

  emit f.player->playedToEnd();
  deliverQueued();
  EXPECT_FALSE(f.controller->isPlaying());
  EXPECT_EQ(f.controller->currentTime(), 2.0);
  EXPECT_TRUE(f.player->paused);

  // Play at the end seeks to 0 first and plays once the seek completes.
  f.controller->play();
  ASSERT_EQ(f.player->seeks, std::vector<double>{0.0});
  EXPECT_FALSE(f.controller->isPlaying());
  f.player->completeSeeks();
  deliverQueued();
  EXPECT_EQ(f.controller->currentTime(), 0);
  EXPECT_TRUE(f.controller->isPlaying());
  EXPECT_EQ(f.player->playCalls, 2);
}

// At the end the player's position is its last picture's time (0.466 s of a 0.5 s clip at 30
// frames a second, earlier when frames were dropped). Whether that report comes before or after
// the end of the item, the time shown at the end is the duration.
TEST(PanoVideoPlaybackController, TheEndShowsTheDurationWhateverTheLastObservedTime) {
  for (const bool reportFirst : {true, false}) {
    Fixture f;
    f.loadDuration(0.5);
    f.controller->play();
    emit f.player->timeObserved(0.3);
    deliverQueued();
    EXPECT_EQ(f.controller->currentTime(), 0.3);
    // The player reaches its end and stops by itself.
    f.player->paused = true;
    f.player->atEnd = true;
    if (reportFirst) emit f.player->timeObserved(0.366);
    emit f.player->playedToEnd();
    if (!reportFirst) emit f.player->timeObserved(0.366);
    deliverQueued();
    EXPECT_FALSE(f.controller->isPlaying()) << reportFirst;
    EXPECT_EQ(f.controller->currentTime(), 0.5) << reportFirst;
  }
  // The same report from a player that stopped elsewhere is its time.
  Fixture f;
  f.loadDuration(0.5);
  f.controller->play();
  f.player->paused = true;
  emit f.player->timeObserved(0.366);
  deliverQueued();
  EXPECT_FALSE(f.controller->isPlaying());
  EXPECT_EQ(f.controller->currentTime(), 0.366);
}

// A player may know the duration before the controller listens (Qt's FFmpeg backend reads it
// while the file opens) or learn it without reporting it, and a busy machine may play a short clip
// to its end before the first periodic time. The end still shows the duration, and play at the
// end starts over.
TEST(PanoVideoPlaybackController, TheEndShowsTheDurationThePlayerNeverReported) {
  struct Case {
    const char* known;
    bool beforeTheController;
  };
  for (const Case& c : {Case{"before the controller", true}, Case{"while playing", false}}) {
    auto owned = std::make_unique<FakePanoMediaPlayer>();
    FakePanoMediaPlayer* player = owned.get();
    if (c.beforeTheController) player->itemDuration = 0.5;
    PanoVideoPlaybackController controller(std::move(owned), PanoSize{128, 64});
    EXPECT_EQ(controller.duration(), c.beforeTheController ? 0.5 : 0) << c.known;
    controller.play();
    player->itemDuration = 0.5;
    // The player reaches its end and stops by itself; no time was observed on the way.
    player->paused = true;
    player->atEnd = true;
    emit player->playedToEnd();
    deliverQueued();
    EXPECT_FALSE(controller.isPlaying()) << c.known;
    EXPECT_EQ(controller.duration(), 0.5) << c.known;
    EXPECT_EQ(controller.currentTime(), 0.5) << c.known;
    controller.play();
    EXPECT_EQ(player->seeks, std::vector<double>{0.0}) << c.known;
  }
}

TEST(PanoVideoPlaybackController, NearTheEndOnlyTheLastFiftiethCountsAsTheEnd) {
  struct Case {
    double before;  // seconds before the end
    bool restarts;
  };
  for (const Case& c : {Case{0.04, true}, Case{0.06, false}}) {
    Fixture f;
    f.loadDuration(10);
    f.controller->seek(10 - c.before);
    f.player->completeSeeks();
    deliverQueued();
    f.player->seeks.clear();
    f.controller->play();
    EXPECT_EQ(f.controller->isAtPlaybackEnd(), c.restarts);
    EXPECT_EQ(f.player->seeks.size(), c.restarts ? 1u : 0u) << c.before;
    EXPECT_EQ(f.controller->isPlaying(), !c.restarts) << c.before;
  }
}

TEST(PanoVideoPlaybackController, RefreshCopiesThePlayersState) {
  Fixture f;
  QSignalSpy playing(f.controller.get(), &PanoVideoPlaybackController::isPlayingChanged);
  f.player->paused = false;  // waiting or playing
  f.player->muted = true;
  f.player->itemDuration = 7.5;
  emit f.player->timeObserved(-1);  // invalid times read as 0
  deliverQueued();
  EXPECT_TRUE(f.controller->isPlaying());
  EXPECT_TRUE(f.controller->isMuted());
  EXPECT_EQ(f.controller->duration(), 7.5);
  EXPECT_EQ(f.controller->currentTime(), 0);
  f.player->paused = true;  // the player stopped by itself
  emit f.player->timeObserved(9);
  deliverQueued();
  EXPECT_FALSE(f.controller->isPlaying());
  EXPECT_EQ(f.controller->currentTime(), 7.5);
  EXPECT_EQ(playing.count(), 2);
}

TEST(PanoVideoPlaybackController, SeekKeepsThePlayingStateAndToggleFlips) {
  Fixture f;
  f.loadDuration(5);
  f.controller->togglePlayback();
  EXPECT_TRUE(f.controller->isPlaying());
  f.controller->seek(3);
  f.player->completeSeeks();
  deliverQueued();
  EXPECT_TRUE(f.controller->isPlaying());
  f.controller->togglePlayback();
  EXPECT_FALSE(f.controller->isPlaying());
  EXPECT_TRUE(f.player->paused);
}

TEST(PanoVideoPlaybackController, ReleaseIsFinalAndHappensOnce) {
  Fixture f;
  f.loadDuration(5);
  f.controller->play();
  f.controller->seek(2);  // its completion arrives after the release
  f.controller->releasePlaybackResources();
  EXPECT_FALSE(f.controller->isPlaying());
  EXPECT_TRUE(f.player->paused);
  EXPECT_EQ(f.player->clearCalls, 1);
  f.controller->releasePlaybackResources();
  EXPECT_EQ(f.player->clearCalls, 1);

  f.player->completeSeeks();
  emit f.player->timeObserved(4);
  emit f.player->playedToEnd();
  emit f.player->frameReady(QImage(4, 2, QImage::Format_RGBA8888));
  deliverQueued();
  f.controller->play();
  f.controller->seek(1);
  EXPECT_FALSE(f.controller->isPlaying());
  EXPECT_EQ(f.controller->currentTime(), 2);
  EXPECT_EQ(f.player->playCalls, 1);
  EXPECT_EQ(f.controller->materialContents().size(), QSize(128, 64));
}

TEST(PanoVideoPlaybackController, CompletionsAfterTheControllerIsGoneDoNothing) {
  Fixture f;
  f.loadDuration(5);
  f.controller->seek(1);
  std::vector<std::function<void()>> pending = std::move(f.player->pendingSeeks);
  f.controller.reset();  // the player goes with it
  for (auto& completion : pending) completion();
  deliverQueued();
  SUCCEED();
}

// The real player on its FFmpeg backend: a short 2:1 clip plays to its end, shows frames turned
// as the track asks (a clip stored upright with a quarter turn shows 2:1), and plays again from 0.
// The waits are bounded; without an audio device the player has no sound.
TEST(PanoVideoPlaybackController, PlaysGeneratedClipsToTheirEnd) {
  struct Case {
    const char* name;
    int width, height;
    bool rotated;
  };
  for (const Case& c : {Case{"clip.mp4", 128, 64, false}, Case{"turned.mov", 64, 128, true}}) {
    QTemporaryDir folder;
    media::testing::TestVideoSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.frameCount = 15;
    spec.framesPerSecond = 30;
    if (c.rotated) spec.displayMatrix = media::testing::trackMatrix(0, 1, -1, 0);
    const QString path = folder.filePath(c.name);
    media::testing::writeTestVideo(path.toStdString(), spec);

    PanoVideoPlaybackController controller(QUrl::fromLocalFile(path), PanoSize{128, 64});
    QSignalSpy frames(&controller, &PanoVideoPlaybackController::materialContentsChanged);
    QSignalSpy playing(&controller, &PanoVideoPlaybackController::isPlayingChanged);
    controller.play();
    ASSERT_TRUE(controller.isPlaying()) << c.name;
    // Until the player stops at the end of the clip, however slowly a busy machine plays it.
    ASSERT_TRUE(waitFor(playing, [&] { return !controller.isPlaying() && controller.duration() > 0; })) << c.name;
    EXPECT_NEAR(controller.duration(), 0.5, 0.05) << c.name;
    EXPECT_EQ(controller.currentTime(), controller.duration()) << c.name;
    EXPECT_GT(frames.count(), 0) << c.name;
    EXPECT_EQ(controller.materialContents().size(), QSize(128, 64)) << c.name;

    controller.play();  // at the end: starts over
    waitFor(playing, [&] { return controller.isPlaying(); });
    EXPECT_TRUE(controller.isPlaying()) << c.name;
    EXPECT_LT(controller.currentTime(), 0.3) << c.name;
    controller.releasePlaybackResources();
    EXPECT_FALSE(controller.isPlaying()) << c.name;
  }
}

// A clip with a sound track plays whether or not the machine has an audio output (the test
// machine has none), and the muted state is kept either way.
TEST(PanoVideoPlaybackController, PlaysAClipWithSound) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "ffmpeg is missing";
  QTemporaryDir folder;
  const QString path = folder.filePath("sound.mp4");
  QProcess ffmpeg;
  ffmpeg.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=128x64:rate=30", "-f",
                          "lavfi", "-i", "sine=frequency=440", "-t", "0.5", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
  // Bounded as the waits for the player are: only a hung encoder ends it, never a slow one.
  ASSERT_TRUE(ffmpeg.waitForFinished(2 * 60 * 1000));
  ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();

  PanoVideoPlaybackController controller(QUrl::fromLocalFile(path), PanoSize{128, 64});
  QSignalSpy playing(&controller, &PanoVideoPlaybackController::isPlayingChanged);
  controller.player().setMuted(true);
  controller.setIsMuted(controller.player().isMuted());
  controller.play();
  ASSERT_TRUE(waitFor(playing, [&] { return !controller.isPlaying() && controller.duration() > 0; }));
  EXPECT_GT(controller.duration(), 0.4);
  EXPECT_EQ(controller.currentTime(), controller.duration());
  EXPECT_TRUE(controller.isMuted());
}

}  // namespace
}  // namespace nimbrel::viewers
