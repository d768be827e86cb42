/*
 * Maps the two stop actions to their raw text and back, and to the wording of the confirmation;
 * both directions spell the same two strings, so an action survives the round trip.
 */
#include "app/shell/main-window/pending_process_stop_action.h"

namespace nimbrel::shell {

std::string_view rawValue(PendingProcessStopAction action) {
  // An added enumerator would still compile: here it would read as closeWorkspace, while the two
  // wording functions below would give it the clearing text.
  return action == PendingProcessStopAction::clearInput ? "clearInput" : "closeWorkspace";
}

std::optional<PendingProcessStopAction> pendingProcessStopActionFromRaw(std::string_view raw) {
  if (raw == "clearInput") return PendingProcessStopAction::clearInput;
  if (raw == "closeWorkspace") return PendingProcessStopAction::closeWorkspace;
  return std::nullopt;
}

std::string_view stopConfirmationMessage(PendingProcessStopAction action) {
  return action == PendingProcessStopAction::closeWorkspace
             ? "Closing the workspace will stop the process that is currently running."
             : "Clearing the input will stop the process that is currently running.";
}

std::string_view stopConfirmationButton(PendingProcessStopAction action) {
  return action == PendingProcessStopAction::closeWorkspace ? "Close Workspace" : "Clear Input";
}

}  // namespace nimbrel::shell
