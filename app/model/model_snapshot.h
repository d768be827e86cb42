// What the window's rules read from the model, copied out at one moment: the readiness
// predicates (readiness.h) and the status texts (status_texts.h) are functions of this record,
// so they can be asked about any state without building a model or running an event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/model/model_types.h"
#include "app/records/export_summary.h"
#include "app/records/extraction_records.h"
#include "app/records/sfm_records.h"
#include "app/records/workspace_enums.h"
#include "app/records/workspace_settings.h"
#include "app/trainer-runner/run_records.h"

namespace nimbrel::model {

struct ModelSnapshot {
  // Selection and the input's facts.
  std::optional<std::filesystem::path> inputPath;
  std::optional<std::filesystem::path> outputFolder;
  records::InputAnalysis inputAnalysis;
  records::WorkspaceSettings settings;
  std::optional<std::filesystem::path> colmapExecutablePath;
  // A workspace step's task is set (every action waits for it).
  bool isAnyWorkspaceTaskRunning = false;

  // Durations in seconds: the input video's as read, the limit its processing is held to and
  // what is left of it after that limit (both made from the settings and the input by the
  // model's duration rules); none while unknown or when the input is no video.
  std::optional<double> inputVideoDurationSeconds;
  std::optional<double> videoProcessingDurationLimitSeconds;
  std::optional<double> processedVideoDurationSeconds;

  // Step states.
  records::WorkspaceStepState extractionState;
  records::WorkspaceStepState sfmState;
  std::map<records::SfMStepKind, records::WorkspaceStepState> sfmStepStates;
  SplatWorkflowState splatState;

  // The loaded records.
  std::optional<records::ExtractionMetadata> extractionMetadata;
  std::optional<records::SFMFeatureMetadata> sfmFeatureMetadata;
  std::optional<records::SFMMatchingMetadata> sfmMatchingMetadata;
  std::optional<records::SFMMetadata> sfmMetadata;
  std::optional<records::ExportSummary> summary;

  // Image preparation's progress.
  double extractionProgress = 0;
  std::string extractionStatusMessage;
  std::optional<double> extractionEstimatedRemainingSeconds;
  std::optional<std::string> extractionRuntimeMemoryText;

  // The SfM steps' progress.
  std::map<records::SfMStepKind, std::optional<double>> sfmStepElapsedSeconds;
  std::optional<records::SfMStepKind> runningSfMStep;
  std::optional<std::string> sfmRuntimeMemoryText;

  // Splat generation's progress.
  std::string conversionStatusMessage;
  std::optional<trainer::SplatConversionPhase> splatConversionPhase;
  std::int64_t splatCurrentIteration = 0;
  std::int64_t splatTotalIterations = 0;
  std::optional<std::int64_t> splatLiveCount;
  std::optional<double> splatEstimatedRemainingSeconds;
  bool isStopAndExportRequested = false;
  std::optional<std::string> splatRuntimeMemoryText;
};

}  // namespace nimbrel::model
