// The COLMAP log of the Structure-from-Motion sub-section: a header line ("COLMAP log", a chip
// with the SfM's state, Show Log / Hide Log) and, while shown, a small box with the log's text
// that goes to its end at once when shown and again on every change of the log.
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

#include "app/records/workspace_enums.h"
#include "app/shell/sections/step_header.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace nimbrel::model {
class NimbrelStudioModel;
}

namespace nimbrel::shell {

// The chip: valid "Completed", running "Running", missing or stale "Stopped", failed "Failed".
struct ColmapLogState {
  QString title;
  QString systemImage;
  QColor color;
};
ColmapLogState colmapLogState(const records::WorkspaceStepState& state, const QPalette& palette);

class ColmapLogPanel : public QWidget {
  Q_OBJECT

 public:
  // `isShowingLog` is the window's flag of the box.
  ColmapLogPanel(model::NimbrelStudioModel& appModel, BoolBinding isShowingLog, QWidget* parent = nullptr);

  QLabel* stateChip() const { return chip_; }
  QPushButton* toggleButton() const { return toggle_; }
  QFrame* box() const { return box_; }
  QPlainTextEdit* logView() const { return text_; }
  // Flips the window's flag and shows or hides the box.
  void toggleColmapLog();
  void scrollColmapLogToBottom();

 public slots:
  void refresh();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void showLogText();
  model::NimbrelStudioModel& model_;
  BoolBinding isShowingLog_;
  QLabel* caption_;
  QLabel* chipIcon_;
  QLabel* chip_;
  QPushButton* toggle_;
  QFrame* box_;
  QPlainTextEdit* text_;
};

}  // namespace nimbrel::shell
