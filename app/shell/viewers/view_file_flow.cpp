/*
 * Sends a URL to the splat viewer, the panorama viewer or an alert, and puts a background
 * conversion in front of the splat viewer for large files. Each conversion carries a fresh id and
 * a cancel token; the worker runs on copied values and reaches the flow through mailbox posts,
 * where both are checked before anything is shown. Reports only raise the reported value, and a
 * repeating timer moves the shown progress towards it. Id, token, timer and both progress values
 * belong to one request, so they are cleared together before a new request sets its own or a
 * viewer opens.
 */
#include "app/shell/viewers/view_file_flow.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <system_error>

#include <QFileInfo>
#include <QPointer>

#include "app/formats/splat_file_kind.h"
#include "app/rad-export/rad_view_optimization.h"
#include "app/shell/application/window_manager.h"

namespace nimbrel::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* unsupportedMessage = "Nimbrel Studio can view Gaussian Splat and 360 Video.";
// Ends in a space because the reason is appended straight after it.
constexpr const char* optimizeFailure = "Could not optimize this file for viewing. ";
constexpr std::chrono::milliseconds smoothingInterval{80};

// The system's own words for a file-system failure ("No such file or directory"), not the
// library's decorated text with its paths.
QString describe(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return QString::fromStdString(system->code().message());
  return QString::fromUtf8(error.what());
}

fs::path localPath(const QUrl& url) { return fs::path(url.toLocalFile().toStdString()); }

// The file as the user named it: its path, or the address of one that is not local. A file given
// on the command line may be missing or misspelt, and "this file" would not say which.
QString fileNamed(const QUrl& url) {
  // The address ends up in an alert, so a password in it is dropped.
  return url.isLocalFile() ? url.toLocalFile() : url.toDisplayString(QUrl::RemovePassword);
}

std::int64_t viewFileSize(const QUrl& url) {
  // Only local files have a size to ask for; anything else opens directly.
  if (!url.isLocalFile()) return 0;
  const fs::path path = localPath(url);
  const fs::file_status status = fs::status(path);  // throws when it cannot be looked up
  // A missing file does not make fs::status throw, so the error is raised here and reaches the
  // caller's catch like any other failed lookup.
  if (!fs::exists(status)) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // A folder or device has no useful byte count; 0 stays under the threshold, so it opens
  // directly.
  if (!fs::is_regular_file(status)) return 0;
  return static_cast<std::int64_t>(fs::file_size(path));
}

}  // namespace

ViewFileKind viewFileKind(const QUrl& url) {
  static const std::set<QString> splat = {"splat", "ply", "spz", "sog",
                                          "ksplat", "rad", "gz", "gzip"};
  static const std::set<QString> panorama = {"png", "jpg", "jpeg", "mov", "mp4"};
  const QString extension =
      QString::fromStdString(pathExtension(fs::path(url.path().toStdString()))).toLower();
  if (splat.count(extension)) return ViewFileKind::splat;
  if (panorama.count(extension)) return ViewFileKind::panorama;
  return ViewFileKind::unsupported;
}

// The order of the clamps matters. With 0.89 shown and 0.92 reported, the band lowers the target
// to 0.9, which is within one step, so 0.9 is shown. With 0.1 shown and 1.0 reported, the step
// limit gives 0.1256.
double viewFileProgressTick(double shown, double reported) {
  double target = std::max(reported, shown);
  if (target > 0.9 && target < 0.95) target = 0.9;
  target = std::max(target, std::min(shown + 0.000144, 0.9));
  target = std::min(target, shown + 0.0256);
  // The band can pull the target below a bar already past 0.9: with 0.9256 shown and 0.93 reported
  // it becomes 0.9, and this restores 0.9256.
  target = std::max(target, shown);
  return std::min(target, 1.0);
}

ViewFileFlow::ViewFileFlow(ViewFileFlowServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      mailbox_(std::make_shared<uithread::Mailbox>()) {}

ViewFileFlow::~ViewFileFlow() {
  // A conversion still running stops at its next report and removes what it wrote.
  if (optimizationTask_) optimizationTask_->cancel();
}

void ViewFileFlow::openFileForViewing(const QUrl& url) {
  const QUrl standardized = standardizedFileURL(url);
  switch (viewFileKind(standardized)) {
    case ViewFileKind::unsupported:
      services_.showError(QString::fromUtf8(unsupportedMessage));
      return;
    case ViewFileKind::panorama:
      services_.openWindow(QString::fromLatin1(panoViewerIdentifier), standardized);
      return;
    case ViewFileKind::splat:
      openSplatFileForViewing(standardized);
      return;
  }
}

void ViewFileFlow::openSplatFileForViewing(const QUrl& url) {
  try {
    SplatFileKind kind = detectSplatFileKind(pathExtension(fs::path(url.path().toStdString())));
    // The extension decides first; a local file is examined only when its extension gives no kind.
    if (kind == SplatFileKind::unsupported && url.isLocalFile()) {
      kind = detectSplatFileKindOfLocalFile(localPath(url));
    }
    // The kind is tested first, so a RAD file's size is never looked up here, and a missing one is
    // not reported by this check.
    if (kind != SplatFileKind::rad && viewFileSize(url) > viewFileOptimizationThreshold) {
      optimizeFileForViewing(url);
      return;
    }
  } catch (const std::exception& error) {
    // A running optimisation is left alone.
    services_.showError("Could not inspect " + fileNamed(url) + " for viewing. " + describe(error));
    return;
  }
  openDirectly(url);
}

void ViewFileFlow::openDirectly(const QUrl& url) {
  // Comes before the window opens, so the progress is already cleared by then and a late result is
  // discarded.
  cancelViewFileOptimization();
  services_.openWindow(QString::fromLatin1(splatViewerIdentifier), standardizedFileURL(url));
}

void ViewFileFlow::cancelViewFileOptimization() {
  // The worker's copy of the token sees this cancel, so it must be raised before the flow lets go
  // of its own.
  if (optimizationTask_) optimizationTask_->cancel();
  optimizationTask_.reset();
  resetViewFileOptimizationState();
}

void ViewFileFlow::resetViewFileOptimizationState() {
  smoothing_.reset();
  // Remembered before clearing, so the signal goes out only if progress was set, and listeners
  // then read the cleared state.
  const bool wasShowing = progress_.has_value();
  optimizationID_.reset();
  reported_.reset();
  progress_.reset();
  if (wasShowing) emit progressChanged();
}

void ViewFileFlow::optimizeFileForViewing(const QUrl& url) {
  const QUuid id = QUuid::createUuid();
  // This clears the id and progress of the previous request, so the new values must be set after
  // it.
  cancelViewFileOptimization();
  optimizationID_ = id;
  reported_ = 0.02;
  progress_ = 0.02;
  emit progressChanged();
  startViewFileProgressSmoothing(id);

  const tasks::CancelToken task;
  optimizationTask_ = task;
  std::shared_ptr<uithread::Mailbox> mailbox = mailbox_;
  QPointer<ViewFileFlow> flow(this);
  // Copied so that the worker never reads the flow, which may be destroyed while the job runs.
  auto optimize = services_.optimize;
  const fs::path source = localPath(url);
  tasks::Job job{.name = "conversion for viewing of " + source.string(), .cancel = task};
  job.work = [mailbox, flow, optimize, source, id, task] {
    auto post = [&mailbox](std::function<void()> work) { mailbox->post(std::move(work)); };
    const RADExportProgress progress = [&post, flow, id, task](double fraction) {
      // Throws on the worker, inside the converter's call, and unwinds to the CancellationError
      // catch below.
      task.throwIfCancelled();
      post([flow, fraction, id] {
        if (flow) flow->reportViewFileOptimizationProgress(fraction, id);
      });
    };
    std::optional<fs::path> result;
    QString failure;
    try {
      result = optimize(source, progress, task);
    } catch (const tasks::CancellationError&) {
      return;  // superseded: the converter removed its partial output
    } catch (const std::exception& error) {
      failure = describe(error);
    } catch (...) {
      failure = QStringLiteral("Unknown error.");
    }
    // The converter may finish without noticing the cancel; its file is then removed here. A
    // cancel raised after this check is caught in finishOptimization.
    if (result && task.isCancelled()) {
      removeViewOptimizedFile(*result);
      return;
    }
    post([flow, id, task, source, result, failure] {
      if (flow) {
        flow->finishOptimization(id, task, source, result, failure);
      } else if (result) {
        removeViewOptimizedFile(*result);
      }
    });
  };
  services_.runInBackground(std::move(job));
}

bool ViewFileFlow::isCurrent(const QUuid& id, const tasks::CancelToken& task) const {
  return !task.isCancelled() && optimizationID_ == id;
}

void ViewFileFlow::finishOptimization(const QUuid& id, const tasks::CancelToken& task,
                                      const fs::path& source,
                                      const std::optional<fs::path>& result,
                                      const QString& failure) {
  if (!isCurrent(id, task)) {
    // A superseded conversion's file is never shown, so it goes at once; the converter only
    // ever deletes its own temporary files, never the source.
    if (result) removeViewOptimizedFile(*result);
    return;
  }
  // The conversion is over, so its token is dropped without a cancel, and the state is cleared
  // before a window or alert appears.
  optimizationTask_.reset();
  resetViewFileOptimizationState();
  if (result) {
    const QString identifier = QString::fromLatin1(splatViewerIdentifier);
    const QUrl url = standardizedFileURL(QUrl::fromLocalFile(QString::fromStdString(result->string())));
    services_.openWindow(identifier, url);
    // The converted file's name is a cache entry's ("scene-<UUID>.rad"), not the person's.
    if (services_.titleWindow)
      services_.titleWindow(identifier, url, QString::fromStdString(source.filename().string()));
  } else {
    services_.showError(QString::fromUtf8(optimizeFailure) + failure);
  }
}

void ViewFileFlow::reportViewFileOptimizationProgress(double fraction, const QUuid& id) {
  if (optimizationID_ != id) return;
  // Reports of 0.5, 0.3 and 7.0 leave 0.5, 0.5 and 1.0. No signal is sent, as the bar moves only
  // on the timer's ticks.
  reported_ = std::max(reported_.value_or(0.0), std::clamp(fraction, 0.0, 1.0));
}

void ViewFileFlow::startViewFileProgressSmoothing(const QUuid& id) {
  smoothing_.reset();
  // The callback holds a plain pointer to the flow, so it relies on the timer ending when the flow
  // releases this handle.
  smoothing_ = services_.startTimer(smoothingInterval, true, [this, id] {
    if (optimizationID_ != id) {
      smoothing_.reset();
      return;
    }
    progress_ = viewFileProgressTick(progress_.value_or(0.0), reported_.value_or(0.0));
    emit progressChanged();
  });
}

}  // namespace nimbrel::shell
