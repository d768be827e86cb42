// Everything outside the model that it asks for, injected so tests choose the answers: the
// clock, the user's Documents folder, the stored recent-workspaces value, the readings of an
// input (analysis with an image folder's resolution profile, video duration), the worker that runs
// those readings off the UI thread, and the sleep inhibitor. `productionModelServices()` gives
// the real ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/colmap/colmap_locator.h"
#include "app/colmap/colmap_sfm_runner.h"
#include "app/input-prep/input_analysis.h"
#include "app/input-prep/input_preparation.h"
#include "app/records/preparation_records.h"
#include "app/records/workspace_enums.h"
#include "app/tasks/cancel_token.h"
#include "app/tasks/work_owner.h"
#include "app/tasks/step_handlers.h"
#include "app/records/workspace_root.h"

namespace nimbrel::model {

// The key of the recent workspaces in the user's settings; its value is the list's JSON bytes.
inline constexpr const char* recentWorkspacesSettingsKey = "NimbrelStudio.recentWorkspaces.v1";

// Holds the system awake while the returned token lives; none when nothing can be held.
using SleepInhibitor = std::function<std::shared_ptr<void>(const std::string& reason)>;

// Calls `tick` on the UI thread once `interval` has passed (and every `interval` after that when
// `repeating`) for as long as the returned token lives.
using TimerStarter = std::function<std::shared_ptr<void>(
    std::chrono::milliseconds interval, bool repeating, std::function<void()> tick)>;

struct ModelServices {
  // Seconds since the epoch, for the records' time stamps.
  std::function<std::int64_t()> nowSeconds;
  // The user's Documents folder, in which the workspace root lies; throws when unknown.
  records::DocumentsFolderLookup documentsFolder;
  // The stored recent-workspaces bytes (none when nothing is stored), and their replacement.
  std::function<std::optional<std::string>()> loadRecentWorkspacesData;
  std::function<void(const std::string&)> saveRecentWorkspacesData;
  // Off the UI thread: what an input is, with an image folder's resolution profile (no file of
  // the input is read on the UI thread); fails only with tasks::CancellationError, when the cancel
  // (raised for a newer input and at the quit) ended its reads.
  std::function<inputprep::CheckedInput(const std::filesystem::path&, const tasks::CancelToken&)> analyzeInput;
  // Off the UI thread: a video file's duration in seconds; none for folders, other files,
  // unreadable videos and durations that are not positive and finite. A raised cancel ends its
  // reads (the answer is then dropped).
  std::function<std::optional<double>(const std::filesystem::path&, const tasks::CancelToken&)>
      loadVideoDurationSeconds;
  // Runs a job on a worker thread and returns at once (the app's own threads, never Qt's global
  // pool, which Qt's painting waits on), through the owner of the app's long work, which cancels
  // it at the quit and names it if it still runs at the app's end.
  std::function<void(tasks::Job)> runInBackground;
  // Runs a read of a workspace's step records off the UI thread, one after the other, and
  // returns at once. Unset: the model reads in place and publishes at once (tests that do not
  // look at the hand-over).
  std::function<void(tasks::Job)> runWorkspaceRead;
  SleepInhibitor sleepInhibitor;
  // Seconds on a steady clock, for elapsed times and remaining-time estimates.
  std::function<double()> steadySeconds;
  // On a worker thread: prepares the input into the request's output folder (input-prep).
  std::function<records::PreparedInput(const inputprep::InputPreparationRequest&,
                                       const tasks::ProgressHandler&, const tasks::CancelToken&)>
      prepareInput;
  // The COLMAP runner of one SfM step (tests give a fake COLMAP its help texts).
  std::function<std::shared_ptr<colmap::ColmapSfMRunner>(
      colmap::ColmapSfMRunnerSettings, tasks::LogHandler, tasks::ProcessIdentifierHandler,
      tasks::CancelToken)>
      makeColmapRunner;
  // Runs a training run on a thread that lives as long as the app: the trainer is signalled
  // when the thread that started it ends.
  std::function<void(tasks::Job)> runTraining;
  // The trainer executable; none: "orvane" beside the app.
  std::optional<std::filesystem::path> orvaneExecutable;
  // Starts COLMAP's viewer with these arguments, detached: it stays open when the app quits and
  // the app keeps no handle to it. Its log files go to the folder given last, as those of every
  // other COLMAP the app runs. The launch failure's description, or none.
  std::function<std::optional<std::string>(const std::filesystem::path&,
                                           const std::vector<std::string>&,
                                           const std::filesystem::path&)>
      launchColmapViewer;
  // Off the UI thread: a usable COLMAP on the search path, or none. A raised cancel ends the
  // COLMAP child being asked, and the answer is none.
  std::function<std::optional<std::filesystem::path>(const tasks::CancelToken&)> locateColmap;
  // Off the UI thread: what the COLMAP found there offers; none when it cannot be asked or the
  // cancel was raised (unset: never asked, so no option claims to know).
  std::function<std::optional<colmap::ColmapCapabilities>(const std::filesystem::path&,
                                                          const tasks::CancelToken&)>
      probeColmapCapabilities;
  // The machine's physical memory in bytes (0 when unknown).
  std::function<std::uint64_t()> physicalMemoryBytes;
  // The resident bytes of a running process; none when it has ended or cannot be read.
  std::function<std::optional<std::uint64_t>(std::int64_t processIdentifier)> processResidentBytes;
  // The model's delays and periodic readings (the log's batching, the RAM monitors).
  TimerStarter startTimer;
};

// The duration rule of video inputs over any reader of a container's duration: folders and
// files other than .mov, .mp4 and .m4v (any case) give none, as do reading errors and
// durations that are not positive and finite.
std::optional<double> videoDurationSecondsOf(
    const std::filesystem::path& file,
    const std::function<std::optional<double>(const std::filesystem::path&)>& containerDuration);

ModelServices productionModelServices();

// The bounds on how many input readings (an input's analysis, a video's duration: each reads
// files whole or in part) run at once; the rest wait in order.
inline const tasks::JobKind inputReadingJobs{"input reading", 2};

}  // namespace nimbrel::model
