// One splat conversion from a finished COLMAP result: a fresh numbered run folder in the
// workspace, the staged dataset, the trainer run, and the RAD scene made from the exported PLY.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/tasks/step_handlers.h"
#include "app/trainer-runner/run_records.h"
#include "app/trainer-runner/run_settings.h"
#include "app/trainer-runner/trainer_output.h"
#include "app/trainer-runner/trainer_supervision.h"

namespace nimbrel::trainer {

inline constexpr const char* runsFolderName = "splats";

struct SplatConversionSettings {
  std::filesystem::path sparseFolder;
  std::filesystem::path imageFolder;
  std::optional<std::filesystem::path> maskFolder;
  std::filesystem::path outputFolder;  // the workspace folder; runs go to its "splats"
  SplatConversionConfig config;
  std::filesystem::path orvaneExecutable;  // empty: "orvane" beside the app's executable
  TrainerWaits waits;
};

class SplatConversionRunner {
 public:
  // `processIdentifierHandler` is called from the run's thread: wrap it with
  // tasks::onCallerThread to take it on the UI thread.
  explicit SplatConversionRunner(SplatConversionSettings settings,
                                 tasks::ProcessIdentifierHandler processIdentifierHandler = {});

  // The whole conversion, on the calling thread, which must be a long-lived one (a
  // tasks::SerialQueue's): the trainer is signalled when the thread that started it ends. Cancel
  // it with token.requestCancel(), from any thread. Every progress record carries `runId`.
  // Throws tasks::CancellationError when cancel was asked, whatever else went wrong meanwhile;
  // SplatConversionError otherwise (runtimePreparationFailed also when another run is still in
  // flight in this process); file-system errors of the run folder.
  SplatConversionSummary convert(SplatConversionControlToken& token, const ProgressSink& progress,
                                 std::uint64_t runId = 0) const;

  const SplatConversionSettings settings;
  const tasks::ProcessIdentifierHandler processIdentifierHandler;
};

// "splats/n" in `outputFolder` with n the lowest free number, made (a folder that appeared
// meanwhile is an error).
std::filesystem::path makeRunFolder(const std::filesystem::path& outputFolder);

// "orvane-input" in the run folder: a copy of the sparse model as "sparse/0", links "images" and
// (when given) "masks". Throws SplatConversionError::datasetStagingFailed.
std::filesystem::path stageOrvaneDataset(const std::filesystem::path& sparseFolder,
                                         const std::filesystem::path& imageFolder,
                                         const std::optional<std::filesystem::path>& maskFolder,
                                         const std::filesystem::path& runFolder);

// Sends the final progress record, waits for the exported files and writes the RAD scene beside
// the PLY (or at the summary's RAD path); returns the summary with its scene files.
SplatConversionSummary finishSceneFiles(const SplatConversionSummary& summary,
                                        const SplatConversionControlToken& token,
                                        const ProgressSink& progress, const TrainerWaits& waits,
                                        std::uint64_t runId);

// Returns once something exists at `path`; throws artifactGenerationFailed "Missing KIND artifact
// at PATH." after `waits.artifactWait`.
void waitForArtifact(const std::filesystem::path& path, const std::string& kind,
                     const TrainerWaits& waits);

}  // namespace nimbrel::trainer
