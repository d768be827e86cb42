/*
 * Builds the options menu and keeps the values chosen in it. A pick runs a private setter or
 * setCameraMode, which drops an unchanged value, stores a new one and then calls the matching
 * callback, so the getters already give the new value inside it. Callbacks left empty are skipped.
 * Check marks follow the user's picks by themselves; syncChecks covers what Qt does not update,
 * the scale line and a camera mode set from code.
 */
#include "app/viewers/splat/controls_overlay.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include "app/viewers/splat/controls_help_card.h"
#include "app/viewers/splat/viewer_texts.h"

namespace nimbrel {
namespace {

// The state is set before the caller connects a signal, so starting values report nothing. In a
// group, which is exclusive by default, checking one item unchecks the others; without a group the
// item toggles alone.
QAction* checkable(QMenu* menu, QActionGroup* group, const QString& text, bool checked) {
  QAction* action = menu->addAction(text);
  action->setCheckable(true);
  action->setChecked(checked);
  if (group) group->addAction(action);
  return action;
}

}  // namespace

ControlsOverlay::ControlsOverlay(ControlsOverlayCallbacks callbacks, bool initialFlipCoordinates,
                                 float initialSceneScale, CameraRotationMode cameraMode, QWidget* parent)
    : QWidget(parent),
      callbacks_(std::move(callbacks)),
      flipCoordinates_(initialFlipCoordinates),
      sceneScaleValue_(clampedViewerScale(initialSceneScale)),
      cameraMode_(cameraMode) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addStretch(1);
  heldNote_ = new QLabel(this);
  heldNote_->setObjectName("heldBelowLevel");
  heldNote_->setStyleSheet(
      "#heldBelowLevel { color: white; background: rgba(60, 60, 66, 200); border-radius: 8px; padding: 4px 8px; }");
  heldNote_->hide();
  layout->addWidget(heldNote_, 0, Qt::AlignVCenter);
  button_ = new QToolButton(this);
  button_->setText(QString::fromUtf8("\u2026"));
  button_->setAccessibleName("Viewer Options");
  button_->setPopupMode(QToolButton::InstantPopup);
  button_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // 30 plus an 18 px border on both sides is 66; the radius of 33 in the style sheet is half of
  // that, which makes the button round.
  button_->setFixedSize(30 + 2 * 18, 30 + 2 * 18);
  button_->setStyleSheet(
      "QToolButton { color: white; font-size: 17pt; font-weight: 600; border: 18px solid transparent;"
      " border-radius: 33px; background: rgba(60, 60, 66, 200); }"
      "QToolButton::menu-indicator { image: none; width: 0; }");
  layout->addWidget(button_);

  menu_ = new QMenu(button_);
  QMenu* quality = menu_->addMenu("Quality");
  auto* qualityGroup = new QActionGroup(quality);
  for (int level = 1; level <= 5; ++level) {
    connect(checkable(quality, qualityGroup, QString::number(level), level == quality_), &QAction::triggered, this,
            [this, level] { setQuality(level); });
  }
  QMenu* scale = menu_->addMenu("Scene Scale");
  // A disabled line that only shows the value; syncChecks fills in its text. The steps below carry
  // no check marks, as the starting scale need not be one of them.
  currentScale_ = scale->addAction(QString());
  currentScale_->setEnabled(false);
  for (const float step : kSceneScaleSteps) {
    connect(scale->addAction(sceneScaleText(step) + "x"), &QAction::triggered, this,
            [this, step] { setSceneScale(step); });
  }
  QMenu* sky = menu_->addMenu("Sky Box");
  auto* skyGroup = new QActionGroup(sky);
  const std::pair<SkyBoxMode, const char*> skies[] = {{SkyBoxMode::automatic, "Auto"},
                                                      {SkyBoxMode::on, "On"},
                                                      {SkyBoxMode::off, "Off"},
                                                      {SkyBoxMode::blueSky, "Blue Sky"}};
  // The lambda copies mode under its own name because C++17 does not let it capture a structured
  // binding directly.
  for (const auto& [mode, text] : skies) {
    connect(checkable(sky, skyGroup, text, mode == sphereMode_), &QAction::triggered, this,
            [this, mode = mode] { setSphereMode(mode); });
  }
  QMenu* camera = menu_->addMenu("Camera Mode");
  auto* cameraGroup = new QActionGroup(camera);
  const std::pair<CameraRotationMode, const char*> modes[] = {{CameraRotationMode::orbit, "Orbit"},
                                                             {CameraRotationMode::headTurn, "Head-turn"}};
  for (const auto& [mode, text] : modes) {
    connect(checkable(camera, cameraGroup, text, mode == cameraMode_), &QAction::triggered, this,
            [this, mode = mode] { setCameraMode(mode); });
  }
  // toggled carries the new state; unlike triggered, it also fires when code changes the check.
  connect(checkable(menu_, nullptr, "Point Cloud", forcePoint_), &QAction::toggled, this,
          [this](bool on) { setForcePoint(on); });
  connect(checkable(menu_, nullptr, "Flip Coordinates", flipCoordinates_), &QAction::toggled, this,
          [this](bool on) { setFlipCoordinates(on); });
  connect(menu_->addAction("Show Controls"), &QAction::triggered, this, [this] {
    makeHelpCard();
    help_->show();
    help_->raise();
  });
  button_->setMenu(menu_);
  syncChecks();
}

ControlsOverlay::~ControlsOverlay() {
  // A card inside the overlay goes with the overlay's children; one in the parent has to be
  // deleted here. If the parent deleted it first, the QPointer is already null.
  if (help_ && help_->parent() != this) delete help_;
}

void ControlsOverlay::makeHelpCard() {
  if (help_) return;
  help_ = new ControlsHelpCard(parentWidget() ? parentWidget() : this);
  help_->hide();
  // Called when the card exists but is still hidden, so the screen can place it before Show
  // Controls shows it.
  if (callbacks_.onHelpCardMade) callbacks_.onHelpCardMade();
}

bool ControlsOverlay::isShowingControls() const { return help_ && help_->isVisible(); }

// Descends one menu per text: for {"Quality", "5"} it finds the Quality submenu, then 5 inside it.
// An empty path, an unknown text, or a further text after an item without a submenu gives null.
QAction* ControlsOverlay::action(const QStringList& path) const {
  const QMenu* menu = menu_;
  QAction* found = nullptr;
  for (const QString& text : path) {
    if (!menu) return nullptr;
    found = nullptr;
    for (QAction* a : menu->actions()) {
      const QString own = a->menu() ? a->menu()->title() : a->text();
      if (own == text) found = a;
    }
    if (!found) return nullptr;
    menu = found->menu();
  }
  return found;
}

void ControlsOverlay::setHeldBelowLevel(bool held) {
  heldBelowLevel_ = held;
  heldNote_->setText(heldBelowLevelText(quality_));
  heldNote_->setVisible(held);
}

void ControlsOverlay::setQuality(int level) {
  if (level == quality_) return;
  quality_ = level;
  heldNote_->setText(heldBelowLevelText(quality_));
  if (callbacks_.onQualityChanged) callbacks_.onQualityChanged(level);
}

void ControlsOverlay::setSphereMode(SkyBoxMode mode) {
  if (mode == sphereMode_) return;
  sphereMode_ = mode;
  if (callbacks_.onSphereChanged) callbacks_.onSphereChanged(mode);
}

// Reached from code as well as from the menu, so the check mark is moved here. setChecked emits
// toggled but not triggered, so the menu's connection does not call this again.
void ControlsOverlay::setCameraMode(CameraRotationMode mode) {
  if (mode == cameraMode_) return;
  cameraMode_ = mode;
  syncChecks();
  if (callbacks_.onCameraModeChanged) callbacks_.onCameraModeChanged(mode);
}

void ControlsOverlay::setForcePoint(bool on) {
  if (on == forcePoint_) return;
  forcePoint_ = on;
  if (callbacks_.onForcePointChanged) callbacks_.onForcePointChanged(!on);
}

void ControlsOverlay::setFlipCoordinates(bool on) {
  if (on == flipCoordinates_) return;
  flipCoordinates_ = on;
  if (callbacks_.onFlipCoordinatesChanged) callbacks_.onFlipCoordinatesChanged(on);
}

void ControlsOverlay::setSceneScale(float step) {
  const float value = roundedScaleStep(step);
  if (value == sceneScaleValue_) return;
  sceneScaleValue_ = value;
  syncChecks();
  if (callbacks_.onSceneScaleChanged) callbacks_.onSceneScaleChanged(value);
}

void ControlsOverlay::syncChecks() {
  currentScale_->setText("Current: " + sceneScaleText(sceneScaleValue_) + "x");
  // These texts must match the constructor's; otherwise action returns null and the mark stays
  // where it was.
  if (QAction* a = action({"Camera Mode", cameraMode_ == CameraRotationMode::orbit ? "Orbit" : "Head-turn"})) {
    a->setChecked(true);
  }
}

}  // namespace nimbrel
