// The Splat Generation sub-section of the Reconstruction step: the training steps, the run's
// status and progress, Cancel and "Stop & Export" while it trains, and once it is complete the
// result with its Publish and View buttons. Everything shown comes from the window's model; the
// only state it touches is the window's "details shown" and "splat options open" flags, through
// the bindings it is given.
#pragma once

#include <filesystem>
#include <functional>

#include <QString>
#include <QUrl>
#include <QWidget>

#include "app/shell/viewers/companion_viewer.h"
#include "app/shell/controls/splat_limit_controls.h"
#include "app/shell/sections/step_header.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace nimbrel::model {
class NimbrelStudioModel;
}

namespace nimbrel::shell {

// Opens the window `identifier` with the file (the window manager's `openWindow`).
using WindowOpener = std::function<void(const QString& identifier, const QUrl& url)>;

class SplatGenerationSection : public QWidget {
  Q_OBJECT

 public:
  SplatGenerationSection(model::NimbrelStudioModel& appModel, BoolBinding isShowingDetails,
                         BoolBinding isShowingOptions, QWidget* parent = nullptr);
  // The content the gear opens: the splat options on this model unless replaced; without any the
  // gear only toggles the flag.
  void setOptionsPopover(PopoverContent content);
  // Where View sends the result; without it View opens nothing.
  void setWindowOpener(WindowOpener opener) { openWindow_ = std::move(opener); }
  // How the result reaches the companion viewer (the desktop's unless replaced); Publish shows
  // only while the viewer is installed.
  void setCompanionViewerServices(CompanionViewerServices services) {
    companion_ = std::move(services);
    refresh();
  }

  // The header's run action: the memory warning first when the estimate calls for it.
  void requestSplatGeneration();
  // Opens `file` in a splat viewer window.
  void openSplatViewer(const std::filesystem::path& file);

  CollapsibleWorkflowHeader* header() const { return header_; }
  QWidget* details() const { return details_; }
  SplatStepsControl* stepsControl() const { return steps_; }
  QLabel* statusLabel() const { return status_; }
  QProgressBar* progressBar() const { return progress_; }
  // "Elapsed: ..." of the run in flight, or of the run whose result is shown.
  QLabel* elapsedLabel() const { return elapsed_; }
  // The row the run's statistics are placed in; shown while the model holds a run's summary.
  QWidget* statisticsRow() const { return statisticsRow_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* stopAndExportButton() const { return stopAndExport_; }
  QWidget* resultsRow() const { return results_; }
  QLabel* completedLabel() const { return completed_; }
  QToolButton* publishButton() const { return publish_; }
  QToolButton* viewButton() const { return view_; }

 public slots:
  // Reads the model again (the section does so on every change the model announces).
  void refresh();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintSymbols();

  model::NimbrelStudioModel& model_;
  BoolBinding isShowingDetails_;
  BoolBinding isShowingOptions_;
  PopoverContent optionsPopover_;
  WindowOpener openWindow_;
  CompanionViewerServices companion_;
  CollapsibleWorkflowHeader* header_;
  QWidget* details_;
  SplatStepsControl* steps_;
  QLabel* status_;
  QProgressBar* progress_;
  QLabel* elapsed_;
  QWidget* statisticsRow_;
  QWidget* runRow_;
  QPushButton* cancel_;
  QPushButton* stopAndExport_;
  QWidget* results_;
  QLabel* completedIcon_;
  QLabel* completed_;
  QToolButton* publish_;
  QToolButton* view_;
};

}  // namespace nimbrel::shell
