#include "app/shell/viewers/pano_viewer_window.h"

#include <gtest/gtest.h>

#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/model/model_test_support.h"
#include "app/platform/media/test_video_writer.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/application/window_manager.h"
#include "app/shell/main-window/alert_queue.h"
#include "app/tasks/work_owner.h"
#include "app/viewers/panorama/fake_pano_media_player.h"
#include "app/viewers/panorama/held_frame_converter.h"
#include "app/viewers/panorama/pano_scene_view.h"
#include "app/viewers/panorama/pano_test_support.h"
#include "app/viewers/panorama/pano_video_playback_controller.h"
#include "app/base/test_support.h"

namespace nimbrel::shell {
namespace {

using viewers::PanoLoadState;

ModelFactory fakeModels(model::testing::FakeWorld& world) {
  return [&world](const model::NimbrelStudioConfiguration& configuration) {
    return std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
  };
}

// Waits for the screen's inspection to answer, however long a busy machine takes.
void waitForLoad(viewers::PanoViewerScreen& screen) {
  QSignalSpy changed(&screen, &viewers::PanoViewerScreen::loadStateChanged);
  viewers::testing::waitFor(changed, [&] { return screen.loadState().kind != PanoLoadState::Kind::loading; });
}

// The app as assembled: a 2:1 picture asked for as "pano-viewer" opens a window titled with the
// file name whose sphere looks at the picture's centre (the red marker); asking again raises it.
TEST(PanoViewerWindow, TheAppOpensAPictureOnTheSphereOncePerFile) {
  model::testing::FakeWorld world;
  QTemporaryDir folder;
  const QString path = folder.filePath("Harbour 360.png");
  viewers::testing::writeFile(path, viewers::testing::encode(
                                        viewers::testing::markedPanorama(512, 256), "PNG"));
  NimbrelStudioApp app(fakeModels(world));
  const QUrl url = QUrl::fromLocalFile(path);
  ASSERT_TRUE(app.windows().openWindow(QString::fromLatin1(panoViewerIdentifier), url));
  auto* window = qobject_cast<PanoViewerWindow*>(
      app.windows().viewerWindow(QString::fromLatin1(panoViewerIdentifier), url));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Harbour 360.png");
  EXPECT_TRUE(window->isVisible());
  waitForLoad(*window->screen());
  ASSERT_EQ(window->screen()->loadState().kind, PanoLoadState::Kind::pano);
  ASSERT_NE(window->screen()->sceneView(), nullptr);

  testing::settle();
  const QImage shot = window->grab().toImage();
  testing::saveScreenshot(window, "pano-viewer-window");
  const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
  EXPECT_GT(centre.red(), 180) << centre.name().toStdString();
  EXPECT_LT(centre.green(), 80) << centre.name().toStdString();

  const QUrl sameFile = QUrl::fromLocalFile(folder.filePath("sub/../Harbour 360.png"));
  ASSERT_TRUE(app.windows().openWindow(QString::fromLatin1(panoViewerIdentifier), sameFile));
  EXPECT_EQ(app.windows().viewerWindowCount(), 1u);
  EXPECT_EQ(app.windows().viewerWindow(QString::fromLatin1(panoViewerIdentifier), sameFile),
            window);
}

// A video window over a fake player: minimising keeps the player, closing releases it at once
// (before the window is deleted) and the window is gone afterwards.
TEST(PanoViewerWindow, ClosingTearsThePlayerDownAndMinimisingDoesNot) {
  model::testing::FakeWorld world;
  WindowManager windows(studioConfiguration(), fakeModels(world), nullptr);
  viewers::testing::FakePanoMediaPlayer* player = nullptr;
  viewers::PanoViewerScreenSeams seams;
  const QUrl url = QUrl::fromLocalFile("/videos/walk.mp4");
  seams.inspect = [url](const QUrl&) {
    QPromise<viewers::PanoInspectionResult> promise;
    promise.start();
    promise.addResult(viewers::PanoInspectionResult::pano(viewers::PanoAsset{
        url, {}, {256, 128}, viewers::PanoDetectionReason::aspectRatio}));
    promise.finish();
    return promise.future();
  };
  seams.scene.makeController = [&player](const viewers::PanoAsset& asset) {
    auto owned = std::make_unique<viewers::testing::FakePanoMediaPlayer>();
    player = owned.get();
    return std::make_unique<viewers::PanoVideoPlaybackController>(std::move(owned),
                                                                  asset.pixelSize);
  };
  installPanoViewerFactory(windows, seams);
  ASSERT_TRUE(windows.openWindow(QString::fromLatin1(panoViewerIdentifier), url));
  auto* window = qobject_cast<PanoViewerWindow*>(
      windows.viewerWindow(QString::fromLatin1(panoViewerIdentifier), url));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "walk.mp4");
  waitForLoad(*window->screen());
  ASSERT_NE(window->screen()->sceneView(), nullptr);
  viewers::PanoVideoPlaybackController* controller =
      window->screen()->sceneView()->videoPlaybackController();
  ASSERT_NE(controller, nullptr);
  ASSERT_NE(player, nullptr);
  testing::settle();
  EXPECT_TRUE(controller->isPlaying());

  window->showMinimized();
  testing::settle();
  EXPECT_FALSE(controller->didReleasePlaybackResources());
  EXPECT_EQ(player->clearCalls, 0);
  EXPECT_EQ(windows.viewerWindowCount(), 1u);

  window->showNormal();
  testing::settle();
  ASSERT_TRUE(window->close());
  // Still here (deleted later), already torn down.
  EXPECT_TRUE(controller->didReleasePlaybackResources());
  EXPECT_FALSE(controller->isPlaying());
  EXPECT_GE(player->clearCalls, 1);
  testing::settle();
  EXPECT_EQ(windows.viewerWindowCount(), 0u);
}

// The app's commands are the app's: Quit's key pressed in a panorama viewer in front of the main
// window, idle, in the middle of a drag on the sphere, or while an alert holds the main window,
// quits as it does from the main window.
TEST(PanoViewerWindow, QuitsKeyInTheViewerQuitsTheApp) {
  enum class While { idle, dragging, alerting };
  for (const While state : {While::idle, While::dragging, While::alerting}) {
    SCOPED_TRACE(state == While::idle ? "idle" : state == While::dragging ? "while dragging" : "while alerting");
    const bool dragging = state == While::dragging;
    model::testing::FakeWorld world;
    QTemporaryDir folder;
    const QString path = folder.filePath("Harbour 360.png");
    viewers::testing::writeFile(path, viewers::testing::encode(viewers::testing::markedPanorama(512, 256), "PNG"));
    NimbrelStudioApp app(fakeModels(world), {}, {}, nullptr, [] { return false; });
    app.launch();
    const QUrl url = QUrl::fromLocalFile(path);
    ASSERT_TRUE(app.windows().openWindow(QString::fromLatin1(panoViewerIdentifier), url));
    auto* window = qobject_cast<PanoViewerWindow*>(
        app.windows().viewerWindow(QString::fromLatin1(panoViewerIdentifier), url));
    ASSERT_NE(window, nullptr);
    waitForLoad(*window->screen());
    viewers::PanoSceneView* scene = window->screen()->sceneView();
    ASSERT_NE(scene, nullptr);
    if (state == While::alerting) {
      app.windows().mainWindow()->studioView()->showViewFileError(QStringLiteral("notes.txt cannot be viewed."));
      testing::settle();
      ASSERT_NE(app.windows().mainWindow()->studioView()->alerts().current(), nullptr);
    }
    ASSERT_TRUE(testing::activateAndWait(window, base::testing::kWindowWaitMs));
    if (dragging) {
      const QPoint centre = scene->rect().center();
      QTest::mousePress(scene, Qt::LeftButton, {}, centre);
      QTest::mouseMove(scene, centre + QPoint(40, 10));
    }
    bool quit = false;
    QObject::connect(app.windows().mainWindow(), &MainWindow::closeAccepted, [&quit] { quit = true; });
    QTest::keySequence(window, QKeySequence(QKeySequence::Quit));
    EXPECT_TRUE(QTest::qWaitFor([&] { return quit; }, 60'000));
    testing::settle();
    EXPECT_EQ(app.windows().viewerWindowCount(), 0u);
  }
}

// A video playing on the sphere while the machine cannot convert its frames in time (the app's
// player on a generated clip, its converter held by the test): the decoder's frames keep coming,
// the UI thread still serves its events, and Quit's key in the viewer closes every window while
// the converter is still held; let go, the app's end finds nothing left running.
TEST(PanoViewerWindow, WhileItsFramesCannotBeConvertedTheAppAnswersAndQuitsKeyQuits) {
  model::testing::FakeWorld world;
  QTemporaryDir folder;
  const QString path = folder.filePath("walk.mp4");
  media::testing::TestVideoSpec spec;
  spec.width = 128;
  spec.height = 64;
  spec.frameCount = 300;  // ten seconds: frames keep coming while the test looks
  media::testing::writeTestVideo(path.toStdString(), spec);
  viewers::testing::HeldConverter held;
  NimbrelStudioApp app(fakeModels(world), {}, {}, nullptr, [] { return false; });
  app.launch();
  viewers::PanoViewerScreenSeams seams;
  viewers::PanoMediaPlayer* player = nullptr;
  seams.scene.makeController = [&](const viewers::PanoAsset& asset) {
    auto owned = viewers::makeQtPanoMediaPlayer(asset.sourceURL, held.converter());
    player = owned.get();
    return std::make_unique<viewers::PanoVideoPlaybackController>(std::move(owned), asset.pixelSize);
  };
  installPanoViewerFactory(app.windows(), seams);
  const QUrl url = QUrl::fromLocalFile(path);
  ASSERT_TRUE(app.windows().openWindow(QString::fromLatin1(panoViewerIdentifier), url));
  auto* window = qobject_cast<PanoViewerWindow*>(
      app.windows().viewerWindow(QString::fromLatin1(panoViewerIdentifier), url));
  ASSERT_NE(window, nullptr);
  waitForLoad(*window->screen());
  ASSERT_EQ(window->screen()->loadState().kind, PanoLoadState::Kind::pano);
  ASSERT_NE(player, nullptr);

  ASSERT_TRUE(QTest::qWaitFor([&] { return held.isInside(); }, viewers::testing::kGuardMs));
  const std::uint64_t offeredWhenHeld = player->frameCounts().offered;
  ASSERT_TRUE(QTest::qWaitFor([&] { return player->frameCounts().offered >= offeredWhenHeld + 3; },
                              viewers::testing::kGuardMs));
  EXPECT_TRUE(viewers::testing::postedEventServedWhileHeld(held));

  ASSERT_TRUE(testing::activateAndWait(window, base::testing::kWindowWaitMs));
  bool quit = false;
  QObject::connect(app.windows().mainWindow(), &MainWindow::closeAccepted, [&quit] { quit = true; });
  QTest::keySequence(window, QKeySequence(QKeySequence::Quit));
  EXPECT_TRUE(QTest::qWaitFor([&] { return quit; }, viewers::testing::kGuardMs));
  testing::settle();
  EXPECT_EQ(app.windows().viewerWindowCount(), 0u);
  EXPECT_TRUE(held.isInside());
  EXPECT_FALSE(held.ranOnUiThread());

  held.letGo();
  EXPECT_TRUE(app.end(std::chrono::steady_clock::now() + quitWorkDeadline).empty());
  tasks::appWork().reopen();
}

}  // namespace
}  // namespace nimbrel::shell
