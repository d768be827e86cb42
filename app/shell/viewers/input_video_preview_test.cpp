#include "app/shell/viewers/input_video_preview.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QMouseEvent>
#include <QToolButton>
#include <algorithm>
#include <QLabel>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/platform/media/test_video_writer.h"
#include "app/shell/shell_test_support.h"
#include "app/tasks/work_owner.h"
#include "app/viewers/panorama/fake_pano_media_player.h"
#include "app/viewers/panorama/fake_single_shot.h"
#include "app/viewers/panorama/held_frame_converter.h"
#include "app/viewers/panorama/pano_playback_time.h"
#include "app/viewers/panorama/pano_video_controls.h"
#include "app/viewers/panorama/pano_scene_view.h"
#include "app/viewers/panorama/pano_video_playback_controller.h"

namespace nimbrel::shell {
namespace {

using Kind = InputVideoPreviewLoadState::Kind;
using viewers::PanoAsset;
using viewers::PanoAssetContent;
using viewers::PanoDetectionReason;
using viewers::PanoInspectionFailure;
using viewers::PanoInspectionResult;
using viewers::testing::FakePanoMediaPlayer;

// A fake that tells, as it goes, whether it was paused and emptied first.
struct RecordingPlayer : FakePanoMediaPlayer {
  ~RecordingPlayer() override {
    pausedAtEnd = paused;
    clearsAtEnd = clearCalls;
  }
  bool& pausedAtEnd;
  int& clearsAtEnd;
  RecordingPlayer(bool& p, int& c) : pausedAtEnd(p), clearsAtEnd(c) {}
};

// A sheet whose inspection the test answers by hand and whose players are fakes.
struct Sheet {
  explicit Sheet(const QString& path = "/videos/walk.mp4") {
    InputVideoPreviewSeams seams;
    seams.inspect = [this](const QUrl&) {
      ++inspections;
      promise = std::make_unique<QPromise<PanoInspectionResult>>();
      promise->start();
      return promise->future();
    };
    seams.makePlayer = [this](const QUrl& url) {
      auto owned = std::make_unique<RecordingPlayer>(pausedAtEnd, clearsAtEnd);
      player = owned.get();
      playerURLs.push_back(url);
      return owned;
    };
    seams.scene.makeAutoHideTimer = [this] {
      auto owned = std::make_unique<viewers::testing::FakeSingleShot>();
      autoHide = owned.get();
      return owned;
    };
    seams.scene.makeController = [this](const PanoAsset& asset) {
      auto owned = std::make_unique<FakePanoMediaPlayer>();
      scenePlayer = owned.get();
      return std::make_unique<viewers::PanoVideoPlaybackController>(std::move(owned),
                                                                    asset.pixelSize);
    };
    sheet = std::make_unique<InputVideoPreviewSheet>(InputVideoPreview{QUrl::fromLocalFile(path)},
                                                     seams);
    sheet->show();
    testing::settle();
  }
  void answer(const PanoInspectionResult& result) {
    promise->addResult(result);
    promise->finish();
    for (int i = 0; i < 20; ++i) testing::settle();
  }
  std::unique_ptr<QPromise<PanoInspectionResult>> promise;
  std::unique_ptr<InputVideoPreviewSheet> sheet;
  FakePanoMediaPlayer* player = nullptr;
  FakePanoMediaPlayer* scenePlayer = nullptr;
  // The last auto-hide timer made: the plain player's, until a sphere makes its own.
  viewers::testing::FakeSingleShot* autoHide = nullptr;
  std::vector<QUrl> playerURLs;
  int inspections = 0;
  bool pausedAtEnd = false;
  int clearsAtEnd = -1;
};

PanoAsset asset(PanoAssetContent::Kind kind) {
  PanoAsset a{QUrl::fromLocalFile("/videos/walk.mp4"), {}, {256, 128},
              PanoDetectionReason::aspectRatio};
  a.content.kind = kind;
  if (kind == PanoAssetContent::Kind::image) a.content.image = QImage(256, 128, QImage::Format_RGBA8888);
  return a;
}

// Only a 360 video goes on the sphere; everything else, a failed inspection included, plays at
// once in the plain player on the same file, with no message.
TEST(InputVideoPreviewSheet, ShowsTheSphereOnlyForA360Video) {
  struct Case {
    const char* name;
    PanoInspectionResult result;
    Kind kind;
  };
  const Case cases[] = {
      {"360 video", PanoInspectionResult::pano(asset(PanoAssetContent::Kind::video)), Kind::pano},
      {"360 picture", PanoInspectionResult::pano(asset(PanoAssetContent::Kind::image)),
       Kind::standard},
      {"not a pano", PanoInspectionResult::notPano(), Kind::standard},
      {"unreadable", PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset),
       Kind::standard},
  };
  for (const Case& c : cases) {
    Sheet s;
    EXPECT_EQ(s.inspections, 1) << c.name;
    EXPECT_EQ(s.sheet->loadState().kind, Kind::loading) << c.name;
    auto* loadingText = s.sheet->content()->findChild<QLabel*>("loadingText");
    ASSERT_NE(loadingText, nullptr) << c.name;
    EXPECT_EQ(loadingText->text(), "Loading preview...");
    s.answer(c.result);
    ASSERT_EQ(s.sheet->loadState().kind, c.kind) << c.name;
    if (c.kind == Kind::pano) {
      ASSERT_NE(s.sheet->sceneView(), nullptr) << c.name;
      EXPECT_EQ(s.sheet->content(), s.sheet->sceneView()) << c.name;
      EXPECT_TRUE(s.playerURLs.empty()) << c.name;
      EXPECT_EQ(s.sheet->player(), nullptr) << c.name;
    } else {
      EXPECT_EQ(s.sheet->sceneView(), nullptr) << c.name;
      EXPECT_EQ(s.sheet->content(), s.sheet->playerView()) << c.name;
      ASSERT_EQ(s.playerURLs.size(), 1u) << c.name;
      EXPECT_EQ(s.playerURLs[0], QUrl::fromLocalFile("/videos/walk.mp4")) << c.name;
      EXPECT_EQ(s.player->playCalls, 1) << c.name;
      EXPECT_FALSE(s.player->isPaused()) << c.name;
      EXPECT_EQ(s.sheet->playerView()->player(), s.player) << c.name;
    }
  }
}

// The plain player has the 360 viewer's controls: play/pause, the seek bar with its time while
// it is dragged, and mute, all acting on the video that plays.
TEST(InputVideoPreviewSheet, ThePlainPlayerHasPlayPauseSeekAndMute) {
  Sheet s;
  viewers::testing::FakeSingleShot* autoHide = s.autoHide;
  ASSERT_NE(autoHide, nullptr);
  s.answer(PanoInspectionResult::notPano());
  ASSERT_EQ(s.sheet->loadState().kind, Kind::standard);
  InputVideoPlayerView* view = s.sheet->playerView();
  viewers::PanoVideoControlsOverlay* controls = view->controls();
  ASSERT_NE(controls, nullptr);
  ASSERT_EQ(view->controller(), s.sheet->controller());
  s.player->itemDuration = 12;
  emit s.player->durationLoaded(12);
  testing::settle();
  EXPECT_TRUE(controls->isVisible());
  // Over the picture, at its foot, no wider than the 360 viewer's bar.
  EXPECT_TRUE(view->rect().contains(controls->geometry()));
  EXPECT_GT(controls->y(), view->height() / 2);
  EXPECT_LE(controls->width(), 560);
  auto symbol = [](QToolButton* button) { return button->property("symbol").toString(); };
  EXPECT_EQ(symbol(controls->playPauseButton()), "pause.fill");
  // The position and the length show while the video plays, not only while seeking.
  auto timeTexts = [&] {
    std::vector<QString> texts;
    for (QLabel* label : controls->timeRow()->findChildren<QLabel*>()) texts.push_back(label->text());
    return texts;
  };
  EXPECT_TRUE(controls->timeRow()->isVisible());
  EXPECT_EQ(timeTexts(), (std::vector<QString>{"00:00", "00:12"}));
  emit s.player->timeObserved(3.6);
  testing::settle();
  EXPECT_EQ(timeTexts(), (std::vector<QString>{"00:03", "00:12"}));
  testing::saveScreenshot(s.sheet.get(), "input-video-preview-controls");

  // Pause and play again.
  controls->playPauseButton()->click();
  EXPECT_TRUE(s.player->isPaused());
  EXPECT_EQ(controls->playPauseButton()->accessibleName(), "Play video");
  controls->playPauseButton()->click();
  EXPECT_FALSE(s.player->isPaused());
  EXPECT_EQ(controls->playPauseButton()->accessibleName(), "Pause video");

  // Mute and sound again.
  controls->muteButton()->click();
  EXPECT_TRUE(s.player->isMuted());
  EXPECT_EQ(controls->muteButton()->accessibleName(), "Unmute video");
  controls->muteButton()->click();
  EXPECT_FALSE(s.player->isMuted());

  // A drag along the seek bar shows the time under the pointer and the length, then seeks there
  // and plays on.
  viewers::PanoPlaybackScrubber* scrubber = controls->scrubber();
  ASSERT_TRUE(scrubber->isEnabled());
  const int middle = scrubber->width() / 2;
  QTest::mousePress(scrubber, Qt::LeftButton, {}, QPoint(middle, 10));
  EXPECT_TRUE(controls->isScrubbing());
  EXPECT_TRUE(controls->timeRow()->isVisible());
  // Under the pointer, to the hundredth.
  EXPECT_EQ(timeTexts()[0], QString::fromStdString(viewers::formatPanoPlaybackTime(
                                controls->scrubTime(), true)));
  EXPECT_EQ(timeTexts()[1], "00:12");
  EXPECT_FALSE(autoHide->isPending());  // the controls stay while they are used
  QTest::mouseRelease(scrubber, Qt::LeftButton, {}, QPoint(middle, 10));
  ASSERT_EQ(s.player->seeks.size(), 1u);
  EXPECT_NEAR(s.player->seeks[0], 12.0 * middle / scrubber->width(), 0.05);
  EXPECT_FALSE(s.player->isPaused());
}

// The controls float: during playback they leave the picture once the delay passes, and come back
// when the pointer moves over it or the video stops.
TEST(InputVideoPreviewSheet, ThePlainPlayersControlsHideDuringPlaybackAndComeBack) {
  Sheet s;
  viewers::testing::FakeSingleShot* autoHide = s.autoHide;
  s.answer(PanoInspectionResult::notPano());
  InputVideoPlayerView* view = s.sheet->playerView();
  ASSERT_NE(view->controls(), nullptr);
  ASSERT_TRUE(autoHide->isPending());
  EXPECT_EQ(autoHide->lastDelay, InputVideoPlayerView::controlsAutoHideDelay);
  autoHide->elapse();
  EXPECT_FALSE(view->areControlsVisible());
  EXPECT_FALSE(view->controls()->isVisible());

  const QPointF inside(view->width() / 2.0, view->height() / 3.0);
  QMouseEvent move(QEvent::MouseMove, inside, view->mapToGlobal(inside), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(view, &move);
  EXPECT_TRUE(view->areControlsVisible());
  EXPECT_TRUE(autoHide->isPending());
  autoHide->elapse();
  EXPECT_FALSE(view->areControlsVisible());

  // The video stops by itself at its end: the controls come back and stay.
  emit s.player->playedToEnd();
  testing::settle();
  EXPECT_TRUE(view->areControlsVisible());
  EXPECT_FALSE(autoHide->isPending());
  EXPECT_EQ(view->controls()->playPauseButton()->accessibleName(), "Play video");
}

// Closing stops what plays: the plain player is paused and emptied, the sphere's video released;
// Return is the close key. An inspection that answers after the sheet closed makes no player.
TEST(InputVideoPreviewSheet, ClosingStopsPlaybackAndDropsALateAnswer) {
  {
    Sheet s;
    s.answer(PanoInspectionResult::notPano());
    FakePanoMediaPlayer* player = s.player;
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(s.sheet->closeButton()->isDefault());
    EXPECT_EQ(s.sheet->closeButton()->toolTip(), "Close preview");
    // The player goes with the close, paused and emptied first.
    QTest::keyClick(s.sheet.get(), Qt::Key_Return);
    testing::settle();
    EXPECT_FALSE(s.sheet->isVisible());
    EXPECT_TRUE(s.pausedAtEnd);
    EXPECT_EQ(s.clearsAtEnd, 1);
    EXPECT_EQ(s.sheet->player(), nullptr);
    EXPECT_EQ(s.sheet->playerView()->player(), nullptr);
  }
  {
    Sheet s;
    s.answer(PanoInspectionResult::pano(asset(PanoAssetContent::Kind::video)));
    viewers::PanoVideoPlaybackController* controller =
        s.sheet->sceneView()->videoPlaybackController();
    ASSERT_NE(controller, nullptr);
    s.sheet->closeButton()->click();
    EXPECT_TRUE(controller->didReleasePlaybackResources());
    EXPECT_GE(s.scenePlayer->clearCalls, 1);
  }
  {
    Sheet s;
    EXPECT_EQ(s.sheet->loadState().kind, Kind::loading);
    s.sheet->close();
    s.answer(PanoInspectionResult::notPano());
    EXPECT_TRUE(s.playerURLs.empty());
    EXPECT_EQ(s.sheet->player(), nullptr);
    EXPECT_EQ(s.sheet->loadState().kind, Kind::loading);
  }
}

// Opened over a window, the sheet is window-modal and goes away entirely when closed.
TEST(InputVideoPreviewSheet, OpensOverTheWindowAndDeletesItselfOnClose) {
  QWidget window;
  window.resize(900, 700);
  window.show();
  InputVideoPreviewSeams seams;
  seams.inspect = [](const QUrl&) {
    QPromise<PanoInspectionResult> promise;
    promise.start();
    promise.addResult(PanoInspectionResult::notPano());
    promise.finish();
    return promise.future();
  };
  seams.makePlayer = [](const QUrl&) { return std::make_unique<FakePanoMediaPlayer>(); };
  QPointer<InputVideoPreviewSheet> sheet =
      showInputVideoPreview(&window, QUrl::fromLocalFile("/videos/walk.mov"), seams);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->parentWidget(), &window);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(sheet->isVisible());
  for (int i = 0; i < 20 && sheet->loadState().kind == Kind::loading; ++i) testing::settle();
  EXPECT_EQ(sheet->loadState().kind, Kind::standard);
  sheet->closeButton()->click();
  testing::settle();
  EXPECT_FALSE(sheet);
}

// The bar names the file and where it is, home-relative and shortened in the middle when long;
// two spellings of one file are one preview.
TEST(InputVideoPreviewSheet, TheBarNamesTheFileAndOneFileIsOnePreview) {
  const QString name = QString(120, QLatin1Char('a')) + QStringLiteral(" tail end.mov");
  Sheet s(QDir::homePath() + "/clips/" + name);
  s.sheet->resize(720, 465);
  testing::settle();
  auto* fileName = s.sheet->findChild<QLabel*>("fileName");
  auto* filePath = s.sheet->findChild<QLabel*>("filePath");
  ASSERT_NE(fileName, nullptr);
  ASSERT_NE(filePath, nullptr);
  EXPECT_EQ(fileName->toolTip(), name);
  EXPECT_TRUE(fileName->text().contains(QChar(0x2026))) << fileName->text().toStdString();
  EXPECT_TRUE(fileName->text().startsWith("aaa"));
  EXPECT_TRUE(fileName->text().endsWith("tail end.mov"));
  EXPECT_EQ(filePath->toolTip(), "~/clips/" + name);
  EXPECT_GE(s.sheet->width(), 720);
  EXPECT_GE(s.sheet->height(), 465);

  const InputVideoPreview plain{QUrl::fromLocalFile("/videos/my walk.mp4")};
  const InputVideoPreview dotted{QUrl::fromLocalFile("/videos/old/.././my walk.mp4")};
  EXPECT_EQ(plain.identity(), "/videos/my walk.mp4");
  EXPECT_EQ(dotted.identity(), plain.identity());
}

// The app's own inspection and player on generated clips: a 2:1 clip goes on the sphere, an
// ordinary MOV plays in the plain player and shows its frames. The waits are bounded.
TEST(InputVideoPreviewSheet, RealClipsPlayOnTheSphereOrInThePlainPlayer) {
  QTemporaryDir folder;
  struct Case {
    const char* name;
    int width, height;
    Kind kind;
  };
  for (const Case& c : {Case{"pano.mp4", 128, 64, Kind::pano}, Case{"plain.mov", 96, 72, Kind::standard}}) {
    media::testing::TestVideoSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.frameCount = 30;
    const QString path = folder.filePath(c.name);
    media::testing::writeTestVideo(path.toStdString(), spec);
    auto sheet = std::make_unique<InputVideoPreviewSheet>(InputVideoPreview{QUrl::fromLocalFile(path)});
    QSignalSpy changed(sheet.get(), &InputVideoPreviewSheet::loadStateChanged);
    sheet->show();
    for (int i = 0; i < 100 && sheet->loadState().kind == Kind::loading; ++i) changed.wait(100);
    ASSERT_EQ(sheet->loadState().kind, c.kind) << c.name;
    if (c.kind == Kind::standard) {
      ASSERT_NE(sheet->player(), nullptr);
      QSignalSpy frames(sheet->player(), &viewers::PanoMediaPlayer::frameReady);
      for (int i = 0; i < 50 && sheet->playerView()->frame().isNull(); ++i) frames.wait(100);
      EXPECT_EQ(sheet->playerView()->frame().size(), QSize(96, 72)) << c.name;
      testing::saveScreenshot(sheet.get(), "input-video-preview-plain");
    } else {
      ASSERT_NE(sheet->sceneView(), nullptr);
      viewers::PanoVideoPlaybackController* controller =
          sheet->sceneView()->videoPlaybackController();
      ASSERT_NE(controller, nullptr);
      QSignalSpy frames(controller, &viewers::PanoVideoPlaybackController::materialContentsChanged);
      for (int i = 0; i < 50 && frames.count() < 10; ++i) frames.wait(100);
      EXPECT_GE(frames.count(), 10) << c.name;
      EXPECT_EQ(controller->materialContents().size(), QSize(128, 64)) << c.name;
      testing::saveScreenshot(sheet.get(), "input-video-preview-pano");
    }
    sheet->close();
    EXPECT_EQ(sheet->player(), nullptr) << c.name;
  }
}

// The plain player while the machine cannot convert its frames in time (the app's player on a
// generated clip, its converter held by the test): the decoder's frames keep coming, the UI
// thread serves its events, and the close button closes the sheet at once; nothing is shown
// after, and the conversion under way ends once let go.
TEST(InputVideoPreviewSheet, WhileItsFramesCannotBeConvertedTheSheetAnswersAndCloses) {
  QTemporaryDir folder;
  media::testing::TestVideoSpec spec;
  spec.width = 96;
  spec.height = 72;
  spec.frameCount = 300;  // ten seconds: frames keep coming while the test looks
  const QString path = folder.filePath("plain.mov");
  media::testing::writeTestVideo(path.toStdString(), spec);
  viewers::testing::HeldConverter held;
  InputVideoPreviewSeams seams;
  seams.inspect = [](const QUrl&) {
    QPromise<PanoInspectionResult> promise;
    promise.start();
    promise.addResult(PanoInspectionResult::notPano());
    promise.finish();
    return promise.future();
  };
  seams.makePlayer = [&held](const QUrl& url) { return viewers::makeQtPanoMediaPlayer(url, held.converter()); };
  InputVideoPreviewSheet sheet(InputVideoPreview{QUrl::fromLocalFile(path)}, seams);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.loadState().kind == Kind::standard; }, viewers::testing::kGuardMs));
  viewers::PanoMediaPlayer* player = sheet.player();
  ASSERT_NE(player, nullptr);

  ASSERT_TRUE(QTest::qWaitFor([&] { return held.isInside(); }, viewers::testing::kGuardMs));
  const std::uint64_t offeredWhenHeld = player->frameCounts().offered;
  ASSERT_TRUE(QTest::qWaitFor([&] { return player->frameCounts().offered >= offeredWhenHeld + 3; },
                              viewers::testing::kGuardMs));
  EXPECT_TRUE(viewers::testing::postedEventServedWhileHeld(held));

  QTest::mouseClick(sheet.closeButton(), Qt::LeftButton);
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(sheet.player(), nullptr);
  EXPECT_TRUE(held.isInside());
  EXPECT_FALSE(held.ranOnUiThread());

  held.letGo();
  ASSERT_TRUE(tasks::appWork().waitUntil(std::chrono::steady_clock::now() + viewers::testing::kGuard).empty());
  testing::settle();
  EXPECT_TRUE(sheet.playerView()->frame().isNull());
}

}  // namespace
}  // namespace nimbrel::shell
