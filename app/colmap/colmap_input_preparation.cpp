/*
 * Maps the runner's settings onto one inputprep request and runs it synchronously, returning
 * whatever prepareInput returns and letting its errors pass through.
 */
#include "app/colmap/colmap_input_preparation.h"

#include "app/input-prep/input_preparation.h"

namespace nimbrel::colmap {

records::PreparedInput prepareColmapInput(const ColmapSfMRunner& runner,
                                          const tasks::ProgressHandler& progress) {
  const auto& settings = runner.settings;
  inputprep::InputPreparationRequest request;
  request.inputPath = settings.inputPath;
  request.outputFolder = settings.outputFolder;
  request.videoInputMode = settings.videoInputMode;
  // The step prepares only what COLMAP needs to find poses: masks are the extraction step's choice.
  request.maskPeopleIn360 = false;
  request.maskBottomIn360 = false;
  request.maskBackgroundInFlatInput = false;
  request.preparedSphericalResolutionLimit = settings.preparedSphericalResolutionLimit;
  // The limit, the rate and the candidate count set here are constants, not read from the runner's
  // settings, so no workspace option changes them.
  request.standardVideoFrameResolutionLimit = records::StandardVideoFrameResolutionLimit::full2048;
  request.standardVideoFramesPerSecond = records::StandardVideoFramesPerSecond::four;
  request.sphericalPoseCount = settings.sphericalPoseCount;
  request.sphericalFramesPerSecond = settings.sphericalFramesPerSecond;
  request.sharpnessCandidateCount = 25;
  request.sfmSampleLimit.reset();
  request.applyDurationBudgets = true;
  request.superUserMaximumVideoDurationSeconds = settings.superUserMaximumVideoDurationSeconds;
  // The runner's own token goes along, so cancelling the run is visible to the preparation as well
  // as to COLMAP's commands.
  return inputprep::prepareInput(request, progress, runner.cancelToken);
}

}  // namespace nimbrel::colmap
