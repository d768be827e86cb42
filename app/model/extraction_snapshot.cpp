// The settings with which input preparation would run now, as one snapshot whose fingerprint
// decides whether prepared images are still valid, and the rules that limit how many seconds of
// a video are processed. Everything here is made from the model's workspace settings and the
// current input's facts, and must come out the same each time for the same model.
#include <algorithm>
#include <cmath>

#include "app/input-prep/video_budgets.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/records/file_paths.h"

namespace nimbrel::model {

namespace {

bool isStandardVideoKind(InputKind kind) {
  return kind == InputKind::standardVideo || kind == InputKind::mixedFolder;
}

}  // namespace

std::optional<double> smallestPositive(std::optional<double> first, std::optional<double> second) {
  std::optional<double> smallest;
  for (std::optional<double> value : {first, second}) {
    if (!value || !std::isfinite(*value) || *value <= 0) continue;
    if (!smallest || *value < *smallest) smallest = value;
  }
  return smallest;
}

std::optional<double> NimbrelStudioModel::superUserDurationCapSeconds() const {
  if (!state_.settings.superUserModeEnabled) return std::nullopt;
  if (state_.settings.superUserVideoDurationLimitSeconds >= 1) {
    return static_cast<double>(state_.settings.superUserVideoDurationLimitSeconds);
  }
  return state_.inputVideoDurationSeconds;
}

double NimbrelStudioModel::standardVideoBudgetSeconds() const {
  double frames =
      state_.settings.standardVideoFrameResolutionLimit ==
              records::StandardVideoFrameResolutionLimit::full2048
          ? 5000
          : 10000;
  double framesPerSecond =
      static_cast<double>(records::rawValue(state_.settings.standardVideoFramesPerSecond));
  return std::min(frames / framesPerSecond, 1800.0);
}

double NimbrelStudioModel::sphericalBudgetSeconds() const {
  return inputprep::sphericalMaximumDurationSeconds(state_.settings.preparedSphericalResolutionLimit,
                                                    state_.settings.sphericalPoseCount,
                                                    state_.settings.sphericalFramesPerSecond);
}

std::optional<double> NimbrelStudioModel::videoProcessingDurationLimitSeconds() const {
  InputKind kind = state_.inputAnalysis.kind;
  if (kind != InputKind::standardVideo && kind != InputKind::sphericalVideo &&
      kind != InputKind::mixedFolder) {
    return std::nullopt;
  }
  double budget = isSphericalInput() ? sphericalBudgetSeconds() : standardVideoBudgetSeconds();
  return smallestPositive(budget, superUserDurationCapSeconds());
}

double NimbrelStudioModel::sphericalProcessingDurationSeconds() const {
  // The budget is always positive, so there is always an answer.
  return smallestPositive(sphericalBudgetSeconds(), superUserDurationCapSeconds())
      .value_or(sphericalBudgetSeconds());
}

std::optional<double> NimbrelStudioModel::processedVideoDurationSeconds() const {
  if (!state_.inputVideoDurationSeconds) return std::nullopt;
  double duration = *state_.inputVideoDurationSeconds;
  if (isSphericalInput()) return std::min(duration, sphericalProcessingDurationSeconds());
  std::optional<double> limit =
      smallestPositive(standardVideoBudgetSeconds(), superUserDurationCapSeconds());
  return limit ? std::min(duration, *limit) : duration;
}

std::optional<records::ExtractionSettingsSnapshot> NimbrelStudioModel::currentExtractionSettings()
    const {
  if (!state_.inputPath || state_.inputAnalysis.kind == InputKind::none) return std::nullopt;
  const InputKind kind = state_.inputAnalysis.kind;
  // Held to the ranges a save would write, so the snapshot says what preparation will use.
  const records::WorkspaceSettings w = records::clampedWorkspaceSettings(state_.settings);
  records::ExtractionSettingsSnapshot s;
  s.inputPath = records::standardizedPath(*state_.inputPath).string();
  s.inputKind = kind;
  s.containsSphericalVideo = state_.inputAnalysis.containsSphericalVideo;
  s.superUserModeEnabled = w.superUserModeEnabled;
  s.superUserVideoDurationLimitSeconds = w.superUserVideoDurationLimitSeconds;
  s.maskPeopleIn360 = w.maskPeopleIn360;
  s.maskBottomIn360 = w.maskBottomIn360;
  s.maskBackgroundInFlatInput = hasSupportedInput() && !isSphericalInput() && w.maskBackgroundInFlatInput;
  s.sphericalSize = records::rawValue(w.preparedSphericalResolutionLimit);
  s.sphericalPoseCount = records::rawValue(w.sphericalPoseCount);
  s.sphericalFramesPerSecond = records::rawValue(w.sphericalFramesPerSecond);
  s.sharpnessCandidateCount = w.sharpnessCandidateCount;
  s.standardVideoFramesPerSecond =
      isStandardVideoKind(kind) ? records::rawValue(w.standardVideoFramesPerSecond) : 4;
  s.videoInputMode = "auto";
  s.sfmSampleLimit = std::nullopt;
  s.maximumVideoDurationSeconds = videoProcessingDurationLimitSeconds();
  if (isStandardVideoKind(kind)) {
    s.standardVideoMaximumDurationSeconds =
        smallestPositive(standardVideoBudgetSeconds(), superUserDurationCapSeconds());
    s.standardVideoFrameMaxDimension = records::rawValue(w.standardVideoFrameResolutionLimit);
  }
  if (state_.inputAnalysis.containsSphericalVideo || kind == InputKind::sphericalVideo) {
    s.sphericalVideoMaximumDurationSeconds =
        smallestPositive(sphericalBudgetSeconds(), superUserDurationCapSeconds());
  }
  // Read with the analysis, off the UI thread: a snapshot reads no file.
  if (kind == InputKind::imageFolder) s.imageFolderMaxImageCount = imageFolderMaximumImageCount_;
  return s;
}

}  // namespace nimbrel::model
