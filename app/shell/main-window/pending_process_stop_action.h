// What waits for the "Stop Current Process?" confirmation: clearing the input or closing the
// workspace while a step runs. Quitting asks the same question through its own confirmation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::shell {

enum class PendingProcessStopAction { clearInput, closeWorkspace };

std::string_view rawValue(PendingProcessStopAction action);
// Exactly "clearInput" or "closeWorkspace"; any other text (another letter case too) is none.
std::optional<PendingProcessStopAction> pendingProcessStopActionFromRaw(std::string_view raw);

// The confirmation's message and its destructive button.
std::string_view stopConfirmationMessage(PendingProcessStopAction action);
std::string_view stopConfirmationButton(PendingProcessStopAction action);

}  // namespace nimbrel::shell
