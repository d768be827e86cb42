// One 360 photo or video seen from inside the sphere: dragging looks around, and a video gets its
// playback controls, which hide themselves 2.5 s after playback starts unless the user is
// touching them, scrubbing or has paused. The view owns its scene, its video controller and their
// teardown; a caller gives it the inspected asset and nothing else.
#pragma once

#include <QPoint>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "app/viewers/panorama/pano_asset.h"
#include "app/viewers/panorama/pano_camera.h"
#include "app/viewers/panorama/pano_single_shot.h"
#include "app/viewers/panorama/pano_video_playback_controller.h"

namespace nimbrel::viewers {

class PanoSphereView;
class PanoVideoControlsOverlay;

// What the sphere shows: the picture of a photo, or the controller of a video (whose texture
// follows its frames).
struct PanoScenePackage {
  QImage image;
  std::unique_ptr<PanoVideoPlaybackController> videoPlaybackController;
};

// How a scene view makes its controller and its auto-hide timer; the defaults are the app's
// (Qt Multimedia, a Qt timer), tests pass fakes.
struct PanoSceneViewSeams {
  std::function<std::unique_ptr<PanoVideoPlaybackController>(const PanoAsset&)> makeController;
  std::function<std::unique_ptr<PanoSingleShot>()> makeAutoHideTimer;
};

PanoScenePackage makePanoScenePackage(const PanoAsset& asset,
                                      const PanoSceneViewSeams& seams = {});

class PanoSceneView : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::nanoseconds controlsAutoHideDelay{2'500'000'000};

  explicit PanoSceneView(const PanoAsset& asset, QWidget* parent = nullptr);
  PanoSceneView(const PanoAsset& asset, PanoSceneViewSeams seams, QWidget* parent = nullptr);
  ~PanoSceneView() override;  // the view going away: handleDisappear() if it has not run

  PanoVideoPlaybackController* videoPlaybackController() const {
    return package_.videoPlaybackController.get();
  }
  PanoSphereView* sphereView() const { return sphere_; }
  PanoVideoControlsOverlay* controlsOverlay() const { return controls_; }
  bool areVideoControlsVisible() const { return areVideoControlsVisible_; }
  bool isScrubbingVideoControls() const { return isScrubbingVideoControls_; }
  PanoLook settledLook() const { return settled_; }
  bool isControlsAutoHidePending() const { return autoHide_->isPending(); }

  void handleDragChanged(QPointF translation);
  void handleDragEnded(QPointF translation);
  void handleTap();
  void handleAppear();
  // Pauses and tears the scene down; the view shows black afterwards. Runs once; a host calls it
  // when it takes the view off screen for good (closing, not minimising).
  void handleDisappear();
  void handlePlayingChanged(bool playing);
  void revealVideoControls();
  void setVideoScrubbing(bool scrubbing);
  void hideVideoControls();
  void scheduleControlsAutoHide();
  void hideControlsIfStillPlaying();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void setControlsVisible(bool visible);
  void placeControls();

  PanoAsset asset_;
  PanoScenePackage package_;
  std::unique_ptr<PanoSingleShot> autoHide_;
  PanoSphereView* sphere_ = nullptr;
  PanoVideoControlsOverlay* controls_ = nullptr;
  PanoLook settled_;
  bool areVideoControlsVisible_ = true;
  bool isScrubbingVideoControls_ = false;
  bool appeared_ = false;
  bool disappeared_ = false;
  std::optional<QPointF> dragStart_;
  bool dragMovedFar_ = false;
};

// Releases what a scene holds: the controller's player, the sphere's texture.
void tearDownPanoScene(PanoScenePackage& package, PanoSphereView& sphere);

}  // namespace nimbrel::viewers
