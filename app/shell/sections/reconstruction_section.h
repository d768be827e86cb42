// Step 2 of the workspace screen: the "Reconstruction" header (its run starts the local
// reconstruction chain), the Local / Cloud mode cards for inputs the cloud can take, and below
// them the Structure-from-Motion and Splat Generation sub-sections, hidden in cloud mode. Every
// label, colour and flag comes from the window's model.
#pragma once

#include <array>
#include <filesystem>
#include <functional>

#include <QWidget>

#include "app/model/model_types.h"
#include "app/records/workspace_enums.h"
#include "app/shell/viewers/companion_viewer.h"
#include "app/shell/sections/reconstruction_mode_card.h"
#include "app/shell/sections/sfm_section.h"
#include "app/shell/sections/step_section.h"
#include "app/shell/sections/step_state_style.h"

class QLabel;
class QVBoxLayout;

namespace nimbrel::model {
class NimbrelStudioModel;
}

namespace nimbrel::shell {

// No cloud reconstruction service exists for this build: the Cloud card says so and can never be
// chosen, and the window puts a workspace that was left in cloud mode back to local.
inline constexpr bool isCloudReconstructionAvailable = false;
inline constexpr const char* cloudReconstructionUnavailableReason = "No cloud service in this build";

// The header's state: cloud mode for a cloud input, then a complete splat, then the SfM's state.
StepStateStyle reconstructionStateStyle(records::ReconstructionMode mode, bool isCloudReconstructionInput,
                                        const model::SplatWorkflowState& splatState,
                                        const records::WorkspaceStepState& sfmState);

class ReconstructionSection : public StepSection {
  Q_OBJECT

 public:
  ReconstructionSection(model::NimbrelStudioModel& appModel, SfMSectionBindings sfmBindings,
                        QWidget* parent = nullptr);

  // Where the Splat Generation sub-section goes; `content` replaces what the slot held.
  void setSplatGenerationContent(QWidget* content);
  QWidget* splatGenerationContent() const { return splatContent_; }
  // How a folder reaches the companion viewer (the desktop's unless replaced); the Cloud card's
  // logo shows only while the viewer is installed.
  void setCompanionViewerServices(CompanionViewerServices services) {
    companion_ = std::move(services);
    refresh();
  }

  StepHeader* header() const { return header_; }
  QWidget* modeChooser() const { return modeChooser_; }
  ReconstructionModeCard* localCard() const { return localCard_; }
  ReconstructionModeCard* cloudCard() const { return cloudCard_; }
  QWidget* subSections() const { return subSections_; }
  SfMSection* sfmSection() const { return sfm_; }

  // The two cards as the model makes them now: Local, then Cloud.
  std::array<ReconstructionModeCardContent, 2> reconstructionModeCards();
  void runReconstruction();
  void selectLocalReconstruction();
  void selectCloudReconstruction();
  void openWorkspaceInCompanionViewer();

 public slots:
  void refresh();

 private:
  model::NimbrelStudioModel& model_;
  CompanionViewerServices companion_;
  StepHeader* header_;
  QWidget* modeChooser_;
  QLabel* modeCaption_;
  ReconstructionModeCard* localCard_;
  ReconstructionModeCard* cloudCard_;
  QWidget* subSections_;
  SfMSection* sfm_;
  QVBoxLayout* splatColumn_;
  QWidget* splatContent_ = nullptr;
};

}  // namespace nimbrel::shell
