/*
 * Carries out one training run from start to finish: it claims the process, makes a numbered run
 * folder, stages the dataset, supervises the trainer and then writes the RAD scene file from the
 * trainer's PLY. Each stage needs the paths made by the one before. The control token is looked at
 * between stages, and a cancel leaves as CancellationError even when it first showed itself as
 * some other failure. Other failures are passed to the caller as exceptions.
 */
#include "app/trainer-runner/splat_conversion_runner.h"

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/rad-export/rad_export.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::trainer {
namespace {

// Runs of one process share the trainer's runtime folder and the machine's GPU: one at a time.
std::atomic<bool> runInFlight{false};

class InFlightClaim {
 public:
  InFlightClaim() {
    // The exchange sets the flag and returns its old value in one step, so two threads cannot both
    // see it free. When this throws, the destructor does not run, and the flag of the run that
    // holds it stays set.
    if (runInFlight.exchange(true)) {
      throw SplatConversionError::runtimePreparationFailed(
          "Another training run is still in progress.");
    }
  }
  ~InFlightClaim() { runInFlight.store(false); }
  // A copy would clear the flag when destroyed, while the original claim still held it.
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;
};

// A stopAndExport request does not count: such a run still goes on to its scene files.
bool cancelRequested(const SplatConversionControlToken& token) {
  return token.request() == SplatConversionControlRequest::cancel;
}

}  // namespace

SplatConversionRunner::SplatConversionRunner(SplatConversionSettings givenSettings,
                                             tasks::ProcessIdentifierHandler handler)
    : settings(std::move(givenSettings)), processIdentifierHandler(std::move(handler)) {}

// Takes the lowest free number: with 0 and 2 present the result is 1, so a higher number need not
// mean a later run.
std::filesystem::path makeRunFolder(const std::filesystem::path& outputFolder) {
  const auto runs = outputFolder / runsFolderName;
  std::filesystem::create_directories(runs);
  for (std::uint64_t n = 0;; ++n) {
    const auto candidate = runs / std::to_string(n);
    std::error_code error;
    // Looks at the entry itself without following a link, so a link whose target is gone still
    // counts as taken.
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) continue;
    // False means the folder came into being after the check above. It then belongs to someone
    // else, so this fails instead of sharing it.
    if (!std::filesystem::create_directory(candidate)) {
      throw std::filesystem::filesystem_error("The run folder appeared meanwhile", candidate,
                                              std::make_error_code(std::errc::file_exists));
    }
    return candidate;
  }
}

// Lays out sparse/0, images and, if given, masks below the run folder. The sparse model is copied,
// while images and masks are only linked, which avoids duplicating them.
std::filesystem::path stageOrvaneDataset(const std::filesystem::path& sparseFolder,
                                         const std::filesystem::path& imageFolder,
                                         const std::optional<std::filesystem::path>& maskFolder,
                                         const std::filesystem::path& runFolder) {
  const auto dataset = runFolder / stagedDatasetName;
  try {
    std::filesystem::create_directories(dataset / "sparse");
    // Needed because copying would accept a plain file as well and put it where the folder "0"
    // belongs.
    if (!std::filesystem::is_directory(sparseFolder)) {
      throw std::filesystem::filesystem_error("The sparse model folder is missing", sparseFolder,
                                              std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::filesystem::copy(sparseFolder, dataset / "sparse" / "0",
                          std::filesystem::copy_options::recursive);
    // Creating a link does not check its target, so a missing image folder is not noticed here. A
    // relative path would be resolved from the dataset folder, so callers should give absolute
    // ones.
    std::filesystem::create_directory_symlink(imageFolder, dataset / "images");
    if (maskFolder) std::filesystem::create_directory_symlink(*maskFolder, dataset / "masks");
  } catch (const std::filesystem::filesystem_error& error) {
    throw SplatConversionError::datasetStagingFailed(error.what());
  }
  return dataset;
}

void waitForArtifact(const std::filesystem::path& path, const std::string& kind,
                     const TrainerWaits& waits) {
  const auto present = [&path] {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  // The steady clock keeps the wait at its length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + waits.artifactWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (present()) return;
    pauseBetweenLooks(waits);
  }
  // A last look for a file that appeared during the final pause. With a wait of zero it is the
  // only look.
  if (present()) return;
  throw SplatConversionError::artifactGenerationFailed("Missing " + kind + " artifact at " +
                                                       path.string() + ".");
}

SplatConversionSummary finishSceneFiles(const SplatConversionSummary& summary,
                                        const SplatConversionControlToken& token,
                                        const ProgressSink& progress, const TrainerWaits& waits,
                                        std::uint64_t runId) {
  if (cancelRequested(token)) throw tasks::CancellationError();
  const std::filesystem::path ply = summary.plyFile;
  std::optional<std::filesystem::path> spz;
  if (summary.spzFile) spz = *summary.spzFile;
  auto rad = ply;
  // A path that is blank after trimming counts as not given; the scene then goes beside the PLY,
  // as model.rad for model.ply.
  if (summary.radFile && !trimmed(*summary.radFile).empty()) {
    rad = *summary.radFile;
  } else {
    rad.replace_extension("rad");
  }

  auto final = progressFromRecord({{"phase", "exporting"},
                                   {"fraction", 0.995},
                                   {"iteration", summary.iterationsCompleted},
                                   {"loss", summary.finalLoss},
                                   {"splatCount", summary.outputSplatCount},
                                   {"elapsedSeconds", 0.0},
                                   {"message", spz ? "Writing final scene files" : "Writing final scene"}});
  // The record carries no run id, and without the right one a RunReportGate would drop this report
  // as belonging to another run.
  final.runId = runId;
  if (progress) progress(final);

  waitForArtifact(ply, "PLY", waits);
  if (spz) waitForArtifact(*spz, "SPZ", waits);
  try {
    // Receives the token's cancellation so that a cancel can reach the conversion while it is
    // working.
    convertSplatFileToRAD(ply, rad, {}, token.cancellation());
  } catch (const tasks::CancellationError&) {
    // Handled ahead of the wider handlers so that a cancel is not reported as a failed export.
    throw;
  } catch (const RADArtifactError& error) {
    // This PLY is the one the trainer wrote: the export's own words for it.
    const std::string text = error.kind() == RADArtifactError::Kind::invalidPLY
                                 ? RADArtifactError::invalidPLY(error.message()).what()
                                 : error.what();
    throw SplatConversionError::artifactGenerationFailed("Could not write " + rad.filename().string() + ". " + text);
  } catch (const std::exception& error) {
    throw SplatConversionError::artifactGenerationFailed(
        "Could not write " + rad.filename().string() + ". " + error.what());
  }
  // Catches a cancel that came too late for the conversion to notice, before a finished summary is
  // returned.
  if (cancelRequested(token)) throw tasks::CancellationError();
  // Looked for again after the conversion, so that the files named in the summary exist when it is
  // handed back.
  waitForArtifact(ply, "PLY", waits);
  if (spz) waitForArtifact(*spz, "SPZ", waits);
  waitForArtifact(rad, "scene", waits);
  return summary.withSceneFiles(summary.spzFile, rad.string());
}

SplatConversionSummary SplatConversionRunner::convert(SplatConversionControlToken& token,
                                                      const ProgressSink& progress,
                                                      std::uint64_t runId) const {
  // Stands outside the try block, so being refused for a run in progress is reported as such even
  // if this token is already cancelled. It is held until the function is left, by return or
  // exception.
  InFlightClaim claim;
  try {
    const auto runFolder = makeRunFolder(settings.outputFolder);
    const auto dataset = stageOrvaneDataset(settings.sparseFolder, settings.imageFolder,
                                            settings.maskFolder, runFolder);
    TrainerRun run;
    run.executable = settings.orvaneExecutable;
    // An executable named in the settings wins; the search starting from the running program is
    // only the fallback.
    if (run.executable.empty()) {
      const auto app = currentExecutable();
      const auto found = app ? locateOrvaneExecutable(*app) : std::nullopt;
      if (!found) {
        throw SplatConversionError::runtimePreparationFailed(
            "Orvane helper executable was not found in the app bundle.");
      }
      run.executable = *found;
    }
    // Last check before the runtime directory is prepared and the trainer is launched.
    if (cancelRequested(token)) throw tasks::CancellationError();
    run.datasetFolder = dataset;
    run.sparseFolder = settings.sparseFolder;
    run.imageFolder = settings.imageFolder;
    run.runFolder = runFolder;
    run.workingDirectory = prepareOrvaneRuntimeDirectory();
    run.config = settings.config;
    run.runId = runId;
    run.waits = settings.waits;
    const auto summary = superviseTrainer(run, token, progress, processIdentifierHandler);
    return finishSceneFiles(summary, token, progress, settings.waits, runId);
  } catch (const tasks::CancellationError&) {
    throw;
  } catch (...) {
    // A failure that a cancel caused (a terminated trainer, a half-written file) is a cancel.
    if (cancelRequested(token)) throw tasks::CancellationError();
    throw;
  }
}

}  // namespace nimbrel::trainer
