// The workspace model's published state as one record: what the window shows and what the
// readiness predicates (readiness.h) and the status texts (status_texts.h) read. The model holds
// one and hands it out read-only (`NimbrelStudioModel::state()`); the rules are functions of this
// record, so they can be asked about any state without building a model or running an event loop.
//
// Changes reach the record only through the model, in transactions: however many values one
// operation assigns, the model announces the transaction once (`stateChanged`), with the slices
// that changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/colmap/colmap_locator.h"
#include "app/model/model_types.h"
#include "app/records/export_summary.h"
#include "app/records/extraction_records.h"
#include "app/records/sfm_records.h"
#include "app/records/workspace_enums.h"
#include "app/records/workspace_settings.h"
#include "app/trainer-runner/run_records.h"

namespace nimbrel::model {

// The parts of the state a view may care about; a transaction's notice names those it changed.
enum class StateSlice : std::uint32_t {
  selection = 1u << 0,         // the input, the workspace folder and its name
  settings = 1u << 1,          // the workspace settings
  colmap = 1u << 2,            // the COLMAP found and what it offers
  input = 1u << 3,             // the input's analysis and video duration
  extraction = 1u << 4,        // image preparation: state, progress, texts, record
  sfm = 1u << 5,               // the SfM steps: states, progress, texts, records, result
  cloudUpload = 1u << 6,       // the upload package
  splat = 1u << 7,             // splat generation: state, progress, result
  operationLog = 1u << 8,      // the COLMAP log
  alerts = 1u << 9,            // the error and the memory warning
  recentWorkspaces = 1u << 10, // the recent list
  runtimeMemory = 1u << 11,    // the live RAM texts
  tasks = 1u << 12,            // a workspace step's task started or ended
};

// A set of slices.
struct StateSlices {
  std::uint32_t bits = 0;

  constexpr StateSlices() = default;
  constexpr StateSlices(StateSlice slice) : bits(static_cast<std::uint32_t>(slice)) {}  // NOLINT
  static constexpr StateSlices all() {
    StateSlices every;
    every.bits = (static_cast<std::uint32_t>(StateSlice::tasks) << 1) - 1;
    return every;
  }
  constexpr bool has(StateSlice slice) const { return (bits & static_cast<std::uint32_t>(slice)) != 0; }
  constexpr bool intersects(StateSlices other) const { return (bits & other.bits) != 0; }
  constexpr bool empty() const { return bits == 0; }
  constexpr StateSlices& operator|=(StateSlices other) {
    bits |= other.bits;
    return *this;
  }
  friend constexpr StateSlices operator|(StateSlices a, StateSlices b) { return a |= b; }
  friend constexpr bool operator==(StateSlices, StateSlices) = default;
};

using SfMStepStateMap = std::map<records::SfMStepKind, records::WorkspaceStepState>;
using SfMStepProgressMap = std::map<records::SfMStepKind, double>;
using SfMStepElapsedMap = std::map<records::SfMStepKind, std::optional<double>>;
using SfMStepTextMap = std::map<records::SfMStepKind, std::string>;

// Every published value: its type, its name (the record's field and the model's getter), the
// model's setter and its slice. The model's getters and setters are made from this list.
#define NIMBREL_MODEL_STATE_FIELDS(X)                                                              \
  /* Selection */                                                                                  \
  X(std::optional<std::filesystem::path>, inputPath, setInputPath, selection)                      \
  X(std::optional<std::filesystem::path>, outputFolder, setOutputFolder, selection)                \
  X(std::string, workspaceName, setWorkspaceName, selection)                                       \
  /* The COLMAP found, and what it offers (none while unknown) */                                  \
  X(std::optional<std::filesystem::path>, colmapExecutablePath, setColmapExecutablePath, colmap)   \
  X(std::optional<colmap::ColmapCapabilities>, colmapCapabilities, setColmapCapabilities, colmap)  \
  /* Input facts and step states */                                                                \
  X(records::InputAnalysis, inputAnalysis, setInputAnalysis, input)                                \
  X(records::WorkspaceStepState, extractionState, setExtractionState, extraction)                  \
  X(records::WorkspaceStepState, sfmState, setSfmState, sfm)                                       \
  X(SfMStepStateMap, sfmStepStates, setSfmStepStates, sfm)                                         \
  X(records::WorkspaceStepState, cloudUploadState, setCloudUploadState, cloudUpload)               \
  X(SplatWorkflowState, splatState, setSplatState, splat)                                          \
  /* Progress and status texts */                                                                  \
  X(double, extractionProgress, setExtractionProgress, extraction)                                 \
  X(std::string, extractionStatusMessage, setExtractionStatusMessage, extraction)                  \
  X(std::optional<double>, extractionEstimatedRemainingSeconds,                                    \
    setExtractionEstimatedRemainingSeconds, extraction)                                            \
  /* How long preparation has run, or took for the images shown; none when unknown */              \
  X(std::optional<double>, extractionElapsedSeconds, setExtractionElapsedSeconds, extraction)      \
  X(double, progress, setProgress, sfm)                                                            \
  X(SfMStepProgressMap, sfmStepProgress, setSfmStepProgress, sfm)                                  \
  X(std::string, statusMessage, setStatusMessage, sfm)                                             \
  X(std::optional<double>, sfmElapsedSeconds, setSfmElapsedSeconds, sfm)                           \
  X(SfMStepElapsedMap, sfmStepElapsedSeconds, setSfmStepElapsedSeconds, sfm)                       \
  X(SfMStepTextMap, sfmStepStatusMessages, setSfmStepStatusMessages, sfm)                          \
  X(std::optional<records::SfMStepKind>, runningSfMStep, setRunningSfMStep, sfm)                   \
  X(std::string, operationLog, setOperationLog, operationLog)                                      \
  X(double, cloudUploadProgress, setCloudUploadProgress, cloudUpload)                              \
  X(std::string, cloudUploadStatusMessage, setCloudUploadStatusMessage, cloudUpload)               \
  /* Loaded records and results */                                                                 \
  X(std::optional<records::ExtractionMetadata>, extractionMetadata, setExtractionMetadata,         \
    extraction)                                                                                    \
  X(std::optional<records::SFMFeatureMetadata>, sfmFeatureMetadata, setSfmFeatureMetadata, sfm)    \
  X(std::optional<records::SFMMatchingMetadata>, sfmMatchingMetadata, setSfmMatchingMetadata, sfm) \
  X(std::optional<records::SFMMetadata>, sfmMetadata, setSfmMetadata, sfm)                         \
  X(std::optional<records::CloudUploadMetadata>, cloudUploadMetadata, setCloudUploadMetadata,      \
    cloudUpload)                                                                                   \
  X(std::optional<records::ExportSummary>, summary, setSummary, sfm)                               \
  X(std::optional<std::filesystem::path>, sparseFolder, setSparseFolder, sfm)                      \
  X(double, conversionProgress, setConversionProgress, splat)                                      \
  X(std::string, conversionStatusMessage, setConversionStatusMessage, splat)                       \
  X(std::optional<trainer::SplatConversionSummary>, splatSummary, setSplatSummary, splat)          \
  X(std::optional<std::filesystem::path>, splatFile, setSplatFile, splat)                          \
  X(std::optional<std::filesystem::path>, splatSpzFile, setSplatSpzFile, splat)                    \
  X(std::optional<std::filesystem::path>, splatRadFile, setSplatRadFile, splat)                    \
  X(std::optional<trainer::SplatConversionPhase>, splatConversionPhase, setSplatConversionPhase,   \
    splat)                                                                                         \
  X(std::int64_t, splatCurrentIteration, setSplatCurrentIteration, splat)                          \
  X(std::int64_t, splatTotalIterations, setSplatTotalIterations, splat)                            \
  X(std::optional<std::int64_t>, splatLiveCount, setSplatLiveCount, splat)                         \
  X(std::optional<double>, splatEstimatedRemainingSeconds, setSplatEstimatedRemainingSeconds,      \
    splat)                                                                                         \
  /* How long the splat run has run, or took for the result shown; none when unknown */            \
  X(std::optional<double>, splatElapsedSeconds, setSplatElapsedSeconds, splat)                     \
  X(bool, isStopAndExportRequested, setIsStopAndExportRequested, splat)                            \
  X(std::optional<std::filesystem::path>, cloudUploadZipFile, setCloudUploadZipFile, cloudUpload)  \
  X(std::optional<double>, inputVideoDurationSeconds, setInputVideoDurationSeconds, input)         \
  /* Alerts */                                                                                     \
  X(std::string, errorMessage, setErrorMessage, alerts)                                            \
  X(bool, isShowingError, setIsShowingError, alerts)                                               \
  X(std::string, memoryWarningMessage, setMemoryWarningMessage, alerts)                            \
  X(bool, isShowingMemoryWarning, setIsShowingMemoryWarning, alerts)                               \
  X(std::vector<RecentWorkspace>, recentWorkspaces, setRecentWorkspaces, recentWorkspaces)         \
  /* Live RAM texts */                                                                             \
  X(std::optional<std::string>, extractionRuntimeMemoryText, setExtractionRuntimeMemoryText,       \
    runtimeMemory)                                                                                 \
  X(std::optional<std::string>, sfmRuntimeMemoryText, setSfmRuntimeMemoryText, runtimeMemory)      \
  X(std::optional<std::string>, splatRuntimeMemoryText, setSplatRuntimeMemoryText, runtimeMemory)

struct ModelState {
#define NIMBREL_STATE_FIELD(Type, name, setter, slice) Type name{};
  NIMBREL_MODEL_STATE_FIELDS(NIMBREL_STATE_FIELD)
#undef NIMBREL_STATE_FIELD

  // The workspace settings as the window shows them (a count may stand outside its range until
  // saved).
  records::WorkspaceSettings settings;

  // Kept by the model from the values above and its task handles, so the rules read them as
  // plain fields. A workspace step's task is set (every action waits for it):
  bool isAnyWorkspaceTaskRunning = false;
  // The workspace just opened is being read: its steps' states are not known yet, so nothing may
  // start (what would run again may already be done).
  bool isReadingWorkspace = false;
  // Durations in seconds: the limit the input video's processing is held to and what is left of
  // the video after that limit (made from the settings and the input by the model's duration
  // rules); none while unknown or when the input is no video.
  std::optional<double> videoProcessingDurationLimitSeconds;
  std::optional<double> processedVideoDurationSeconds;
};

}  // namespace nimbrel::model
