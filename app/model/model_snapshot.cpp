/*
 * Fills a record by value from the model's members, one assignment per field, so the maps and
 * strings in it are copied whole and later assignments in the model do not reach it.
 */
#include "app/model/model_snapshot.h"

#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

// Takes no lock, so the model must not be changed from another thread during the copy. A field
// added to ModelSnapshot needs its own line here; without one it silently keeps its default, such
// as false, 0 or none.
ModelSnapshot NimbrelStudioModel::snapshot() const {
  ModelSnapshot s;
  s.inputPath = inputPath_;
  s.outputFolder = outputFolder_;
  s.inputAnalysis = inputAnalysis_;
  s.settings = settings_;
  s.colmapExecutablePath = colmapExecutablePath_;
  // Worked out by the model during this call, as are the two duration values below, through the
  // same functions syncDerivedState() uses for the published state.
  s.isAnyWorkspaceTaskRunning = isAnyWorkspaceTaskRunning();
  s.inputVideoDurationSeconds = inputVideoDurationSeconds_;
  s.videoProcessingDurationLimitSeconds = videoProcessingDurationLimitSeconds();
  s.processedVideoDurationSeconds = processedVideoDurationSeconds();
  s.extractionState = extractionState_;
  s.sfmState = sfmState_;
  s.sfmStepStates = sfmStepStates_;
  s.splatState = splatState_;
  s.extractionMetadata = extractionMetadata_;
  s.sfmFeatureMetadata = sfmFeatureMetadata_;
  s.sfmMatchingMetadata = sfmMatchingMetadata_;
  s.sfmMetadata = sfmMetadata_;
  s.summary = summary_;
  s.extractionProgress = extractionProgress_;
  s.extractionStatusMessage = extractionStatusMessage_;
  s.extractionEstimatedRemainingSeconds = extractionEstimatedRemainingSeconds_;
  s.extractionRuntimeMemoryText = extractionRuntimeMemoryText_;
  // An entry may be present yet hold none, so a step's key alone does not mean a time is known.
  s.sfmStepElapsedSeconds = sfmStepElapsedSeconds_;
  s.runningSfMStep = runningSfMStep_;
  s.sfmRuntimeMemoryText = sfmRuntimeMemoryText_;
  s.conversionStatusMessage = conversionStatusMessage_;
  s.splatConversionPhase = splatConversionPhase_;
  s.splatCurrentIteration = splatCurrentIteration_;
  s.splatTotalIterations = splatTotalIterations_;
  s.splatLiveCount = splatLiveCount_;
  s.splatEstimatedRemainingSeconds = splatEstimatedRemainingSeconds_;
  s.isStopAndExportRequested = isStopAndExportRequested_;
  s.splatRuntimeMemoryText = splatRuntimeMemoryText_;
  return s;
}

}  // namespace nimbrel::model
