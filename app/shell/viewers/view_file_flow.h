// Viewing any file from the main window, apart from workspaces: 360 media go to the panorama
// viewer, RAD files and small splat files to the splat viewer at once, and large splat files of
// other kinds are first converted into a temporary RAD file off the UI thread while the window
// shows the smoothed progress. A newer request supersedes a running conversion: the old one is
// told to stop, and whatever it still produces is deleted, never shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include "app/model/model_services.h"
#include "app/rad-export/rad_export.h"
#include "app/tasks/cancel_token.h"
#include "app/tasks/work_owner.h"
#include "app/ui-thread/ui_thread.h"

namespace nimbrel::shell {

enum class ViewFileKind { splat, panorama, unsupported };

// By the URL's lowercased extension; the splat set is tested first.
ViewFileKind viewFileKind(const QUrl& url);

// Files above this many bytes (500 MiB) are converted before viewing; a file of exactly this size
// opens directly.
inline constexpr std::int64_t viewFileOptimizationThreshold = 524'288'000;

// One step of the shown progress towards the reported one: a report between 0.9 and 0.95 is held
// at 0.9, the bar creeps by 0.000144 per step up to 0.9 without reports, moves at most 0.0256 per
// step, never goes back and never passes 1.
double viewFileProgressTick(double shown, double reported);

struct ViewFileFlowServices {
  // Opens the window `identifier` ("splat-viewer", "pano-viewer") with the file.
  std::function<void(const QString& identifier, const QUrl& url)> openWindow;
  // Titles the open window `identifier` for `url` (a converted file's window carries the name of
  // the file the person chose, not the converted file's).
  std::function<void(const QString& identifier, const QUrl& url, const QString& title)> titleWindow;
  // The "Unsupported File" alert with this message.
  std::function<void(const QString& message)> showError;
  // Off the UI thread: the file to view for a large splat file. The cancel is raised (and the
  // progress callback throws CancellationError) once the request was superseded or the app
  // quits, so the converter stops within its stages and removes its partial output.
  std::function<std::filesystem::path(const std::filesystem::path&, const RADExportProgress&,
                                      const tasks::CancelToken&)>
      optimize;
  // Runs a job on a worker thread and returns at once.
  std::function<void(tasks::Job)> runInBackground;
  // The smoothing's 80 ms tick, on the UI thread.
  model::TimerStarter startTimer;
};

class ViewFileFlow : public QObject {
  Q_OBJECT

 public:
  explicit ViewFileFlow(ViewFileFlowServices services, QObject* parent = nullptr);
  ~ViewFileFlow() override;

  // The entry for a chosen or dropped file; every failure ends in the alert.
  void openFileForViewing(const QUrl& url);
  // Also what the app's quit calls, so its wait for the workers is not one for the conversion.
  void cancelViewFileOptimization();

  // The smoothed progress; the overlay shows exactly while it is set.
  std::optional<double> progress() const { return progress_; }
  std::optional<double> reportedProgress() const { return reported_; }
  std::optional<QUuid> optimizationID() const { return optimizationID_; }

 signals:
  void progressChanged();

 private:
  void openSplatFileForViewing(const QUrl& url);
  void openDirectly(const QUrl& url);
  void optimizeFileForViewing(const QUrl& url);
  void resetViewFileOptimizationState();
  void startViewFileProgressSmoothing(const QUuid& id);
  void reportViewFileOptimizationProgress(double fraction, const QUuid& id);
  void finishOptimization(const QUuid& id, const tasks::CancelToken& task,
                          const std::filesystem::path& source,
                          const std::optional<std::filesystem::path>& result,
                          const QString& failure);
  bool isCurrent(const QUuid& id, const tasks::CancelToken& task) const;

  ViewFileFlowServices services_;
  // Carries the worker's posts to the UI thread; shared, and never closed while a worker holds it,
  // so a result that arrives after the flow went still removes its file.
  std::shared_ptr<uithread::Mailbox> mailbox_;
  std::optional<double> reported_;
  std::optional<double> progress_;
  std::optional<QUuid> optimizationID_;
  std::optional<tasks::CancelToken> optimizationTask_;
  std::shared_ptr<void> smoothing_;
};

}  // namespace nimbrel::shell
