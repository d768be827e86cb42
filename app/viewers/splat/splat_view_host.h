// The splat viewer's view: the presenter's GL widget with the camera, the navigation keys, the
// pointer gestures and the scene load. Keys are a set scoped to the view's focus (cleared when
// focus leaves, X11's auto-repeat pairs ignored); a key press, a modifier or a gesture wakes a
// paused view. Left drag turns, right drag or Ctrl + left drag translates, a 500 ms press without
// movement resets the view, the wheel and touchpad zoom magnify, touchpad rotation rolls.
#pragma once

#include <QElapsedTimer>
#include <QPointF>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "app/renderer/presenter/splat_presenter.h"
#include "app/renderer/splat_renderer.h"
#include "app/ui-thread/ui_thread.h"
#include "app/viewers/splat/renderer_bridge.h"
#include "app/viewers/splat/gesture_navigation.h"
#include "app/viewers/splat/splat_scene_loader.h"

namespace nimbrel {

class SplatViewHost : public SplatPresenter {
 public:
  struct Callbacks {
    std::function<void(bool)> onLoadingChanged;  // the screen's cover
    std::function<void()> onLoadComplete;
    std::function<void(const ViewerLoadFailure&)> onLoadFailed;
    std::function<void(std::int64_t fullCount, std::int64_t keptCount, bool droppedSH)> onSceneCapped;
    // Splats of the file with a value that is not finite are left out: `count` of them in the
    // whole file, or in the chunks read so far of a `streamed` one. Once per load, after the
    // scene shows.
    std::function<void(std::int64_t count, bool streamed)> onSplatsLeftOut;
    // The frame pacing began or stopped holding the picture below the quality level (this
    // machine cannot draw the level's picture in a frame's time).
    std::function<void(bool held)> onHeldBelowLevelChanged;
  };

  // The viewer's own view: a SplatRenderer loads the scene and makes every draw order on its sort
  // queue; the frame only hands it the camera and copies what it published.
  explicit SplatViewHost(QWidget* parent = nullptr, const RendererEnvironmentAdjustment& adjust = {});
  // A view without a renderer: `loader` makes the scene on a worker thread and the frame orders
  // it on the CPU whenever the eye moved.
  SplatViewHost(SplatSceneLoader loader, QWidget* parent = nullptr);
  // The viewer's own view when no renderer can be made: its load ends in `failure`.
  SplatViewHost(ViewerLoadFailure failure, QWidget* parent = nullptr);
  ~SplatViewHost() override;

  // Starts the load; ignored while one runs or after shutdown. Applies quality level 3 first.
  void load(const std::string& path);
  // True until the scene may be shown: for a streamed scene, until its first view's pages are in.
  bool isLoading() const { return isLoading_ || heldReveal_.has_value(); }
  // The scene's splats (without the nodes of a LOD tree the renderer built over them).
  std::int64_t splatCount() const { return splatCount_; }

  // Pauses, drops the callbacks and the input handling, and waits for the load to end; only the
  // first call does anything.
  void shutdown();
  bool isShutDown() const { return shutDown_; }

  // The renderer surface the viewer's controls drive.
  void applyQualityLevel(int level);
  int qualityLevel() const { return qualityLevel_; }
  void setSceneScale(float scale);
  void setCameraRotationMode(CameraRotationMode mode);
  void setFlipCoordinates(bool flipped);
  void setSkyBoxMode(SkyBoxMode mode);
  void setForcePoint(bool on);  // the point-cloud look
  // Resumes the view and stamps lastInteractionTime.
  void wake();

  CameraState camera;
  GestureBookkeeping gestures;
  const KeyState& heldKeys() const { return held_; }
  float calculatedDistanceThreshold = 50;
  Callbacks callbacks;

  // The long press: armed by a left press, disarmed by movement or release.
  QTimer& longPressTimer() { return longPress_; }
  void longPressFired();

  // The camera step every frame takes, also for tests: keys, then damping, at media time `now`.
  FrameCamera stepCamera(double now);
  double mediaTime() const;
  // Orders made on the CPU (only without a renderer: when the eye moved or a sort was forced).
  std::uint64_t sortsMade() const { return sortsMade_; }
  // Orders the renderer published and the view took for its next frame.
  std::uint64_t ordersPublished() const { return ordersPublished_; }
  // The eye the last of them was sorted from, and how many splats it draws.
  Vec3 lastPublishedEye() const { return lastPublishedEye_; }
  std::int64_t lastPublishedCount() const { return lastPublishedCount_; }
  // The renderer behind the view; none for a view fed by a loader, or when none could be made.
  SplatRenderer* renderer() const { return renderer_.get(); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool event(QEvent* event) override;
  void paintGL() override;

 private:
  static Hooks frameHooks(SplatViewHost* self);
  void setUpInput();
  void connectRenderer();
  // What the reveal reports, held while a streamed scene waits for its first view's pages.
  struct HeldReveal {
    std::int64_t fileCount = 0;
    std::int64_t keptCount = 0;
    bool droppedSH = false;
  };
  void finishRendererLoad();
  // `holdCover`: the scene is installed and drawn, but the cover stays until revealHeldScene().
  void finishLoad(ViewerLoadResult result, bool holdCover = false);
  void revealHeldScene();
  void reveal(const HeldReveal& held);
  // The cover goes once a frame shows the scene: one that drew splats, or one that drew an order
  // sorted for it that has none in view (the load's own order may be empty until the first cut).
  void uncoverAfterFirstPicture();
  void sortIfNeeded(Vec3 eye);
  void forceSort(bool recut = false);

  SplatSceneLoader loader_;
  std::shared_ptr<SplatRenderer> renderer_;
  std::optional<ViewerLoadFailure> rendererFailure_;  // why no renderer could be made
  // The renderer's capped-scene notice, shown when the load ends and whether SH was dropped is known.
  std::optional<std::pair<std::int64_t, std::int64_t>> cappedNotice_;
  // Splats left out (count, streamed), told when the scene is revealed.
  std::optional<std::pair<std::int64_t, bool>> leftOutNotice_;
  std::uint64_t ordersPublished_ = 0;
  Vec3 lastPublishedEye_;
  std::int64_t lastPublishedCount_ = 0;
  PageCopies pageCopies_;  // a streamed scene's pages as the presenter holds them
  std::optional<HeldReveal> heldReveal_;
  std::thread worker_;
  // Results of the loader and the renderer's signals reach the view here; closed at shutdown.
  std::shared_ptr<uithread::Mailbox> uiThread_ = std::make_shared<uithread::Mailbox>();
  bool isLoading_ = false;
  bool awaitingPicture_ = false;
  std::uint64_t ordersAtLoad_ = 0;  // orders published and made on the CPU when the load ended
  bool shutDown_ = false;
  std::int64_t splatCount_ = 0;
  int qualityLevel_ = 3;
  std::vector<Splat> sortSplats_;  // the scene's records, for the CPU order
  std::optional<Vec3> sortedEye_;
  Mat4 sortedViewModel_ = Mat4::identity();
  bool forceSort_ = false;
  std::uint64_t sortsMade_ = 0;
  KeyState held_;
  QElapsedTimer clock_;
  QTimer longPress_;
  Qt::MouseButton dragButton_ = Qt::NoButton;
  QPointF dragStart_;
  bool dragTranslating_ = false;
  float nativeZoom_ = 0;
  float nativeRotation_ = 0;
};

// The renderer's virtual key code of a Qt key, or -1 for keys it does not read.
int navigationKeyCode(int qtKey);

}  // namespace nimbrel
