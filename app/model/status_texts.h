// The small texts the workspace window shows around its steps: durations, remaining times, the
// live RAM suffix of a running step, and the prompt, estimate and step lines made from the
// model's state record. The model shows each through a one-line member of the same name.
#pragma once

#include <optional>
#include <string>

#include "app/model/model_state.h"

namespace nimbrel::model {

// The separator of every combined status line: a space, a middle dot, a space.
inline constexpr const char* statusSeparator = " \u00b7 ";

// Whole seconds (at least 1) as "42s", "1m 5s", "2h" or "1h 3m" (seconds are dropped once a
// duration reaches an hour).
std::string formatDuration(double seconds);
// Seconds rounded up, as "42s" below a minute and whole minutes (rounded up) after: "2m", "1h 5m".
std::string formatRemainingTime(double seconds);
// The status text, followed by the RAM text while the step runs and a RAM text is known.
std::string appendRuntimeMemoryText(const std::optional<std::string>& memoryText,
                                    const std::string& status, bool isRunning);

// What the window asks for next: a workspace, an input, or the input's own line.
std::string workspacePromptText(const ModelState& model);
// The input's line, with its duration once it is read for a video input.
std::string inputVideoDurationText(const ModelState& model);
// The rough time preparing the input takes with the current settings, or a note why there is
// none; nothing for an input that is not prepared.
std::optional<std::string> preparationTimeEstimateText(const ModelState& model);
// Said only when the processing limit cuts the video short.
std::optional<std::string> videoDurationCapText(const ModelState& model);
std::string extractionStatusText(const ModelState& model);
std::string extractionButtonTitle(const ModelState& model);
std::optional<std::string> sfmStepDetailText(const ModelState& model, records::SfMStepKind step);
std::string sfmStepButtonTitle(const ModelState& model, records::SfMStepKind step);
std::string splatStatusText(const ModelState& model);
// The results row's label: "Completed", and for a run ended early by stop-and-export the step
// it ended at, so a short run is not taken for a full one.
std::string splatCompletedText(const ModelState& model);

}  // namespace nimbrel::model
