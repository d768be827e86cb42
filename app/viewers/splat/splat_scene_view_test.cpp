// The splat viewer window under Xvfb: the cover until the reveal, the alerts, keys and pointer
// through QTest with the camera checked, the overlay's menu, the teardown, and a trained scene
// on screen (screenshots in build/viewer-shots).
#include <gtest/gtest.h>

#include <QAnimationDriver>
#include <QApplication>
#include <QScreen>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <future>
#include <numbers>
#include <optional>

#include "app/shaders/shader_library.h"
#include "app/viewers/splat/controls_help_card.h"
#include "app/viewers/splat/controls_overlay.h"
#include "app/viewers/splat/device_compatibility.h"
#include "app/viewers/splat/loading_cover.h"
#include "app/renderer/render_math.h"
#include "app/renderer/lod/quality_levels.h"
#include "app/renderer/paging/rad_paged_state.h"
#include "app/renderer/splat_renderer.h"
#include "app/viewers/splat/renderer_bridge.h"
#include "app/viewers/splat/file_scene_loader.h"
#include "app/viewers/splat/splat_scene_view.h"
#include "app/viewers/splat/splat_view_host.h"
#include "app/viewers/splat/viewer_texts.h"
#include "app/viewers/splat/viewer_programs.h"
#include "app/rad/rad_test_file.h"
#include "app/test-scenes/ball_ply.h"
#include "app/test-scenes/trained_scene.h"
#include "app/base/test_support.h"
#include "platform/compute/device.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Every wait below is bounded, and one that ends unmet fails the test (a QTRY_ macro would only
// return from it, which GoogleTest counts as a pass); none measures time.
constexpr int kWaitMs = 60000;

ViewerScene tinyScene(std::size_t count) {
  ViewerScene scene;
  scene.splats.resize(count);
  for (std::size_t i = 0; i < count; ++i) scene.splats[i].position[0] = static_cast<float>(i);
  scene.fileCount = static_cast<std::int64_t>(count);
  return scene;
}

// The overlay's load runs behind a gate the test opens.
struct GatedLoader {
  std::shared_ptr<std::promise<ViewerLoadResult>> gate = std::make_shared<std::promise<ViewerLoadResult>>();
  SplatSceneLoader loader() {
    auto future = std::make_shared<std::shared_future<ViewerLoadResult>>(gate->get_future().share());
    return [future](const std::string&) { return future->get(); };
  }
};

SplatSceneViewOptions optionsFor(const std::string& path) {
  SplatSceneViewOptions options;
  options.modelPath = path;
  return options;
}

struct Window {
  std::unique_ptr<SplatSceneView> view;
  int modelLoaded = 0;
  Window(SplatSceneViewOptions options, SplatSceneLoader loader) {
    options.onModelLoaded = [this] { ++modelLoaded; };
    show(std::make_unique<SplatSceneView>(std::move(options), std::move(loader)));
  }
  // The viewer as the app opens it: its renderer loads the file.
  explicit Window(SplatSceneViewOptions options) {
    options.onModelLoaded = [this] { ++modelLoaded; };
    show(std::make_unique<SplatSceneView>(std::move(options)));
  }
  void show(std::unique_ptr<SplatSceneView> made) {
    view = std::move(made);
    // Frames as fast as a GPU's (a time given, never this machine's, which a busy machine makes
    // slow): the frame pacing then draws every level whole, and no test of another behaviour
    // depends on how fast this machine draws. A test of the pacing gives its own.
    if (view->host()) view->host()->frameTime = [](double, std::uint32_t) { return 0.001; };
    view->resize(640, 400);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get(), base::testing::kWindowWaitMs));
  }
};

// While it exists, animations move only when the test moves this clock.
class ManualAnimationClock : public QAnimationDriver {
 public:
  ManualAnimationClock() { install(); }
  ~ManualAnimationClock() override { uninstall(); }
  qint64 elapsed() const override { return now_; }
  void moveBy(qint64 milliseconds) {
    now_ += milliseconds;
    advance();
  }

 private:
  qint64 now_ = 0;
};

TEST(SplatSceneView, TheCoverStaysUntilTheLoadEndsThenTheControlsShow) {
  ManualAnimationClock clock;
  GatedLoader gated;
  Window window(optionsFor("scene.ply"), gated.loader());
  SplatSceneView& view = *window.view;
  EXPECT_TRUE(view.isLoadingFile());
  EXPECT_TRUE(view.isCoverShown());
  EXPECT_EQ(view.overlay(), nullptr);
  QApplication::processEvents();
  EXPECT_TRUE(view.isCoverShown());
  gated.gate->set_value(tinyScene(3));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoadingFile(); }, kWaitMs));
  // The fade-out registers with the animation timer through a queued call; on a busy machine the
  // wait above can end before that call ran, and the clock would then move nothing.
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(view.isCoverShown());
  // The cover fades out over the drawn scene before it goes: ease-in-out over 0.35 s.
  LoadingCover& cover = *view.cover();
  EXPECT_TRUE(cover.isLeaving());
  EXPECT_TRUE(cover.isVisible());
  EXPECT_EQ(cover.opacity(), 1.0);
  // Stepped on the fade's own time: the animation timer's first tick may count a few
  // milliseconds of the machine's clock from before the manual one took over.
  cover.fade().setCurrentTime(35);
  EXPECT_LT(cover.opacity(), 0.99);
  EXPECT_GT(cover.opacity(), 0.9);  // slow at the start
  cover.fade().setCurrentTime(175);
  EXPECT_NEAR(cover.opacity(), 0.5, 0.02);  // half way at half time
  EXPECT_TRUE(cover.isVisible());
  clock.moveBy(175 + 10);
  EXPECT_TRUE(cover.isHidden());
  EXPECT_FALSE(cover.isSpinning());
  ASSERT_NE(view.overlay(), nullptr);
  EXPECT_TRUE(view.overlay()->isVisible());
  // Bottom-right, 12 pixels in.
  const QRect overlay = view.overlay()->geometry();
  EXPECT_EQ(overlay.right(), view.width() - 1 - 12);
  EXPECT_EQ(overlay.bottom(), view.height() - 1 - 12);
  EXPECT_EQ(window.modelLoaded, 1);
  EXPECT_EQ(view.alert(), nullptr);
  // The help card is made by a task of its own, hidden, and placed as one made with the overlay:
  // centred across the view, its bottom 50 pixels above the overlay's.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.overlay()->helpCard() != nullptr; }, kWaitMs));
  const ControlsHelpCard& card = *view.overlay()->helpCard();
  EXPECT_TRUE(card.isHidden());
  EXPECT_FALSE(view.overlay()->isShowingControls());
  EXPECT_NEAR(card.geometry().center().x(), view.width() / 2, 1);
  EXPECT_GE(card.width(), 420);
  EXPECT_EQ(card.geometry().bottom(), overlay.bottom() - 50);
}

// The frames right after a load may have no order to draw yet (a view without a renderer orders
// the scene in its first frame, for the next one; a renderer's first cut comes later still): the
// cover stays over them until a frame draws the scene's splats, so no black frame shows, nor the
// controls over one.
TEST(SplatSceneView, TheCoverStaysUntilAFrameDrawsTheScene) {
  GatedLoader gated;
  Window window(optionsFor("scene.ply"), gated.loader());
  SplatSceneView& view = *window.view;
  ASSERT_NE(view.host(), nullptr);
  SplatViewHost& host = *view.host();
  // A hidden view draws no frame.
  host.hide();
  gated.gate->set_value(tinyScene(3));
  ASSERT_TRUE(QTest::qWaitFor([&] { return host.splatCount() == 3; }, kWaitMs));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(host.framesDrawn(), 0u);
  EXPECT_TRUE(view.isLoadingFile());
  EXPECT_TRUE(view.isCoverShown());
  EXPECT_TRUE(view.overlay() == nullptr || view.overlay()->isHidden());
  host.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoadingFile(); }, kWaitMs));
  EXPECT_GT(host.lastFrameSplats(), 0u);
  EXPECT_GT(host.framesCopied(), 0u);
  EXPECT_EQ(window.modelLoaded, 1);
}

TEST(SplatSceneView, AFailedLoadEndsTheCoverAndShowsTheErrorUnderTheMessage) {
  GatedLoader gated;
  Window window(optionsFor("broken.ply"), gated.loader());
  gated.gate->set_value(ViewerLoadFailure{"Load Failed", "Format not supported.", "broken.ply: no vertex element"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.view->alert() != nullptr; }, kWaitMs));
  EXPECT_FALSE(window.view->isCoverShown());
  EXPECT_EQ(window.view->alert()->text(), "Load Failed");
  EXPECT_EQ(window.view->alert()->informativeText(), "Format not supported.\nbroken.ply: no vertex element");
  EXPECT_EQ(window.view->alert()->icon(), QMessageBox::Critical);
  EXPECT_EQ(window.modelLoaded, 0);
  // The empty window stays while the alert tells why, and goes with it.
  EXPECT_TRUE(window.view->isVisible());
  window.view->alert()->accept();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.view->isVisible());
}

TEST(SplatSceneView, ACappedSceneSaysSo) {
  GatedLoader gated;
  Window window(optionsFor("big.ply"), gated.loader());
  ViewerScene scene = tinyScene(4);
  scene.fileCount = 2'500'000;
  gated.gate->set_value(std::move(scene));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.view->alert() != nullptr; }, kWaitMs));
  EXPECT_EQ(window.view->alert()->text(), "Please Wait");
  EXPECT_TRUE(window.view->alert()->informativeText().startsWith("Limiting scene to 4 points"));
  EXPECT_TRUE(window.view->alert()->informativeText().contains("(original file: 2M points)"));
  // The load is told once a frame shows the scene under the alert.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.modelLoaded == 1; }, kWaitMs));
}

// A loaded window, the camera facing +z from the origin's orbit.
struct LoadedWindow : Window {
  LoadedWindow() : Window(optionsFor("scene.ply"), [](const std::string&) -> ViewerLoadResult { return tinyScene(3); }) {
    EXPECT_TRUE(QTest::qWaitFor([this] { return !view->isLoadingFile(); }, kWaitMs));
    host().camera.cameraYaw = 0;
    host().camera.cameraPitch = std::numbers::pi_v<float> / 2;
    host().camera.targetCenter = {0, 0, 0};
    host().camera.targetCameraYaw = 0;
    host().camera.targetCameraPitch = 1.0f;
  }
  SplatViewHost& host() { return *view->host(); }
};

TEST(SplatViewHost, KeysAreASetScopedToFocusThatWakesTheView) {
  LoadedWindow window;
  SplatViewHost& host = window.host();
  // Key events straight to the view: under Xvfb no window manager makes the window active.
  const auto key = [&host](QEvent::Type type, int code) {
    QKeyEvent event(type, code, Qt::NoModifier);
    QApplication::sendEvent(&host, &event);
  };
  host.setPaused(true);
  key(QEvent::KeyPress, Qt::Key_W);
  EXPECT_FALSE(host.isPaused());
  EXPECT_EQ(host.heldKeys(), KeyState{keys::w});
  // X11 repeats a held key as release and press pairs flagged as auto-repeat: ignored.
  host.setPaused(true);
  QKeyEvent repeatRelease(QEvent::KeyRelease, Qt::Key_W, Qt::NoModifier, QString(), true);
  QKeyEvent repeatPress(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(&host, &repeatRelease);
  QApplication::sendEvent(&host, &repeatPress);
  EXPECT_TRUE(host.isPaused());
  EXPECT_EQ(host.heldKeys(), KeyState{keys::w});
  // A modifier alone wakes the view.
  key(QEvent::KeyPress, Qt::Key_Shift);
  EXPECT_FALSE(host.isPaused());
  EXPECT_EQ(host.heldKeys(), (KeyState{keys::w, keys::shiftLeft}));
  key(QEvent::KeyRelease, Qt::Key_Shift);
  EXPECT_EQ(host.heldKeys(), KeyState{keys::w});
  // A held key moves the target on the next camera step.
  const Vec3 before = host.camera.targetCenter;
  host.stepCamera(host.mediaTime());
  EXPECT_NE(host.camera.targetCenter, before);
  QFocusEvent focusOut(QEvent::FocusOut);
  QApplication::sendEvent(&host, &focusOut);
  EXPECT_TRUE(host.heldKeys().empty());
}

TEST(SplatViewHost, DragsTurnAndTranslateWithTheWidgetsYFlipped) {
  LoadedWindow window;
  SplatViewHost& host = window.host();
  const QPoint start(200, 200);
  // A plain drag 100 to the right turns the yaw down by 0.2.
  QTest::mousePress(&host, Qt::LeftButton, {}, start);
  QTest::mouseMove(&host, start + QPoint(100, 0));
  QTest::mouseRelease(&host, Qt::LeftButton, {}, start + QPoint(100, 0));
  EXPECT_NEAR(host.camera.targetCameraYaw, -0.2f, 1e-5f);
  // A right drag 100 up (the widget's -y) moves the centre by +0.5 in y.
  QTest::mousePress(&host, Qt::RightButton, {}, start);
  QTest::mouseMove(&host, start + QPoint(0, -100));
  QTest::mouseRelease(&host, Qt::RightButton, {}, start + QPoint(0, -100));
  EXPECT_NEAR(host.camera.targetCenter.x, 0, 1e-5f);
  EXPECT_NEAR(host.camera.targetCenter.y, 0.5f, 1e-5f);
  // Ctrl + left drag 100 to the right moves it by -0.5 in x.
  QTest::mousePress(&host, Qt::LeftButton, Qt::ControlModifier, start);
  QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(100, 0)), host.mapToGlobal(QPointF(start + QPoint(100, 0))),
                   Qt::NoButton, Qt::LeftButton, Qt::ControlModifier);
  QApplication::sendEvent(&host, &move);
  QTest::mouseRelease(&host, Qt::LeftButton, Qt::ControlModifier, start + QPoint(100, 0));
  EXPECT_NEAR(host.camera.targetCenter.x, -0.5f, 1e-5f);
  EXPECT_NEAR(host.camera.targetCenter.y, 0.5f, 1e-5f);
  EXPECT_NEAR(host.camera.targetCameraYaw, -0.2f, 1e-5f);
}

TEST(SplatViewHost, ALongPressWithoutMovementResetsTheView) {
  LoadedWindow window;
  SplatViewHost& host = window.host();
  const QPoint start(200, 200);
  QTest::mousePress(&host, Qt::LeftButton, {}, start);
  EXPECT_TRUE(host.longPressTimer().isActive());
  EXPECT_EQ(host.longPressTimer().interval(), 500);
  QTest::mouseMove(&host, start + QPoint(30, 0));
  EXPECT_FALSE(host.longPressTimer().isActive());
  QTest::mouseRelease(&host, Qt::LeftButton, {}, start + QPoint(30, 0));
  // The timer's end, without waiting for it.
  host.camera.cameraRoll = 0.4f;
  host.camera.targetCenter = {3, 3, 3};
  QTest::mousePress(&host, Qt::LeftButton, {}, start);
  host.longPressFired();
  EXPECT_EQ(host.camera.targetCenter, (Vec3{0, 0, 0}));
  EXPECT_EQ(host.camera.cameraRoll, 0);
  EXPECT_FLOAT_EQ(host.camera.targetCameraPitch, std::numbers::pi_v<float> / 2);
  // The press that became the reset moves nothing afterwards.
  QTest::mouseMove(&host, start + QPoint(100, 0));
  EXPECT_EQ(host.camera.targetCameraYaw, 0);
  QTest::mouseRelease(&host, Qt::LeftButton, {}, start + QPoint(100, 0));
}

TEST(ControlsOverlay, ReportsChangesOnlyAndNegatesPointCloud) {
  std::vector<std::string> calls;
  ControlsOverlayCallbacks callbacks;
  callbacks.onQualityChanged = [&](int v) { calls.push_back("quality " + std::to_string(v)); };
  callbacks.onSphereChanged = [&](SkyBoxMode m) { calls.push_back("sky " + std::to_string(int(m))); };
  callbacks.onForcePointChanged = [&](bool v) { calls.push_back(std::string("force ") + (v ? "1" : "0")); };
  callbacks.onFlipCoordinatesChanged = [&](bool v) { calls.push_back(std::string("flip ") + (v ? "1" : "0")); };
  callbacks.onCameraModeChanged = [&](CameraRotationMode m) { calls.push_back("camera " + std::to_string(int(m))); };
  callbacks.onSceneScaleChanged = [&](float s) { calls.push_back("scale " + std::to_string(s)); };
  ControlsOverlay overlay(callbacks, false, 1.0f, CameraRotationMode::orbit);
  EXPECT_TRUE(calls.empty());
  const QStringList items = [&] {
    QStringList texts;
    for (QAction* a : overlay.menu()->actions()) texts << (a->menu() ? a->menu()->title() : a->text());
    return texts;
  }();
  EXPECT_EQ(items, (QStringList{"Quality", "Scene Scale", "Sky Box", "Camera Mode", "Point Cloud", "Flip Coordinates",
                                "Show Controls"}));
  overlay.action({"Quality", "3"})->trigger();   // already selected: silent
  overlay.action({"Quality", "5"})->trigger();
  overlay.action({"Quality", "5"})->trigger();
  overlay.action({"Scene Scale", "0.5x"})->trigger();
  EXPECT_TRUE(overlay.action({"Scene Scale", "Current: 0.5x"}));
  overlay.action({"Scene Scale", "0.5x"})->trigger();
  overlay.action({"Scene Scale", "1x"})->trigger();
  EXPECT_TRUE(overlay.action({"Scene Scale", "Current: 1x"}));
  overlay.action({"Sky Box", "Blue Sky"})->trigger();
  overlay.action({"Sky Box", "Auto"})->trigger();
  overlay.action({"Camera Mode", "Orbit"})->trigger();
  overlay.action({"Camera Mode", "Head-turn"})->trigger();
  overlay.action({"Point Cloud"})->trigger();
  overlay.action({"Point Cloud"})->trigger();
  overlay.action({"Flip Coordinates"})->trigger();
  overlay.setCameraMode(CameraRotationMode::orbit);  // the screen's side of the binding
  EXPECT_TRUE(overlay.action({"Camera Mode", "Orbit"})->isChecked());
  const std::vector<std::string> expected{
      "quality 5", "scale 0.500000", "scale 1.000000", "sky 3", "sky 0", "camera 1",
      "force 0",   "force 1",        "flip 1",         "camera 0"};
  EXPECT_EQ(calls, expected);
  const QStringList scales = [&] {
    QStringList texts;
    for (QAction* a : overlay.action({"Scene Scale"})->menu()->actions()) texts << a->text();
    return texts;
  }();
  EXPECT_EQ(scales, (QStringList{"Current: 1x", "0.1x", "0.5x", "1x", "2x", "4x", "6x", "8x", "10x"}));
}

TEST(ControlsOverlay, ShowControlsOpensTheHelpCardAndItsCloseButtonHidesIt) {
  QWidget window;
  window.resize(640, 480);
  auto* overlay = new ControlsOverlay({}, true, 25.0f, CameraRotationMode::headTurn, &window);
  window.show();
  EXPECT_TRUE(overlay->flipCoordinates());
  EXPECT_FLOAT_EQ(overlay->sceneScaleValue(), 10);
  EXPECT_FALSE(overlay->isShowingControls());
  overlay->action({"Show Controls"})->trigger();
  EXPECT_TRUE(overlay->isShowingControls());
  QStringList labels;
  for (QLabel* label : overlay->helpCard()->findChildren<QLabel*>()) labels << label->text();
  for (const auto* rows : {&mouseHelpRows(), &keyboardHelpRows()}) {
    for (const HelpRow& row : *rows) {
      EXPECT_TRUE(labels.contains(QString::fromUtf8(row.action))) << row.action;
      EXPECT_TRUE(labels.contains(QString::fromUtf8(row.binding))) << row.binding;
    }
  }
  EXPECT_TRUE(labels.contains("Controls"));
  EXPECT_EQ(QString::fromUtf8(mouseHelpRows()[1].binding), QString::fromUtf8("Ctrl + Drag  \u2022  Right-click Drag"));
  // The wheel zooms here, so the card names it before the trackpad's pinch.
  EXPECT_EQ(QString::fromUtf8(mouseHelpRows()[2].action), "Zoom");
  EXPECT_EQ(QString::fromUtf8(mouseHelpRows()[2].binding), QString::fromUtf8("Mouse Wheel  \u2022  Pinch"));
  QTest::mouseClick(overlay->helpCard()->closeButton(), Qt::LeftButton);
  EXPECT_FALSE(overlay->isShowingControls());
}

TEST(SplatSceneView, TheOverlayDrivesTheRenderer) {
  LoadedWindow window;
  SplatViewHost& host = window.host();
  ControlsOverlay& overlay = *window.view->overlay();
  EXPECT_EQ(host.settings.overrideRenderScale, 0.7);  // level 3 at the load
  overlay.action({"Quality", "5"})->trigger();
  EXPECT_EQ(host.qualityLevel(), 5);
  EXPECT_EQ(host.settings.overrideRenderScale, 0.9);
  overlay.action({"Point Cloud"})->trigger();
  EXPECT_EQ(host.settings.distanceThreshold, 0);
  overlay.action({"Point Cloud"})->trigger();
  EXPECT_EQ(host.settings.distanceThreshold, host.calculatedDistanceThreshold);
  host.setPaused(true);
  overlay.action({"Flip Coordinates"})->trigger();
  EXPECT_TRUE(host.camera.isOpenCV);
  EXPECT_FALSE(host.isPaused());
  overlay.action({"Sky Box", "Off"})->trigger();
  EXPECT_EQ(host.settings.skyBoxMode, SkyBoxMode::off);
  overlay.action({"Scene Scale", "2x"})->trigger();
  EXPECT_FLOAT_EQ(host.camera.sceneScale, 2);
  overlay.action({"Camera Mode", "Head-turn"})->trigger();
  EXPECT_EQ(host.camera.cameraRotationMode, CameraRotationMode::headTurn);
}

TEST(SplatSceneView, TeardownShutsTheRendererDownOnceAndAMinimiseDoesNothing) {
  LoadedWindow window;
  SplatViewHost& host = window.host();
  window.view->showMinimized();
  QApplication::processEvents();
  EXPECT_FALSE(host.isShutDown());
  window.view->showNormal();
  window.view->tearDownRenderer();
  EXPECT_TRUE(host.isShutDown());
  EXPECT_TRUE(host.isPaused());
  EXPECT_FALSE(host.callbacks.onLoadingChanged);
  window.view->tearDownRenderer();  // again: nothing
  // Input after the teardown changes nothing.
  const CameraState before = host.camera;
  QTest::mousePress(&host, Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseMove(&host, QPoint(110, 10));
  EXPECT_EQ(host.camera.targetCameraYaw, before.targetCameraYaw);
  EXPECT_TRUE(host.isPaused());
}

// A device check whose probe answers only when the test opens its gate; the gate opens (no) before
// the check waits for its worker, whatever the test left.
struct GatedDeviceCheck {
  std::promise<bool> gate;
  std::shared_future<bool> answer = gate.get_future().share();
  std::atomic<int> asked{0};
  bool opened = false;
  std::optional<DeviceCheck> check;
  GatedDeviceCheck() {
    check.emplace(DeviceProbe{[this] {
                                ++asked;
                                return answer.get();
                              },
                              [this] { return answer.get(); }});
  }
  ~GatedDeviceCheck() {
    open(false);
    check.reset();
  }
  void open(bool compatible) {
    if (opened) return;
    opened = true;
    gate.set_value(compatible);
  }
};

QStringList labelTexts(const QWidget& widget) {
  QStringList labels;
  for (QLabel* label : widget.findChildren<QLabel*>()) labels << label->text();
  return labels;
}

TEST(SplatSceneView, WithoutTheNeededDeviceItSaysSo) {
  struct Case {
    bool gl, compute;
  };
  for (const Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "gl " << c.gl << ", compute " << c.compute);
    DeviceCheck check({[c] { return c.gl; }, [c] { return c.compute; }});
    check.join();
    SplatSceneViewOptions options = optionsFor("scene.ply");
    options.deviceCheck = &check;
    bool loaderCalled = false;
    Window window(options, [&](const std::string&) -> ViewerLoadResult {
      loaderCalled = true;
      return ViewerLoadFailure{};
    });
    EXPECT_TRUE(window.view->isDefinitelyIncompatible());
    EXPECT_EQ(window.view->host(), nullptr);
    EXPECT_FALSE(window.view->isCoverShown());
    EXPECT_EQ(labelTexts(*window.view), (QStringList{"Incompatible Device", "This device is not supported"}));
    QApplication::processEvents();
    EXPECT_FALSE(loaderCalled);
  }
  // A probe that was never filled in answers no.
  EXPECT_FALSE(isDeviceCompatible(DeviceProbe{}));
}

// The check is asked once: windows opened after it answered take the kept answer as they are made.
TEST(SplatSceneView, TheDeviceIsAskedOnceAndLaterWindowsTakeTheAnswer) {
  std::atomic<int> glAsked{0}, computeAsked{0};
  DeviceCheck check({[&] { return ++glAsked > 0; }, [&] { return ++computeAsked > 0; }});
  check.join();
  for (int i = 0; i < 2; ++i) {
    SplatSceneViewOptions options = optionsFor("scene.ply");
    options.deviceCheck = &check;
    SplatSceneView view(options, [](const std::string&) -> ViewerLoadResult { return tinyScene(3); });
    EXPECT_NE(view.host(), nullptr);
    EXPECT_TRUE(view.isCoverShown());
  }
  EXPECT_EQ(glAsked, 1);
  EXPECT_EQ(computeAsked, 1);
}

// A window opened while the check is still asking waits behind its cover, with no view and no
// load, and becomes what the answer says when it comes.
TEST(SplatSceneView, AWindowOpenedBeforeTheAnswerWaitsBehindItsCoverForIt) {
  for (const bool compatible : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "compatible " << compatible);
    ManualAnimationClock clock;
    GatedDeviceCheck gated;
    SplatSceneViewOptions options = optionsFor("scene.ply");
    options.deviceCheck = &*gated.check;
    std::atomic<int> loads{0};
    // The load waits until the cover has been seen over the new view: a three-splat scene can
    // otherwise finish loading before the test looks.
    std::promise<void> coverSeen;
    std::shared_future<void> mayLoad = coverSeen.get_future().share();
    Window window(options, [&loads, mayLoad](const std::string&) -> ViewerLoadResult {
      mayLoad.wait();
      ++loads;
      return tinyScene(3);
    });
    SplatSceneView& view = *window.view;
    QApplication::processEvents();
    EXPECT_EQ(view.host(), nullptr);
    EXPECT_FALSE(view.isDefinitelyIncompatible());
    EXPECT_TRUE(view.isLoadingFile());
    EXPECT_TRUE(view.isCoverShown());
    EXPECT_TRUE(view.cover()->isVisible());
    EXPECT_TRUE(view.cover()->isSpinning());
    EXPECT_TRUE(labelTexts(view).isEmpty());

    gated.open(compatible);
    if (compatible) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return view.host() != nullptr; }, kWaitMs));
      // Made after the window showed, the view shows too, under the cover, and loads.
      EXPECT_TRUE(view.host()->isVisible());
      EXPECT_EQ(view.host()->geometry(), view.rect());
      EXPECT_TRUE(view.isCoverShown());
      coverSeen.set_value();
      ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoadingFile(); }, kWaitMs));
      EXPECT_EQ(loads, 1);
      EXPECT_EQ(view.host()->splatCount(), 3);
      EXPECT_EQ(window.modelLoaded, 1);
      QCoreApplication::sendPostedEvents();
      clock.moveBy(LoadingCover::fadeMilliseconds + 10);
      EXPECT_FALSE(view.cover()->isVisible());
      ASSERT_NE(view.overlay(), nullptr);
      EXPECT_TRUE(view.overlay()->isVisible());
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return view.isDefinitelyIncompatible(); }, kWaitMs));
      EXPECT_EQ(view.host(), nullptr);
      EXPECT_EQ(view.cover(), nullptr);
      EXPECT_FALSE(view.isCoverShown());
      EXPECT_FALSE(view.isLoadingFile());
      EXPECT_EQ(labelTexts(view), (QStringList{"Incompatible Device", "This device is not supported"}));
      const QLabel* title = view.findChild<QLabel*>();
      ASSERT_NE(title, nullptr);
      EXPECT_TRUE(title->isVisible());
      QApplication::processEvents();
      EXPECT_EQ(loads, 0);
      coverSeen.set_value();
    }
    EXPECT_EQ(gated.asked, 1);
  }
}

// A window closed while the check is still asking is gone when the answer comes: nothing of it runs.
TEST(SplatSceneView, AnAnswerAfterTheWindowWentReachesNothing) {
  GatedDeviceCheck gated;
  std::atomic<int> loads{0};
  {
    SplatSceneViewOptions options = optionsFor("scene.ply");
    options.deviceCheck = &*gated.check;
    Window window(options, [&](const std::string&) -> ViewerLoadResult {
      ++loads;
      return tinyScene(3);
    });
  }
  gated.open(true);
  gated.check->join();
  QApplication::processEvents();
  EXPECT_EQ(loads, 0);
}

TEST(SplatSceneView, ThisMachineHasWhatTheViewerNeeds) {
  // Xvfb's llvmpipe gives OpenGL 4.5 core and PoCL an OpenCL device: the probe must say yes, or
  // every viewer here would show the incompatible view.
  EXPECT_TRUE(openGL43CoreAvailable());
  EXPECT_TRUE(computeDeviceAvailable());
  // The same questions asked on the check's worker, as the app asks them at launch.
  EXPECT_EQ(systemDeviceCheck().answer(), std::optional<bool>(true));
  Window window(optionsFor("scene.ply"), [](const std::string&) -> ViewerLoadResult { return tinyScene(3); });
  EXPECT_FALSE(window.view->isDefinitelyIncompatible());
  EXPECT_NE(window.view->host(), nullptr);
}

double meanDifference(const QImage& a, const QImage& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
    }
  return sum / (3.0 * a.width() * a.height());
}

// Whether the last order the view took was sorted from where the camera is now. (While frames keep
// coming, each job's completion replays the newest request, so the renderer may be busy at any
// moment: the published order's own eye is what counts.)
bool publishedFromHere(SplatViewHost& host) {
  const Vec3 eye = cameraPose(host.camera).eye;
  return length(host.lastPublishedEye() - eye) < 1e-4f;
}

// The start-up animation over, as for a scene revealed a while ago, and the camera orbiting
// `center` from `distance` away.
void orbitAfterTheStartUp(SplatViewHost& host, Vec3 center, float distance) {
  host.animation.animationStartTime = 0;
  host.animation.isInitialAnimationComplete = true;
  host.animation.animationEndScheduled = true;
  host.camera.cameraRotationMode = CameraRotationMode::orbit;
  host.camera.targetCenter = center;
  host.camera.targetCameraDistance = distance;
}

// The camera jumps to its target; frames are drawn (each handing the renderer its sort request)
// until an order sorted from the new pose was published, which the next frame draws.
QImage settledFrame(SplatViewHost& host) {
  host.camera.dampingFactor = 1;  // jump to the target
  host.wake();
  const std::uint64_t before = host.ordersPublished();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        host.grabFramebuffer();
        QApplication::processEvents();
        return host.ordersPublished() > before && publishedFromHere(host);
      },
      kWaitMs))
      << "orders published " << host.ordersPublished() - before;
  return host.grabFramebuffer();
}

// `count` small splats spread through a cube around the origin, in the 32-byte .splat layout.
void writeCloud(const fs::path& path, std::int64_t count) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> position(-2, 2);
  std::vector<std::uint8_t> records(static_cast<std::size_t>(count) * 32);
  for (std::int64_t i = 0; i < count; ++i) {
    std::uint8_t* record = records.data() + i * 32;
    const float at[3] = {position(random), position(random), position(random)};
    const float scale[3] = {0.01f, 0.01f, 0.01f};
    std::memcpy(record, at, 12);
    std::memcpy(record + 12, scale, 12);
    for (int k = 0; k < 3; ++k) record[24 + k] = static_cast<std::uint8_t>((at[k] + 2) / 4 * 255);
    record[27] = 255;
    const std::uint8_t identity[4] = {255, 128, 128, 128};
    std::memcpy(record + 28, identity, 4);
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(records.data()),
                                              static_cast<std::streamsize>(records.size()));
}

// A float PLY of `count` splats with degree-1 SH in a cube around the origin.
void writeShPly(const fs::path& path, int count) {
  std::vector<std::string> names = {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2"};
  for (int k = 0; k < 9; ++k) names.push_back("f_rest_" + std::to_string(k));
  for (const char* name : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
    names.push_back(name);
  std::string text = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(count) + "\n";
  for (const auto& name : names) text += "property float " + name + "\n";
  text += "end_header\n";
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(-1, 1);
  for (int i = 0; i < count; ++i) {
    for (const auto& name : names) {
      float v = unit(random);
      if (name.starts_with("scale")) v = -4;
      if (name == "rot_0") v = 1;
      text.append(reinterpret_cast<const char*>(&v), 4);
    }
  }
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SplatSceneView, TheRenderersLoadEndsInTheScreensAlerts) {
  const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "viewer-shots";
  fs::create_directories(dir);
  {
    // A file the renderer cannot read: its own error text stands under the message.
    const fs::path broken = dir / "broken.ply";
    std::ofstream(broken) << "ply\nformat ascii 1.0\nend_header\n";
    Window window(optionsFor(broken.string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.view->alert() != nullptr; }, kWaitMs));
    EXPECT_FALSE(window.view->isLoadingFile());
    EXPECT_EQ(window.view->alert()->text(), "Load Failed");
    const QStringList lines = window.view->alert()->informativeText().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "Format not supported.");
    ASSERT_NE(window.view->host()->renderer(), nullptr);
    EXPECT_FALSE(lines[1].isEmpty());
    EXPECT_EQ(lines[1].toStdString(), window.view->host()->renderer()->stats().lastLoadError);
    EXPECT_EQ(window.modelLoaded, 0);
  }
  {
    // A RAD file its reader finds damaged is told as such, not as a format the viewer lacks, with
    // the reader's text under it.
    const fs::path damaged = dir / "damaged.rad";
    std::ofstream(damaged, std::ios::binary) << std::string("RAD0\x01\x02\x03", 7);
    Window window(optionsFor(damaged.string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.view->alert() != nullptr; }, kWaitMs));
    EXPECT_EQ(window.view->alert()->text(), "Load Failed");
    const QStringList lines = window.view->alert()->informativeText().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "The RAD file is damaged.");
    EXPECT_EQ(lines[1], "RAD: truncated metadata");
  }
  {
    // Memory for every splat only without SH: the notice comes while the load runs, but only its
    // end tells the SH was dropped, so the alert says so.
    const fs::path file = dir / "sh.ply";
    const int count = 100;
    writeShPly(file, count);
    SplatSceneViewOptions options = optionsFor(file.string());
    options.adjustRenderer = [](RendererEnvironment& env) {
      MemoryStatisticsSource memory;
      memory.physicalMemoryBytes = [] { return static_cast<std::uint64_t>(50'000 / 0.7) + 1; };
      memory.freeAndInactiveBytes = [] { return std::optional<std::uint64_t>(); };
      env.memoryStatistics = memory;
    };
    Window window(options);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.view->isLoadingFile(); }, kWaitMs));
    ASSERT_NE(window.view->alert(), nullptr);
    EXPECT_EQ(window.view->alert()->text(), "Please Wait");
    EXPECT_EQ(window.view->alert()->informativeText(),
              sceneCappedText(count, count, true, QLocale()));
    EXPECT_TRUE(window.view->alert()->informativeText().contains("dropping SH"));
    EXPECT_EQ(window.view->host()->splatCount(), count);
    EXPECT_EQ(window.modelLoaded, 1);
  }
}

// A compile of the viewers' programs that waits until the test opens its gate; the gate opens
// before the build is let go, whatever the test left, so no job outlives the test.
struct HeldProgramsBuild {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  bool isOpen = false;
  ViewerProgramsBuild build{[opened = opened] {
    opened.wait();
    static_cast<void>(ShaderLibrary::shared());
  }};
  ~HeldProgramsBuild() {
    open();
    build.ended().wait();
  }
  void open() {
    if (isOpen) return;
    isOpen = true;
    gate.set_value();
  }
};

// A window with a renderer opened while the programs still compile makes no renderer (whose first
// use of the library would wait for the compile on the UI thread): it shows its cover, and the UI
// thread serves what is posted to it. The build's end makes the view, which loads the scene; a
// window closed meanwhile is gone when the end comes, and nothing of it runs.
TEST(SplatSceneView, AWindowOpenedWhileTheProgramsCompileWaitsBehindItsCover) {
  const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "viewer-shots";
  fs::create_directories(dir);
  const fs::path file = dir / "held-compile.splat";
  writeCloud(file, 50);
  HeldProgramsBuild held;
  SplatSceneViewOptions options = optionsFor(file.string());
  options.programs = &held.build;
  {
    Window gone(options);
    EXPECT_EQ(gone.view->host(), nullptr);
  }
  Window window(options);
  SplatSceneView& view = *window.view;
  bool served = false;
  uithread::Mailbox::application()->post([&served] { served = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return served; }, kWaitMs));
  EXPECT_FALSE(held.build.isBuilt());
  EXPECT_EQ(view.host(), nullptr);
  EXPECT_TRUE(view.isLoadingFile());
  EXPECT_TRUE(view.isCoverShown());
  ASSERT_NE(view.cover(), nullptr);
  EXPECT_TRUE(view.cover()->isVisible());
  EXPECT_TRUE(view.cover()->isSpinning());

  held.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.host() != nullptr; }, kWaitMs));
  view.host()->frameTime = [](double, std::uint32_t) { return 0.001; };
  EXPECT_NE(view.host()->renderer(), nullptr);
  EXPECT_TRUE(view.host()->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoadingFile(); }, kWaitMs));
  EXPECT_EQ(view.alert(), nullptr);
  EXPECT_EQ(view.host()->splatCount(), 50);
  EXPECT_EQ(window.modelLoaded, 1);
}

// A compile of the viewers' programs that throws what the library does not catch itself (memory
// running out while it builds): a window waiting for it, and one opened after it ended, each fail
// with the build's reason as soon as the end reaches them, and make no renderer (whose first use
// of the library would run the whole build again on the UI thread, its static left unmade by the
// throw).
TEST(SplatSceneView, AProgramsBuildThatThrowsFailsItsWindowsWithoutAskingTheLibrary) {
  const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "viewer-shots";
  fs::create_directories(dir);
  const fs::path file = dir / "failed-compile.splat";
  writeCloud(file, 50);
  std::promise<void> gate;
  ViewerProgramsBuild build{[opened = gate.get_future().share()] {
    opened.wait();
    throw std::bad_alloc();
  }};
  SplatSceneViewOptions options = optionsFor(file.string());
  options.programs = &build;
  Window waiting(options);
  EXPECT_EQ(waiting.view->host(), nullptr);
  gate.set_value();
  build.ended().wait();
  ASSERT_TRUE(build.failure().has_value());
  Window later(options);
  for (Window* window : {&waiting, &later}) {
    SplatSceneView& view = *window->view;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoadingFile(); }, kWaitMs));
    ASSERT_NE(view.alert(), nullptr);
    EXPECT_EQ(view.alert()->text(), "Load Failed");
    const QStringList lines = view.alert()->informativeText().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "Format not supported.");
    EXPECT_EQ(lines[1].toStdString(), "no shader library: " + *build.failure());
    ASSERT_NE(view.host(), nullptr);
    EXPECT_EQ(view.host()->renderer(), nullptr);
    EXPECT_EQ(window->modelLoaded, 0);
  }
}

TEST(SplatSceneView, ALargeSceneDrawsTheLodCutAndACameraMoveBringsANewOrder) {
  const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "viewer-shots";
  fs::create_directories(dir);
  // Above the lowest quality level's budget, so its cut cannot hold every splat.
  const std::uint32_t budget = qualityBudgets(gpuTierFactor(GpuFamilySupport{}))[0];
  const std::int64_t count = budget + 75'000;
  const fs::path file = dir / "cloud.splat";
  writeCloud(file, count);
  Window window(optionsFor(file.string()));
  SplatSceneView& view = *window.view;
  // Its frames are fast (Window), so the frame pacing (whose cap only grows then) leaves the cut
  // to the level's budget.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoadingFile(); }, kWaitMs));
  ASSERT_EQ(view.alert(), nullptr);
  SplatViewHost& host = *view.host();
  ASSERT_NE(host.renderer(), nullptr);
  SplatRenderer& renderer = *host.renderer();
  ASSERT_TRUE(renderer.stats().hasLodTree);
  EXPECT_EQ(host.splatCount(), count);
  view.overlay()->action({"Quality", "1"})->trigger();
  EXPECT_EQ(renderer.settings().maxSplatBudget, budget);
  orbitAfterTheStartUp(host, {0, 0, 0}, 4.0f);

  const QImage first = settledFrame(host);
  first.save(QString::fromStdString((dir / "viewer-lod-cut.png").string()));
  // The frame draws the cut the renderer sorted: within the level's budget, not every splat.
  const std::uint32_t drawn = host.lastUniforms().indexedSplatCount;
  EXPECT_GT(drawn, 0u);
  EXPECT_LE(drawn, budget);
  // (The renderer may already be cutting again for the same eye; its predicted eye can move the
  // next cut a little, so the count is the published order's, taken when it was published.)
  EXPECT_EQ(static_cast<std::int64_t>(drawn), host.lastPublishedCount());
  EXPECT_LT(static_cast<std::int64_t>(drawn), count);

  // A drag moves the camera: the renderer publishes an order from the new eye, and the frame
  // never sorted on the CPU.
  const std::uint64_t published = host.ordersPublished();
  const QPoint start(300, 200);
  QTest::mousePress(&host, Qt::LeftButton, {}, start);
  QTest::mouseMove(&host, start + QPoint(150, 0));
  QTest::mouseRelease(&host, Qt::LeftButton, {}, start + QPoint(150, 0));
  const QImage turned = settledFrame(host);
  EXPECT_GT(host.ordersPublished(), published);
  EXPECT_TRUE(publishedFromHere(host));
  EXPECT_EQ(host.sortsMade(), 0u);
  EXPECT_GT(meanDifference(first, turned), 1.0);
  EXPECT_LE(host.lastUniforms().indexedSplatCount, budget);
  fs::remove(file);
}

// On a device whose frames are slow, the renderer cuts within what the frames afford: the view's
// frame pacing hands the renderer its cap, the orders published afterwards stay within it, and
// a frame draws such an order whole.
TEST(SplatSceneView, OnASlowDeviceTheRendererCutsWithinWhatTheFramesAfford) {
  const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "viewer-shots";
  fs::create_directories(dir);
  const fs::path file = dir / "slow-device-cloud.splat";
  writeCloud(file, 60'000);
  Window window(optionsFor(file.string()));
  SplatSceneView& view = *window.view;
  // Each splat costs the frame 20 microseconds: 2,000 of them fill the frame's time. Given from the
  // first frame on, so no frame of this machine's own (slow on a busy one) paces the view.
  const double secondsPerSplat = 2e-5;
  const auto affordable = static_cast<std::uint32_t>(std::lround(kFrameTargetSeconds / secondsPerSplat));
  ASSERT_NE(view.host(), nullptr);
  view.host()->frameTime = [&](double, std::uint32_t drawn) { return drawn * secondsPerSplat; };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoadingFile(); }, kWaitMs));
  ASSERT_EQ(view.alert(), nullptr);
  SplatViewHost& host = *view.host();
  ASSERT_NE(host.renderer(), nullptr);
  SplatRenderer& renderer = *host.renderer();
  ASSERT_TRUE(renderer.stats().hasLodTree);
  orbitAfterTheStartUp(host, {0, 0, 0}, 4.0f);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        host.grabFramebuffer();
        QApplication::processEvents();
        return host.frameSplatCap() <= affordable && host.lastPublishedCount() > 0 &&
               host.lastPublishedCount() <= host.frameSplatCap();
      },
      kWaitMs))
      << "cap " << host.frameSplatCap() << ", published " << host.lastPublishedCount() << ", orders "
      << host.ordersPublished() << ", drawn " << host.lastFrameSplats();
  EXPECT_EQ(renderer.settings().frameSplatCap, host.frameSplatCap());
  EXPECT_GE(host.frameSplatCap(), affordable - 1);
  host.grabFramebuffer();
  EXPECT_EQ(static_cast<std::int64_t>(host.lastFrameSplats()), host.lastPublishedCount());
  EXPECT_LE(host.lastFrameSplats() * secondsPerSplat, kFrameTargetSeconds * 1.001);
  // The cap holds the picture below the level's budget, and once the frames have settled there the
  // viewer says so beside its menu.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        host.grabFramebuffer();
        QApplication::processEvents();
        return host.heldBelowLevel();
      },
      kWaitMs));
  QLabel& note = *view.overlay()->heldNote();
  EXPECT_TRUE(note.isVisibleTo(view.overlay()));
  EXPECT_EQ(note.text(), "This machine holds the picture below Quality 3");
  view.grab().save(QString::fromStdString((dir / "viewer-held-below-level.png").string()));
  // Frames fast again: the cap grows to what the level asks and the note goes.
  host.frameTime = [](double, std::uint32_t) { return 0.001; };
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        host.grabFramebuffer();
        QApplication::processEvents();
        return !note.isVisibleTo(view.overlay());
      },
      kWaitMs));
  fs::remove(file);
}

// A RAD scene of `count` splats on a sphere, written with the writers' encoders, its splat
// `damaged` given a centre that is not a number.
void writeRADWithADamagedSplat(const fs::path& path, std::int64_t count, std::int64_t damaged) {
  RADTestSplats s;
  s.count = count;
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  for (std::int64_t i = 0; i < count; ++i) {
    float v[3] = {normal(random), normal(random), normal(random)};
    const float length = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-6f);
    for (int k = 0; k < 3; ++k) {
      s.centers.push_back(v[k] / length);
      s.scales.push_back(0.04f);
      s.colors.push_back(0.5f + 0.5f * v[k] / length);
    }
    s.rotations.insert(s.rotations.end(), {0.0f, 0.0f, 0.0f, 1.0f});
    s.opacities.push_back(0.9f);
  }
  s.centers[static_cast<std::size_t>(3 * damaged)] = std::nanf("");
  const std::vector<std::uint8_t> bytes = assembleRADFile(makeTestFile(s, 1024));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A RAD file with one damaged splat loads: the scene is drawn without that splat, and one note
// says so over it.
TEST(SplatSceneView, ARADWithADamagedSplatShowsTheRestAndOneNote) {
  const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "viewer-shots";
  fs::create_directories(dir);
  const fs::path file = dir / "damaged-splat.rad";
  writeRADWithADamagedSplat(file, 3000, 1234);
  Window window(optionsFor(file.string()));
  SplatSceneView& view = *window.view;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoadingFile(); }, kWaitMs));
  EXPECT_EQ(view.host()->splatCount(), 3000);
  EXPECT_EQ(window.modelLoaded, 1);
  ASSERT_NE(view.alert(), nullptr);
  QMessageBox& note = *view.alert();
  EXPECT_EQ(note.text(), kSplatsLeftOutTitle);
  EXPECT_EQ(note.informativeText(), splatsLeftOutText(1, false, QLocale()));
  EXPECT_EQ(note.informativeText(),
            "1 splat of this file has a value that is not finite. It is left out; the rest of the scene is shown.");
  EXPECT_TRUE(note.isVisible());
  // The sphere from outside, the start-up animation over: drawn in the middle, not at the corner.
  SplatViewHost& host = *view.host();
  orbitAfterTheStartUp(host, {0, 0, 0}, 4.0f);
  const QImage frame = settledFrame(host);
  ASSERT_FALSE(frame.isNull());
  frame.save(QString::fromStdString((dir / "rad-damaged-splat-frame.png").string()));
  EXPECT_NE(frame.pixelColor(5, 5), frame.pixelColor(frame.width() / 2, frame.height() / 2)) << "the scene is not drawn";
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&note, base::testing::kWindowWaitMs));  // the note's window reaches the screen
  QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString((dir / "rad-damaged-splat-note.png").string()));
  // Once read, the note goes and the scene stays; no other note follows.
  note.accept();
  QApplication::processEvents();
  EXPECT_FALSE(view.alert()->isVisible());
  EXPECT_EQ(view.host()->splatCount(), 3000);
  EXPECT_TRUE(window.view->isVisible());
  fs::remove(file);
}

// A RAD file with a LOD tree over 420,000 splats: more chunks than the first view's reveal waits
// for. Made once by the app's converter.
const fs::path& multiChunkRAD() {
  static const fs::path rad = [] {
    const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "viewer-shots";
    fs::create_directories(dir);
    const fs::path ply = dir / "ball.ply", file = dir / "ball.rad";
    testing::writeBallPly(ply, 420'000);
    fs::remove(file);
    const std::string convert =
        std::string(NIMBREL_BIN_DIR) + "/rad-convert '" + ply.string() + "' '" + file.string() + "' > /dev/null";
    EXPECT_EQ(std::system(convert.c_str()), 0);
    return file;
  }();
  return rad;
}

// A viewer's view on its own, its renderer set up by `configure` before the load starts.
struct HostWindow {
  SplatViewHost host;
  int reveals = 0;
  bool revealedAfterTheSignal = false;
  PageCopies stampsAtReveal;
  explicit HostWindow(const std::function<void(SplatRenderer&)>& configure) {
    host.callbacks.onLoadingChanged = [this](bool loading) {
      if (loading) return;
      ++reveals;
      revealedAfterTheSignal = !host.renderer()->isInitialRADRevealPending();
      stampsAtReveal = currentPageCopies(*host.renderer());
    };
    configure(*host.renderer());
    host.resize(640, 400);
    host.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&host, base::testing::kWindowWaitMs));
  }
};

// The splats of `count` records from `first` on in the renderer's device buffer.
std::vector<Splat> rendererSplats(SplatRenderer& renderer, std::size_t first, std::size_t count) {
  std::vector<Splat> splats(count);
  renderer.commandQueue().read(*renderer.sceneSnapshot()->splats, splats.data(), count * sizeof(Splat),
                               first * sizeof(Splat));
  return splats;
}

bool sameSplats(const std::vector<Splat>& a, const std::vector<Splat>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Splat)) == 0;
}

// The pages the renderer's published order draws, checked against the presenter's copy. Nothing
// runs the event loop in between, so no newer order is published and these pages stay as they are.
void expectDrawnPagesAsTheRendererHoldsThem(SplatViewHost& host) {
  host.grabFramebuffer();  // a frame: the copies handed over so far reach GL
  SplatRenderer& renderer = *host.renderer();
  std::set<std::size_t> pages;
  for (const DepthIndex& d : *readPublishedOrder(renderer)) pages.insert(d.index / kRADPageSplats);
  ASSERT_FALSE(pages.empty());
  EXPECT_GT(*pages.rbegin(), 0u) << "only the root chunk's page is drawn";
  for (const std::size_t page : pages) {
    const std::size_t first = page * kRADPageSplats;
    EXPECT_TRUE(sameSplats(host.readBackSplats(first, kRADPageSplats), rendererSplats(renderer, first, kRADPageSplats)))
        << "page " << page;
  }
}

// A RAD file with a tree streams page by page in the viewer: the cover stays after the load until
// the first view's pages are resident (with a page budget below the reveal's eight chunks, what
// the budget holds), and pages loaded later (one chunk per cycle here) reach the presenter before
// an order draws them. The presenter's first copy holds the root chunk's page alone.
TEST(SplatSceneView, AStreamedRADRevealsOnItsFirstViewAndDrawsPagesLoadedLater) {
  const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "viewer-shots";
  struct Case {
    const char* name;
    std::optional<int> pageLimit;
  };
  for (const Case& c : {Case{"every-page", std::nullopt}, Case{"four-pages", 4}}) {
    SCOPED_TRACE(c.name);
    HostWindow window([&](SplatRenderer& renderer) {
      renderer.settings().radPagedMaxLoadsPerCycle = 1;
      renderer.settings().radPagedPageLimit = c.pageLimit;
    });
    SplatViewHost& host = window.host;
    host.load(multiChunkRAD().string());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.reveals > 0; }, kWaitMs));
    SplatRenderer& renderer = *host.renderer();
    const std::shared_ptr<RADPagedState> paged = renderer.sceneSnapshot()->paged;
    ASSERT_NE(paged, nullptr);
    const std::int64_t chunks = paged->chunkCount();
    ASSERT_GT(chunks, SplatRenderer::initialRADRevealPageTarget);
    // The load completed with the root chunk alone; the cover waited for the renderer's signal.
    EXPECT_TRUE(window.revealedAfterTheSignal);
    EXPECT_FALSE(host.isLoading());
    const QImage revealed = host.grabFramebuffer();
    revealed.save(QString::fromStdString((dir / (std::string("viewer-streamed-") + c.name + "-reveal.png")).string()));

    // Frames go on until pages were written after the load (the root chunk's page alone came with
    // it) and newer orders were published.
    const auto pagesWritten = [&] {
      const PageCopies now = currentPageCopies(renderer);
      std::uint64_t latest = 0;
      for (const std::uint64_t stamp : now.stamps) latest = std::max(latest, stamp);
      return latest >= 1;
    };
    const std::uint64_t published = host.ordersPublished();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          host.wake();
          host.grabFramebuffer();
          QApplication::processEvents();
          return pagesWritten() && host.ordersPublished() > published + 2;
        },
        kWaitMs))
        << "chunks " << chunks << ", orders " << host.ordersPublished() - published << ", pending "
        << hasPendingPages(renderer) << ", page writes " << paged->pageWriteCount << " (at reveal "
        << *std::max_element(window.stampsAtReveal.stamps.begin(), window.stampsAtReveal.stamps.end()) << ")";
    expectDrawnPagesAsTheRendererHoldsThem(host);
    const QImage later = host.grabFramebuffer();
    later.save(QString::fromStdString((dir / (std::string("viewer-streamed-") + c.name + "-later.png")).string()));
    EXPECT_GT(meanDifference(revealed, later), 0.5);
  }
}

// The whole-file road still works in the viewer: the scene is read at once and shown at the load's end.
TEST(SplatSceneView, AMultiChunkRADIsReadWholeWhenPagingIsOff) {
  HostWindow window([](SplatRenderer& renderer) { renderer.settings().paged = false; });
  SplatViewHost& host = window.host;
  host.load(multiChunkRAD().string());
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.reveals > 0; }, kWaitMs));
  SplatRenderer& renderer = *host.renderer();
  EXPECT_EQ(renderer.sceneSnapshot()->paged, nullptr);
  EXPECT_TRUE(renderer.stats().hasLodTree);
  EXPECT_EQ(host.splatCount(), 420'000);
  EXPECT_TRUE(window.stampsAtReveal.stamps.empty());
  host.grabFramebuffer();
  EXPECT_TRUE(sameSplats(host.readBackSplats(0, static_cast<std::size_t>(renderer.stats().splatCount)),
                         rendererSplats(renderer, 0, static_cast<std::size_t>(renderer.stats().splatCount))));
}

TEST(SplatSceneView, ATrainedSceneShowsAndADragTurnsIt) {
  const fs::path dir = fs::path(NIMBREL_BINARY_DIR) / "viewer-shots";
  fs::create_directories(dir);
  std::string log;
  const std::optional<TrainedScene> trained = trainSyntheticScene(dir / "trained", log);
  ASSERT_TRUE(trained) << log;
  Window window(optionsFor(trained->ply.string()));
  SplatSceneView& view = *window.view;
  // Its frames are fast (Window): the frame pacing draws every level whole, so the sizes below are
  // the levels' own.
  view.resize(800, 500);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoadingFile(); }, kWaitMs));
  ASSERT_EQ(view.alert(), nullptr);
  SplatViewHost& host = *view.host();
  ASSERT_NE(host.renderer(), nullptr);
  EXPECT_GT(host.splatCount(), 1000);
  // From the held-out camera's side of the scene, looking at its centre.
  orbitAfterTheStartUp(host, trained->camera.target, 3.0f);
  host.camera.targetCameraYaw = 0;
  host.camera.targetCameraPitch = 1.2f;
  const QImage first = settledFrame(host);
  ASSERT_FALSE(first.isNull());
  first.save(QString::fromStdString((dir / "viewer-revealed.png").string()));
  // Not one flat colour: the scene is drawn.
  const QColor corner = first.pixelColor(5, 5), middle = first.pixelColor(first.width() / 2, first.height() / 2);
  EXPECT_NE(corner, middle);

  const QPoint start(400, 250);
  QTest::mousePress(&host, Qt::LeftButton, {}, start);
  QTest::mouseMove(&host, start + QPoint(200, 0));
  QTest::mouseRelease(&host, Qt::LeftButton, {}, start + QPoint(200, 0));
  EXPECT_NEAR(host.camera.targetCameraYaw, -0.4f, 1e-5f);
  const QImage turned = settledFrame(host);
  turned.save(QString::fromStdString((dir / "viewer-turned.png").string()));
  EXPECT_GT(meanDifference(first, turned), 5.0);
  // Every order came from the renderer's sort queue; the frame made none.
  EXPECT_EQ(host.sortsMade(), 0u);

  // The quality menu changes the render scale of the frames, from the next frame on.
  const int width = static_cast<int>(host.width() * host.devicePixelRatio());
  const int height = static_cast<int>(host.height() * host.devicePixelRatio());
  EXPECT_EQ(host.targetSize(), scaledTargetSize(width, height, 0.7));
  view.overlay()->action({"Quality", "1"})->trigger();
  host.grabFramebuffer();
  EXPECT_EQ(host.targetSize(), scaledTargetSize(width, height, 0.5));
  EXPECT_FALSE(view.overlay()->heldNote()->isVisibleTo(view.overlay()));
  view.overlay()->action({"Show Controls"})->trigger();
  QApplication::processEvents();
  view.grab().save(QString::fromStdString((dir / "viewer-help.png").string()));
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  nimbrel::setShaderLibraryPath(std::filesystem::path(NIMBREL_BIN_DIR) / "shaders/NimbrelStudioShaders.cl");
  // The OpenCL driver sets variables of its own when it first lists its devices: here, before any
  // thread, as the app does.
  static_cast<void>(compute::chooseDevice());
  QApplication app(argc, argv);
  // As the app does at launch: the device check is started before any window and, here, waited
  // for, so the windows below are made at once as every window after the first is.
  nimbrel::DeviceCheck& check = nimbrel::systemDeviceCheck();
  if (!QTest::qWaitFor([&] { return check.answer().has_value(); }, 60000)) return 1;
  // The viewers' programs too, so every window below makes its view at once. Waited for here, as
  // no window does: nothing else runs on this thread yet.
  nimbrel::systemViewerPrograms().ended().wait();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
