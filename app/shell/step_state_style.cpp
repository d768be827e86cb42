/*
 * Maps two kinds of step state to a label and a colour through two overloads. Both draw on the
 * same colour constants, so a valid workspace step and a complete splat run share one green. Only
 * the case is read; a failure's message does not reach the label.
 */
#include "app/shell/step_state_style.h"

namespace nimbrel::shell {
namespace {

const QColor gray(142, 142, 147);
const QColor green(52, 199, 89);
const QColor orange(255, 149, 0);
const QColor blue(0, 122, 255);
const QColor red(255, 59, 48);

}  // namespace

StepStateStyle stepStateStyle(const records::WorkspaceStepState& state) {
  using Case = records::WorkspaceStepState::Case;
  switch (state.state) {
    case Case::missing: return {QStringLiteral("Not Done"), gray};
    case Case::valid: return {QStringLiteral("Ready"), green};
    case Case::stale: return {QStringLiteral("Needs rebuild"), orange};
    case Case::running: return {QStringLiteral("Running"), blue};
    case Case::failed: return {QStringLiteral("Failed"), red};
  }
  // Reached only by a value outside the listed cases, which is then shown as not done.
  return {QStringLiteral("Not Done"), gray};
}

StepStateStyle stepStateStyle(const model::SplatWorkflowState& state) {
  using Case = model::SplatWorkflowState::Case;
  switch (state.state) {
    case Case::idle: return {QStringLiteral("Not Done"), gray};
    case Case::running: return {QStringLiteral("Running"), blue};
    case Case::complete: return {QStringLiteral("Complete"), green};
    case Case::failed: return {QStringLiteral("Failed"), red};
  }
  return {QStringLiteral("Not Done"), gray};
}

}  // namespace nimbrel::shell
