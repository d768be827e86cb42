/*
 * Builds the scene for one asset and turns mouse, show and playback events into what is seen.
 * Drags become a look given to the sphere, and a video's frames reach the same sphere as textures
 * through the controller's signal. Whether the controls show depends on the visible flag, the
 * scrubbing flag and one auto-hide timer, which is cancelled or started afresh as playback,
 * touches and scrubbing change. The first show starts playback; disappearing pauses it and
 * releases the scene.
 */
#include "app/viewers/panorama/pano_scene_view.h"

#include <QApplication>
#include <QMouseEvent>
#include <QResizeEvent>

#include "app/viewers/panorama/pano_sphere_view.h"
#include "app/viewers/panorama/pano_video_controls.h"

namespace nimbrel::viewers {

namespace {

constexpr int kControlsSideMargin = 20;
constexpr int kControlsBottomMargin = 24;
constexpr int kControlsMaximumWidth = 560;

}  // namespace

PanoScenePackage makePanoScenePackage(const PanoAsset& asset, const PanoSceneViewSeams& seams) {
  PanoScenePackage package;
  if (!asset.isVideo()) {
    package.image = asset.content.image;
    return package;
  }
  package.videoPlaybackController =
      seams.makeController
          ? seams.makeController(asset)
          : std::make_unique<PanoVideoPlaybackController>(asset.sourceURL, asset.pixelSize);
  package.image = package.videoPlaybackController->materialContents();
  return package;
}

// Releases the controller's resources but keeps the controller itself in the package, so pointers
// to it stay valid until the view goes.
void tearDownPanoScene(PanoScenePackage& package, PanoSphereView& sphere) {
  if (package.videoPlaybackController) package.videoPlaybackController->releasePlaybackResources();
  package.image = QImage();
  sphere.clearScene();
}

PanoSceneView::PanoSceneView(const PanoAsset& asset, QWidget* parent)
    : PanoSceneView(asset, PanoSceneViewSeams{}, parent) {}

PanoSceneView::PanoSceneView(const PanoAsset& asset, PanoSceneViewSeams seams, QWidget* parent)
    : QWidget(parent), asset_(asset), package_(makePanoScenePackage(asset, seams)) {
  autoHide_ = seams.makeAutoHideTimer ? seams.makeAutoHideTimer() : makeQtSingleShot();
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);

  sphere_ = new PanoSphereView(this);
  // The view itself takes the drags and taps; the sphere only draws.
  sphere_->setAttribute(Qt::WA_TransparentForMouseEvents);
  sphere_->setTextureImage(package_.image);

  if (PanoVideoPlaybackController* controller = videoPlaybackController()) {
    connect(controller, &PanoVideoPlaybackController::materialContentsChanged, sphere_,
            [this, controller] { sphere_->setTextureImage(controller->materialContents()); });
    controls_ = new PanoVideoControlsOverlay(
        *controller, [this] { revealVideoControls(); },
        [this](bool scrubbing) { setVideoScrubbing(scrubbing); }, this);
    connect(controls_, &PanoVideoControlsOverlay::scrubbingChanged, this,
            [this] { placeControls(); });
    connect(controller, &PanoVideoPlaybackController::isPlayingChanged, this,
            &PanoSceneView::handlePlayingChanged);
    // The connection above reports changes only, so a controller that already plays would get no
    // auto-hide without this call.
    handlePlayingChanged(controller->isPlaying());  // the current value first
  }
}

// The sphere is a child widget, which QWidget deletes only after this body, so the teardown can
// still reach it.
PanoSceneView::~PanoSceneView() { handleDisappear(); }

void PanoSceneView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shown again after a minimise is not a new appearance.
  if (!appeared_) {
    appeared_ = true;
    handleAppear();
  }
}

void PanoSceneView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  sphere_->setGeometry(rect());
  placeControls();
}

void PanoSceneView::placeControls() {
  if (!controls_) return;
  // A view 600 wide gives controls of 560 at x 20, one of 1000 gives 560 at x 220; below 40 the
  // width stops at 0 instead of going negative.
  const int width = std::min(kControlsMaximumWidth, std::max(0, this->width() - 2 * kControlsSideMargin));
  const int height = controls_->sizeHint().height();
  controls_->setGeometry((this->width() - width) / 2, this->height() - kControlsBottomMargin - height,
                         width, height);
  controls_->raise();
}

void PanoSceneView::setControlsVisible(bool visible) {
  areVideoControlsVisible_ = visible;
  if (controls_) {
    controls_->setVisible(visible);
    if (visible) placeControls();
  }
}

// The translation counts from the press, not from the last move, so each look is worked out afresh
// from the settled one; storing it here would add the same distance again with every move.
void PanoSceneView::handleDragChanged(QPointF translation) {
  sphere_->setLook(lookAfterDrag(settled_, translation.x(), translation.y()));
}

void PanoSceneView::handleDragEnded(QPointF translation) {
  settled_ = lookAfterDrag(settled_, translation.x(), translation.y());
  sphere_->setLook(settled_);
}

void PanoSceneView::handleTap() {
  if (!videoPlaybackController()) return;
  if (!areVideoControlsVisible_) {
    setControlsVisible(true);
    scheduleControlsAutoHide();
  } else {
    hideVideoControls();
  }
}

void PanoSceneView::handleAppear() {
  sphere_->setLook(settled_);
  if (PanoVideoPlaybackController* controller = videoPlaybackController()) {
    // Playback starts before the auto-hide is scheduled, since scheduling does nothing while the
    // controller is not playing.
    controller->play();
    setControlsVisible(true);
    scheduleControlsAutoHide();
  }
}

void PanoSceneView::handleDisappear() {
  if (disappeared_) return;
  // Set before the work below, so a repeated call, the destructor's included, returns at once.
  disappeared_ = true;
  autoHide_->cancel();
  if (PanoVideoPlaybackController* controller = videoPlaybackController()) controller->pause();
  tearDownPanoScene(package_, *sphere_);
}

void PanoSceneView::handlePlayingChanged(bool playing) {
  if (playing) {
    scheduleControlsAutoHide();
  } else {
    autoHide_->cancel();
  }
}

void PanoSceneView::revealVideoControls() {
  setControlsVisible(true);
  scheduleControlsAutoHide();
}

void PanoSceneView::setVideoScrubbing(bool scrubbing) {
  // The flag changes before the timer is touched: scheduling reads it, and a stale true at the end
  // of a scrub would leave the controls up.
  isScrubbingVideoControls_ = scrubbing;
  setControlsVisible(true);
  if (scrubbing) {
    autoHide_->cancel();
  } else {
    scheduleControlsAutoHide();
  }
}

void PanoSceneView::hideVideoControls() {
  autoHide_->cancel();
  setControlsVisible(false);
}

// The one place that starts the timer. It cancels first, so each call begins a full delay again,
// and a call that finds no video, hidden controls, a pause or a scrub leaves nothing pending.
// Callers must therefore update that state before they call.
void PanoSceneView::scheduleControlsAutoHide() {
  autoHide_->cancel();
  PanoVideoPlaybackController* controller = videoPlaybackController();
  if (!controller || !areVideoControlsVisible_ || !controller->isPlaying() ||
      isScrubbingVideoControls_) {
    return;
  }
  autoHide_->start(controlsAutoHideDelay, [this] { hideControlsIfStillPlaying(); });
}

// Checks playback and scrubbing again when the delay has passed, as the state at scheduling time
// may no longer hold.
void PanoSceneView::hideControlsIfStillPlaying() {
  PanoVideoPlaybackController* controller = videoPlaybackController();
  if (controller && controller->isPlaying() && !isScrubbingVideoControls_) setControlsVisible(false);
}

void PanoSceneView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  dragStart_ = event->position();
  dragMovedFar_ = false;
  handleDragChanged({0, 0});
}

void PanoSceneView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragStart_) return;
  const QPointF translation = event->position() - *dragStart_;
  // Stays set until the next press, so a drag that goes out and comes back to its start is not
  // taken for a tap.
  if (translation.manhattanLength() >= QApplication::startDragDistance()) dragMovedFar_ = true;
  handleDragChanged(translation);
}

void PanoSceneView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !dragStart_) return;
  const QPointF translation = event->position() - *dragStart_;
  dragStart_.reset();
  handleDragEnded(translation);
  // A press that stayed in place is also a tap.
  if (!dragMovedFar_ && translation.manhattanLength() < QApplication::startDragDistance()) handleTap();
}

}  // namespace nimbrel::viewers
