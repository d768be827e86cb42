// The reaction to a new input and to every workspace setting: the background readings of the
// input (its analysis and its video duration), the input-kind default, the super-user duration
// cap and the settings' range rules.
#include <algorithm>
#include <cmath>

#include "app/model/nimbrel_studio_model.h"
#include "app/records/file_paths.h"

namespace nimbrel::model {

namespace {

// Both sides of a path comparison go through here, so two spellings that standardize alike count
// as the same input. An absent path stays absent, and two absent paths compare equal.
std::optional<Path> standardized(const std::optional<Path>& url) {
  if (!url) return std::nullopt;
  return records::standardizedPath(*url);
}

// Reads `url` on a worker and hands the result to `apply` on the UI thread, unless `handle` was
// cancelled first (a newer input, the quit: the read is told through its token) or the model has
// gone (its mailbox is closed then).
template <typename Result>
void startBackgroundReading(const ModelServices& services, std::shared_ptr<UiThreadMailbox> mailbox,
                            const std::string& what, TaskHandlePointer handle, Path url,
                            std::function<Result(const Path&, const tasks::CancelToken&)> read,
                            std::function<void(const Result&, const Path&)> apply) {
  // The name and the token are taken here because `handle` and `url` are moved into the work
  // function just below.
  tasks::Job job{.name = what + " of " + url.string(), .cancel = handle->token(), .kind = inputReadingJobs};
  job.work = [handle = std::move(handle), url = std::move(url), mailbox = std::move(mailbox),
              read = std::move(read), apply = std::move(apply)] {
    // A reading that waited its turn behind others of its kind may have been superseded meanwhile.
    if (handle->isCancelled()) return;
    // The outer optional only says that the read finished. For the duration, `Result` is itself an
    // optional, so a finished read may still carry no length.
    std::optional<Result> result;
    try {
      result.emplace(read(url, handle->token()));
    } catch (const tasks::CancellationError&) {
      return;  // ended by its cancel: nothing to hand over
    }
    // Catches a cancel that the read did not notice. One that lands after this check is caught by
    // the path comparison in the apply functions.
    if (handle->isCancelled()) return;
    mailbox->post([apply, result = std::move(*result), url] { apply(result, url); });
  };
  services.runInBackground(std::move(job));
}

}  // namespace

// The order matters: the old duration and its reading go first, then the cap is emptied, then the
// analysis starts, and the derived state is worked out from the result. While a workspace's
// metadata is being applied, the cap and the matching choice are left alone and nothing is saved.
void NimbrelStudioModel::inputPathDidChange() {
  updateInputAccess(state_.inputPath);
  startInputDurationTask();
  if (!isApplyingWorkspaceMetadata_) {
    missingInputMessage_.reset();
    // The duration must already be cleared here. With 121 seconds still known, the range rule in
    // workspaceSettingDidChange would turn this 0 straight back into 121.
    setWorkspaceSetting(&WorkspaceSettings::superUserVideoDurationLimitSeconds, 0);
    // Armed for the first analysis of a newly chosen input; applyInputAnalysis uses it up.
    shouldApplyInputKindDefaults_ = state_.inputPath.has_value();
  } else {
    shouldApplyInputKindDefaults_ = false;
  }
  startInputAnalysis();
  rederiveWorkspaceState();
  if (!isApplyingWorkspaceMetadata_ && state_.outputFolder) saveWorkspaceMetadata(state_.inputPath);
}

void NimbrelStudioModel::updateInputAccess(const std::optional<Path>& url) {
  if (!url) {
    activeInputAccess_.reset();
    return;
  }
  Path path = records::standardizedPath(*url);
  if (activeInputAccess_ && *activeInputAccess_ == path) return;
  activeInputAccess_ = path;
}

void NimbrelStudioModel::startInputDurationTask() {
  if (inputDurationTask_) inputDurationTask_->cancel();
  // Until the new reading lands there is no length, so no cap is measured against the previous
  // input's.
  setInputVideoDurationSeconds(std::nullopt);
  if (!state_.inputPath) return;
  inputDurationTask_ = std::make_shared<TaskHandle>();
  startBackgroundReading<std::optional<double>>(
      services_, mailbox_, "video duration", inputDurationTask_, *state_.inputPath,
      services_.loadVideoDurationSeconds,
      [this](const std::optional<double>& seconds, const Path& url) {
        applyInputVideoDuration(seconds, url);
      });
}

void NimbrelStudioModel::applyInputVideoDuration(std::optional<double> seconds,
                                                 const std::optional<Path>& url) {
  // A cancel cannot recall a result that is already posted, so one that belongs to another input
  // is dropped here.
  if (standardized(state_.inputPath) != standardized(url)) return;
  const StateTransaction applying(*this);
  setInputVideoDurationSeconds(seconds);
  // Fills the empty cap and cuts a long one: at 120.2 seconds, caps of 0 and 500 both become 121,
  // while 60 stays.
  syncVideoDurationCap(true);
}

void NimbrelStudioModel::startInputAnalysis() {
  if (inputAnalysisTask_) inputAnalysisTask_->cancel();
  // Kind `none` together with a present input marks a pending analysis;
  // fallBackToLocalReconstructionIfNeeded relies on that pair.
  setInputAnalysis(InputAnalysis{InputKind::none, false, false,
                                 state_.inputPath ? "Analyzing input..." : "Choose an input."});
  imageFolderMaximumImageCount_.reset();
  ensureColmapBackend();
  fallBackToLocalReconstructionIfNeeded();
  if (!state_.inputPath) return;
  inputAnalysisTask_ = std::make_shared<TaskHandle>();
  startBackgroundReading<inputprep::CheckedInput>(
      services_, mailbox_, "analysis", inputAnalysisTask_, *state_.inputPath, services_.analyzeInput,
      [this](const inputprep::CheckedInput& reading, const Path& url) { applyInputAnalysis(reading, url); });
}

void NimbrelStudioModel::applyInputAnalysis(const inputprep::CheckedInput& reading,
                                            const std::optional<Path>& url) {
  if (standardized(state_.inputPath) != standardized(url)) return;
  const StateTransaction applying(*this);
  const InputAnalysis& analysis = reading.analysis;
  // With the analysis, in the same change: a snapshot never sees the one without the other.
  imageFolderMaximumImageCount_ = reading.imageFolderMaximumImageCount;
  setInputAnalysis(analysis);
  ensureColmapBackend();
  // The choice of mode was put off while the analysis was pending; now that the kind is known it
  // is made.
  fallBackToLocalReconstructionIfNeeded();
  if (shouldApplyInputKindDefaults_) {
    if (analysis.isSupported && !analysis.containsSphericalVideo) {
      switch (analysis.kind) {
        case InputKind::imageFolder:
          setWorkspaceSetting(&WorkspaceSettings::useExhaustiveMatching, true);
          break;
        case InputKind::standardVideo:
        case InputKind::mixedFolder:
          setWorkspaceSetting(&WorkspaceSettings::useExhaustiveMatching, false);
          break;
        default: break;
      }
    }
    // Cleared even when no default applied, so a later analysis cannot override the user's
    // matching choice.
    shouldApplyInputKindDefaults_ = false;
  }
  rederiveWorkspaceState();
}

// Also called from the change handler of this very setting. The test before the assignment ends
// that recursion once the value is colmap.
void NimbrelStudioModel::ensureColmapBackend() {
  if (state_.settings.sfmBackend.value != SfMBackend::colmap) {
    setWorkspaceSetting(&WorkspaceSettings::sfmBackend, SfMBackend::colmap);
  }
}

// Cloud mode survives only for an input that qualifies and raises no image limit message. While
// metadata is being applied or an analysis is pending, the mode is left as it is. Without any
// input the check goes ahead.
void NimbrelStudioModel::fallBackToLocalReconstructionIfNeeded() {
  if (isApplyingWorkspaceMetadata_) return;
  if (state_.inputAnalysis.kind == InputKind::none && state_.inputPath) return;
  if (state_.settings.reconstructionMode.value == ReconstructionMode::local) return;
  if (isCloudReconstructionInput() && !cloudImageLimitMessage()) return;
  setWorkspaceSetting(&WorkspaceSettings::reconstructionMode, ReconstructionMode::local);
}

// Rounds up so that a cap of this value covers the whole clip: 120.2 gives 121. The minimum of 1
// keeps a very short clip from producing 0, which stands for an empty cap.
std::optional<std::int64_t> NimbrelStudioModel::maximumVideoDurationSeconds() const {
  if (!state_.inputVideoDurationSeconds) return std::nullopt;
  double rounded = std::ceil(*state_.inputVideoDurationSeconds);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(rounded));
}

// Without a known duration nothing changes. A cap above the length is cut either way;
// `fillEmptyCap` decides only whether 0 is replaced.
void NimbrelStudioModel::syncVideoDurationCap(bool fillEmptyCap) {
  std::optional<std::int64_t> duration = maximumVideoDurationSeconds();
  if (!duration) return;
  const std::int64_t cap = state_.settings.superUserVideoDurationLimitSeconds;
  if ((fillEmptyCap && cap == 0) || cap > *duration) {
    setWorkspaceSetting(&WorkspaceSettings::superUserVideoDurationLimitSeconds, *duration);
  }
}

// Applies the rule of the one setting that was assigned, then refreshes and saves. `assigned` is
// that member's address inside `state_.settings`.
void NimbrelStudioModel::workspaceSettingDidChange(const void* assigned,
                                                   const WorkspaceSettings& previous) {
  const auto was = [assigned](const auto& member) {
    return assigned == static_cast<const void*>(&member);
  };
  // Must stay a reference: the members of a copy have other addresses, and no branch below would
  // match.
  const WorkspaceSettings& s = state_.settings;
  if (was(s.sfmBackend)) {
    ensureColmapBackend();
  } else if (was(s.superUserModeEnabled)) {
    if (s.superUserModeEnabled) syncVideoDurationCap(true);
  } else if (was(s.superUserVideoDurationLimitSeconds)) {
    const std::int64_t cap = s.superUserVideoDurationLimitSeconds;
    const std::int64_t nonNegative = std::max<std::int64_t>(cap, 0);
    // With 121 seconds known, 500 and -5 both become 121. Without a duration, -5 becomes 0 and 900
    // stays.
    std::int64_t wanted = nonNegative;
    if (std::optional<std::int64_t> duration = maximumVideoDurationSeconds()) {
      // A cap of 0 or less means the whole video.
      wanted = cap > 0 ? std::min(nonNegative, *duration) : *duration;
    }
    // The corrected value's own change refreshes and saves.
    if (wanted != cap) {
      setWorkspaceSetting(&WorkspaceSettings::superUserVideoDurationLimitSeconds, wanted);
      return;
    }
  } else if (was(s.sharpnessCandidateCount)) {
    const std::int64_t clamped = records::clampedWorkspaceSettings(s).sharpnessCandidateCount;
    // A value already in range skips the assignment, which also ends the recursion after a
    // correction.
    if (clamped != s.sharpnessCandidateCount) {
      setWorkspaceSetting(&WorkspaceSettings::sharpnessCandidateCount, clamped);
      return;
    }
  } else if (was(s.reconstructionMode)) {
    // Only a change of mode has anything to redo.
    if (previous.reconstructionMode.value == s.reconstructionMode.value) return;
    fallBackToLocalReconstructionIfNeeded();
  }
  refreshAndSave();
}

}  // namespace nimbrel::model
