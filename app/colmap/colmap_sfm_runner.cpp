#include "app/colmap/colmap_sfm_runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>

#include "app/base/utf8.h"
#include "app/colmap/colmap_log_folder.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/platform/process/append_log.h"

namespace nimbrel::colmap {

double ColmapHeartbeatProgress::next(const std::optional<ColmapOutputDetail>& latestDetail,
                                     double elapsedSeconds) {
  if (activity_.followsCounts && latestDetail && latestDetail->fraction) {
    const double count = std::clamp(*latestDetail->fraction, 0.0, 1.0);
    const auto& phases = activity_.countPhases;
    const auto phase = std::find_if(phases.begin(), phases.end(), [&](const ColmapCountPhase& p) {
      return latestDetail->message.find(p.marker) != std::string::npos;
    });
    const auto index = static_cast<std::size_t>(phase - phases.begin());
    if (phases.empty()) {
      lastCount_ = count;
    } else if (phase != phases.end() && index >= leadingPhase_) {
      // A late line of an earlier phase (an indexing count printed after matching began) says
      // nothing of the work now running.
      leadingPhase_ = index;
      lastCount_ = phase->from + (phase->to - phase->from) * count;
      message_ = phase->message.empty() ? activity_.message : phase->message;
    }
  }
  double fraction;
  if (lastCount_) {
    const double count = std::clamp(*lastCount_, 0.0, 1.0);
    if (!countsFrom_ && count < shown_) countsFrom_ = shown_;
    fraction = countsFrom_ ? *countsFrom_ + (1.0 - *countsFrom_) * count : count;
  } else {
    fraction = std::min(elapsedSeconds / std::max(activity_.expectedSeconds, 1.0), 0.95);
  }
  shown_ = std::max(shown_, std::min(std::max(fraction, 0.0), 0.98));
  const double span = std::max(activity_.endProgress - activity_.startProgress, 0.0);
  return activity_.startProgress + span * shown_;
}

void ProcessOutputBuffer::append(std::string_view chunk) {
  if (chunk.empty()) return;
  std::lock_guard lock(mutex_);
  data_.append(chunk);
  if (data_.size() > limit_) {
    data_.erase(0, data_.size() - limit_);
    cut_ = true;
  }
}

std::string ProcessOutputBuffer::text() const {
  std::lock_guard lock(mutex_);
  std::string_view kept = data_;
  // The cut may have split a character: drop its continuation bytes.
  if (cut_) kept.remove_prefix(base::characterCutAfter(kept, 0));
  return base::decodeUtf8Lossy(kept);
}

std::string colmapCommandLineText(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments) {
  std::string text = executable.string();
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

ColmapSfMRunner::ColmapSfMRunner(ColmapSfMRunnerSettings settings, tasks::LogHandler logHandler,
                                 tasks::ProcessIdentifierHandler processIdentifierHandler,
                                 tasks::CancelToken cancelToken,
                                 std::shared_ptr<ColmapHelpCatalog> catalog,
                                 ColmapHeartbeatTiming heartbeatTiming)
    : settings(std::move(settings)),
      logHandler(std::move(logHandler)),
      processIdentifierHandler(std::move(processIdentifierHandler)),
      cancelToken(std::move(cancelToken)),
      catalog_(catalog ? std::move(catalog)
                       : ColmapHelpCatalog::forExecutable(this->settings.colmapPath)),
      heartbeatTiming_(std::move(heartbeatTiming)) {}

void ColmapSfMRunner::cancel() {
  std::lock_guard lock(processLock_);
  if (activeProcess_) activeProcess_->terminate();
}

std::filesystem::path ColmapSfMRunner::glogFolder(
    const std::optional<std::filesystem::path>& logPath) const {
  if (logPath && logPath->has_parent_path()) return logPath->parent_path();
  return settings.outputFolder;
}

void ColmapSfMRunner::forwardColmapLog(std::string_view bytes) const {
  if (!logHandler || bytes.empty()) return;
  const auto text = colmapLogText(base::decodeUtf8Lossy(bytes));
  if (!text.empty()) logHandler(text);
}

void ColmapSfMRunner::clearActiveProcess(const std::shared_ptr<process::ChildProcess>& child) {
  std::lock_guard lock(processLock_);
  if (activeProcess_ == child) activeProcess_.reset();
}

void ColmapSfMRunner::runColmapCommand(const std::vector<std::string>& givenArguments,
                                       const std::optional<ColmapCommandActivity>& activity,
                                       const std::optional<std::filesystem::path>& logPath,
                                       const tasks::ProgressHandler& progressHandler) {
  // A cancel that came between two commands found nothing to terminate: starting the next
  // command now would let it run to its end (a mapper can take hours).
  cancelToken.throwIfCancelled();

  const auto glog = glogFolder(logPath);
  const auto arguments = catalog_->adaptedArguments(givenArguments, glog);
  const auto commandLine = colmapCommandLineText(settings.colmapPath, arguments);
  ProcessOutputBuffer buffer;
  ColmapOutputTracker tracker;
  // The operation log takes whole lines, so a read that ends inside a character costs nothing.
  base::LineAssembler logLines(colmapOutputLineLimit, "\r\n");
  // The file keeps COLMAP's bytes as they come, but of a line only as much as the window's log
  // would take: a COLMAP that never ends a line must not fill the disk.
  base::LineLimiter fileLines(colmapOutputLineLimit, "\r\n", colmapLineCutNote);
  process::AppendLog log(logPath);
  const std::function<void(std::string_view)> writeLog = [&log](std::string_view bytes) {
    log.write(bytes);
  };
  log.write("\n$ " + commandLine + "\n");

  std::error_code ignored;
  std::filesystem::create_directories(glog, ignored);
  std::shared_ptr<process::ChildProcess> child;
  try {
    process::ChildProcessSpec spec{settings.colmapPath, arguments, colmapLogEnvironment(glog)};
    spec.programName = "COLMAP";
    child = process::ChildProcess::launch(spec);
  } catch (const process::ProcessLaunchError& error) {
    log.close();
    if (processIdentifierHandler) processIdentifierHandler(std::nullopt);
    throw ColmapSfMError::processLaunchFailed(error.what());
  }

  bool cancelledMeanwhile;
  {
    std::lock_guard lock(processLock_);
    activeProcess_ = child;
    cancelledMeanwhile = cancelToken.isCancelled();
  }
  // A cancel between the check above and the registration found no process to terminate.
  if (cancelledMeanwhile) child->terminate();
  if (processIdentifierHandler) processIdentifierHandler(child->processIdentifier());

  // Declared first, so the heartbeat's thread has ended before the state it reads goes.
  std::optional<ColmapHeartbeatProgress> heartbeatProgress;
  std::optional<process::Heartbeat> heartbeat;
  // The heartbeat's ticks and COLMAP's counts both report; one at a time, so the bar takes them
  // in the order their values were made.
  std::mutex reportLock;
  const process::Heartbeat::Clock clock =
      heartbeatTiming_.clock ? heartbeatTiming_.clock : [] { return std::chrono::steady_clock::now(); };
  const auto startedAt = clock();
  auto reportProgress = [&](double elapsed) {
    std::lock_guard lock(reportLock);
    const double value = heartbeatProgress->next(tracker.latestCount(), elapsed);
    progressHandler(heartbeatProgress->message(), value);
  };
  if (activity && progressHandler) {
    heartbeatProgress.emplace(*activity);
    heartbeat.emplace(heartbeatTiming_.interval, clock, reportProgress);
  }
  process::ChildProcessExit exit;
  // A wait that cannot learn the end still saw COLMAP end: the command is wound up as after any
  // end (its output drained to the log and the window, the process cleared), then a cancel is
  // told before the wait's error.
  std::exception_ptr waitFailure;
  try {
    exit = child->waitForExit([&](process::OutputStream, std::string_view chunk) {
      buffer.append(chunk);
      const bool counted = tracker.append(chunk);
      fileLines.append(chunk, writeLog);
      std::string completed;
      logLines.append(chunk, [&](std::string_view line) {
        completed.append(line);
        completed += '\n';
      });
      forwardColmapLog(completed);
      // A new count moves the bar at once rather than at the next tick, seconds later.
      if (counted && heartbeatProgress) {
        reportProgress(std::chrono::duration<double>(clock() - startedAt).count());
      }
    });
  } catch (const process::ProcessWaitError&) {
    waitFailure = std::current_exception();
  }
  if (heartbeat) heartbeat->stop();
  forwardColmapLog(logLines.takeRest());
  fileLines.finish(writeLog);
  log.close();
  clearActiveProcess(child);
  if (processIdentifierHandler) processIdentifierHandler(std::nullopt);

  cancelToken.throwIfCancelled();
  if (waitFailure) std::rethrow_exception(waitFailure);
  if (!exit.endedBySignal && exit.terminationStatus == 0) return;
  throw ColmapSfMError::processFailed(
      commandLine, buffer.text(),
      exit.endedBySignal ? std::optional<int>(exit.terminationStatus) : std::nullopt);
}

}  // namespace nimbrel::colmap
