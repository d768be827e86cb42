/*
 * Tests the scene view with a fake player and a fake auto-hide timer, so playback events and the
 * end of the delay come only when a test fires them. Most tests call the view's handlers directly
 * and read back its flags, its settled look and the fakes' counters. The mouse test sends events
 * to a shown window instead, and the sphere tests use photo scenes, one of them reading pixels
 * from the drawn framebuffer.
 */
#include "app/viewers/panorama/pano_scene_view.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>

#include "app/viewers/panorama/fake_pano_media_player.h"
#include "app/viewers/panorama/fake_single_shot.h"
#include "app/viewers/panorama/pano_sphere_view.h"
#include "app/viewers/panorama/pano_test_support.h"
#include "app/viewers/panorama/pano_video_controls.h"
#include "app/base/test_support.h"

namespace nimbrel::viewers {
namespace {

using testing::FakePanoMediaPlayer;
using testing::FakeSingleShot;

// Takes the platform plugin's name as the sign that GL can draw; under another plugin, such as
// offscreen, the pixel test is skipped.
bool hasGl() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

PanoAsset pictureAsset(int width, int height) {
  return {QUrl::fromLocalFile("/pano.png"),
          {PanoAssetContent::Kind::image,
           testing::markedPanorama(width, height).convertToFormat(QImage::Format_RGBA8888_Premultiplied)},
          {double(width), double(height)},
          PanoDetectionReason::aspectRatio};
}

// A video scene over a fake player and a hand-fired auto-hide timer.
struct VideoScene {
  // The view calls both factories while it is being constructed, and each notes a raw pointer
  // before it gives the object away. The view then owns the controller, the player behind it and
  // the timer, so these pointers hold only as long as the view does.
  VideoScene() {
    PanoSceneViewSeams seams;
    seams.makeController = [this](const PanoAsset& asset) {
      auto owned = std::make_unique<FakePanoMediaPlayer>();
      player = owned.get();
      auto controller = std::make_unique<PanoVideoPlaybackController>(std::move(owned), asset.pixelSize);
      return controller;
    };
    seams.makeAutoHideTimer = [this] {
      auto owned = std::make_unique<FakeSingleShot>();
      timer = owned.get();
      return owned;
    };
    // The content stays at its default, which has to count as a video: otherwise makeController
    // would not run and player would stay null.
    PanoAsset asset{QUrl::fromLocalFile("/clip.mp4"), {}, {256, 128}, PanoDetectionReason::aspectRatio};
    view = std::make_unique<PanoSceneView>(asset, seams);
    view->resize(600, 400);
    controller = view->videoPlaybackController();
    // Gives the item a length of ten seconds; the events are then processed so that whatever this
    // posts has run before a test looks.
    emit player->durationLoaded(10);
    QCoreApplication::processEvents();
  }
  FakePanoMediaPlayer* player = nullptr;
  FakeSingleShot* timer = nullptr;
  std::unique_ptr<PanoSceneView> view;
  PanoVideoPlaybackController* controller = nullptr;
};

TEST(PanoSceneView, VideoStartsOnAppearanceAndControlsHideAfterTheDelay) {
  VideoScene s;
  EXPECT_FALSE(s.controller->isPlaying());
  s.view->handleAppear();
  EXPECT_TRUE(s.controller->isPlaying());
  EXPECT_EQ(s.player->playCalls, 1);
  EXPECT_TRUE(s.view->areVideoControlsVisible());
  ASSERT_TRUE(s.timer->isPending());
  // The view's constant is in nanoseconds; chrono compares the two units exactly, 2,500,000,000 ns
  // being 2500 ms.
  EXPECT_EQ(s.timer->lastDelay, std::chrono::milliseconds(2500));
  s.timer->elapse();
  EXPECT_FALSE(s.view->areVideoControlsVisible());
  EXPECT_TRUE(s.view->controlsOverlay()->isHidden());
}

// The steps share one scene and each starts from the state the last one left, so their order is
// part of the test: the tap that shows the controls, for example, leaves no timer pending only
// because an earlier step paused.
TEST(PanoSceneView, ControlsVisibilityTable) {
  struct Step {
    const char* what;
    std::function<void(VideoScene&)> act;
    bool visible, pending;
  };
  const Step steps[] = {
      {"appear", [](VideoScene& s) { s.view->handleAppear(); }, true, true},
      {"pause keeps the controls", [](VideoScene& s) { s.controller->pause(); }, true, false},
      {"tap while shown hides", [](VideoScene& s) { s.view->handleTap(); }, false, false},
      {"tap while hidden shows (paused: no auto-hide)", [](VideoScene& s) { s.view->handleTap(); },
       true, false},
      {"play schedules", [](VideoScene& s) { s.controller->play(); }, true, true},
      {"scrub start cancels", [](VideoScene& s) { s.view->setVideoScrubbing(true); }, true, false},
      {"the delay passing while scrubbing does nothing", [](VideoScene& s) { s.timer->elapse(); },
       true, false},
      {"scrub end reschedules", [](VideoScene& s) { s.view->setVideoScrubbing(false); }, true, true},
      {"a touch reschedules", [](VideoScene& s) { s.view->revealVideoControls(); }, true, true},
      {"the delay passes", [](VideoScene& s) { s.timer->elapse(); }, false, false},
      {"a touch while hidden shows", [](VideoScene& s) { s.view->revealVideoControls(); }, true, true},
      {"the end of the item stops", [](VideoScene& s) {
         emit s.player->playedToEnd();
         QCoreApplication::processEvents();
       }, true, false},
  };
  VideoScene s;
  for (const Step& step : steps) {
    step.act(s);
    EXPECT_EQ(s.view->areVideoControlsVisible(), step.visible) << step.what;
    EXPECT_EQ(s.timer->isPending(), step.pending) << step.what;
  }
}

TEST(PanoSceneView, DisappearingStopsAndReleasesOnce) {
  VideoScene s;
  s.view->handleAppear();
  s.view->handleDisappear();
  EXPECT_FALSE(s.controller->isPlaying());
  EXPECT_TRUE(s.controller->didReleasePlaybackResources());
  EXPECT_FALSE(s.timer->isPending());
  // Read while the view still exists, since the fake player goes with it at the reset below.
  EXPECT_EQ(s.player->clearCalls, 1);
  s.view->handleDisappear();
  s.view.reset();  // the destructor does not release twice
}

TEST(PanoSceneView, PhotoHasNoControlsAndTapsDoNothing) {
  FakeSingleShot* timer = nullptr;
  PanoSceneViewSeams seams;
  seams.makeAutoHideTimer = [&timer] {
    auto owned = std::make_unique<FakeSingleShot>();
    timer = owned.get();
    return owned;
  };
  PanoSceneView view(pictureAsset(64, 32), seams);
  EXPECT_EQ(view.videoPlaybackController(), nullptr);
  EXPECT_EQ(view.controlsOverlay(), nullptr);
  view.handleAppear();
  view.handleTap();
  view.revealVideoControls();
  // Without a controller, scheduling returns right after its cancel, so neither the appearance,
  // the tap nor the reveal starts the timer.
  EXPECT_FALSE(timer->isPending());
  view.handleDragChanged({100, 0});
  EXPECT_EQ(view.settledLook(), PanoLook{});  // only the end of a drag settles
  view.handleDragEnded({100, 100});
  // 100 pixels turn the look by 0.5, and a drag to the right lowers the yaw. The drag back by 100
  // adds 0.5 to the settled -0.5 and ends at 0, which it would not do if each drag began from the
  // starting look.
  EXPECT_NEAR(view.settledLook().yaw, -0.5, 1e-12);
  EXPECT_NEAR(view.settledLook().pitch, -0.5, 1e-12);
  view.handleDragEnded({-100, 0});  // the next drag starts from there
  EXPECT_NEAR(view.settledLook().yaw, 0, 1e-12);
}

TEST(PanoSceneView, MouseDragsTurnAndAStillClickTaps) {
  VideoScene s;
  s.view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(s.view.get(), base::testing::kWindowWaitMs));
  EXPECT_TRUE(s.controller->isPlaying());  // shown: appeared
  QTest::mousePress(s.view.get(), Qt::LeftButton, {}, QPoint(100, 100));
  QTest::mouseMove(s.view.get(), QPoint(200, 100));
  // The release lies 100 pixels from the press, beyond the start-drag distance, so it settles the
  // look without toggling the controls. The click below presses and releases at one point and
  // counts as a tap, which hides them.
  QTest::mouseRelease(s.view.get(), Qt::LeftButton, {}, QPoint(200, 100));
  EXPECT_NEAR(s.view->settledLook().yaw, -0.5, 1e-12);
  EXPECT_TRUE(s.view->areVideoControlsVisible());  // a drag is not a tap
  QTest::mouseClick(s.view.get(), Qt::LeftButton, {}, QPoint(300, 100));
  EXPECT_FALSE(s.view->areVideoControlsVisible());
  // Minimised and restored: still the same scene, still playing.
  s.view->showMinimized();
  s.view->showNormal();
  QCoreApplication::processEvents();
  // The second show event finds the view already appeared, and minimising does not run the
  // teardown, so the controller keeps its resources.
  EXPECT_FALSE(s.controller->didReleasePlaybackResources());
  EXPECT_TRUE(s.controller->isPlaying());
}

// The sphere drawn by GL (xcb under Xvfb): at yaw 0 the picture's centre marker is straight
// ahead, and the marker placed up and to the left in the picture shows up and to the left.
TEST(PanoSphereView, DrawsThePictureCentreAheadNotMirrored) {
  if (!hasGl()) GTEST_SKIP() << "needs a GL context (xcb under Xvfb)";
  PanoSceneView view(pictureAsset(1024, 512));
  view.resize(600, 400);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, base::testing::kWindowWaitMs));
  QImage frame = view.sphereView()->grabFramebuffer();
  if (qEnvironmentVariableIsSet("PANO_SCREENSHOT")) frame.save(qEnvironmentVariable("PANO_SCREENSHOT"));
  ASSERT_FALSE(frame.isNull());
  // The colours are tested against limits, not exact values, which leaves room for the blending of
  // neighbouring texels.
  const QColor centre = frame.pixelColor(frame.width() / 2, frame.height() / 2);
  EXPECT_GT(centre.red(), 200);
  EXPECT_LT(centre.green(), 60);
  // Left of the centre is the picture's blue half, right of it the green half.
  EXPECT_GT(frame.pixelColor(frame.width() / 4, frame.height() / 2).blue(), 150);
  EXPECT_GT(frame.pixelColor(3 * frame.width() / 4, frame.height() / 2).green(), 120);
  // The yellow marker: above and left of the centre.
  int yellowX = -1, yellowY = -1;
  // Scans row by row from the top and stops at the first yellow pixel, so the point found is the
  // leftmost one of the marker's highest visible row. If none is found, yellowX stays -1 and the
  // assertion below ends the test.
  for (int y = 0; y < frame.height() && yellowX < 0; ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      QColor c = frame.pixelColor(x, y);
      if (c.red() > 200 && c.green() > 200 && c.blue() < 80) {
        yellowX = x, yellowY = y;
        break;
      }
    }
  }
  ASSERT_GE(yellowX, 0);
  EXPECT_LT(yellowX, frame.width() / 2);
  EXPECT_LT(yellowY, frame.height() / 2);

  // Turned half around: the picture's seam is ahead, no longer the red marker.
  view.handleDragEnded({M_PI / kPanoDragSensitivity, 0});
  // The drag is as many pixels as make a turn of pi, about 628 at 0.005 per pixel. The frame has
  // to be grabbed again, as the earlier image does not follow the view.
  frame = view.sphereView()->grabFramebuffer();
  EXPECT_LT(frame.pixelColor(frame.width() / 2, frame.height() / 2).red(), 100);
}

// The view is shown first because Qt holds back the resize event of a hidden widget. A tall view
// gets 60 and a wide one 80; the square one marks the boundary and goes with the wide. The last
// two checks process no events in between, so the sphere has to follow within the resize itself.
TEST(PanoSphereView, ResizingReappliesTheFieldOfViewRule) {
  PanoSceneView view(pictureAsset(64, 32));
  view.show();
  view.resize(400, 700);
  QCoreApplication::processEvents();
  EXPECT_EQ(view.sphereView()->fieldOfView(), (PanoFieldOfView{60, false}));
  view.resize(700, 400);
  EXPECT_EQ(view.sphereView()->fieldOfView(), (PanoFieldOfView{80, true}));
  view.resize(500, 500);
  EXPECT_EQ(view.sphereView()->fieldOfView(), (PanoFieldOfView{80, true}));
}

}  // namespace
}  // namespace nimbrel::viewers
