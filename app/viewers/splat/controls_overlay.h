// The splat viewer's one on-screen control: a round menu button whose menu sets quality, scene
// scale, sky, camera mode, the point-cloud look and the coordinate flip, and opens the help card.
// It keeps the chosen values and reports each change (never a re-pick of the same value) through
// its callbacks; the screen turns them into renderer calls.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "app/renderer/camera.h"
#include "app/renderer/renderer_settings.h"
#include "app/viewers/splat/controls_help_card.h"

class QAction;
class QLabel;
class QMenu;
class QToolButton;

namespace nimbrel {


struct ControlsOverlayCallbacks {
  std::function<void(int)> onQualityChanged;
  std::function<void(SkyBoxMode)> onSphereChanged;
  std::function<void(bool)> onForcePointChanged;  // the negation of the Point Cloud toggle
  std::function<void(bool)> onFlipCoordinatesChanged;
  std::function<void(CameraRotationMode)> onCameraModeChanged;
  std::function<void(float)> onSceneScaleChanged;
  // The help card was made (see makeHelpCard): the screen places it.
  std::function<void()> onHelpCardMade;
};

inline constexpr float kSceneScaleSteps[] = {0.1f, 0.5f, 1, 2, 4, 6, 8, 10};

class ControlsOverlay : public QWidget {
 public:
  // Starts at quality 3, sky Auto, Point Cloud off, the given flip and scale (clamped), the
  // help card hidden; nothing is reported for these.
  ControlsOverlay(ControlsOverlayCallbacks callbacks, bool initialFlipCoordinates, float initialSceneScale,
                  CameraRotationMode cameraMode, QWidget* parent = nullptr);
  // The help card lives in the parent (to float over the whole view); it goes with the overlay.
  ~ControlsOverlay() override;

  int quality() const { return quality_; }
  SkyBoxMode sphereMode() const { return sphereMode_; }
  bool forcePoint() const { return forcePoint_; }
  bool flipCoordinates() const { return flipCoordinates_; }
  float sceneScaleValue() const { return sceneScaleValue_; }
  CameraRotationMode cameraMode() const { return cameraMode_; }
  bool isShowingControls() const;

  // The screen's side of the camera-mode binding (after a load picks the mode): reported like a
  // pick from the menu when it changes.
  void setCameraMode(CameraRotationMode mode);

  // The note beside the button while this machine holds the picture below the chosen level
  // (hidden otherwise); it names the level chosen. The screen places the overlay again after it.
  void setHeldBelowLevel(bool held);
  QLabel* heldNote() const { return heldNote_; }

  QToolButton* menuButton() const { return button_; }
  QMenu* menu() const { return menu_; }
  // The menu's item by its text path, e.g. {"Quality", "5"}; none when there is no such item.
  QAction* action(const QStringList& path) const;
  // Null until made. The card is most of the overlay's making (Qt's first style sheets and fonts
  // of the process), so the screen makes it as a UI-thread task of its own; showing the controls
  // makes it when that has not happened yet. Hidden when made; a second call does nothing.
  ControlsHelpCard* helpCard() const { return help_; }
  void makeHelpCard();

 private:
  void setQuality(int level);
  void setSphereMode(SkyBoxMode mode);
  void setForcePoint(bool on);
  void setFlipCoordinates(bool on);
  void setSceneScale(float step);
  void syncChecks();

  ControlsOverlayCallbacks callbacks_;
  int quality_ = 3;
  SkyBoxMode sphereMode_ = SkyBoxMode::automatic;
  bool forcePoint_ = false;
  bool flipCoordinates_ = false;
  float sceneScaleValue_ = 1.0f;
  CameraRotationMode cameraMode_ = CameraRotationMode::orbit;
  bool heldBelowLevel_ = false;
  QLabel* heldNote_ = nullptr;
  QToolButton* button_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* currentScale_ = nullptr;
  QPointer<ControlsHelpCard> help_;
};

}  // namespace nimbrel
