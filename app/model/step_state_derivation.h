// Every step's state from the records on disk and the current settings, in three parts: reading
// a workspace folder (the only part that touches the disk, run off the UI thread:
// workspace_reads.h), deciding each step's state from what was read (a pure function, tested with
// plain records), and publishing it (the model's setters, `publishWorkspaceStepStates`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/records/export_summary.h"
#include "app/records/extraction_records.h"
#include "app/records/sfm_records.h"
#include "app/records/step_durations.h"
#include "app/records/workspace_enums.h"
#include "app/records/workspace_settings.h"
#include "app/tasks/cancel_token.h"
#include "app/trainer-runner/run_settings.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {

// A workspace's step records and the presence of the paths they name. A record that is missing
// or does not decode is none (its step runs again); the presence checks of a missing record are
// false.
struct WorkspaceRecordsOnDisk {
  std::optional<records::ExtractionMetadata> extraction;
  bool extractionOutputsExist = false;
  std::optional<records::CloudUploadMetadata> cloudUpload;
  bool cloudUploadImageFolderExists = false;
  bool cloudUploadZipFileExists = false;
  std::optional<records::SFMFeatureMetadata> features;
  bool featureOutputsExist = false;
  std::optional<records::SFMMatchingMetadata> matching;
  // The outputs of the feature extraction the matching record was made from.
  bool matchedFeatureOutputsExist = false;
  bool matchingDatabaseExists = false;
  std::optional<records::SFMMetadata> sfm;
  bool sfmOutputsExist = false;
  // The newest splat run made from `sfm` with the trainer settings the read was given; none
  // without an SfM record.
  std::optional<trainer::SplatMetadata> latestSplatRun;
  // How long the steps' runs took, kept beside the records.
  records::StepDurations durations;
};

// What the state refresh has cost so far: how often it was asked for, how often it read a
// workspace's records and derived the states from them, and how often that read scanned the
// splat runs. Plain counts, so a test or the benchmark can see a change do more work than it
// should without timing it.
struct StateRefreshCounts {
  std::int64_t refreshRequests = 0;
  std::int64_t recordReads = 0;
  std::int64_t stepStateDerivations = 0;
  std::int64_t splatRunScans = 0;
};

// Reads `workspace`; `splatRun` holds the trainer settings a splat run must match to count.
// `cancel` is looked at before each record and its checks: once raised, the read ends with
// tasks::CancellationError.
WorkspaceRecordsOnDisk readWorkspaceRecords(const std::filesystem::path& workspace,
                                            const trainer::SplatConversionConfig& splatRun,
                                            const tasks::CancelToken& cancel = {});

// One row of the SfM steps: its state, progress and line.
struct SfMStepEntry {
  records::WorkspaceStepState state;
  double progress = 0;
  std::string message;
  friend bool operator==(const SfMStepEntry&, const SfMStepEntry&) = default;
};

// The SfM's line when its sparse model is valid.
inline constexpr const char* sfmReadyMessage = "SFM ready";

// Every step's state, progress and line as the window shows them after a refresh.
struct WorkspaceStepStates {
  // Image preparation.
  records::WorkspaceStepState extractionState;
  double extractionProgress = 0;
  std::string extractionStatusMessage;
  // The cloud upload package; with images that are not valid it is reset whatever its record.
  records::WorkspaceStepState cloudUploadState;
  double cloudUploadProgress = 0;
  std::string cloudUploadStatusMessage = "Ready";
  std::optional<std::filesystem::path> cloudUploadZipFile;
  // The SfM steps as their own records say.
  SfMStepEntry features;
  SfMStepEntry matching;
  // An SfM result from before the step records existed, without them: its feature extraction
  // and matching count as done, and are shown so after the rows above.
  bool sfmResultCompletesEarlierSteps = false;
  SfMStepEntry sparseModel;
  // The SfM as a whole.
  std::optional<records::ExportSummary> summary;
  std::optional<std::filesystem::path> sparseFolder;
  double sfmProgress = 0;
  std::string sfmStatusMessage;
  records::WorkspaceStepState sfmState;
  // The splat run whose result is shown; none leaves the splat step idle.
  std::optional<trainer::SplatMetadata> splatRun;
};

// The states for what was read, the current settings and input, and the fingerprint of the
// preparation settings a run started now would use.
WorkspaceStepStates deriveWorkspaceStepStates(const WorkspaceRecordsOnDisk& onDisk,
                                              const records::WorkspaceSettings& settings,
                                              const records::InputAnalysis& input,
                                              const std::string& extractionFingerprint);

// The SfM's state from its steps' while none runs: a valid sparse model, else the first failed
// step, else stale when any step is, else missing.
records::WorkspaceStepState sfmStateFromSteps(
    const std::map<records::SfMStepKind, records::WorkspaceStepState>& steps);

}  // namespace nimbrel::model
