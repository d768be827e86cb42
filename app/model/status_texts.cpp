#include "app/model/status_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/base/number_text.h"
#include "app/input-prep/spherical_views.h"
#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

namespace {

// Durations beyond what an integer holds (or not finite) are read as the nearest end; no caller
// of the model passes one, but a text must not come from an undefined conversion.
std::int64_t clampedSeconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  constexpr double limit = 9.0e18;
  return static_cast<std::int64_t>(std::clamp(seconds, -limit, limit));
}

std::string number(std::int64_t value) { return std::to_string(value); }

bool isVideoKind(InputKind kind) {
  return kind == InputKind::standardVideo || kind == InputKind::sphericalVideo;
}

}  // namespace

std::string formatDuration(double seconds) {
  std::int64_t rounded = clampedSeconds(std::round(seconds));
  std::int64_t s = std::max<std::int64_t>(rounded, 1);
  if (rounded < 3600 && s < 60) return number(s) + "s";
  if (rounded < 3600) {
    std::int64_t m = s / 60;
    std::int64_t t = s % 60;
    return t == 0 ? number(m) + "m" : number(m) + "m " + number(t) + "s";
  }
  std::int64_t h = s / 3600;
  std::int64_t m = (s % 3600) / 60;
  return m == 0 ? number(h) + "h" : number(h) + "h " + number(m) + "m";
}

std::string formatRemainingTime(double seconds) {
  std::int64_t s = std::max<std::int64_t>(clampedSeconds(std::ceil(seconds)), 0);
  if (s < 60) return number(s) + "s";
  std::int64_t m = (s + 59) / 60;
  if (m < 60) return number(m) + "m";
  std::int64_t h = m / 60;
  std::int64_t r = m % 60;
  return r == 0 ? number(h) + "h" : number(h) + "h " + number(r) + "m";
}

std::string appendRuntimeMemoryText(const std::optional<std::string>& memoryText,
                                    const std::string& status, bool isRunning) {
  if (!isRunning || !memoryText || memoryText->empty()) return status;
  return status + statusSeparator + *memoryText;
}

std::string NimbrelStudioModel::workspacePromptText() const {
  if (!outputFolder_) return "Choose a workspace to begin.";
  if (!inputPath_) return "Choose an input for this workspace.";
  return inputAnalysis_.message;
}

std::string NimbrelStudioModel::inputVideoDurationText() const {
  std::string text = inputAnalysis_.message;
  InputKind kind = inputAnalysis_.kind;
  if (inputAnalysis_.isSupported && (isVideoKind(kind) || kind == InputKind::mixedFolder) &&
      inputVideoDurationSeconds_) {
    text += statusSeparator + formatDuration(*inputVideoDurationSeconds_);
  }
  return text;
}

std::optional<std::string> NimbrelStudioModel::videoDurationCapText() const {
  std::optional<double> limit = videoProcessingDurationLimitSeconds();
  if (!inputVideoDurationSeconds_ || !limit) return std::nullopt;
  if (!(*limit + 0.001 < *inputVideoDurationSeconds_)) return std::nullopt;
  return "Video will be capped at " + formatDuration(*limit);
}

std::optional<std::string> NimbrelStudioModel::preparationTimeEstimateText() const {
  InputKind kind = inputAnalysis_.kind;
  if (!inputPath_ || !inputAnalysis_.isSupported || kind == InputKind::none ||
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
  std::optional<double> processed = processedVideoDurationSeconds();
  if (!processed) return "Estimated prepare time: reading input duration";
  double duration = std::max(*processed, 0.001);
  std::int64_t candidates = records::clampedWorkspaceSettings(settings_).sharpnessCandidateCount;
  double total = 0;
  if (inputAnalysis_.containsSphericalVideo || kind == InputKind::sphericalVideo) {
    auto fps = static_cast<double>(records::rawValue(settings_.sphericalFramesPerSecond));
    std::int64_t frames = std::max<std::int64_t>(clampedSeconds(std::ceil(duration * fps)), 1);
    auto views = std::max<std::int64_t>(
        static_cast<std::int64_t>(
            inputprep::sphericalViews(records::rawValue(settings_.sphericalPoseCount)).size()),
        1);
    double scale =
        static_cast<double>(records::rawValue(settings_.preparedSphericalResolutionLimit)) / 1024.0;
    double maskCost = settings_.maskPeopleIn360 ? 0.2 : 0.1;
    auto frameViews = static_cast<double>(frames * views);
    auto frameCandidates = static_cast<double>(frames * candidates);
    total = 0.012 * frameViews + (0.012 * frameCandidates + maskCost * (scale * scale * frameViews));
  } else {
    auto fps = static_cast<double>(records::rawValue(settings_.standardVideoFramesPerSecond));
    std::int64_t frames = std::max<std::int64_t>(clampedSeconds(std::ceil(duration * fps)), 1);
    double people = settings_.maskPeopleIn360 ? 0.08 * static_cast<double>(frames) : 0.0;
    total = people + (0.025 * static_cast<double>(frames) +
                      0.012 * static_cast<double>(frames * candidates));
  }
  return "Estimated prepare time: ~" + formatRemainingTime(std::max(total, 1.0));
}

std::string NimbrelStudioModel::extractionStatusText() const {
  std::string text = extractionStatusMessage_;
  bool running = extractionState_.state == WorkspaceStepState::Case::running;
  if (running) {
    if (extractionEstimatedRemainingSeconds_) {
      text += std::string(statusSeparator) + "About " +
              formatRemainingTime(*extractionEstimatedRemainingSeconds_) + " remaining";
    } else if (extractionProgress_ > 0) {
      text += std::string(statusSeparator) + "Estimating time remaining";
    }
  }
  return appendRuntimeMemoryText(extractionRuntimeMemoryText_, text, running);
}

std::string NimbrelStudioModel::extractionButtonTitle() const {
  switch (extractionState_.state) {
    case WorkspaceStepState::Case::missing:
    case WorkspaceStepState::Case::running: return "Extract Images";
    case WorkspaceStepState::Case::valid: return "Extracted Ready";
    case WorkspaceStepState::Case::stale: return "Rebuild Extracted";
    case WorkspaceStepState::Case::failed: return "Retry Extraction";
  }
  return "Extract Images";
}

std::optional<std::string> NimbrelStudioModel::sfmStepDetailText(SfMStepKind step) const {
  std::optional<std::string> text;
  auto elapsed = sfmStepElapsedSeconds_.find(step);
  if (elapsed != sfmStepElapsedSeconds_.end() && elapsed->second) {
    text = "Elapsed: " + formatDuration(*elapsed->second);
  } else if (runningSfMStep_ == step) {
    text = "Elapsed: --";
  }
  if (!text) return std::nullopt;
  return appendRuntimeMemoryText(sfmRuntimeMemoryText_, *text, runningSfMStep_ == step);
}

std::string NimbrelStudioModel::sfmStepButtonTitle(SfMStepKind step) const {
  auto entry = sfmStepStates_.find(step);
  if (entry == sfmStepStates_.end()) return "Run";
  switch (entry->second.state) {
    case WorkspaceStepState::Case::missing: return "Run";
    case WorkspaceStepState::Case::valid:
    case WorkspaceStepState::Case::stale: return "Rebuild";
    case WorkspaceStepState::Case::running: return "Running";
    case WorkspaceStepState::Case::failed: return "Retry";
  }
  return "Run";
}

std::string NimbrelStudioModel::splatStatusText() const {
  using trainer::SplatConversionPhase;
  bool running = splatState_.state == SplatWorkflowState::Case::running;
  std::string text;
  if (running && (splatConversionPhase_ == SplatConversionPhase::training ||
                  splatConversionPhase_ == SplatConversionPhase::refining)) {
    std::vector<std::string> parts;
    parts.push_back(std::string(splatConversionPhase_ == SplatConversionPhase::training
                                    ? "Training splats "
                                    : "Refining splats ") +
                    base::groupedInteger(splatCurrentIteration_) + " / " +
                    base::groupedInteger(std::max(splatCurrentIteration_, splatTotalIterations_)));
    if (splatLiveCount_) parts.push_back("Splat Count " + base::groupedInteger(*splatLiveCount_));
    if (isStopAndExportRequested_) {
      parts.emplace_back("Stopping after current step");
    } else if (splatEstimatedRemainingSeconds_) {
      parts.push_back("About " + formatRemainingTime(*splatEstimatedRemainingSeconds_) +
                      " remaining");
    } else {
      parts.emplace_back("Estimating time remaining");
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) text += statusSeparator;
      text += parts[i];
    }
  } else if (running && splatConversionPhase_ == SplatConversionPhase::exporting &&
             isStopAndExportRequested_) {
    text = "Exporting latest splats";
  } else {
    text = conversionStatusMessage_;
  }
  return appendRuntimeMemoryText(splatRuntimeMemoryText_, text, running);
}

std::string NimbrelStudioModel::splatCompletedText() const {
  std::string text = "Completed";
  // A finished run's current step is the steps it trained; the total, the steps it was started
  // with (a restored run matches the current setting, which is the same number).
  if (splatState_.state == SplatWorkflowState::Case::complete && splatCurrentIteration_ >= 1 &&
      splatCurrentIteration_ < splatTotalIterations_) {
    text += " (stopped at step " + base::groupedInteger(splatCurrentIteration_) + " of " +
            base::groupedInteger(splatTotalIterations_) + ")";
  }
  return text;
}

}  // namespace nimbrel::model
