// The option popovers of the step sections: structure-from-motion, splat training and image
// preparation, and the two help buttons inside them. Every control binds a setting of the
// window's workspace model directly, shows only while the model's availability predicates allow,
// and follows the model's changes while the popover is open; the popovers own no settings. While
// a workspace step runs the controls show their values but take no change (the preparation
// popover's title and its help stay usable).
//
// The sections open them from their gears, either as a gear's popover content or with the
// `show...OptionsPopover` calls below an anchor.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QWidget>

#include "app/model/nimbrel_studio_model.h"
#include "app/shell/sections/step_header.h"

class QFormLayout;

namespace nimbrel::shell {

class KeyboardSteppingSecondsField;
class MemoryEstimateView;
class OrvaneImageResolutionLimitControl;
class SphericalFramesPerSecondControl;
class SphericalVideoResolutionControl;
class SplatMaxSplatsControl;
class StandardVideoFramesPerSecondControl;
class StandardVideoResolutionControl;
class SuperUserDurationLimitControl;

class SphericalColmapMaxHelpButton : public HelpPopoverButton {
  Q_OBJECT
 public:
  explicit SphericalColmapMaxHelpButton(QWidget* parent = nullptr);
};

class ExtractionOptionsHelpButton : public HelpPopoverButton {
  Q_OBJECT
 public:
  explicit ExtractionOptionsHelpButton(QWidget* parent = nullptr);
};

class SfMOptionsPopover : public QWidget {
  Q_OBJECT
 public:
  SfMOptionsPopover(model::NimbrelStudioModel& appModel, QWidget* parent = nullptr);
  QCheckBox* maxToggle() const { return max_; }
  SphericalColmapMaxHelpButton* maxHelpButton() const { return maxHelp_; }
  QCheckBox* globalMappingToggle() const { return globalMapping_; }
  // The note under "Global Mapping" when the found COLMAP cannot run it (hidden otherwise).
  QLabel* globalMappingNote() const { return globalMappingNote_; }
  QCheckBox* maskInSfMToggle() const { return maskInSfM_; }
  QCheckBox* highFeatureSensitivityToggle() const { return highSensitivity_; }
  QCheckBox* exhaustiveMatchingToggle() const { return exhaustive_; }
  QWidget* maxRow() const { return maxRow_; }

 private:
  void refresh();
  model::NimbrelStudioModel& appModel_;
  QWidget* maxRow_;
  QCheckBox* max_;
  SphericalColmapMaxHelpButton* maxHelp_;
  QCheckBox* globalMapping_;
  QLabel* globalMappingNote_;
  QCheckBox* maskInSfM_;
  QCheckBox* highSensitivity_;
  QCheckBox* exhaustive_;
};

class SplatOptionsPopover : public QWidget {
  Q_OBJECT
 public:
  SplatOptionsPopover(model::NimbrelStudioModel& appModel, QWidget* parent = nullptr);
  OrvaneImageResolutionLimitControl* imageSizeControl() const { return imageSize_; }
  SplatMaxSplatsControl* maxSplatsControl() const { return maxSplats_; }
  MemoryEstimateView* memoryEstimateView() const { return estimate_; }
  bool isRowShown(QWidget* control) const;

 private:
  void refresh();
  model::NimbrelStudioModel& appModel_;
  QFormLayout* form_;
  OrvaneImageResolutionLimitControl* imageSize_;
  SplatMaxSplatsControl* maxSplats_;
  MemoryEstimateView* estimate_;
};

class ExtractionOptionsPopover : public QWidget {
  Q_OBJECT
 public:
  ExtractionOptionsPopover(model::NimbrelStudioModel& appModel, QWidget* parent = nullptr);
  ExtractionOptionsHelpButton* helpButton() const { return help_; }
  // The preparation controls, disabled together while a step runs.
  QWidget* controls() const { return controls_; }
  StandardVideoResolutionControl* standardResolutionControl() const { return standardResolution_; }
  StandardVideoFramesPerSecondControl* standardFramesPerSecondControl() const { return standardFps_; }
  SphericalVideoResolutionControl* sphericalResolutionControl() const { return sphericalResolution_; }
  SphericalFramesPerSecondControl* sphericalFramesPerSecondControl() const { return sphericalFps_; }
  SuperUserDurationLimitControl* durationLimitControl() const { return durationLimit_; }
  QLabel* estimateLabel() const { return estimate_; }
  bool isRowShown(QWidget* control) const;

 private:
  void refresh();
  model::NimbrelStudioModel& appModel_;
  ExtractionOptionsHelpButton* help_;
  QWidget* controls_;
  QFormLayout* form_;
  StandardVideoResolutionControl* standardResolution_;
  StandardVideoFramesPerSecondControl* standardFps_;
  SphericalVideoResolutionControl* sphericalResolution_;
  SphericalFramesPerSecondControl* sphericalFps_;
  SuperUserDurationLimitControl* durationLimit_;
  QLabel* estimate_;
};

// The popovers as a gear's content (made afresh each time the popover opens).
PopoverContent sfmOptionsPopoverContent(model::NimbrelStudioModel& appModel);
PopoverContent splatOptionsPopoverContent(model::NimbrelStudioModel& appModel);
PopoverContent extractionOptionsPopoverContent(model::NimbrelStudioModel& appModel);

// Opens the popover below `anchor`; it deletes itself once closed (a click outside closes it).
AnchoredPopover* showSfMOptionsPopover(QWidget* anchor, model::NimbrelStudioModel& appModel);
AnchoredPopover* showSplatOptionsPopover(QWidget* anchor, model::NimbrelStudioModel& appModel);
AnchoredPopover* showExtractionOptionsPopover(QWidget* anchor, model::NimbrelStudioModel& appModel);

}  // namespace nimbrel::shell
