/*
 * Launches the trainer as a child process, steers it through a one-word control file, and turns
 * its output and exit into a summary or an exception. superviseTrainer leads: it writes an empty
 * control word, launches the child, and keeps a ControlLoop thread beside the blocking wait to
 * carry the token's requests to the file. Once the child has ended and that thread is joined, the
 * exit is judged, and a clean one goes to completedSummary, which searches the run folder for the
 * exported PLY. Paths the trainer reports are used only when isInsideFolder accepts them.
 */
#include "app/trainer-runner/trainer_supervision.h"

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "app/base/file_system.h"
#include "app/base/user_folders.h"
#include "app/platform/process/child_process.h"
#include "app/records/record_json.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::trainer {
namespace {

// No request is the empty text, so the file written before the launch asks nothing of the trainer.
std::string_view controlWord(SplatConversionControlRequest request) {
  switch (request) {
    case SplatConversionControlRequest::continueRunning: return "";
    case SplatConversionControlRequest::stopAndExport: return "stopAndExport";
    case SplatConversionControlRequest::cancel: return "cancel";
  }
  return "";
}

// There is one writer at a time: superviseTrainer before the launch, then the control loop. A
// file-system error thrown here ends the run in the first case and is swallowed in the second.
void writeControlWord(const std::filesystem::path& file, SplatConversionControlRequest request) {
  // Only the rename must be atomic: the trainer must never read half a word.
  base::writeFileAtomically(file, controlWord(request), {.syncToDisk = false});
}

// Writes the token's request to the control file whenever it changes, every `period`; on cancel
// it also terminates the trainer and ends.
class ControlLoop {
 public:
  ControlLoop(std::filesystem::path file, SplatConversionControlToken& token,
              std::chrono::nanoseconds period, std::function<void()> polled,
              std::shared_ptr<process::ChildProcess> child)
      : file_(std::move(file)), token_(token), period_(period), polled_(std::move(polled)),
        child_(std::move(child)), thread_([this] { loop(); }) {}
  // Joining here ends the thread however the scope is left, also while an exception unwinds, so
  // the loop cannot outlive the token it refers to.
  ~ControlLoop() { stop(); }
  ControlLoop(const ControlLoop&) = delete;
  ControlLoop& operator=(const ControlLoop&) = delete;

  void stop() {
    {
      // The flag is set under the mutex so that the loop cannot test it, find it false and then
      // miss the notification; the join would otherwise last up to a whole period.
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    // Matches the empty word superviseTrainer has already written, so the first turn writes only
    // when a request was made before the loop started.
    auto written = SplatConversionControlRequest::continueRunning;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Read once for each turn, so the word written, the decision to terminate and `written`
      // agree even when the token changes meanwhile.
      const auto request = token_.request();
      if (request != written) {
        // Neither the file write nor the hook runs under the mutex, so stop() can set its flag
        // meanwhile. The predicate of the wait below then sees it at once.
        lock.unlock();
        try {
          writeControlWord(file_, request);
        } catch (const std::filesystem::filesystem_error&) {
          // The next change tries again; a cancel terminates the trainer all the same.
        }
        // Comes after the write, so the file already holds the word when the trainer is told to
        // end, and is outside the try, so a failed write does not prevent it.
        if (request == SplatConversionControlRequest::cancel) child_->terminate();
        lock.lock();
        written = request;
        // A cancel is final: the thread ends without another call of the hook, and later changes
        // of the token no longer reach the file.
        if (request == SplatConversionControlRequest::cancel) return;
      }
      if (polled_) {
        lock.unlock();
        polled_();
        lock.lock();
      }
      wake_.wait_for(lock, period_, [this] { return stopping_; });
    }
  }

  std::filesystem::path file_;
  SplatConversionControlToken& token_;
  std::chrono::nanoseconds period_;
  std::function<void()> polled_;
  std::shared_ptr<process::ChildProcess> child_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members its loop reads
};

// sigabbrev_np gives the name without its "SIG", or null for a number it does not know. Signal 2
// reads "orvane was ended by signal 2 (SIGINT)."; an unknown one ends after the number.
std::string signalText(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return "orvane was ended by signal " + std::to_string(signal) +
         (name ? " (SIG" + std::string(name) + ")." : ".");
}

// The error code overload makes a path that cannot be examined count as absent instead of throwing
// in the middle of a search.
bool somethingAt(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

void pauseBetweenLooks(const TrainerWaits& waits) {
  if (waits.pauseBetweenLooks) waits.pauseBetweenLooks(waits.filePoll);
  else std::this_thread::sleep_for(waits.filePoll);
}

std::filesystem::path prepareOrvaneRuntimeDirectory() {
  const auto cache = base::userCacheFolder();
  if (!cache) {
    throw SplatConversionError::runtimePreparationFailed("The user's cache folder is unknown.");
  }
  const auto folder = *cache / "NimbrelStudio" / "OrvaneRuntime" / "target";
  // Does nothing when the folder exists; a failure to make it leaves as a filesystem_error, not as
  // a SplatConversionError.
  std::filesystem::create_directories(folder);
  return folder;
}

std::optional<std::filesystem::path> currentExecutable() {
  std::error_code error;
  // The kernel's link names the running binary itself, whatever the working directory or the name
  // it was started by.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> locateOrvaneExecutable(
    const std::filesystem::path& appExecutable) {
  const auto candidate = appExecutable.parent_path() / "orvane";
  std::error_code error;
  // A folder can pass the X_OK test too, so being a regular file is asked as well.
  if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
    return candidate;
  }
  return std::nullopt;
}

// Compares whole path elements, so "/s/10/m.ply" is not inside "/s/1" although the text begins
// alike. weakly_canonical resolves links and ".." and accepts a tail that does not exist yet, so a
// file can be judged before it is written. Relative paths count from the app's working directory.
// A path that cannot be resolved is not inside.
bool isInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code error;
  const auto inner = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
  if (error) return false;
  const auto outer = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), error);
  if (error) return false;
  auto [outerEnd, innerAt] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  if (outerEnd != outer.end()) {
    // A folder path ending in "/" has one empty last element.
    if (!(std::next(outerEnd) == outer.end() && outerEnd->empty())) return false;
  }
  // Something must be left over below the folder. For "/s/1" and "/s/1/m.ply" that is "m.ply"; for
  // "/s/1/" it is one empty element, which is the folder itself.
  for (; innerAt != inner.end(); ++innerAt) {
    if (!innerAt->empty()) return true;
  }
  return false;
}

std::optional<std::filesystem::path> newestPLYFile(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::optional<std::filesystem::path> newest;
  auto newestTime = std::filesystem::file_time_type::min();
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    auto extension = entry.path().extension().string();
    // The cast matters: tolower is undefined for negative values, which bytes of a UTF-8 name can
    // be where char is signed.
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".ply") continue;
    std::error_code timeError;
    auto time = entry.last_write_time(timeError);
    // A file whose time cannot be read counts as the oldest. It is still taken when it is the
    // first match, through `!newest`, and gives way to a later one with a real time.
    if (timeError) time = std::filesystem::file_time_type::min();
    if (!newest || time > newestTime) {
      newest = entry.path();
      newestTime = time;
    }
  }
  return newest;
}

std::optional<std::filesystem::path> findExportedPLY(
    const std::optional<std::filesystem::path>& reported, const std::filesystem::path& runFolder,
    const std::string& exportName, const TrainerWaits& waits) {
  const auto expected = runFolder / exportName;
  const bool reportedUsable = reported && isInsideFolder(*reported, runFolder);
  // The export name comes from the settings and could hold ".." or a subfolder, so it is checked
  // like a reported path.
  const bool expectedUsable = isInsideFolder(expected, runFolder);
  const auto look = [&]() -> std::optional<std::filesystem::path> {
    if (reportedUsable && somethingAt(*reported)) return *reported;
    if (auto newest = newestPLYFile(runFolder)) return newest;
    // Matters only when the newest-file search cannot see the expected file, for example because
    // it lies in a subfolder or does not end in ".ply".
    if (expectedUsable && somethingAt(expected)) return expected;
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + waits.plySearch;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto found = look()) return found;
    pauseBetweenLooks(waits);
  }
  // One look after the deadline finds a file that appeared during the last pause, and gives a
  // search time of zero its single look.
  return look();
}

SplatConversionSummary completedSummary(const TrainerOutputState& state, const TrainerRun& run) {
  const auto inRun = [&run](const std::optional<std::string>& path) -> std::optional<std::string> {
    if (path && isInsideFolder(*path, run.runFolder)) return path;
    return std::nullopt;
  };
  SplatConversionSummary summary;
  std::optional<std::filesystem::path> reported;
  if (state.jsonSummary) {
    // The structured result is taken over whole, so its numbers stand; its paths are then filtered
    // or overwritten below.
    summary = *state.jsonSummary;
    reported = summary.plyFile;
    summary.spzFile = inRun(summary.spzFile);
    summary.radFile = inRun(summary.radFile);
  } else {
    if (state.exportedPLYPath) reported = *state.exportedPLYPath;
    summary.exportedAt = records::iso8601Now();
    summary.inputPointCount = state.inputPointCount;
    summary.outputSplatCount = state.lastSplatCount;
    // 0 means no iteration was seen in the output. After a clean exit the configured total is used
    // instead, for example 20 for a run set to 20.
    summary.iterationsCompleted =
        state.lastIteration != 0 ? state.lastIteration : run.config.totalIterations;
    summary.finalLoss = state.lastLoss;
    if (state.lastLossWasNotFinite) {
      summary.warnings.push_back("The trainer's last loss was not a number; it is recorded as 0.");
    }
  }
  const auto ply = findExportedPLY(reported, run.runFolder, run.config.exportName, run.waits);
  if (!ply) {
    throw SplatConversionError::artifactGenerationFailed("Orvane did not export a PLY file in " +
                                                         run.runFolder.string() + ".");
  }
  summary.plyFile = ply->string();
  summary.sparseFolder = run.sparseFolder.string();
  summary.imageFolder = run.imageFolder.string();
  summary.splatFolder = run.runFolder.string();
  return summary;
}

SplatConversionSummary superviseTrainer(const TrainerRun& run, SplatConversionControlToken& token,
                                        const ProgressSink& progress,
                                        const tasks::ProcessIdentifierHandler& processIdentifier) {
  const auto cancelled = [&token] {
    return token.request() == SplatConversionControlRequest::cancel;
  };
  // Comes before the first write, so a run cancelled in advance leaves no control file and starts
  // no process.
  if (cancelled()) throw tasks::CancellationError();
  const auto controlFile = run.runFolder / controlFileName;
  // Written before the launch, so a word left in this folder by an earlier run cannot stop the new
  // trainer.
  writeControlWord(controlFile, SplatConversionControlRequest::continueRunning);

  TrainerOutput output(run.config.expectedIterations(), run.runId);
  std::shared_ptr<process::ChildProcess> child;
  try {
    process::ChildProcessSpec spec{run.executable,
                                   run.config.arguments(run.datasetFolder, run.runFolder, controlFile), {}};
    spec.programName = "Orvane";
    child = process::ChildProcess::launch(spec, run.workingDirectory);
  } catch (const process::ProcessLaunchError&) {
    if (processIdentifier) processIdentifier(std::nullopt);
    throw;
  }
  if (processIdentifier) processIdentifier(child->processIdentifier());
  process::ChildProcessExit exit;
  try {
    // Started after the launch, so a cancel that is already asked terminates a real child.
    ControlLoop control(controlFile, token, run.waits.controlPoll, run.waits.controlPolled, child);
    // A chunk is whatever one read returned and may end inside a line or a character;
    // TrainerOutput has to join the pieces.
    exit = child->waitForExit([&](process::OutputStream stream, std::string_view chunk) {
      if (stream == process::OutputStream::standardOutput) output.appendStdout(chunk, progress);
      else output.appendStderr(chunk);
    });
  } catch (const process::ProcessWaitError&) {
    // The trainer has ended, however: its identifier is withdrawn as after any end, and a cancel
    // is told first.
    if (processIdentifier) processIdentifier(std::nullopt);
    if (cancelled()) throw tasks::CancellationError();
    throw;
  }
  if (processIdentifier) processIdentifier(std::nullopt);

  // Only the token or the trainer's own cancel status mean cancelled: a signal from elsewhere
  // (a crash, the system ending it) is a failure.
  if (cancelled() || (!exit.endedBySignal && exit.terminationStatus == 2)) {
    throw tasks::CancellationError();
  }
  const auto state = output.state();
  if (exit.endedBySignal) {
    throw SplatConversionError::trainerFailed(
        state.errorMessage.value_or(signalText(exit.terminationStatus)));
  }
  if (exit.terminationStatus != 0) {
    // The most telling text wins: the trainer's own error message, then its stderr text, then the
    // bare status, as in "orvane exited with status 3."
    throw SplatConversionError::trainerFailed(state.errorMessage.value_or(state.stderrText.value_or(
        "orvane exited with status " + std::to_string(exit.terminationStatus) + ".")));
  }
  return completedSummary(state, run);
}

}  // namespace nimbrel::trainer
