// One run of the trainer as a child process: its private working directory, the control file it
// is steered through, its output read into progress, and its end turned into a result or an
// error. The child is signalled when the thread that launched it ends, so runs are started from a
// long-lived thread (a tasks::SerialQueue), never from a short-lived one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/tasks/step_handlers.h"
#include "app/trainer-runner/run_records.h"
#include "app/trainer-runner/run_settings.h"
#include "app/trainer-runner/trainer_output.h"

namespace nimbrel::trainer {

inline constexpr const char* controlFileName = "orvane-control.txt";
inline constexpr const char* stagedDatasetName = "orvane-input";

// How long the run polls and waits. Tests shorten them, or watch the polls through the two hooks;
// the app uses the defaults.
struct TrainerWaits {
  std::chrono::nanoseconds controlPoll = std::chrono::milliseconds(100);
  std::chrono::nanoseconds filePoll = std::chrono::milliseconds(100);
  std::chrono::nanoseconds plySearch = std::chrono::seconds(15);
  std::chrono::nanoseconds artifactWait = std::chrono::seconds(10);
  // How a file search waits `filePoll` between two looks; unset, the thread sleeps.
  std::function<void(std::chrono::nanoseconds)> pauseBetweenLooks;
  // Called on the control loop's thread each time it has compared the request with the file (and
  // written the file when they differed).
  std::function<void()> controlPolled;
};

// Waits `waits.filePoll` between two looks of a file search: through the hook when set.
void pauseBetweenLooks(const TrainerWaits& waits);

struct TrainerRun {
  std::filesystem::path executable;
  std::filesystem::path datasetFolder;  // the staged "orvane-input"
  std::filesystem::path sparseFolder;   // recorded in the summary only
  std::filesystem::path imageFolder;    // recorded in the summary only
  std::filesystem::path runFolder;      // every file the run writes lies in it
  std::filesystem::path workingDirectory;  // the trainer's own, see prepareOrvaneRuntimeDirectory
  SplatConversionConfig config;
  std::uint64_t runId = 0;
  TrainerWaits waits;
};

// Runs the trainer to its end on the calling thread and returns the summary of a clean exit (its
// scene files not yet made). Throws tasks::CancellationError when cancel was asked or the trainer
// exited with 2; SplatConversionError::trainerFailed for any other failure, a signal included;
// artifactGenerationFailed when no PLY appears in the run folder; the launch error; file-system
// errors of the control file.
SplatConversionSummary superviseTrainer(const TrainerRun& run, SplatConversionControlToken& token,
                                        const ProgressSink& progress,
                                        const tasks::ProcessIdentifierHandler& processIdentifier);

// "NimbrelStudio/OrvaneRuntime/target" below the user's cache folder, made when missing and never
// emptied. Only the trainer runs there: the app's own working directory is left alone.
std::filesystem::path prepareOrvaneRuntimeDirectory();

// "orvane" beside `appExecutable`, when it is an executable file.
std::optional<std::filesystem::path> locateOrvaneExecutable(
    const std::filesystem::path& appExecutable);
std::optional<std::filesystem::path> currentExecutable();

// Lexically and through links, `path` lies below `folder` (not the folder itself).
bool isInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The newest "*.ply" (any case) directly in `folder`, hidden files left out; ties go to the one
// listed first.
std::optional<std::filesystem::path> newestPLYFile(const std::filesystem::path& folder);

// The PLY a run exported: the reported path when it lies in the run folder, else the newest PLY
// there, else the expected name; polled until `waits.plySearch` has passed.
std::optional<std::filesystem::path> findExportedPLY(
    const std::optional<std::filesystem::path>& reported, const std::filesystem::path& runFolder,
    const std::string& exportName, const TrainerWaits& waits);

// The run's summary from what the trainer reported. Every path is the run's own or lies in the
// run folder: a structured result cannot point the app's writes elsewhere.
SplatConversionSummary completedSummary(const TrainerOutputState& state, const TrainerRun& run);

}  // namespace nimbrel::trainer
