// The label and colour of a step's state, shared by every step section.
#pragma once

#include <QColor>
#include <QString>

#include "app/model/model_types.h"
#include "app/records/workspace_enums.h"

namespace nimbrel::shell {

// The desktop-neutral shades of the named colours the step sections use.
inline constexpr QColor systemGray{142, 142, 147};
inline constexpr QColor systemGreen{52, 199, 89};
inline constexpr QColor systemOrange{255, 149, 0};
inline constexpr QColor systemBlue{0, 122, 255};
inline constexpr QColor systemRed{255, 59, 48};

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
