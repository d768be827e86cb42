#include "app/viewers/panorama/pano_frame_pipeline.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/platform/media/test_video_writer.h"
#include "app/tasks/work_owner.h"
#include "app/viewers/panorama/held_frame_converter.h"
#include "app/viewers/panorama/pano_media_player.h"

namespace nimbrel::viewers {
namespace {

using testing::HeldConverter;
using testing::kGuard;
using testing::kGuardMs;
using testing::postedEventServedWhileHeld;

QVideoFrame numberedFrame(qint64 number) {
  QVideoFrame frame(QVideoFrameFormat(QSize(4, 4), QVideoFrameFormat::Format_RGBX8888));
  frame.setStartTime(number);
  return frame;
}

// Offers numbered frames from a thread of its own, as a decoder does, until stopped.
class FrameSource {
 public:
  explicit FrameSource(std::function<void(const QVideoFrame&)> intake, qint64 first)
      : thread_([this, intake = std::move(intake), first] {
          for (qint64 number = first; !stop_; ++number) {
            intake(numberedFrame(number));
            last_ = number;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~FrameSource() { stop(); }
  // The number of the last frame offered; no frame comes after it.
  qint64 stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return last_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<qint64> last_{-1};
  std::thread thread_;
};

std::vector<qint64> frameNumbers(const QSignalSpy& spy) {
  std::vector<qint64> numbers;
  for (const QList<QVariant>& call : spy) numbers.push_back(call.at(0).value<QImage>().text("frame").toLongLong());
  return numbers;
}

// While the converter holds a frame and frames keep coming, the UI thread serves its events; once
// it is let go, the newest frame is the one shown, and the frames in between were dropped: one
// frame waited for the converter, one picture for the UI thread.
TEST(PanoFramePipeline, AHeldConverterHoldsNeitherTheUIThreadNorAQueueOfFrames) {
  HeldConverter held;
  PanoFramePipeline pipeline(held.converter());
  QSignalSpy shown(&pipeline, &PanoFramePipeline::frameReady);
  pipeline.offer(numberedFrame(0));
  ASSERT_TRUE(held.waitUntilInside());

  FrameSource source(pipeline.intake(), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline.counts().offered >= 20; }, kGuardMs));
  EXPECT_TRUE(postedEventServedWhileHeld(held));
  const qint64 newest = source.stop();
  EXPECT_TRUE(shown.isEmpty());
  EXPECT_FALSE(held.ranOnUiThread());

  held.letGo();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isEmpty() && frameNumbers(shown).back() == newest; }, kGuardMs));
  // Whatever is still on its way has arrived: the worker ended and the UI thread took its picture.
  ASSERT_TRUE(tasks::appWork().waitUntil(std::chrono::steady_clock::now() + kGuard).empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(held.seen(), (std::vector<qint64>{0, newest}));
  EXPECT_EQ(frameNumbers(shown), (std::vector<qint64>{0, newest}));
  const PanoFrameCounts counts = pipeline.counts();
  EXPECT_EQ(counts.offered, std::uint64_t(newest) + 1);
  EXPECT_EQ(counts.converted, 2u);
  EXPECT_EQ(counts.shown, 2u);
  EXPECT_EQ(counts.dropped, counts.offered - 2);
}

// The worker converts the next frame only once the UI thread has taken the last picture: frames
// that come while a picture waits are not converted, the newest of them is, after the take.
TEST(PanoFramePipeline, NoFrameIsConvertedWhileAPictureWaitsForTheUIThread) {
  HeldConverter held;
  held.letGo();
  PanoFramePipeline pipeline(held.converter());
  QSignalSpy shown(&pipeline, &PanoFramePipeline::frameReady);
  pipeline.offer(numberedFrame(0));
  // Waits for the worker without serving the UI thread's events: the picture stays untaken.
  ASSERT_TRUE(tasks::appWork().waitUntil(std::chrono::steady_clock::now() + kGuard).empty());
  ASSERT_EQ(pipeline.counts().converted, 1u);
  for (qint64 number = 1; number <= 5; ++number) pipeline.offer(numberedFrame(number));
  ASSERT_TRUE(tasks::appWork().waitUntil(std::chrono::steady_clock::now() + kGuard).empty());
  EXPECT_EQ(pipeline.counts().converted, 1u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.count() == 2; }, kGuardMs));
  EXPECT_EQ(frameNumbers(shown), (std::vector<qint64>{0, 5}));
  EXPECT_EQ(held.seen(), (std::vector<qint64>{0, 5}));
}

// The release: a pipeline stopped, or gone, while its converter still holds a frame delivers
// nothing more, takes no later frame, and its worker runs out without touching what went.
TEST(PanoFramePipeline, NothingIsDeliveredAfterTheStopAndTheWorkerOutlivesNothing) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "pipeline destroyed" : "pipeline stopped");
    HeldConverter held;
    auto pipeline = std::make_unique<PanoFramePipeline>(held.converter());
    QSignalSpy shown(pipeline.get(), &PanoFramePipeline::frameReady);
    const std::function<void(const QVideoFrame&)> intake = pipeline->intake();
    intake(numberedFrame(0));
    ASSERT_TRUE(held.waitUntilInside());
    intake(numberedFrame(1));
    if (destroy) {
      pipeline.reset();
    } else {
      pipeline->stop();
      EXPECT_TRUE(pipeline->isStopped());
    }
    intake(numberedFrame(2));  // the decoder may still hand one over
    held.letGo();
    ASSERT_TRUE(tasks::appWork().waitUntil(std::chrono::steady_clock::now() + kGuard).empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(held.seen(), std::vector<qint64>{0});
    if (!destroy) {
      EXPECT_TRUE(shown.isEmpty());
      EXPECT_EQ(pipeline->counts().offered, 2u);
      EXPECT_EQ(pipeline->counts().converted, 0u);
    }
  }
}

// The app's player on a generated clip, with the converter held: the decoder's frames reach the
// pipeline on the decoder's thread while the UI thread serves its events; let go, the frames are
// shown; cleared, it delivers none.
TEST(PanoFramePipeline, TheAppsPlayerHandsFramesOverOffTheUIThread) {
  QTemporaryDir folder;
  media::testing::TestVideoSpec spec;
  spec.width = 64;
  spec.height = 32;
  spec.frameCount = 150;  // five seconds: frames keep coming while the test looks
  const QString path = folder.filePath("clip.mp4");
  media::testing::writeTestVideo(path.toStdString(), spec);

  HeldConverter held;
  std::unique_ptr<PanoMediaPlayer> player = makeQtPanoMediaPlayer(QUrl::fromLocalFile(path), held.converter());
  QSignalSpy shown(player.get(), &PanoMediaPlayer::frameReady);
  player->play();
  ASSERT_TRUE(QTest::qWaitFor([&] { return held.isInside(); }, kGuardMs));
  const std::uint64_t offeredWhenHeld = player->frameCounts().offered;
  ASSERT_TRUE(QTest::qWaitFor([&] { return player->frameCounts().offered >= offeredWhenHeld + 3; }, kGuardMs));
  EXPECT_TRUE(postedEventServedWhileHeld(held));
  EXPECT_TRUE(shown.isEmpty());
  EXPECT_FALSE(held.ranOnUiThread());

  held.letGo();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.count() >= 2; }, kGuardMs));
  player->clearItem();
  const qsizetype shownWhenCleared = shown.count();
  ASSERT_TRUE(tasks::appWork().waitUntil(std::chrono::steady_clock::now() + kGuard).empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(shown.count(), shownWhenCleared);
  EXPECT_FALSE(held.ranOnUiThread());
}

}  // namespace
}  // namespace nimbrel::viewers
