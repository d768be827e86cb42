/*
 * Builds the window's short texts from a state record, changing nothing in it and keeping nothing
 * between calls. Two formatters turn seconds into text: one rounds to the nearest second, the
 * other rounds up, for time still to wait. The text functions choose a message by state, add time
 * parts through those formatters and, for the step lines, finish in appendRuntimeMemoryText, so
 * the RAM part comes last. The model's members at the end pass in their own state, so a snapshot
 * and the live model give the same words.
 */
#include "app/model/status_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/base/number_text.h"
#include "app/input-prep/preparation_costs.h"
#include "app/input-prep/spherical_views.h"
#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

namespace {

// Durations beyond what an integer holds (or not finite) are read as the nearest end; no caller
// of the model passes one, but a text must not come from an undefined conversion.
std::int64_t clampedSeconds(double seconds) {
  // NaN has to be caught first: std::clamp hands it back unchanged, as its comparisons are false,
  // and the cast below would be undefined.
  if (std::isnan(seconds)) return 0;
  // Below the largest 64-bit integer (about 9.22e18), so the bound survives the cast and
  // formatRemainingTime can still add 59 without overflow.
  constexpr double limit = 9.0e18;
  return static_cast<std::int64_t>(std::clamp(seconds, -limit, limit));
}

std::string number(std::int64_t value) { return std::to_string(value); }

bool isVideoKind(InputKind kind) {
  return kind == InputKind::standardVideo || kind == InputKind::sphericalVideo;
}

}  // namespace

std::string formatDuration(double seconds) {
  // Rounding comes before the choice of unit, so 59.5 becomes 60 and reads "1m", not "60s", and
  // 3599.6 reads "1h".
  std::int64_t rounded = clampedSeconds(std::round(seconds));
  std::int64_t s = std::max<std::int64_t>(rounded, 1);
  if (rounded < 3600 && s < 60) return number(s) + "s";
  if (rounded < 3600) {
    std::int64_t m = s / 60;
    std::int64_t t = s % 60;
    return t == 0 ? number(m) + "m" : number(m) + "m " + number(t) + "s";
  }
  // 3725 gives h = 1 and m = 125 / 60 = 2, so "1h 2m"; the 5 seconds left are cut, not rounded
  // into the minutes.
  std::int64_t h = s / 3600;
  std::int64_t m = (s % 3600) / 60;
  return m == 0 ? number(h) + "h" : number(h) + "h " + number(m) + "m";
}

std::string formatRemainingTime(double seconds) {
  // A negative or NaN estimate reads "0s" here, where formatDuration would say "1s".
  std::int64_t s = std::max<std::int64_t>(clampedSeconds(std::ceil(seconds)), 0);
  if (s < 60) return number(s) + "s";
  // Adding 59 rounds a started minute up: 61 gives 120 / 60 = 2, while 60 gives 119 / 60 = 1.
  // Hours are split from these whole minutes, so 3601 is 61 minutes, "1h 1m".
  std::int64_t m = (s + 59) / 60;
  if (m < 60) return number(m) + "m";
  std::int64_t h = m / 60;
  std::int64_t r = m % 60;
  return r == 0 ? number(h) + "h" : number(h) + "h " + number(r) + "m";
}

std::string appendRuntimeMemoryText(const std::optional<std::string>& memoryText,
                                    const std::string& status, bool isRunning) {
  // An empty RAM text counts as none, or the line would end in a bare separator.
  if (!isRunning || !memoryText || memoryText->empty()) return status;
  return status + statusSeparator + *memoryText;
}

std::string workspacePromptText(const ModelState& model) {
  if (!model.outputFolder) return "Choose a workspace to begin.";
  if (!model.inputPath) return "Choose an input for this workspace.";
  return model.inputAnalysis.message;
}

std::string inputVideoDurationText(const ModelState& model) {
  std::string text = model.inputAnalysis.message;
  InputKind kind = model.inputAnalysis.kind;
  // The kind is tested as well as the duration, so a duration left in the record by an earlier
  // video is not put behind an image folder's message.
  if (model.inputAnalysis.isSupported && (isVideoKind(kind) || kind == InputKind::mixedFolder) &&
      model.inputVideoDurationSeconds) {
    text += statusSeparator + formatDuration(*model.inputVideoDurationSeconds);
  }
  return text;
}

std::optional<std::string> videoDurationCapText(const ModelState& model) {
  std::optional<double> limit = model.videoProcessingDurationLimitSeconds;
  if (!model.inputVideoDurationSeconds || !limit) return std::nullopt;
  // With a limit of 100, 100.0009 gives no note and 100.002 does. As a negated less-than, the test
  // also gives no note when either value is NaN.
  if (!(*limit + 0.001 < *model.inputVideoDurationSeconds)) return std::nullopt;
  return "Video will be capped at " + formatDuration(*limit);
}

std::optional<std::string> preparationTimeEstimateText(const ModelState& model) {
  InputKind kind = model.inputAnalysis.kind;
  if (!model.inputPath || !model.inputAnalysis.isSupported || kind == InputKind::none ||
      kind == InputKind::image || kind == InputKind::unsupported) {
    return std::nullopt;
  }
  switch (kind) {
    case InputKind::preparedSphericalFolder:
      return "Prepared 360 folders use existing prepared frames";
    case InputKind::mixedFolder:
      return "Estimated prepare time appears while folder videos are prepared";
    case InputKind::imageFolder:
      return "Image folders are capped by resolution and converted to JPEG";
    default: break;
  }
  // The estimate rests on the seconds that will be processed, not the input's full length. The
  // folder kinds have returned above, so their notes do not wait for a duration.
  std::optional<double> processed = model.processedVideoDurationSeconds;
  if (!processed) return "Estimated prepare time: reading input duration";
  const double duration = std::max(*processed, 0.001);
  const std::int64_t candidates =
      records::clampedWorkspaceSettings(model.settings).sharpnessCandidateCount;
  // Whole frames, at least one (also for a duration that is not a number), counted in floating
  // point like the costs they multiply.
  auto frameCount = [duration](double framesPerSecond) {
    // The argument order matters: std::max returns its first argument when the comparison is
    // false, so a NaN duration gives 1.0; swapped, NaN would come through. Part frames count as
    // whole: 0.5 s at 3 a second is 1.5, so 2.
    return std::max(1.0, std::ceil(duration * framesPerSecond));
  };
  double total = 0;
  if (model.inputAnalysis.containsSphericalVideo || kind == InputKind::sphericalVideo) {
    const double frames =
        frameCount(static_cast<double>(records::rawValue(model.settings.sphericalFramesPerSecond)));
    // Counted from the view list itself, not taken from the setting's number, so the cost follows
    // the views that list holds.
    const std::size_t views =
        inputprep::sphericalViews(records::rawValue(model.settings.sphericalPoseCount)).size();
    total = inputprep::sphericalVideoPreparationSeconds(
        frames, static_cast<double>(std::max<std::size_t>(views, 1)), candidates,
        static_cast<double>(records::rawValue(model.settings.preparedSphericalResolutionLimit)),
        model.settings.maskPeopleIn360);
  } else {
    const double frames = frameCount(
        static_cast<double>(records::rawValue(model.settings.standardVideoFramesPerSecond)));
    // The masks the preparation will make of this input (not 360 here, so the background mask
    // applies as set), at the costs its bar gives them.
    total = inputprep::flatVideoPreparationSeconds(frames, candidates, model.settings.maskPeopleIn360,
                                                   model.settings.maskBackgroundInFlatInput);
  }
  return "Estimated prepare time: ~" + formatRemainingTime(std::max(total, 1.0));
}

std::string extractionStatusText(const ModelState& model) {
  std::string text = model.extractionStatusMessage;
  bool running = model.extractionState.state == WorkspaceStepState::Case::running;
  if (running) {
    // A known estimate wins over the progress test; without one, the line has no time part until
    // progress leaves zero.
    if (model.extractionEstimatedRemainingSeconds) {
      text += std::string(statusSeparator) + "About " +
              formatRemainingTime(*model.extractionEstimatedRemainingSeconds) + " remaining";
    } else if (model.extractionProgress > 0) {
      text += std::string(statusSeparator) + "Estimating time remaining";
    }
  }
  return appendRuntimeMemoryText(model.extractionRuntimeMemoryText, text, running);
}

std::string extractionButtonTitle(const ModelState& model) {
  // Without a default, a compiler that warns about enum switches can point out a new state; the
  // return below takes a value no case matches.
  switch (model.extractionState.state) {
    case WorkspaceStepState::Case::missing:
    case WorkspaceStepState::Case::running: return "Extract Images";
    case WorkspaceStepState::Case::valid: return "Extracted Ready";
    case WorkspaceStepState::Case::stale: return "Rebuild Extracted";
    case WorkspaceStepState::Case::failed: return "Retry Extraction";
  }
  return "Extract Images";
}

std::optional<std::string> sfmStepDetailText(const ModelState& model, SfMStepKind step) {
  std::optional<std::string> text;
  // An entry that holds no value is treated like a missing one, so a running step whose time was
  // cleared shows the dashes.
  auto elapsed = model.sfmStepElapsedSeconds.find(step);
  if (elapsed != model.sfmStepElapsedSeconds.end() && elapsed->second) {
    text = "Elapsed: " + formatDuration(*elapsed->second);
  } else if (model.runningSfMStep == step) {
    text = "Elapsed: --";
  }
  if (!text) return std::nullopt;
  // One RAM text serves the SfM steps together, so it goes to the row of the running step and not
  // to finished ones.
  return appendRuntimeMemoryText(model.sfmRuntimeMemoryText, *text, model.runningSfMStep == step);
}

std::string sfmStepButtonTitle(const ModelState& model, SfMStepKind step) {
  auto entry = model.sfmStepStates.find(step);
  if (entry == model.sfmStepStates.end()) return "Run";
  switch (entry->second.state) {
    case WorkspaceStepState::Case::missing: return "Run";
    case WorkspaceStepState::Case::valid:
    case WorkspaceStepState::Case::stale: return "Rebuild";
    case WorkspaceStepState::Case::running: return "Running";
    case WorkspaceStepState::Case::failed: return "Retry";
  }
  return "Run";
}

std::string splatStatusText(const ModelState& model) {
  using trainer::SplatConversionPhase;
  bool running = model.splatState.state == SplatWorkflowState::Case::running;
  std::string text;
  if (running && (model.splatConversionPhase == SplatConversionPhase::training ||
                  model.splatConversionPhase == SplatConversionPhase::refining)) {
    std::vector<std::string> parts;
    // The total is raised to the current step if that has passed it: 1500 of 1000 reads "1,500 /
    // 1,500", not a count beyond its end.
    parts.push_back(std::string(model.splatConversionPhase == SplatConversionPhase::training
                                    ? "Training splats "
                                    : "Refining splats ") +
                    base::groupedInteger(model.splatCurrentIteration) + " / " +
                    base::groupedInteger(std::max(model.splatCurrentIteration, model.splatTotalIterations)));
    if (model.splatLiveCount) parts.push_back("Splat Count " + base::groupedInteger(*model.splatLiveCount));
    // A requested stop takes the place of the remaining time, even while an estimate is still in
    // the record.
    if (model.isStopAndExportRequested) {
      parts.emplace_back("Stopping after current step");
    } else if (model.splatEstimatedRemainingSeconds) {
      parts.push_back("About " + formatRemainingTime(*model.splatEstimatedRemainingSeconds) +
                      " remaining");
    } else {
      parts.emplace_back("Estimating time remaining");
    }
    // Joined at the end, so a part left out, such as an unknown splat count, leaves no doubled
    // separator.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) text += statusSeparator;
      text += parts[i];
    }
  } else if (running && model.splatConversionPhase == SplatConversionPhase::exporting &&
             model.isStopAndExportRequested) {
    text = "Exporting latest splats";
  } else {
    text = model.conversionStatusMessage;
  }
  return appendRuntimeMemoryText(model.splatRuntimeMemoryText, text, running);
}

std::string splatCompletedText(const ModelState& model) {
  // The suffix needs a completed run and a current step from 1 to one below the total. In other
  // states the plain word comes back too, so whether the row is shown is the caller's decision.
  std::string text = "Completed";
  // A finished run's current step is the steps it trained; the total, the steps it was started
  // with (a restored run matches the current setting, which is the same number).
  if (model.splatState.state == SplatWorkflowState::Case::complete && model.splatCurrentIteration >= 1 &&
      model.splatCurrentIteration < model.splatTotalIterations) {
    text += " (stopped at step " + base::groupedInteger(model.splatCurrentIteration) + " of " +
            base::groupedInteger(model.splatTotalIterations) + ")";
  }
  return text;
}

// ---- The model's members: the same texts for its current state --------------------------------

std::string NimbrelStudioModel::workspacePromptText() const {
  // The namespace has to be spelled out here and in the members below: inside the class, the plain
  // name finds the member, which hides the free function and takes no state.
  return model::workspacePromptText(state_);
}
std::string NimbrelStudioModel::inputVideoDurationText() const {
  return model::inputVideoDurationText(state_);
}
std::optional<std::string> NimbrelStudioModel::preparationTimeEstimateText() const {
  return model::preparationTimeEstimateText(state_);
}
std::optional<std::string> NimbrelStudioModel::videoDurationCapText() const {
  return model::videoDurationCapText(state_);
}
std::string NimbrelStudioModel::extractionStatusText() const {
  return model::extractionStatusText(state_);
}
std::string NimbrelStudioModel::extractionButtonTitle() const {
  return model::extractionButtonTitle(state_);
}
std::optional<std::string> NimbrelStudioModel::sfmStepDetailText(SfMStepKind step) const {
  return model::sfmStepDetailText(state_, step);
}
std::string NimbrelStudioModel::sfmStepButtonTitle(SfMStepKind step) const {
  return model::sfmStepButtonTitle(state_, step);
}
std::string NimbrelStudioModel::splatStatusText() const {
  return model::splatStatusText(state_);
}
std::string NimbrelStudioModel::splatCompletedText() const {
  return model::splatCompletedText(state_);
}

}  // namespace nimbrel::model
