// The Structure-from-Motion sub-section of the Reconstruction section: the collapsible header
// (COLMAP badge, "COLMAP not found" warning, run or cancel, the options gear), and while expanded
// the three sub-step rows, the COLMAP log panel and the result statistics. Everything comes from
// the window's model; the flags it touches are the window's, through the bindings it is given.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include "app/records/workspace_enums.h"
#include "app/shell/sections/step_header.h"

namespace nimbrel::model {
class NimbrelStudioModel;
}

namespace nimbrel::shell {

class ColmapLogPanel;
class SfMSummaryStats;

// "Feature Extraction", "Feature Matching", "Sparse Model".
QString sfmStepTitle(records::SfMStepKind kind);
// The row's button symbol by the sub-step's state (none: never run).
QString sfmStepActionSymbol(const std::optional<records::WorkspaceStepState>& state);

// The window's flags and actions the sub-section uses.
struct SfMSectionBindings {
  BoolBinding isShowingDetails;
  BoolBinding isShowingOptions;
  BoolBinding isShowingColmapLog;
  // Shows the COLMAP install help (the warning badge's action).
  std::function<void(bool)> presentColmapInstallHelp;
};

class SfMSection : public QWidget {
  Q_OBJECT

 public:
  SfMSection(model::NimbrelStudioModel& appModel, SfMSectionBindings bindings, QWidget* parent = nullptr);

  CollapsibleWorkflowHeader* header() const { return header_; }
  QWidget* details() const { return details_; }
  SfMStepRow* stepRow(records::SfMStepKind kind) const { return rows_[static_cast<std::size_t>(kind)]; }
  ColmapLogPanel* logPanel() const { return logPanel_; }
  SfMSummaryStats* summaryStats() const { return stats_; }

  void toggleSfMDetails();
  void toggleSfMOptions();
  void requestSfMStep(records::SfMStepKind kind);
  // Ends the COLMAP run (process and task) and its memory sampling; the other steps go on.
  void cancelSfM();

 public slots:
  void refresh();

 private:
  static void flip(const BoolBinding& flag);
  model::NimbrelStudioModel& model_;
  SfMSectionBindings bindings_;
  CollapsibleWorkflowHeader* header_;
  QWidget* details_;
  std::array<SfMStepRow*, 3> rows_{};
  QWidget* logBlock_;
  ColmapLogPanel* logPanel_;
  SfMSummaryStats* stats_;
};

}  // namespace nimbrel::shell
