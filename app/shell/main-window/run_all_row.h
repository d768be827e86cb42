// The row under the workspace header once a workspace and an input are set: the advice or the
// prompt for the chosen input, and the button that runs every step through the model.
#pragma once

#include <optional>

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>

#include "app/records/workspace_enums.h"

class QLabel;
class QPushButton;

namespace nimbrel::model {
class NimbrelStudioModel;
}

namespace nimbrel::shell {

// The input card's corner text: the analysis message (with a video's duration) for a supported
// input, none without an input or for an unsupported one.
std::optional<QString> inputStatusLabel(const model::NimbrelStudioModel& model);
// Orange for an unsupported input of an open workspace, the secondary colour otherwise.
QColor inputStatusColor(const model::NimbrelStudioModel& model, const QPalette& palette);
// The shooting advice of an image folder; none for every other kind.
std::optional<QString> inputKindAdvice(records::InputKind kind);
// Runs every step when the model allows it; does nothing otherwise.
void startRunAll(model::NimbrelStudioModel& model);

class RunAllRow : public QWidget {
  Q_OBJECT
 public:
  explicit RunAllRow(model::NimbrelStudioModel& appModel, QWidget* parent = nullptr);
  QLabel* textLabel() const { return text_; }
  QPushButton* runAllButton() const { return button_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  model::NimbrelStudioModel& model_;
  QLabel* text_;
  QPushButton* button_;
};

}  // namespace nimbrel::shell
