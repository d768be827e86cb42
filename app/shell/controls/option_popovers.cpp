/*
 * Builds three option popovers, each a fixed-width column of controls that mirror the workspace
 * model. Each constructor creates its rows, connects the model's change signals to the popover's
 * own refresh(), and calls refresh() once for the first state. An edit goes through a setting
 * binding into the model, and the resulting signal brings the new state back to the widgets. When
 * rows appear or vanish, refresh() also resizes the popover window if it is on screen. The
 * functions at the end wrap each popover as content for a gear or open it directly below an
 * anchor.
 */
#include "app/shell/controls/option_popovers.h"

#include <array>
#include <initializer_list>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/shell/controls/duration_limit_control.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/controls/splat_limit_controls.h"
#include "app/shell/controls/setting_binding.h"
#include "app/shell/controls/video_extraction_controls.h"

namespace nimbrel::shell {

namespace {

using model::NimbrelStudioModel;
using records::WorkspaceSettings;
using ModelSignal = void (NimbrelStudioModel::*)();

// The frame every popover shares: a column, leading-aligned, spacing 9, padded 14, of fixed width,
// in the body font.
QVBoxLayout* makePopoverColumn(QWidget* popover, int width) {
  popover->setFont(shellFont(ShellFont::body));
  // Only the width is fixed; the height follows the rows, which is what lets fitOpenPopover()
  // resize an open popover. With the side margins, a width of 260 leaves 260 - 2 * 14 = 232 for
  // the controls, and 300 leaves 272.
  popover->setFixedWidth(width);
  auto* column = new QVBoxLayout(popover);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(9);
  column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  return column;
}

QLabel* makeTitle(const QString& text, QWidget* parent) {
  auto* title = new QLabel(text, parent);
  title->setFont(shellFont(ShellFont::headline));
  return title;
}

// The form is returned without a parent, so the caller has to install it with addLayout() or
// setLayout(), which then takes ownership.
QFormLayout* makeForm() {
  auto* form = new QFormLayout;
  form->setContentsMargins(0, 0, 0, 0);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  form->setVerticalSpacing(9);
  return form;
}

QCheckBox* makeToggle(const QString& title, const QString& help, QWidget* parent) {
  auto* toggle = new QCheckBox(title, parent);
  toggle->setToolTip(help);
  return toggle;
}

// Runs `refresh` after every model change in `signals`, while `popover` lives.
template <class Refresh>
void follow(NimbrelStudioModel& appModel, QWidget* popover, std::initializer_list<ModelSignal> changes,
            Refresh refresh) {
  // The popover is the context object of each connection, so Qt drops them all when it is
  // destroyed and a `refresh` that captures the popover's `this` cannot run afterwards.
  for (ModelSignal change : changes) QObject::connect(&appModel, change, popover, refresh);
}

// Shows or hides a form row; answers whether that changed anything.
bool showRow(QFormLayout* form, QWidget* field, bool shown) {
  // isHidden() reports the widget's own hidden state, not whether it is on screen. isVisible()
  // would be false for every row until the popover is shown, and the comparison below would then
  // report changes that did not happen.
  const bool wasShown = !field->isHidden();
  form->setRowVisible(field, shown);
  return wasShown != shown;
}

// A popover already on screen takes the size of its changed rows.
void fitOpenPopover(QWidget* content) {
  // A popover without a parent is its own window and is left alone. While showPopover() is still
  // building the content the window is not visible yet, so the refresh() in the constructor
  // resizes nothing.
  QWidget* window = content->window();
  if (window != content && window->isVisible()) window->adjustSize();
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Builds the content with the new popover as its parent, then presents it. The returned pointer
// dangles once the popover has closed and deleted itself, so a caller that keeps it needs a
// QPointer.
AnchoredPopover* showPopover(QWidget* anchor, const PopoverContent& content) {
  auto* popover = new AnchoredPopover(anchor);
  // The handler runs on behalf of the popover that is closing, so deletion waits for the event
  // loop instead of destroying the object under its own call.
  popover->setOnClosed([popover] { popover->deleteLater(); });
  popover->present(content(popover));
  return popover;
}

}  // namespace

SphericalColmapMaxHelpButton::SphericalColmapMaxHelpButton(QWidget* parent)
    : HelpPopoverButton(QStringLiteral("About 360 COLMAP Max"), 320, true, parent) {
  setParagraphs({QStringLiteral("Max removes the default 360 COLMAP caps."),
                 QStringLiteral("This can preserve more detail, but may run longer and use more memory.")});
}

ExtractionOptionsHelpButton::ExtractionOptionsHelpButton(QWidget* parent)
    : HelpPopoverButton(QStringLiteral("About prepare image options"), 360, true, parent) {
  // The figures in these paragraphs are plain text, not read from the model, so a change to the
  // limits has to be repeated here by hand.
  setParagraphs({
      QStringLiteral("Standard videos use 3, 4, or 5 FPS, save JPEG frames at 1024px or 2048px, and use the "
                     "shortest of the image budget or 30 minutes."),
      QStringLiteral("Standard video budgets are 10,000 frames at 1024px or 5,000 frames at 2048px."),
      QStringLiteral("360 videos use 1024 or 1600 square views at 2-4 FPS. Limits are 14,400 total images at "
                     "1024, or 7,200 at 1600."),
      QStringLiteral("Image folders are capped by the largest image: >=3840px uses 1,000 images, >=2048px uses "
                     "2,000, >=1920px uses 4,000, and lower uses 5,000."),
  });
}

SfMOptionsPopover::SfMOptionsPopover(NimbrelStudioModel& appModel, QWidget* parent)
    : QWidget(parent), appModel_(appModel) {
  QVBoxLayout* column = makePopoverColumn(this, 260);
  column->addWidget(makeTitle(QStringLiteral("SFM Options"), this));

  // The toggle and its help button share one row widget, so refresh() shows or hides both with a
  // single call.
  maxRow_ = new QWidget(this);
  auto* maxLayout = new QHBoxLayout(maxRow_);
  maxLayout->setContentsMargins(0, 0, 0, 0);
  maxLayout->setSpacing(6);
  max_ = makeToggle(QStringLiteral("Max"),
                    QStringLiteral("Run 360 COLMAP without the default SIFT feature and global-mapper track caps"),
                    maxRow_);
  maxHelp_ = new SphericalColmapMaxHelpButton(maxRow_);
  maxLayout->addWidget(max_, 0, Qt::AlignVCenter);
  maxLayout->addWidget(maxHelp_, 0, Qt::AlignVCenter);
  maxLayout->addStretch(1);
  column->addWidget(maxRow_);

  globalMapping_ = makeToggle(QStringLiteral("Global Mapping"),
                              QStringLiteral("Try COLMAP global_mapper before falling back to mapper"), this);
  maskInSfM_ = makeToggle(QStringLiteral("Mask in SFM"),
                          QStringLiteral("Use generated masks during COLMAP feature extraction. Masks are still "
                                         "passed to Orvane when this is off."),
                          this);
  highSensitivity_ = makeToggle(QStringLiteral("High Feature Sensitivity"),
                                QStringLiteral("Use more COLMAP SIFT features for video-derived input. This can "
                                               "improve matching but may use significantly more RAM."),
                                this);
  exhaustive_ = makeToggle(QStringLiteral("Exhaustive Matching"),
                           QStringLiteral("Use exhaustive matching for regular video input"), this);
  // Said where the option is: with a COLMAP that has no global mapper the run takes the
  // incremental mapper whatever the toggle says.
  globalMappingNote_ = new QLabel(this);
  globalMappingNote_->setObjectName(QStringLiteral("globalMappingNote"));
  globalMappingNote_->setFont(shellFont(ShellFont::caption));
  globalMappingNote_->setToolTip(
      QStringLiteral("The found COLMAP has no global_mapper, so the incremental mapper runs."));
  setTextColor(globalMappingNote_, secondaryColor(palette()));
  // The order of these calls sets the order on screen: the note has to follow its toggle directly
  // to read as belonging to it.
  column->addWidget(globalMapping_);
  column->addWidget(globalMappingNote_);
  for (QCheckBox* toggle : {maskInSfM_, highSensitivity_, exhaustive_}) column->addWidget(toggle);

  // The bindings carry clicks into the model; the opposite direction, from model to checkbox, is
  // the work of refresh().
  bindToggle(max_, appModel_, &WorkspaceSettings::sphericalColmapMaxEnabled);
  bindToggle(globalMapping_, appModel_, &WorkspaceSettings::useGlobalMapping);
  bindToggle(maskInSfM_, appModel_, &WorkspaceSettings::maskInSfM);
  bindToggle(highSensitivity_, appModel_, &WorkspaceSettings::useHighFeatureSensitivity);
  bindToggle(exhaustive_, appModel_, &WorkspaceSettings::useExhaustiveMatching);
  // Each signal feeds a part of refresh(): the input signals decide which rows apply, the settings
  // signal the check marks, the tasks signal whether the popover is enabled, and the capabilities
  // signal the note.
  follow(appModel_, this,
         {&NimbrelStudioModel::inputPathChanged, &NimbrelStudioModel::inputAnalysisChanged,
          &NimbrelStudioModel::workspaceSettingsChanged, &NimbrelStudioModel::workspaceTasksChanged,
          &NimbrelStudioModel::colmapCapabilitiesChanged},
         [this] { refresh(); });
  // The connections react only to later changes, so the present state has to be read once here.
  refresh();
}

// Reads everything again from the model, whichever signal fired, so it can run any number of times
// and in any order of signals.
void SfMOptionsPopover::refresh() {
  // Lists just the rows this method may hide; Global Mapping and Mask in SFM stay shown. Going
  // from a standard video to an image folder turns {false, true, true, false} into {false, false,
  // true, false}, which differs and triggers one resize at the end. A new optional row must be
  // added here too, or the open popover will not adapt to it.
  auto shownRows = [this] {
    return std::array{!maxRow_->isHidden(), !highSensitivity_->isHidden(), !exhaustive_->isHidden(),
                      !globalMappingNote_->isHidden()};
  };
  const auto visibilityBefore = shownRows();
  maxRow_->setVisible(appModel_.isSphericalColmapMaxAvailable());
  highSensitivity_->setVisible(appModel_.isHighFeatureSensitivityAvailable());
  exhaustive_->setVisible(appModel_.isExhaustiveMatchingAvailable());
  // After a click the box already matches the model, and setChecked() with an unchanged value
  // emits no toggled signal, so the round from click to model to refresh() ends here.
  max_->setChecked(appModel_.workspaceSettings().sphericalColmapMaxEnabled);
  globalMapping_->setChecked(appModel_.workspaceSettings().useGlobalMapping);
  // The setting keeps its value for a later COLMAP that has the command; until then it cannot
  // be changed to any effect.
  const auto& capabilities = appModel_.colmapCapabilities();
  // Capabilities that are not known yet give no note, so the toggle stays usable until a COLMAP is
  // known to lack the command.
  const auto note = capabilities ? colmap::globalMappingUnavailableNote(*capabilities) : std::nullopt;
  globalMappingNote_->setText(note ? qs(*note) : QString());
  globalMappingNote_->setVisible(note.has_value());
  // This sets the toggle's own flag, apart from the popover-wide one below. Qt keeps a child that
  // was disabled itself disabled when its parent is enabled again, so the end of a run does not
  // unlock it.
  globalMapping_->setEnabled(!note);
  maskInSfM_->setChecked(appModel_.workspaceSettings().maskInSfM);
  highSensitivity_->setChecked(appModel_.workspaceSettings().useHighFeatureSensitivity);
  exhaustive_->setChecked(appModel_.workspaceSettings().useExhaustiveMatching);
  setEnabled(!appModel_.isAnyWorkspaceTaskRunning());
  if (visibilityBefore != shownRows()) fitOpenPopover(this);
}

SplatOptionsPopover::SplatOptionsPopover(NimbrelStudioModel& appModel, QWidget* parent)
    : QWidget(parent), appModel_(appModel) {
  QVBoxLayout* column = makePopoverColumn(this, 260);
  column->addWidget(makeTitle(QStringLiteral("Splat Options"), this));
  form_ = makeForm();
  // The controls get the popover as parent explicitly, because the form belongs to no widget until
  // addLayout() below.
  imageSize_ = new OrvaneImageResolutionLimitControl(this);
  maxSplats_ = new SplatMaxSplatsControl(this);
  form_->addRow(OrvaneImageResolutionLimitControl::labelText(), imageSize_);
  form_->addRow(SplatMaxSplatsControl::labelText(), maxSplats_);
  column->addLayout(form_);
  estimate_ = new MemoryEstimateView(this);
  column->addWidget(estimate_);
  follow(appModel_, this,
         {&NimbrelStudioModel::workspaceSettingsChanged, &NimbrelStudioModel::summaryChanged,
          &NimbrelStudioModel::workspaceTasksChanged},
         [this] { refresh(); });
  refresh();
}

// Relies on isHidden(), as showRow() does, so the answer is right even for a popover that has
// never been on screen.
bool SplatOptionsPopover::isRowShown(QWidget* control) const { return !control->isHidden(); }

void SplatOptionsPopover::refresh() {
  NimbrelStudioModel& m = appModel_;
  const bool changed = showRow(form_, imageSize_, m.workspaceSettings().superUserModeEnabled);
  // The inputs are set whether or not the row is shown, so a row that comes back already has the
  // current value.
  imageSize_->setInputs({bindSetting(m, &WorkspaceSettings::orvaneImageResolutionLimit)});
  maxSplats_->setInputs({bindSetting(m, &WorkspaceSettings::splatMaxSplats)});
  estimate_->setEstimate(m.splatMemoryEstimate());
  setEnabled(!m.isAnyWorkspaceTaskRunning());
  if (changed) fitOpenPopover(this);
}

ExtractionOptionsPopover::ExtractionOptionsPopover(NimbrelStudioModel& appModel, QWidget* parent)
    : QWidget(parent), appModel_(appModel) {
  QVBoxLayout* column = makePopoverColumn(this, 300);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  titleRow->addWidget(makeTitle(QStringLiteral("Prepare Images"), this), 0, Qt::AlignVCenter);
  help_ = new ExtractionOptionsHelpButton(this);
  titleRow->addWidget(help_, 0, Qt::AlignVCenter);
  titleRow->addStretch(1);
  column->addLayout(titleRow);

  // The form sits in a widget of its own, so that refresh() can disable the controls without
  // touching the help button in the title row.
  controls_ = new QWidget(this);
  form_ = makeForm();
  controls_->setLayout(form_);
  standardResolution_ = new StandardVideoResolutionControl(controls_);
  standardFps_ = new StandardVideoFramesPerSecondControl(controls_);
  sphericalResolution_ = new SphericalVideoResolutionControl(controls_);
  sphericalFps_ = new SphericalFramesPerSecondControl(controls_);
  durationLimit_ = new SuperUserDurationLimitControl(controls_);
  form_->addRow(StandardVideoResolutionControl::labelText(), standardResolution_);
  form_->addRow(StandardVideoFramesPerSecondControl::labelText(), standardFps_);
  form_->addRow(SphericalVideoResolutionControl::labelText(), sphericalResolution_);
  form_->addRow(SphericalFramesPerSecondControl::labelText(), sphericalFps_);
  form_->addRow(SuperUserDurationLimitControl::labelText(), durationLimit_);
  column->addWidget(controls_);

  estimate_ = new QLabel(this);
  estimate_->setFont(shellFont(ShellFont::caption));
  // The popover's width is fixed, so a long estimate has to wrap and grow downwards.
  estimate_->setWordWrap(true);
  // HexArgb keeps the alpha of the secondary colour; the default form of name() would drop it.
  estimate_->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryColor(palette()).name(QColor::HexArgb)));
  column->addWidget(estimate_);

  follow(appModel_, this,
         {&NimbrelStudioModel::inputPathChanged, &NimbrelStudioModel::inputAnalysisChanged,
          &NimbrelStudioModel::inputVideoDurationSecondsChanged,
          &NimbrelStudioModel::workspaceSettingsChanged, &NimbrelStudioModel::workspaceTasksChanged},
         [this] { refresh(); });
  refresh();
}

bool ExtractionOptionsPopover::isRowShown(QWidget* control) const { return !control->isHidden(); }

void ExtractionOptionsPopover::refresh() {
  NimbrelStudioModel& m = appModel_;
  using records::PreparedSphericalResolutionLimit;
  bool changed = false;
  // `|=` evaluates every showRow() call. A short-circuiting `||` would stop updating rows after
  // the first change. The standard and 360 pairs are independent, so a mixed folder holding a 360
  // video shows both.
  changed |= showRow(form_, standardResolution_, m.hasStandardVideoInput());
  changed |= showRow(form_, standardFps_, m.hasStandardVideoInput());
  changed |= showRow(form_, sphericalResolution_, m.isSphericalInput());
  changed |= showRow(form_, sphericalFps_, m.isSphericalInput());
  changed |= showRow(form_, durationLimit_, m.isVideoDurationCapAvailable());
  standardResolution_->setInputs(
      {bindSetting(m, &WorkspaceSettings::standardVideoFrameResolutionLimit), m.inputAnalysis().kind});
  standardFps_->setInputs({bindSetting(m, &WorkspaceSettings::standardVideoFramesPerSecond)});
  // The 768 size is not offered here.
  sphericalResolution_->setInputs(
      {bindSetting(m, &WorkspaceSettings::preparedSphericalResolutionLimit),
       {PreparedSphericalResolutionLimit::detail1024, PreparedSphericalResolutionLimit::full1600}});
  sphericalFps_->setInputs({bindSetting(m, &WorkspaceSettings::sphericalFramesPerSecond)});
  durationLimit_->setInputs(
      {bindSetting(m, &WorkspaceSettings::superUserVideoDurationLimitSeconds), m.maximumVideoDurationSeconds()});
  const std::optional<std::string> estimate = m.preparationTimeEstimateText();
  // The two sides are equal exactly when the label's visibility is about to flip: hidden with an
  // estimate (true == true), or shown without one (false == false). It must be tested before
  // setVisible() changes the state.
  if (estimate_->isHidden() == estimate.has_value()) changed = true;
  estimate_->setVisible(estimate.has_value());
  estimate_->setText(estimate ? qs(*estimate) : QString());
  controls_->setEnabled(!m.isAnyWorkspaceTaskRunning());
  if (changed) fitOpenPopover(this);
}

// The factory holds the model by reference, so the model must outlive both the factory and every
// popover made by it.
PopoverContent sfmOptionsPopoverContent(NimbrelStudioModel& appModel) {
  return [&appModel](QWidget* parent) -> QWidget* { return new SfMOptionsPopover(appModel, parent); };
}

PopoverContent splatOptionsPopoverContent(NimbrelStudioModel& appModel) {
  return [&appModel](QWidget* parent) -> QWidget* { return new SplatOptionsPopover(appModel, parent); };
}

PopoverContent extractionOptionsPopoverContent(NimbrelStudioModel& appModel) {
  return [&appModel](QWidget* parent) -> QWidget* { return new ExtractionOptionsPopover(appModel, parent); };
}

AnchoredPopover* showSfMOptionsPopover(QWidget* anchor, NimbrelStudioModel& appModel) {
  return showPopover(anchor, sfmOptionsPopoverContent(appModel));
}

AnchoredPopover* showSplatOptionsPopover(QWidget* anchor, NimbrelStudioModel& appModel) {
  return showPopover(anchor, splatOptionsPopoverContent(appModel));
}

AnchoredPopover* showExtractionOptionsPopover(QWidget* anchor, NimbrelStudioModel& appModel) {
  return showPopover(anchor, extractionOptionsPopoverContent(appModel));
}

}  // namespace nimbrel::shell
