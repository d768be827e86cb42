// The label and colour of a step's state, shared by every step section.
#pragma once

#include <QColor>
#include <QString>

#include "app/model/model_types.h"
#include "app/records/workspace_enums.h"

namespace nimbrel::shell {

struct StepStateStyle {
  QString text;
  QColor color;
};

// missing "Not Done" gray, valid "Ready" green, stale "Needs rebuild" orange, running "Running"
// blue, failed "Failed" red.
StepStateStyle stepStateStyle(const records::WorkspaceStepState& state);
// idle "Not Done" gray, running "Running" blue, complete "Complete" green, failed "Failed" red.
StepStateStyle stepStateStyle(const model::SplatWorkflowState& state);

}  // namespace nimbrel::shell
