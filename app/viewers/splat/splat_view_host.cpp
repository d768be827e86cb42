#include "app/viewers/splat/splat_view_host.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointer>
#include <QWheelEvent>

#include <cmath>

#include "app/base/diagnostics.h"
#include "app/renderer/presenter/cpu_depth_order.h"
#include "app/renderer/lod/quality_levels.h"
#include "app/renderer/load/splat_scene_load.h"
#include "app/tasks/work_owner.h"
#include "app/viewers/splat/renderer_bridge.h"

namespace nimbrel {
namespace {

// Wheel notches are coarse: one notch magnifies by a tenth of a scene unit.
constexpr float kMagnificationPerNotch = 0.1f;
constexpr int kLongPressMilliseconds = 500;

}  // namespace

int navigationKeyCode(int qtKey) {
  switch (qtKey) {
    case Qt::Key_W: return keys::w;
    case Qt::Key_S: return keys::s;
    case Qt::Key_A: return keys::a;
    case Qt::Key_D: return keys::d;
    case Qt::Key_Q: return keys::q;
    case Qt::Key_E: return keys::e;
    case Qt::Key_Up: return keys::up;
    case Qt::Key_Down: return keys::down;
    case Qt::Key_Left: return keys::left;
    case Qt::Key_Right: return keys::right;
    case Qt::Key_Shift: return keys::shiftLeft;
    case Qt::Key_Control: return keys::controlLeft;
    case Qt::Key_Alt: return keys::optionLeft;
    default: return -1;
  }
}

SplatPresenter::Hooks SplatViewHost::frameHooks(SplatViewHost* self) {
  Hooks hooks;
  hooks.mediaTime = [self] { return self->mediaTime(); };
  hooks.camera = [self](double now) { return self->stepCamera(now); };
  hooks.requestSort = [self](const Uniforms& uniforms, std::size_t offset, Vec3 eye, double now) {
    if (self->renderer_) {
      if (!self->shutDown_) {
        // A streamed scene keeps cutting (so its chunks keep loading) while chunks are waiting.
        self->settings.pagedChunksPending = hasPendingPages(*self->renderer_);
        requestRendererSort(*self->renderer_, self->camera, self->animation.isInitialAnimationComplete,
                            {uniforms, offset, eye, now});
      }
    } else {
      self->sortIfNeeded(eye);
    }
  };
  hooks.forceNextSort = [self] { self->forceSort(); };
  // The renderer cuts within what the frames can draw in time, so the orders it publishes are
  // drawn whole.
  hooks.frameSplatCapChanged = [self](std::uint32_t cap) {
    if (!self->renderer_ || self->shutDown_) return;
    self->renderer_->settings().frameSplatCap = cap;
    self->renderer_->forceNextSort(true);
  };
  hooks.heldBelowLevelChanged = [self](bool held) {
    if (!self->shutDown_ && self->callbacks.onHeldBelowLevelChanged) self->callbacks.onHeldBelowLevelChanged(held);
  };
  return hooks;
}

SplatViewHost::SplatViewHost(QWidget* parent, const RendererEnvironmentAdjustment& adjust)
    : SplatPresenter(frameHooks(this), parent) {
  setUpInput();
  auto made =
      makeViewerRenderer([clock = clock_] { return static_cast<double>(clock.nsecsElapsed()) * 1e-9; }, adjust);
  if (auto* failure = std::get_if<ViewerLoadFailure>(&made)) {
    rendererFailure_ = std::move(*failure);
    return;
  }
  renderer_ = std::get<std::shared_ptr<SplatRenderer>>(std::move(made));
  connectRenderer();
}

SplatViewHost::SplatViewHost(SplatSceneLoader loader, QWidget* parent)
    : SplatPresenter(frameHooks(this), parent), loader_(std::move(loader)) {
  setUpInput();
}

SplatViewHost::SplatViewHost(ViewerLoadFailure failure, QWidget* parent)
    : SplatPresenter(frameHooks(this), parent), rendererFailure_(std::move(failure)) {
  setUpInput();
}

void SplatViewHost::setUpInput() {
  clock_.start();
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(false);
  // The spatial scaler has no Linux counterpart; the copy to the window filters linearly.
  settings.useSpatialUpscaling = false;
  // On screen no frame may hold the UI thread, whatever GL driver draws it.
  settings.paceFrames = true;
  longPress_.setSingleShot(true);
  longPress_.setInterval(kLongPressMilliseconds);
  connect(&longPress_, &QTimer::timeout, this, [this] { longPressFired(); });
}

void SplatViewHost::connectRenderer() {
  // The renderer calls these on the main thread; once the view shuts down they are gone.
  QPointer<SplatViewHost> self(this);
  RendererCallbacks& callbacks = renderer_->callbacks();
  // Posted, not run in the callback: the renderer is still inside its own call. The mailbox is
  // closed at shutdown, so nothing posted runs on a view that has gone.
  callbacks.onLoadComplete = [uiThread = uiThread_, this] {
    uiThread->post([this] { finishRendererLoad(); });
  };
  callbacks.onLoadFailed = [self](const std::string& title, const std::string& message) {
    if (!self) return;
    self->finishLoad(rendererLoadFailure(title, message, self->renderer_->stats().lastLoadError));
  };
  callbacks.onSceneCapped = [self](std::int64_t full, std::int64_t kept) {
    if (self) self->cappedNotice_ = {full, kept};
  };
  callbacks.onSplatsLeftOut = [self](std::int64_t count, bool streamed) {
    if (!self) return;
    // The scene's own damage is told with its reveal; a streamed chunk's once the scene shows.
    if (self->isLoading()) {
      self->leftOutNotice_ = {count, streamed};
    } else if (self->callbacks.onSplatsLeftOut) {
      self->callbacks.onSplatsLeftOut(count, streamed);
    }
  };
  callbacks.onInitialRADRevealReady = [uiThread = uiThread_, this] {
    uiThread->post([this] { revealHeldScene(); });
  };
  callbacks.onOrderPublished = [self] {
    if (!self || self->shutDown_ || self->isLoading_) return;
    self->setPublishedOrder(readPublishedOrder(*self->renderer_));
    // After the order: the pages it draws were written before it was cut.
    for (SplatRangeCopy& page : readWrittenPages(*self->renderer_, self->pageCopies_)) {
      self->updateSplats(page.first, std::move(page.splats), std::move(page.sh));
    }
    const RendererStats published = self->renderer_->stats();
    self->lastPublishedEye_ = published.lastSortEyePosition;
    self->lastPublishedCount_ = published.visibleCountForDraw;
    ++self->ordersPublished_;
    self->update();  // the order reaches the GPU at the next frame
  };
}

void SplatViewHost::finishRendererLoad() {
  if (shutDown_ || !isLoading_) return;
  // Stamps first: a page written while the scene is read is read again with a later order.
  pageCopies_ = currentPageCopies(*renderer_);
  std::optional<ViewerScene> scene = readInstalledScene(*renderer_, &pageCopies_);
  if (!scene) {
    finishLoad(rendererLoadFailure("Load Failed", "Format not supported.", "no scene"));
    return;
  }
  if (cappedNotice_) {
    scene->fileCount = cappedNotice_->first;
    scene->keptCount = cappedNotice_->second;
  }
  settings.drawsLodTree = renderer_->settings().enableLodRenderingPath && renderer_->stats().hasLodTree;
  // A streamed scene is drawn (and streams on) under the cover until its first view's pages are in.
  finishLoad(std::move(*scene), !isInstalledSceneRevealable(*renderer_));
  // The first order: what the load left in the read buffer, drawn until the first sort publishes.
  if (!shutDown_) {
    setPublishedOrder(readPublishedOrder(*renderer_));
    update();
  }
}

SplatViewHost::~SplatViewHost() {
  shutdown();
  // The renderer's release (queued by shutdown on its sort queue) ends before the view does, so
  // it never runs on past the application it hands its last owner back to.
  if (renderer_) renderer_->waitUntilReleased();
}

double SplatViewHost::mediaTime() const { return static_cast<double>(clock_.nsecsElapsed()) * 1e-9; }

FrameCamera SplatViewHost::stepCamera(double now) {
  if (updateCamera(camera, held_, now)) lastInteractionTime = now;
  FrameCamera frame;
  frame.pose = cameraPose(camera);
  frame.sceneScale = camera.sceneScale;
  frame.isOpenCV = camera.isOpenCV;
  return frame;
}

void SplatViewHost::forceSort(bool recut) {
  if (!renderer_) {
    forceSort_ = true;
    return;
  }
  renderer_->forceNextSort(recut);
}

void SplatViewHost::sortIfNeeded(Vec3 eye) {
  const CameraPose pose = cameraPose(camera);
  const Mat4 viewModel = pose.view * pose.model;
  if (!forceSort_ && sortedEye_ && *sortedEye_ == eye && sortedViewModel_ == viewModel) return;
  forceSort_ = false;
  sortedEye_ = eye;
  sortedViewModel_ = viewModel;
  setOrder(backToFrontOrder(sortSplats_, viewModel));
  ++sortsMade_;
  update();  // the new order reaches the GPU at the next frame
}

void SplatViewHost::load(const std::string& path) {
  if (shutDown_ || isLoading_) return;
  applyQualityLevel(kLoadQualityLevel);
  isLoading_ = true;
  settings.skipFrames = true;
  if (callbacks.onLoadingChanged) callbacks.onLoadingChanged(true);
  cappedNotice_.reset();
  leftOutNotice_.reset();
  if (renderer_) {
    renderer_->load(path);
    return;
  }
  if (rendererFailure_) {
    // No renderer to load with: the failure arrives as a load's would, after this call returns.
    uiThread_->post([this, failure = *rendererFailure_] { finishLoad(failure); });
    return;
  }
  if (worker_.joinable()) worker_.join();
  // Owned with the app's other long work, so the app's end names it if it still runs then. The
  // loader takes no cancel: the end's deadline is its only bound.
  tasks::Job load{.name = "viewer load of " + path, .listens = false};
  load.work = [this, uiThread = uiThread_, loader = loader_, path] {
    auto result = std::make_shared<ViewerLoadResult>(loader ? loader(path) : ViewerLoadResult{ViewerLoadFailure{}});
    // Dropped when the view shut down meanwhile (it closes the mailbox, then joins this thread).
    uiThread->post([this, result] { finishLoad(std::move(*result)); });
  };
  worker_ = std::thread(tasks::appWork().adopt(std::move(load)));
}

void SplatViewHost::revealHeldScene() {
  // The renderer's own load must be over (a reveal signal can come before its completion).
  if (shutDown_ || isLoading_ || !heldReveal_ || !renderer_ || !isInstalledSceneRevealable(*renderer_)) return;
  const HeldReveal held = *heldReveal_;
  heldReveal_.reset();
  reveal(held);
}

void SplatViewHost::reveal(const HeldReveal& held) {
  if (held.fileCount > held.keptCount || held.droppedSH) {
    if (callbacks.onSceneCapped) callbacks.onSceneCapped(std::max(held.fileCount, held.keptCount), held.keptCount, held.droppedSH);
  }
  if (leftOutNotice_) {
    const auto [count, streamed] = *leftOutNotice_;
    leftOutNotice_.reset();
    if (callbacks.onSplatsLeftOut) callbacks.onSplatsLeftOut(count, streamed);
  }
  if (callbacks.onLoadComplete) callbacks.onLoadComplete();
  uncoverAfterFirstPicture();
}

void SplatViewHost::uncoverAfterFirstPicture() {
  // Frames that never draw (no scene, programs that failed to build) have nothing to wait for.
  if (splatCount_ == 0 || !pipelineError().empty()) {
    if (callbacks.onLoadingChanged) callbacks.onLoadingChanged(false);
    return;
  }
  awaitingPicture_ = true;
  update();
}

void SplatViewHost::paintGL() {
  // An order sorted since the load is drawn by this frame; one the frame itself asks for is not.
  const bool sortedOrder = ordersPublished_ + sortsMade_ > ordersAtLoad_;
  const std::uint64_t copied = framesCopied();
  SplatPresenter::paintGL();
  if (!awaitingPicture_) return;
  const bool drewScene = framesCopied() > copied && (lastFrameSplats() > 0 || sortedOrder);
  if (!drewScene && pipelineError().empty()) return;
  awaitingPicture_ = false;
  // Not from inside the paint: the cover and the controls change the widgets around this one.
  uiThread_->post([this] {
    if (!awaitingPicture_ && !isLoading() && callbacks.onLoadingChanged) callbacks.onLoadingChanged(false);
  });
}

void SplatViewHost::finishLoad(ViewerLoadResult result, bool holdCover) {
  isLoading_ = false;
  awaitingPicture_ = false;
  ordersAtLoad_ = ordersPublished_ + sortsMade_;
  heldReveal_.reset();
  settings.skipFrames = false;
  if (auto* failure = std::get_if<ViewerLoadFailure>(&result)) {
    leftOutNotice_.reset();
    // The renderer printed its own failure already.
    if (!renderer_) {
      base::writeDiagnostic("Error loading splats: " + (failure->detail.empty() ? failure->message : failure->detail));
    }
    if (callbacks.onLoadingChanged) callbacks.onLoadingChanged(false);
    if (callbacks.onLoadFailed) callbacks.onLoadFailed(*failure);
    return;
  }
  ViewerScene& scene = std::get<ViewerScene>(result);
  const std::int64_t kept = scene.keptCount.value_or(static_cast<std::int64_t>(scene.splats.size()));
  splatCount_ = kept;
  // The scene's start pose: head-turn for very large scenes.
  const float scale = camera.sceneScale, initial = camera.initialSceneScale;
  const bool flipped = camera.isOpenCV;
  camera = CameraState{};
  camera.sceneScale = scale;
  camera.initialSceneScale = initial;
  camera.isOpenCV = flipped;
  // The renderer chose the mode for the scene it installed (head-turn for very large scenes).
  setCameraRotationMode(renderer_ ? renderer_->camera().cameraRotationMode : sceneCameraMode(kept));
  gestures = {};
  if (!renderer_) {
    sortSplats_ = scene.splats;
    sortedEye_.reset();
  }
  setScene(std::move(scene.splats), std::move(scene.sh), scene.shDegree);
  if (scene.sky) setSky(std::move(*scene.sky));
  forceSort();
  animation = {};
  wake();
  if (scene.nonFiniteSplats > 0 && !leftOutNotice_) leftOutNotice_ = {scene.nonFiniteSplats, false};
  const HeldReveal held{scene.fileCount, kept, scene.droppedSH};
  if (holdCover) {
    heldReveal_ = held;
  } else {
    reveal(held);
  }
}

void SplatViewHost::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  uiThread_->close();
  setPaused(true);
  longPress_.stop();
  callbacks = {};
  held_.clear();
  if (renderer_) {
    renderer_->callbacks() = {};
    renderer_->shutdown();
  }
  if (worker_.joinable()) worker_.join();
}

void SplatViewHost::wake() {
  if (shutDown_) return;
  lastInteractionTime = mediaTime();
  if (isPaused()) setPaused(false);
  update();
}

void SplatViewHost::applyQualityLevel(int level) {
  qualityLevel_ = clampQualityLevel(level);
  settings.overrideRenderScale = nimbrel::qualityLevel(qualityLevel_, gpuTierFactor(GpuFamilySupport{})).renderScale;
  // The renderer takes the level's LOD budget and detail with it.
  if (renderer_ && !shutDown_) {
    renderer_->applyQualityLevel(qualityLevel_, nullptr);
    settings.levelSplatBudget = renderer_->settings().maxSplatBudget;
  }
  forceSort();
  wake();
}

void SplatViewHost::setSceneScale(float scale) {
  if (nimbrel::setSceneScale(camera, scale)) {
    forceSort();
    wake();
  }
}

void SplatViewHost::setCameraRotationMode(CameraRotationMode mode) {
  if (nimbrel::setCameraRotationMode(camera, mode)) {
    forceSort();
    wake();
  }
}

void SplatViewHost::setFlipCoordinates(bool flipped) {
  camera.isOpenCV = flipped;
  forceSort(true);
  wake();
}

void SplatViewHost::setSkyBoxMode(SkyBoxMode mode) {
  settings.skyBoxMode = mode;
  wake();
}

void SplatViewHost::setForcePoint(bool on) {
  settings.distanceThreshold = on ? 0 : calculatedDistanceThreshold;
  wake();
}

void SplatViewHost::longPressFired() {
  if (shutDown_) return;
  lastInteractionTime = mediaTime();
  resetView(camera);
  dragButton_ = Qt::NoButton;  // the press became the reset, not a drag
  update();
}

void SplatViewHost::keyPressEvent(QKeyEvent* event) {
  if (shutDown_) return;
  if (event->isAutoRepeat()) return;
  const int code = navigationKeyCode(event->key());
  if (code >= 0) held_.insert(code);
  wake();
}

void SplatViewHost::keyReleaseEvent(QKeyEvent* event) {
  if (shutDown_ || event->isAutoRepeat()) return;
  const int code = navigationKeyCode(event->key());
  if (code >= 0) held_.erase(code);
}

void SplatViewHost::focusOutEvent(QFocusEvent* event) {
  held_.clear();  // a release after the focus left never reaches us
  SplatPresenter::focusOutEvent(event);
}

void SplatViewHost::mousePressEvent(QMouseEvent* event) {
  if (shutDown_) return;
  setFocus(Qt::MouseFocusReason);
  if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) return;
  dragButton_ = event->button();
  dragStart_ = event->position();
  dragTranslating_ = dragButton_ == Qt::RightButton || (event->modifiers() & Qt::ControlModifier);
  wake();
  applyPan(camera, gestures, GesturePhase::began, 0, 0, dragTranslating_);
  if (dragButton_ == Qt::LeftButton) longPress_.start();
}

void SplatViewHost::mouseMoveEvent(QMouseEvent* event) {
  if (shutDown_ || dragButton_ == Qt::NoButton) return;
  const QPointF delta = event->position() - dragStart_;
  if (longPress_.isActive() && delta.manhattanLength() >= QApplication::startDragDistance()) longPress_.stop();
  const bool translating = dragButton_ == Qt::RightButton || (event->modifiers() & Qt::ControlModifier);
  wake();
  // Widget y grows downwards; the pan's y grows upwards.
  applyPan(camera, gestures, GesturePhase::changed, static_cast<float>(delta.x()), static_cast<float>(-delta.y()),
           translating);
}

void SplatViewHost::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == dragButton_) dragButton_ = Qt::NoButton;
  longPress_.stop();
}

void SplatViewHost::wheelEvent(QWheelEvent* event) {
  if (shutDown_) return;
  const float notches = static_cast<float>(event->angleDelta().y()) / 120.0f;
  if (notches == 0) return;
  wake();
  applyPinch(camera, gestures, GesturePhase::began, 0);
  applyPinch(camera, gestures, GesturePhase::changed, notches * kMagnificationPerNotch);
  event->accept();
}

bool SplatViewHost::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture && !shutDown_) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    switch (gesture->gestureType()) {
      case Qt::BeginNativeGesture:
        nativeZoom_ = 0;
        nativeRotation_ = 0;
        wake();
        applyPinch(camera, gestures, GesturePhase::began, 0);
        applyRotation(camera, gestures, GesturePhase::began, 0);
        return true;
      case Qt::ZoomNativeGesture:
        nativeZoom_ += static_cast<float>(gesture->value());
        wake();
        applyPinch(camera, gestures, GesturePhase::changed, nativeZoom_);
        return true;
      case Qt::RotateNativeGesture:
        // Degrees, counter-clockwise positive on the touchpad.
        nativeRotation_ += static_cast<float>(gesture->value() * M_PI / 180.0);
        wake();
        applyRotation(camera, gestures, GesturePhase::changed, nativeRotation_);
        return true;
      default:
        break;
    }
  }
  return SplatPresenter::event(event);
}

}  // namespace nimbrel
