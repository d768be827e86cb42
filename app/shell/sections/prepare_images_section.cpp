/*
 * Shows the first step of the reconstruction: mask choices, status, progress, and the buttons that
 * start and cancel the extraction. The constructor builds the widgets once; refresh() then copies
 * the model's state into them and decides which are visible. User input goes straight to the
 * model, whose stateChanged signal leads back to refresh() through a timer that merges bursts of
 * changes. Palette colors are handled apart from this, in paintSymbols().
 */
#include "app/shell/sections/prepare_images_section.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/model/nimbrel_studio_model.h"
#include "app/model/status_texts.h"
#include "app/shell/controls/setting_binding.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

namespace {

constexpr QColor green = systemGreen;
constexpr QColor red = systemRed;

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Adds copied images and extracted frames: 3 copied and 120 extracted give "123 images", 1 and 0
// give "1 image", and a sum of 0 gives "0 images". Without metadata there is no number to show,
// only "Images".
QString preparedImageCountText(const std::optional<records::ExtractionMetadata>& metadata) {
  if (!metadata) return QStringLiteral("Images");
  const long long count = static_cast<long long>(metadata->copiedImageCount + metadata->extractedFrameCount);
  return QString::number(count) + (count == 1 ? QStringLiteral(" image") : QStringLiteral(" images"));
}

PrepareImagesSection::PrepareImagesSection(model::NimbrelStudioModel& appModel, BoolBinding isShowingOptions,
                                           QWidget* parent)
    : StepSection(parent), model_(appModel), isShowingOptions_(std::move(isShowingOptions)) {
  setObjectName(QStringLiteral("prepareImagesSection"));
  header_ = new StepHeader(this);
  header_->setObjectName(QStringLiteral("prepareImagesHeader"));
  contentLayout()->addWidget(header_);

  maskBlock_ = new QWidget(this);
  maskBlock_->setObjectName(QStringLiteral("maskBlock"));
  auto* maskColumn = new QVBoxLayout(maskBlock_);
  maskColumn->setContentsMargins(0, 0, 0, 0);
  maskColumn->setSpacing(8);
  auto* maskRow = new QHBoxLayout;
  maskRow->setSpacing(12);
  maskRow->addWidget(new QLabel(QStringLiteral("Mask"), maskBlock_));
  people_ = new QCheckBox(QStringLiteral("People"), maskBlock_);
  background_ = new QCheckBox(QStringLiteral("Background"), maskBlock_);
  bottom_ = new QCheckBox(QStringLiteral("Bottom"), maskBlock_);
  for (QCheckBox* toggle : {people_, background_, bottom_}) maskRow->addWidget(toggle);
  maskHelp_ = new MaskHelpButton(maskBlock_);
  maskRow->addWidget(maskHelp_);
  maskRow->addStretch(1);
  maskColumn->addLayout(maskRow);
  cap_ = new QLabel(maskBlock_);
  cap_->setObjectName(QStringLiteral("durationCapText"));
  cap_->setFont(shellFont(ShellFont::caption));
  // This red is a fixed color and can be set once; the status and elapsed texts take theirs from
  // the palette and are colored in paintSymbols().
  setTextColor(cap_, red);
  maskColumn->addWidget(cap_);
  contentLayout()->addWidget(maskBlock_);
  // The toggles write the model directly.
  bindToggle(people_, model_, &records::WorkspaceSettings::maskPeopleIn360);
  bindToggle(background_, model_, &records::WorkspaceSettings::maskBackgroundInFlatInput);
  bindToggle(bottom_, model_, &records::WorkspaceSettings::maskBottomIn360);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("prepareStatus"));
  status_->setFont(shellFont(ShellFont::caption));
  status_->setWordWrap(true);
  contentLayout()->addWidget(status_);

  progress_ = makeStepProgressBar(this);
  progress_->setObjectName(QStringLiteral("prepareProgress"));
  progress_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  contentLayout()->addWidget(progress_);

  auto* bottomRow = new QWidget(this);
  bottomRow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(bottomRow);
  row->setContentsMargins(0, 0, 0, 0);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), bottomRow);
  cancel_->setObjectName(QStringLiteral("cancelPreparationButton"));
  extract_ = new QPushButton(bottomRow);
  extract_->setObjectName(QStringLiteral("extractImagesButton"));
  for (QPushButton* button : {cancel_, extract_}) {
    button->setFont(shellFont(ShellFont::emphasis));
    button->setAttribute(Qt::WA_MacSmallSize);
    // Inside a dialog, an auto-default button could be pressed by the Return key meant for another
    // control.
    button->setAutoDefault(false);
  }
  row->addWidget(cancel_);
  row->addStretch(1);
  // The icon, count and elapsed time share one widget, so refresh() can hide all three with a
  // single call.
  countRow_ = new QWidget(bottomRow);
  auto* countLayout = new QHBoxLayout(countRow_);
  countLayout->setContentsMargins(0, 0, 0, 0);
  countLayout->setSpacing(5);
  countIcon_ = new QLabel(countRow_);
  count_ = new QLabel(countRow_);
  count_->setObjectName(QStringLiteral("preparedImageCount"));
  count_->setFont(shellFont(ShellFont::emphasis));
  setTextColor(count_, green);
  elapsed_ = new QLabel(countRow_);
  elapsed_->setObjectName(QStringLiteral("preparationElapsed"));
  elapsed_->setFont(shellFont(ShellFont::caption));
  countLayout->addWidget(countIcon_);
  countLayout->addWidget(count_);
  countLayout->addWidget(elapsed_);
  row->addWidget(countRow_);
  row->addWidget(extract_);
  // The section spans the card: the bottom row and the bar take the full width.
  contentLayout()->addWidget(bottomRow);
  // An empty alignment lets a widget fill its layout cell, where an aligned one would keep to its
  // size hint. It can be set only after the widget was added, since the layout looks the widget up
  // among its items.
  contentLayout()->setAlignment(bottomRow, Qt::Alignment());
  contentLayout()->setAlignment(progress_, Qt::Alignment());
  connect(extract_, &QPushButton::clicked, this, [this] { model_.startExtraction(); });
  connect(cancel_, &QPushButton::clicked, this, &PrepareImagesSection::cancel);

  // Any change of the model's state may change what the section shows: one redraw per change.
  connect(&model_, &model::NimbrelStudioModel::stateChanged,
          refreshOnceAfterChanges(this, [this] { refresh(); }), qOverload<>(&QTimer::start));
  // refresh() does not paint the symbols, so they need this first call; later ones come from
  // changeEvent().
  paintSymbols();
  refresh();
}

// The popover reaches the header only as part of the inputs that refresh() assembles, so storing
// it alone would leave the header with the previous one.
void PrepareImagesSection::setOptionsPopover(PopoverContent content) {
  optionsPopover_ = std::move(content);
  refresh();
}

// Safe to repeat at any time from the section's point of view: it derives everything from the
// model, the binding and the stored popover, and keeps no result of an earlier run.
void PrepareImagesSection::refresh() {
  model::NimbrelStudioModel& m = model_;
  const StepStateStyle state = stepStateStyle(m.extractionState());
  StepHeader::Inputs header;
  header.number = 1;
  header.title = QStringLiteral("Prepare Images");
  header.stateLabel = state.text;
  header.color = state.color;
  // Stays unset until an extraction has left metadata, so the header gets no folder before there
  // is one.
  if (const auto& metadata = m.extractionMetadata()) header.finderPath = std::filesystem::path(metadata->imageFolder);
  // Flips the flag held outside the section, and does nothing if either half of the binding is
  // empty. Capturing this is fine because the header is a child of the section and is destroyed
  // with it.
  header.settingsAction = [this] {
    if (isShowingOptions_.get && isShowingOptions_.set) isShowingOptions_.set(!isShowingOptions_.get());
  };
  header.isShowingSettings = isShowingOptions_;
  header.settingsHelp = QStringLiteral("Prepare image options");
  header.settingsPopover = optionsPopover_;
  header_->setInputs(std::move(header));

  const bool supported = m.hasSupportedInput();
  const bool spherical = m.isSphericalInput();
  // True for any workspace task, not just the extraction: the mask choices are locked during all
  // of them, while Cancel below appears for the extraction alone.
  const bool busy = m.isAnyWorkspaceTaskRunning();
  maskBlock_->setVisible(supported);
  // These three members have to match the ones bound in the constructor, or a toggle would show
  // one setting and write another.
  people_->setChecked(m.workspaceSettings().maskPeopleIn360);
  background_->setChecked(m.workspaceSettings().maskBackgroundInFlatInput);
  bottom_->setChecked(m.workspaceSettings().maskBottomIn360);
  // "People" is offered for every supported input, "Background" only for flat and "Bottom" only
  // for spherical input. A flat video thus shows People and Background.
  background_->setVisible(supported && !spherical);
  bottom_->setVisible(spherical);
  for (QCheckBox* toggle : {people_, background_, bottom_}) toggle->setEnabled(!busy);
  // Has to follow the two setVisible() calls above. isVisibleTo() asks about the toggle within its
  // block, so the answer is right even while the section is not on screen, where isVisible() would
  // be false.
  maskHelp_->setShown(background_->isVisibleTo(maskBlock_), bottom_->isVisibleTo(maskBlock_));
  const std::optional<std::string> cap = m.videoDurationCapText();
  cap_->setText(cap ? qs(*cap) : QString());
  cap_->setVisible(cap.has_value());

  // Splits the section into two looks: a valid result shows the count row, anything else shows the
  // status text and the extract button.
  const bool valid = m.extractionState().state == records::WorkspaceStepState::Case::valid;
  status_->setText(qs(m.extractionStatusText()));
  status_->setVisible(!valid);
  setStepProgress(progress_, m.extractionProgress());

  cancel_->setVisible(m.isWorkspaceTaskRunning(model::WorkspaceTask::extraction));
  countRow_->setVisible(valid);
  count_->setText(preparedImageCountText(m.extractionMetadata()));
  const std::optional<double> took = m.extractionElapsedSeconds();
  // The elapsed time is optional; without it the label is emptied and hidden, and the count stands
  // alone.
  elapsed_->setText(took ? QStringLiteral("in ") + qs(model::formatDuration(*took)) : QString());
  elapsed_->setVisible(took.has_value());
  extract_->setVisible(!valid);
  extract_->setText(qs(m.extractionButtonTitle()));
  extract_->setEnabled(m.canExtractImages());
}

void PrepareImagesSection::cancel() { model_.cancelExtraction(); }

// Icons and pixmaps are drawn in a given color and do not follow the palette by themselves, so
// they are made here again. The pixmap is also drawn for the screen's pixel ratio to stay sharp.
void PrepareImagesSection::paintSymbols() {
  setTextColor(status_, secondaryColor(palette()));
  setTextColor(elapsed_, secondaryColor(palette()));
  const QColor text = palette().color(QPalette::ButtonText);
  cancel_->setIcon(symbolIcon(QStringLiteral("xmark.circle"), text, 13));
  extract_->setIcon(symbolIcon(QStringLiteral("photo.on.rectangle"), text, 14));
  countIcon_->setPixmap(symbolPixmap(QStringLiteral("checkmark.circle.fill"), 14, green, devicePixelRatioF()));
}

void PrepareImagesSection::changeEvent(QEvent* event) {
  StepSection::changeEvent(event);
  // Only colors depend on the palette here, so the symbols are repainted without a full refresh().
  if (event->type() == QEvent::PaletteChange) paintSymbols();
}

}  // namespace nimbrel::shell
