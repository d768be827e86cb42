// The app's splat viewer windows under Xvfb: the window manager of the assembled app opens a .splat
// file in a viewer window that loads it through the viewer's file load and shows it once the cover
// is gone; the same file again raises that window. Screenshots land in tests/screenshots.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include "app/model/model_test_support.h"
#include "app/shaders/shader_library.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/application/window_manager.h"
#include "app/viewers/splat/splat_scene_view.h"
#include "app/viewers/splat/splat_view_host.h"
#include "app/base/test_support.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;

// Bounds every wait; the load runs the OpenCL decode and sky on the CPU device.
constexpr int kWaitMs = 60000;

// One record of a .splat file: position, scale, colour with alpha, rotation as bytes (w first).
struct SplatFileRecord {
  float position[3];
  float scale[3];
  std::uint8_t rgba[4];
  std::uint8_t rotation[4];
};
static_assert(sizeof(SplatFileRecord) == 32);

ModelFactory fakeModels(model::testing::FakeWorld& world) {
  return [&world](const model::NimbrelStudioConfiguration& configuration) {
    return std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
  };
}

class SplatViewerWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setShaderLibraryPath(fs::path(NIMBREL_BIN_DIR) / "shaders/NimbrelStudioShaders.cl");
  }
};

// A red and a green splat side by side.
void writeTwoSplats(const fs::path& file) {
  const SplatFileRecord records[] = {
      {{0.8f, 0, 0}, {0.25f, 0.25f, 0.25f}, {255, 0, 0, 255}, {255, 128, 128, 128}},
      {{-0.8f, 0, 0}, {0.25f, 0.25f, 0.25f}, {0, 255, 0, 255}, {255, 128, 128, 128}}};
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(records), sizeof records);
}

TEST_F(SplatViewerWindow, OpensTheFileRevealsItAndRaisesTheSameWindowAgain) {
  model::testing::FakeWorld world;
  const fs::path file = world.temp.path() / "two.splat";
  writeTwoSplats(file);
  NimbrelStudioApp app(fakeModels(world));
  WindowManager& windows = app.windows();
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
  const QString splatViewer = QString::fromLatin1(splatViewerIdentifier);

  ASSERT_TRUE(windows.openWindow(splatViewer, url));
  auto* view = dynamic_cast<SplatSceneView*>(windows.viewerWindow(splatViewer, url));
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(view->windowTitle(), "two.splat");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoadingFile(); }, kWaitMs));
  EXPECT_EQ(view->alert(), nullptr);
  EXPECT_FALSE(view->isCoverShown());
  ASSERT_NE(view->overlay(), nullptr);
  EXPECT_EQ(view->host()->splatCount(), 2);
  // Drawn as it stands once the start-up animation is over, the order made for the pose first.
  SplatViewHost& host = *view->host();
  host.animation.animationStartTime = 0;
  host.animation.isInitialAnimationComplete = true;
  host.animation.animationEndScheduled = true;
  host.camera.dampingFactor = 1;
  host.wake();
  host.grabFramebuffer();
  const QImage frame = host.grabFramebuffer();
  ASSERT_FALSE(frame.isNull());
  testing::saveScreenshot(view, "splat-viewer-window");
  // The scene's sky behind the splats: the frame is drawn, not one cleared colour.
  EXPECT_NE(frame.pixelColor(2, 2), frame.pixelColor(frame.width() / 2, frame.height() / 2));

  // The same file, named another way, raises the open window instead of loading it again.
  const QUrl sameFile = QUrl::fromLocalFile(
      QString::fromStdString((world.temp.path() / "." / "two.splat").string()));
  ASSERT_TRUE(windows.openWindow(splatViewer, sameFile));
  EXPECT_EQ(windows.viewerWindowCount(), 1u);
  EXPECT_EQ(windows.viewerWindow(splatViewer, url), view);
  EXPECT_FALSE(view->isLoadingFile());

  view->close();
  testing::settle();
  EXPECT_EQ(windows.viewerWindowCount(), 0u);
}

// A file the load cannot read says so in the window, with the load's own reason under it; the
// empty window goes once the alert is closed.
TEST_F(SplatViewerWindow, ALoadFailureShowsItsReasonThenTheWindowCloses) {
  model::testing::FakeWorld world;
  const fs::path file = world.temp.path() / "broken.ksplat";
  std::ofstream(file, std::ios::binary) << "not a scene";
  NimbrelStudioApp app(fakeModels(world));
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
  const QString splatViewer = QString::fromLatin1(splatViewerIdentifier);
  ASSERT_TRUE(app.windows().openWindow(splatViewer, url));
  auto* view = dynamic_cast<SplatSceneView*>(app.windows().viewerWindow(splatViewer, url));
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->alert() != nullptr; }, kWaitMs));
  EXPECT_EQ(view->alert()->text(), "Load Failed");
  const QString text = view->alert()->informativeText();
  EXPECT_TRUE(text.startsWith("Format not supported.\n")) << text.toStdString();
  EXPECT_GT(text.size(), QString("Format not supported.\n").size()) << text.toStdString();
  testing::saveScreenshot(view->alert(), "splat-viewer-load-failed");
  QPointer<SplatSceneView> window(view);
  EXPECT_TRUE(view->isVisible());
  view->alert()->accept();
  testing::settle();
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(app.windows().viewerWindowCount(), 0u);
}

// The app's commands are the app's: Quit's key pressed in a splat viewer in front of the main
// window, idle, in the middle of a drag that turns the scene, or to the viewer's own alert (a load
// that failed), quits as it does from the main window.
TEST_F(SplatViewerWindow, QuitsKeyInTheViewerQuitsTheApp) {
  enum class While { idle, dragging, alerting };
  for (const While state : {While::idle, While::dragging, While::alerting}) {
    SCOPED_TRACE(state == While::idle ? "idle" : state == While::dragging ? "while dragging" : "while alerting");
    model::testing::FakeWorld world;
    const fs::path file = world.temp.path() / (state == While::alerting ? "broken.ksplat" : "two.splat");
    if (state == While::alerting) {
      std::ofstream(file, std::ios::binary) << "not a scene";
    } else {
      writeTwoSplats(file);
    }
    NimbrelStudioApp app(fakeModels(world), {}, {}, nullptr, [] { return false; });
    app.launch();
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    const QString splatViewer = QString::fromLatin1(splatViewerIdentifier);
    ASSERT_TRUE(app.windows().openWindow(splatViewer, url));
    auto* view = dynamic_cast<SplatSceneView*>(app.windows().viewerWindow(splatViewer, url));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoadingFile(); }, kWaitMs));
    SplatViewHost* host = view->host();
    // The window that takes the keys: the alert holds the viewer while it shows.
    QWidget* front = view;
    QWidget* target = host;
    if (state == While::alerting) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return view->alert() != nullptr && view->alert()->isVisible(); }, kWaitMs));
      front = view->alert();
      target = view->alert();
    }
    ASSERT_TRUE(testing::activateAndWait(front, base::testing::kWindowWaitMs));
    if (state == While::idle) host->setFocus();
    if (state == While::dragging) {
      host->setFocus();
      const QPoint centre = host->rect().center();
      QTest::mousePress(host, Qt::LeftButton, {}, centre);
      QTest::mouseMove(host, centre + QPoint(40, 10));
    }
    bool quit = false;
    QObject::connect(app.windows().mainWindow(), &MainWindow::closeAccepted, [&quit] { quit = true; });
    QTest::keySequence(target, QKeySequence(QKeySequence::Quit));
    EXPECT_TRUE(QTest::qWaitFor([&] { return quit; }, kWaitMs));
    testing::settle();
    EXPECT_EQ(app.windows().viewerWindowCount(), 0u);
  }
}

}  // namespace
}  // namespace nimbrel::shell
