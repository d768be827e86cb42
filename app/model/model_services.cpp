#include "app/model/model_services.h"

#include <chrono>
#include <exception>
#include <memory>
#include <cstdlib>
#include <cmath>
#include <system_error>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <QVariant>

#include "app/base/diagnostics.h"
#include "app/base/unicode_text.h"
#include "app/colmap/colmap_log_folder.h"
#include "app/colmap/colmap_locator.h"
#include "app/platform/process/detached_process.h"
#include "app/tasks/serial_queue.h"
#include "app/tasks/work_owner.h"
#include "app/model/memory_estimates.h"
#include "app/platform/system/memory_statistics.h"
#include "app/input-prep/input_analysis.h"
#include "app/platform/media/video_asset.h"

namespace nimbrel::model {

namespace fs = std::filesystem;

std::optional<double> videoDurationSecondsOf(
    const fs::path& file,
    const std::function<std::optional<double>(const fs::path&)>& containerDuration) {
  std::error_code error;
  // A path whose kind cannot be read is treated as a file.
  if (fs::is_directory(file, error)) return std::nullopt;
  std::string extension = base::lowercased(file.extension().string());
  if (extension != ".mov" && extension != ".mp4" && extension != ".m4v") return std::nullopt;
  std::optional<double> seconds;
  try {
    seconds = containerDuration(file);
  } catch (const std::exception& failure) {
    // The input stays usable without a duration; the reason goes to the log.
    base::writeDiagnostic("Video duration of " + file.string() + " not read: " + failure.what());
    return std::nullopt;
  }
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  return seconds;
}

namespace {

QSettings userSettings() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Nimbrel", "NimbrelStudio");
}

// Its own thread: a read must not wait behind a step's long work.
tasks::SerialQueue& workspaceReadQueue() {
  static tasks::SerialQueue queue;
  return queue;
}

// One thread for every training run of the process, made on first use and ended at exit.
tasks::SerialQueue& trainingQueue() {
  static tasks::SerialQueue queue;
  return queue;
}

}  // namespace

ModelServices productionModelServices() {
  ModelServices services;
  services.nowSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  services.documentsFolder = records::userDocumentsFolder;
  services.loadRecentWorkspacesData = []() -> std::optional<std::string> {
    QSettings settings = userSettings();
    QVariant value = settings.value(recentWorkspacesSettingsKey);
    if (!value.isValid()) return std::nullopt;
    QByteArray bytes = value.toByteArray();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  };
  services.saveRecentWorkspacesData = [](const std::string& bytes) {
    QSettings settings = userSettings();
    settings.setValue(recentWorkspacesSettingsKey,
                      QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  };
  // The files themselves too: an image no reader opens, or a video that does not open, is named
  // at selection rather than when preparation stops on it.
  services.analyzeInput = [](const fs::path& input, const tasks::CancelToken& cancel) {
    return inputprep::checkInputMediaAndProfile(input, inputprep::analyzeInput(input, cancel), cancel);
  };
  services.loadVideoDurationSeconds = [](const fs::path& file, const tasks::CancelToken& cancel) {
    return videoDurationSecondsOf(file, [&cancel](const fs::path& video) {
      return media::VideoAsset::open(video, [&cancel] { return cancel.isCancelled(); }).durationSeconds();
    });
  };
  services.runInBackground = [](tasks::Job job) { tasks::appWork().start(std::move(job)); };
  services.runWorkspaceRead = [](tasks::Job job) {
    workspaceReadQueue().submit(tasks::appWork().adopt(std::move(job)));
  };
  // Nothing to hold here: the session's inhibitor needs a bus this layer does not link.
  services.sleepInhibitor = [](const std::string&) { return std::shared_ptr<void>(); };
  services.steadySeconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  services.prepareInput = [](const inputprep::InputPreparationRequest& request,
                             const tasks::ProgressHandler& progress,
                             const tasks::CancelToken& cancel) {
    return inputprep::prepareInput(request, progress, cancel);
  };
  services.makeColmapRunner = [](colmap::ColmapSfMRunnerSettings settings, tasks::LogHandler log,
                                 tasks::ProcessIdentifierHandler processIdentifier,
                                 tasks::CancelToken cancel) {
    return std::make_shared<colmap::ColmapSfMRunner>(std::move(settings), std::move(log),
                                                     std::move(processIdentifier), std::move(cancel));
  };
  services.runTraining = [](tasks::Job job) {
    trainingQueue().submit(tasks::appWork().adopt(std::move(job)));
  };
  // The viewer is the user's to close: it is started detached, so it stays open after the
  // workspace or the app is closed, and the app keeps no handle to it.
  services.launchColmapViewer = [](const fs::path& executable,
                                   const std::vector<std::string>& arguments,
                                   const fs::path& logFolder) -> std::optional<std::string> {
    try {
      std::error_code ignored;
      fs::create_directories(logFolder, ignored);
      process::launchDetached(executable, arguments, colmap::colmapLogEnvironment(logFolder));
    } catch (const process::ProcessLaunchError& error) {
      return std::string(error.what());
    }
    return std::nullopt;
  };
  // A help run's log says nothing the app keeps: it goes with its folder when the probe ends.
  services.locateColmap = [](const tasks::CancelToken& cancel) -> std::optional<fs::path> {
    const char* path = std::getenv("PATH");
    const colmap::ColmapProbeLogFolder logs;
    return colmap::locateColmapExecutable(path ? path : "", logs.path(), cancel);
  };
  services.probeColmapCapabilities = [](const fs::path& executable, const tasks::CancelToken& cancel)
      -> std::optional<colmap::ColmapCapabilities> {
    const colmap::ColmapProbeLogFolder logs;
    return colmap::probeColmapCapabilities(executable, logs.path(), cancel);
  };
  services.physicalMemoryBytes = [] { return systemMemoryStatistics().physicalMemoryBytes(); };
  services.processResidentBytes = processResidentBytes;
  services.startTimer = [](std::chrono::milliseconds interval, bool repeating,
                           std::function<void()> tick) {
    auto* timer = new QTimer;
    timer->setInterval(interval);
    timer->setSingleShot(!repeating);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(tick));
    timer->start();
    // deleteLater: the token may go from inside the timer's own tick.
    return std::shared_ptr<void>(timer, [](void* held) {
      auto* owned = static_cast<QTimer*>(held);
      owned->stop();
      owned->deleteLater();
    });
  };
  return services;
}

}  // namespace nimbrel::model
