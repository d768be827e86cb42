// The yes/no questions the window asks before it enables an action or offers an option, as
// functions of what they read: the input's facts, the settings, or the model's whole state
// record (`ModelState`). The model answers each through a one-line member of the same name.
#pragma once

#include <optional>
#include <string>

#include "app/model/model_state.h"
#include "app/records/sfm_records.h"
#include "app/trainer-runner/run_records.h"

namespace nimbrel::model {

// ---- What the input offers ---------------------------------------------------------------------
bool hasSupportedInput(const ModelState& model);
bool isSphericalInput(const records::InputAnalysis& input);
bool hasStandardVideoInput(const records::InputAnalysis& input);
bool isSphericalColmapMaxAvailable(const records::WorkspaceSettings& settings,
                                   const records::InputAnalysis& input);
bool isHighFeatureSensitivityAvailable(const records::InputAnalysis& input);
bool isExhaustiveMatchingAvailable(const records::InputAnalysis& input);
bool isVideoDurationCapAvailable(const records::WorkspaceSettings& settings,
                                 const records::InputAnalysis& input);
bool isCloudReconstructionInput(const records::InputAnalysis& input);
std::optional<std::string> cloudImageLimitMessage(const ModelState& model);

// ---- Which actions may start ------------------------------------------------------------------
bool canExtractImages(const ModelState& model);
bool canRunAllSteps(const ModelState& model);
bool canRunLocalReconstruction(const ModelState& model);
bool canRunSfM(const ModelState& model);
bool canRunSfMStep(const ModelState& model, records::SfMStepKind step);
bool canRunSplatConversion(const ModelState& model);
bool canOpenSparseModelInColmap(const ModelState& model);
// Why no SfM can run with the chosen backend; none when it can.
std::optional<std::string> sfmBackendUnavailableMessage(const ModelState& model);
// The alert of a refused step request, and the line a step's row shows while it waits.
std::string sfmStepBlockedMessage(const ModelState& model, records::SfMStepKind step);
std::string sfmStepReadinessMessage(const ModelState& model, records::SfMStepKind step);
// The valid SfM result's folders, which training reads; none without one.
std::optional<trainer::ColmapDatasetFolders> colmapDatasetFolders(const ModelState& model);

// ---- What a COLMAP run started now would use (the step-state derivation compares the records
// with these) ---------------------------------------------------------------------------------
bool expectedExhaustiveMatching(const records::WorkspaceSettings& settings,
                                const records::InputAnalysis& input,
                                const records::ColmapPipelineInput& pipeline);
bool expectedHighFeatureSensitivity(const records::WorkspaceSettings& settings,
                                    const records::InputAnalysis& input,
                                    const records::ColmapPipelineInput& pipeline);
bool featureSensitivityMatches(const records::WorkspaceSettings& settings,
                               const records::InputAnalysis& input,
                               const records::SFMFeatureMetadata& features);
int expectedSphericalOverlapIndex(const records::WorkspaceSettings& settings,
                                  const records::ColmapPipelineInput& pipeline);

}  // namespace nimbrel::model
