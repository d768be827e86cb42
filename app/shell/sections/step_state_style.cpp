/*
 * Maps a step's state to the words and colour its section shows, with one overload for workspace
 * steps and one for the splat workflow. The two share a palette, so running is blue and failed is
 * red in both.
 */
#include "app/shell/sections/step_state_style.h"

namespace nimbrel::shell {
namespace {

constexpr QColor gray = systemGray;
constexpr QColor green = systemGreen;
constexpr QColor orange = systemOrange;
constexpr QColor blue = systemBlue;
constexpr QColor red = systemRed;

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
  // Reached only by a value that matches no enumerator; without it the function would end without
  // a return.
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
