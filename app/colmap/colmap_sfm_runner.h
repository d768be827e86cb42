// The object through which the workspace model runs one structure-from-motion step with the
// external COLMAP tool: its settings, its callbacks, the COLMAP command running at the moment and
// the one operation every COLMAP command goes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/colmap/colmap_memory_budget.h"
#include "app/colmap/colmap_options.h"
#include "app/colmap/colmap_output.h"
#include "app/tasks/step_handlers.h"
#include "app/tasks/cancel_token.h"
#include "app/platform/process/child_process.h"
#include "app/platform/process/heartbeat.h"
#include "app/records/preparation_records.h"
#include "app/records/preparation_settings.h"
#include "app/records/sfm_settings.h"

namespace nimbrel::colmap {

// Structure-from-motion runners as the workspace model sees them.
class SparseExportRunner {
 public:
  virtual ~SparseExportRunner() = default;
  virtual void cancel() = 0;
};

struct ColmapSfMRunnerSettings {
  std::filesystem::path inputPath;
  std::filesystem::path outputFolder;  // the workspace's "SFM" folder
  std::optional<records::PreparedInput> preparedInputOverride;
  std::filesystem::path colmapPath;
  bool useGlobalMapping = false;
  bool useExhaustiveMatching = false;
  bool useHighFeatureSensitivity = false;
  records::VideoInputMode videoInputMode = records::VideoInputMode::auto_;
  bool maskPeopleIn360 = false;
  bool maskBottomIn360 = false;
  bool maskBackgroundInFlatInput = false;
  records::PreparedSphericalResolutionLimit preparedSphericalResolutionLimit =
      records::PreparedSphericalResolutionLimit::detail1024;
  records::SphericalPoseCount sphericalPoseCount = records::SphericalPoseCount::eight;
  records::SphericalFramesPerSecond sphericalFramesPerSecond = records::SphericalFramesPerSecond::three;
  bool superUserModeEnabled = false;
  std::optional<double> superUserMaximumVideoDurationSeconds;
  records::SphericalSequentialMatchingOverlap sphericalSequentialMatchingOverlap =
      records::SphericalSequentialMatchingOverlap::six;
  bool maskInSfMEnabled = false;
  bool sphericalColmapMaxEnabled = false;
  // The machine COLMAP's extraction and matching threads are chosen for; none: this one.
  std::optional<ColmapMachine> machine;
};

// A part of one command that COLMAP counts on its own lines: its counts fill `from`...`to` of the
// command's window. Loop detection's matcher counts the images it indexes ("Indexing image
// [3/46]") in seconds before it counts the images it matches ("Processing image [3/46]") for
// minutes; with one window for both, the bar stood near its end for the whole matching.
struct ColmapCountPhase {
  std::string marker;  // the counted lines holding this text; empty: every counted line
  double from = 0;
  double to = 1;
  std::string message;  // the progress text while its counts lead; empty: the command's
};

// One command as the progress heartbeat sees it.
struct ColmapCommandActivity {
  std::string message;
  double startProgress = 0;
  double endProgress = 0;  // approached, never reached
  double expectedSeconds = 0;
  // Whether the numbers "done/total" the command prints are its progress; the mappers' are
  // not (a point count "120 / 340"), and their bar follows the time estimate only.
  bool followsCounts = true;
  // Empty: every count fills the whole window. Otherwise a count goes to the first phase whose
  // marker its line holds, and a count of no phase is not this command's progress. The phases
  // come in the order COLMAP works through them: once a phase's count has led, the counts of
  // the phases before it are ignored.
  std::vector<ColmapCountPhase> countPhases{};
};

// The heartbeat's pace: every `interval` of real time, elapsed time read from `clock` (empty:
// the steady clock). Tests shorten the interval and script the clock.
struct ColmapHeartbeatTiming {
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  process::Heartbeat::Clock clock;
};

// The progress of one command over its heartbeats: COLMAP's count (up to 98 % of the window) or
// the time estimate (up to 95 %), never falling back. Once COLMAP has
// printed a count, the count leads: its lines without a count (a frame's time, a summary) keep
// the last count instead of returning to the time estimate. When the bar is ahead of a count (the
// time estimate ran ahead of a matcher that prints its first frame after minutes, or a second
// pass counts from 1 again), the counts are laid over what is left of the window from there, so
// the bar still moves with each count.
class ColmapHeartbeatProgress {
 public:
  explicit ColmapHeartbeatProgress(ColmapCommandActivity activity)
      : activity_(std::move(activity)), message_(activity_.message) {}
  double next(const std::optional<ColmapOutputDetail>& latestDetail, double elapsedSeconds);
  // The text of the phase whose count leads, else the command's.
  const std::string& message() const { return message_; }

 private:
  ColmapCommandActivity activity_;
  std::string message_;
  double shown_ = 0;                  // the fraction of the window last reported
  std::optional<double> lastCount_;   // the last fraction COLMAP printed
  std::size_t leadingPhase_ = 0;      // the latest count phase that led; earlier ones are past
  std::optional<double> countsFrom_;  // where the counts start when the estimate ran ahead
};

// All output of one command, as far as a failure's text needs it: the last `limit` bytes,
// standard output and standard error interleaved in arrival order.
class ProcessOutputBuffer {
 public:
  static constexpr std::size_t defaultLimit = 256 * 1024;
  explicit ProcessOutputBuffer(std::size_t limit = defaultLimit) : limit_(limit) {}
  void append(std::string_view chunk);
  // The kept bytes as text, starting at a character boundary, every byte that starts no
  // character replaced (COLMAP prints file names as the file system holds them).
  std::string text() const;

 private:
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::string data_;
  bool cut_ = false;
};

class ColmapSfMRunner : public SparseExportRunner {
 public:
  // `logHandler`, `processIdentifierHandler` and the progress handlers given to the operations are
  // called from the step's threads: wrap them with tasks::onCallerThread to run them on the
  // UI thread. `cancelToken` is the step's: cancel it before calling cancel(). `catalog` answers
  // what the installed COLMAP offers (default: probing `colmapPath`).
  ColmapSfMRunner(ColmapSfMRunnerSettings settings, tasks::LogHandler logHandler,
                  tasks::ProcessIdentifierHandler processIdentifierHandler,
                  tasks::CancelToken cancelToken,
                  std::shared_ptr<ColmapHelpCatalog> catalog = nullptr,
                  ColmapHeartbeatTiming heartbeatTiming = {});

  const ColmapSfMRunnerSettings settings;
  const tasks::LogHandler logHandler;
  const tasks::ProcessIdentifierHandler processIdentifierHandler;
  const tasks::CancelToken cancelToken;

  // Asks the running COLMAP command, if any, to terminate (SIGTERM to its process group) and
  // returns at once.
  void cancel() override;

  // Runs one COLMAP command to its end. `arguments` are built for COLMAP 4.x and adapted to the
  // installed version. Throws tasks::CancellationError (cancelled before the launch, or at
  // any time before the end, whatever the exit status), ColmapSfMError::processLaunchFailed or
  // ColmapSfMError::processFailed. With an activity, `progressHandler` hears the command's phase
  // text (no time in it: the caller times its step itself) and its bar, at each heartbeat and
  // each new count.
  void runColmapCommand(const std::vector<std::string>& arguments,
                        const std::optional<ColmapCommandActivity>& activity,
                        const std::optional<std::filesystem::path>& logPath,
                        const tasks::ProgressHandler& progressHandler);

  // The folder COLMAP's own log files go to: the log's folder (the work folder), else the output
  // folder.
  std::filesystem::path glogFolder(const std::optional<std::filesystem::path>& logPath) const;
  ColmapHelpCatalog& catalog() { return *catalog_; }

  // Hands readable text of the bytes (invalid bytes replaced, carriage returns as line feeds,
  // colour codes removed) to `logHandler`; empty text is skipped. A command's output reaches it
  // line by line, each line ended by a line feed, the unfinished last one when the command ends.
  void forwardColmapLog(std::string_view bytes) const;

 private:
  void clearActiveProcess(const std::shared_ptr<process::ChildProcess>& child);

  std::shared_ptr<ColmapHelpCatalog> catalog_;
  ColmapHeartbeatTiming heartbeatTiming_;
  std::mutex processLock_;
  std::shared_ptr<process::ChildProcess> activeProcess_;
};

// The command line as logged and shown in failures: executable and arguments joined by spaces.
std::string colmapCommandLineText(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments);

}  // namespace nimbrel::colmap
