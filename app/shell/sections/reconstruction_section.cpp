/*
 * Lays out the reconstruction step: a header, the local and cloud cards, and the SfM and splat
 * sub-sections. The constructor builds the widgets once; after that refresh() reads the model and
 * decides the texts, colours and visibility. Clicks go the other way, from a card's action to a
 * setting or command of the model, and the section redraws when the model announces the change.
 * The splat part is handed in from outside through setSplatGenerationContent().
 */
#include "app/shell/sections/reconstruction_section.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "app/model/nimbrel_studio_model.h"
#include "app/shell/viewers/companion_viewer.h"
#include "app/shell/style/shell_style.h"

namespace nimbrel::shell {

namespace {

using records::ReconstructionMode;

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The first match wins: cloud mode, then a complete splat, then the SfM state. Cloud mode counts
// only with an input that suits the cloud; with another input the stored mode is passed over and
// the local results decide.
StepStateStyle reconstructionStateStyle(ReconstructionMode mode, bool isCloudReconstructionInput,
                                        const model::SplatWorkflowState& splatState,
                                        const records::WorkspaceStepState& sfmState) {
  if (mode == ReconstructionMode::cloud && isCloudReconstructionInput)
    return {QStringLiteral("Cloud Mode"), systemBlue};
  // A finished splat stays the section's answer even when the SfM has gone stale since.
  if (splatState.state == model::SplatWorkflowState::Case::complete) return {QStringLiteral("Complete"), systemGreen};
  return stepStateStyle(sfmState);
}

// The connection and the first refresh() come last, because refresh() uses the header, both cards
// and the sub-sections without testing for null.
ReconstructionSection::ReconstructionSection(model::NimbrelStudioModel& appModel, SfMSectionBindings sfmBindings,
                                             QWidget* parent)
    : StepSection(parent), model_(appModel) {
  setObjectName(QStringLiteral("reconstructionSection"));
  header_ = new StepHeader(this);
  header_->setObjectName(QStringLiteral("reconstructionHeader"));
  contentLayout()->addWidget(header_);

  modeChooser_ = new QWidget(this);
  modeChooser_->setObjectName(QStringLiteral("reconstructionModeChooser"));
  auto* chooser = new QVBoxLayout(modeChooser_);
  chooser->setContentsMargins(0, 0, 0, 0);
  chooser->setSpacing(9);
  modeCaption_ = new QLabel(QStringLiteral("RECONSTRUCTION MODE"), modeChooser_);
  QFont caption = shellFont(ShellFont::sectionLabel);
  caption.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  modeCaption_->setFont(caption);
  modeCaption_->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryColor(palette()).name(QColor::HexArgb)));
  chooser->addWidget(modeCaption_);
  auto* cards = new QHBoxLayout;
  cards->setSpacing(12);
  localCard_ = new ReconstructionModeCard(modeChooser_);
  localCard_->setObjectName(QStringLiteral("localReconstructionCard"));
  cloudCard_ = new ReconstructionModeCard(modeChooser_);
  cloudCard_->setObjectName(QStringLiteral("cloudReconstructionCard"));
  cards->addWidget(localCard_, 1, Qt::AlignVCenter);
  cards->addWidget(cloudCard_, 1, Qt::AlignVCenter);
  chooser->addLayout(cards);
  contentLayout()->addWidget(modeChooser_);
  // An empty alignment lets the item fill its cell; with a side set it would shrink to its size
  // hint there.
  contentLayout()->setAlignment(modeChooser_, Qt::Alignment());

  // The two sub-sections, a divider between them, inset from the cards above.
  subSections_ = new QWidget(this);
  subSections_->setObjectName(QStringLiteral("sfmAndSplatSections"));
  auto* stack = new QVBoxLayout(subSections_);
  stack->setContentsMargins(0, 8, 0, 0);
  stack->setSpacing(12);
  sfm_ = new SfMSection(model_, std::move(sfmBindings), subSections_);
  stack->addWidget(sfm_);
  auto* divider = new QFrame(subSections_);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryColor(palette(), 0.2).name(QColor::HexArgb)));
  stack->addWidget(divider);
  // Holds the place below the divider, so the splat content can arrive or be replaced later
  // without disturbing the order of the stack.
  auto* splatSlot = new QWidget(subSections_);
  splatSlot->setObjectName(QStringLiteral("splatGenerationSlot"));
  splatColumn_ = new QVBoxLayout(splatSlot);
  splatColumn_->setContentsMargins(0, 0, 0, 0);
  splatColumn_->setSpacing(9);
  stack->addWidget(splatSlot);
  contentLayout()->addWidget(subSections_);
  contentLayout()->setAlignment(subSections_, Qt::Alignment());

  // Any change of the model's state may change what the section shows: one redraw per change.
  connect(&model_, &model::NimbrelStudioModel::stateChanged,
          refreshOnceAfterChanges(this, [this] { refresh(); }), qOverload<>(&QTimer::start));
  // Fills the widgets for the state the model is already in, without waiting for a change.
  refresh();
}

// Takes ownership of the content and deletes what it replaces. Null just empties the slot.
void ReconstructionSection::setSplatGenerationContent(QWidget* content) {
  // Without this, setting the same widget again would delete it and then add the dangling pointer.
  if (splatContent_ == content) return;
  delete splatContent_;
  splatContent_ = content;
  if (content) splatColumn_->addWidget(content);
}

// The order is fixed: refresh() gives the first entry to the local card and the second to the
// cloud card. The actions capture this, which holds because the cards that keep them are children
// of the section.
std::array<ReconstructionModeCardContent, 2> ReconstructionSection::reconstructionModeCards() {
  model::NimbrelStudioModel& m = model_;
  const bool busy = m.isAnyWorkspaceTaskRunning();
  // A message here both blocks the cloud card and takes the place of its detail line.
  const std::optional<std::string> limit = m.cloudImageLimitMessage();
  ReconstructionModeCardContent local;
  local.mode = ReconstructionMode::local;
  local.title = QStringLiteral("Local");
  local.subtitle = QStringLiteral("Reconstruction on this machine");
  local.detail = QStringLiteral("COLMAP + Orvane");
  local.systemImage = QStringLiteral("laptopcomputer");
  local.isSelected = m.workspaceSettings().reconstructionMode.value == ReconstructionMode::local;
  local.isEnabled = !busy;
  local.action = [this] { selectLocalReconstruction(); };
  ReconstructionModeCardContent cloud;
  cloud.mode = ReconstructionMode::cloud;
  cloud.title = QStringLiteral("Cloud");
  cloud.subtitle = QStringLiteral("Reconstruction in the cloud");
  // The more basic obstacle is named first: a missing cloud service hides the image limit, and the
  // limit hides the usual description.
  if (!isCloudReconstructionAvailable)
    cloud.detail = QString::fromUtf8(cloudReconstructionUnavailableReason);
  else
    cloud.detail = limit ? qs(*limit) : QStringLiteral("Pro-grade pipeline, GPU-accelerated");
  cloud.systemImage = QStringLiteral("icloud");
  cloud.isSelected = m.workspaceSettings().reconstructionMode.value == ReconstructionMode::cloud;
  // selectCloudReconstruction() tests the same three conditions, so a change to one belongs in
  // both.
  cloud.isEnabled = isCloudReconstructionAvailable && !busy && !limit;
  // The logo hands the workspace to the companion viewer, which has nothing to do with the cloud
  // service: it follows only whether the viewer is there and whether a step runs.
  if (isCompanionViewerInstalled(companion_)) {
    // Set only when the viewer is installed; left empty, the card hides its logo button.
    cloud.trailingLogoAction = [this] { openWorkspaceInCompanionViewer(); };
    cloud.isLogoEnabled = !busy;
  }
  cloud.action = [this] { selectCloudReconstruction(); };
  return {local, cloud};
}

void ReconstructionSection::runReconstruction() {
  // The command answers a run it cannot start with the alert that names why.
  model_.runLocalReconstruction();
}

void ReconstructionSection::selectLocalReconstruction() {
  // The model's setter reacts to the change with the mode it replaced.
  model_.setWorkspaceSetting(&records::WorkspaceSettings::reconstructionMode, ReconstructionMode::local);
}

// Tests the conditions again because the card shows the state of the last refresh, and the model
// may have moved on before the click arrives. A refused click changes nothing.
void ReconstructionSection::selectCloudReconstruction() {
  if (!isCloudReconstructionAvailable || model_.isAnyWorkspaceTaskRunning() ||
      model_.cloudImageLimitMessage())
    return;
  model_.setWorkspaceSetting(&records::WorkspaceSettings::reconstructionMode, ReconstructionMode::cloud);
}

void ReconstructionSection::openWorkspaceInCompanionViewer() {
  // Without an output folder there is nothing to open, and the click does nothing.
  const std::optional<std::filesystem::path> folder = model_.outputFolder();
  if (folder) openInCompanionViewer(*folder, companion_, this);
}

void ReconstructionSection::refresh() {
  model::NimbrelStudioModel& m = model_;
  // Read once, so the header's state, the mode chooser and the sub-sections all follow the same
  // answer in one pass.
  const bool cloudInput = m.isCloudReconstructionInput();
  const StepStateStyle state = reconstructionStateStyle(m.workspaceSettings().reconstructionMode.value,
                                                        cloudInput, m.splatState(), m.sfmState());
  // Built from scratch each time, so a Finder path from an earlier state cannot survive when
  // neither result exists any more.
  StepHeader::Inputs header;
  header.number = 2;
  header.title = QStringLiteral("Reconstruction");
  header.titleHelpText = QStringLiteral("The model will align itself to the first frame.");
  header.stateLabel = state.text;
  header.color = state.color;
  // The splat file is the later result and wins over the sparse folder when both are there.
  if (m.splatRadFile())
    header.finderPath = *m.splatRadFile();
  else if (m.sparseFolder())
    header.finderPath = *m.sparseFolder();
  header.runAction = [this] { runReconstruction(); };
  header.isRunEnabled = m.canRunLocalReconstruction();
  header.settingsHelp = QStringLiteral("Options");
  header_->setInputs(std::move(header));

  // The choice of mode appears only for an input that the cloud can take.
  modeChooser_->setVisible(cloudInput);
  // The cards are filled even while the chooser is hidden, so they are current when it appears.
  const auto cards = reconstructionModeCards();
  localCard_->setContent(cards[0]);
  cloudCard_->setContent(cards[1]);
  // Hides the local steps only when cloud mode is really in force. With the mode stored as cloud
  // but an unsuitable input, the test is !(true && false), so the sub-sections stay visible
  // although the chooser is gone.
  subSections_->setVisible(
      !(m.workspaceSettings().reconstructionMode.value == ReconstructionMode::cloud && cloudInput));
}

}  // namespace nimbrel::shell
