// The settings of a workspace: every option of the workspace window, typed, with the values a
// new workspace starts with, their JSON in the workspace record, and the limits the app holds
// them to. The workspace model keeps one of these; the extraction snapshot and the COLMAP
// runner's settings are made from it.
//
// A setting is one member here (with its new-workspace default), one line of
// `workspaceSettingFields` (its key and how an older record without it reads), and, when it has
// cases or a range, one rule in `clampedWorkspaceSettings`. The table is what both the reading
// and the writing walk, and a member the table misses does not compile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/records/preparation_settings.h"
#include "app/records/record_json.h"
#include "app/records/setting_normalisation.h"
#include "app/records/sfm_settings.h"
#include "app/records/training_settings.h"
#include "app/records/workspace_enums.h"

namespace nimbrel::records {

// A choice a record stores as text. A record may hold a text that names no case (a newer or a
// damaged one): it reads as the default case, and the text is kept so that a record read and
// written again says what it said. Assigning a case drops the text.
template <typename E>
struct TextChoice {
  E value{};
  std::string unnamedText;  // empty unless read from a text that names no case

  TextChoice() = default;
  TextChoice(E chosen) : value(chosen) {}  // NOLINT(google-explicit-constructor): a case is a choice
  friend bool operator==(const TextChoice&, const TextChoice&) = default;
};

// A setting's value as the app acts on it: a choice's case (its unnamed text only travels back
// into the record), any other setting itself.
template <typename T>
const T& settingValue(const T& value) {
  return value;
}
template <typename E>
const E& settingValue(const TextChoice<E>& choice) {
  return choice.value;
}

inline constexpr std::int64_t minimumSharpnessCandidateCount = 5;
inline constexpr std::int64_t maximumSharpnessCandidateCount = 30;
inline constexpr std::int64_t minimumSplatTrainingSteps = 1000;
inline constexpr std::int64_t maximumSplatTrainingSteps = 30000;

// Members in the record's declared order, which is also the order the model applies them in.
// The integer enumerations keep whatever number a record held (0 in records that never chose,
// or a number of a newer app); `clampedWorkspaceSettings` turns those into the defaults.
struct WorkspaceSettings {
  // Only "colmap" has a runner; "apple" is still read and written.
  TextChoice<SfMBackend> sfmBackend = SfMBackend::colmap;
  bool maskInSfM = true;
  bool maskPeopleIn360 = true;
  bool maskBottomIn360 = false;
  bool maskBackgroundInFlatInput = false;
  PreparedSphericalResolutionLimit preparedSphericalResolutionLimit =
      PreparedSphericalResolutionLimit::detail1024;
  StandardVideoFrameResolutionLimit standardVideoFrameResolutionLimit =
      StandardVideoFrameResolutionLimit::full2048;
  StandardVideoFramesPerSecond standardVideoFramesPerSecond = StandardVideoFramesPerSecond::four;
  // The super-user mode and its video duration cap in whole seconds (0: no cap).
  bool superUserModeEnabled = false;
  std::int64_t superUserVideoDurationLimitSeconds = 0;
  SphericalPoseCount sphericalPoseCount = SphericalPoseCount::sixteen;
  SphericalFramesPerSecond sphericalFramesPerSecond = SphericalFramesPerSecond::three;
  std::int64_t sharpnessCandidateCount = 25;
  std::int64_t splatTrainingSteps = 10000;
  std::int64_t splatMaxSplats = 2000000;
  TextChoice<OrvaneImageResolutionLimit> orvaneImageResolutionLimit =
      OrvaneImageResolutionLimit::standard1920;
  TextChoice<ReconstructionMode> reconstructionMode = ReconstructionMode::local;
  bool useGlobalMapping = true;
  bool useExhaustiveMatching = false;
  bool useHighFeatureSensitivity = false;
  SphericalSequentialMatchingOverlap sphericalSequentialMatchingOverlap =
      SphericalSequentialMatchingOverlap::four;
  bool sphericalColmapMaxEnabled = false;

  friend bool operator==(const WorkspaceSettings&, const WorkspaceSettings&) = default;
};

// The cases of each enumeration a setting holds, for the reading and the clamp.
constexpr const auto& casesOf(SfMBackend) { return allSfMBackends; }
constexpr const auto& casesOf(ReconstructionMode) { return allReconstructionModes; }
constexpr const auto& casesOf(OrvaneImageResolutionLimit) { return allOrvaneImageResolutionLimits; }
constexpr const auto& casesOf(PreparedSphericalResolutionLimit) {
  return allPreparedSphericalResolutionLimits;
}
constexpr const auto& casesOf(StandardVideoFrameResolutionLimit) {
  return allStandardVideoFrameResolutionLimits;
}
constexpr const auto& casesOf(StandardVideoFramesPerSecond) {
  return allStandardVideoFramesPerSecond;
}
constexpr const auto& casesOf(SphericalPoseCount) { return allSphericalPoseCounts; }
constexpr const auto& casesOf(SphericalFramesPerSecond) { return allSphericalFramesPerSecond; }
constexpr const auto& casesOf(SphericalSequentialMatchingOverlap) {
  return allSphericalSequentialMatchingOverlaps;
}

// A key that records from before the setting existed lack reads as the setting's default; a
// key every record has always held makes a record without it unreadable.
enum class WhenKeyMissing { recordIsUnreadable, readsDefault };

// One setting's place in the record. `read`, when set, is the setting's own reading rule (an
// older key, or a present value normalised); the key's presence rule is then its business.
template <typename T>
struct SettingField {
  std::string_view key;
  T WorkspaceSettings::*member;
  WhenKeyMissing whenMissing;
  std::int64_t (*read)(const JsonObjectReader&) = nullptr;
};

inline constexpr auto workspaceSettingFields = std::tuple{
    SettingField<TextChoice<SfMBackend>>{"sfmBackend", &WorkspaceSettings::sfmBackend,
                                         WhenKeyMissing::recordIsUnreadable},
    SettingField<bool>{"maskInSfM", &WorkspaceSettings::maskInSfM, WhenKeyMissing::readsDefault},
    SettingField<bool>{"maskPeopleIn360", &WorkspaceSettings::maskPeopleIn360,
                       WhenKeyMissing::recordIsUnreadable},
    SettingField<bool>{"maskBottomIn360", &WorkspaceSettings::maskBottomIn360,
                       WhenKeyMissing::recordIsUnreadable},
    SettingField<bool>{"maskBackgroundInFlatInput", &WorkspaceSettings::maskBackgroundInFlatInput,
                       WhenKeyMissing::readsDefault},
    SettingField<PreparedSphericalResolutionLimit>{
        "preparedSphericalResolutionLimit", &WorkspaceSettings::preparedSphericalResolutionLimit,
        WhenKeyMissing::recordIsUnreadable},
    SettingField<StandardVideoFrameResolutionLimit>{
        "standardVideoFrameResolutionLimit", &WorkspaceSettings::standardVideoFrameResolutionLimit,
        WhenKeyMissing::readsDefault},
    SettingField<StandardVideoFramesPerSecond>{
        "standardVideoFramesPerSecond", &WorkspaceSettings::standardVideoFramesPerSecond,
        WhenKeyMissing::readsDefault, &readStandardVideoFramesPerSecond},
    SettingField<bool>{"yoloModeEnabled", &WorkspaceSettings::superUserModeEnabled,
                       WhenKeyMissing::readsDefault},
    SettingField<std::int64_t>{"yoloVideoDurationLimitSeconds",
                               &WorkspaceSettings::superUserVideoDurationLimitSeconds,
                               WhenKeyMissing::readsDefault, &readSuperUserVideoDurationLimitSeconds},
    SettingField<SphericalPoseCount>{"sphericalPoseCount", &WorkspaceSettings::sphericalPoseCount,
                                     WhenKeyMissing::recordIsUnreadable},
    SettingField<SphericalFramesPerSecond>{"sphericalFramesPerSecond",
                                           &WorkspaceSettings::sphericalFramesPerSecond,
                                           WhenKeyMissing::recordIsUnreadable},
    SettingField<std::int64_t>{"sharpnessCandidateCount", &WorkspaceSettings::sharpnessCandidateCount,
                               WhenKeyMissing::readsDefault, &readSharpnessCandidateCount},
    SettingField<std::int64_t>{"splatTrainingSteps", &WorkspaceSettings::splatTrainingSteps,
                               WhenKeyMissing::recordIsUnreadable},
    SettingField<std::int64_t>{"splatMaxSplats", &WorkspaceSettings::splatMaxSplats,
                               WhenKeyMissing::readsDefault},
    SettingField<TextChoice<OrvaneImageResolutionLimit>>{
        "orvaneImageResolutionLimit", &WorkspaceSettings::orvaneImageResolutionLimit,
        WhenKeyMissing::readsDefault},
    SettingField<TextChoice<ReconstructionMode>>{"reconstructionMode",
                                                 &WorkspaceSettings::reconstructionMode,
                                                 WhenKeyMissing::readsDefault},
    SettingField<bool>{"useGlobalMapping", &WorkspaceSettings::useGlobalMapping,
                       WhenKeyMissing::readsDefault},
    SettingField<bool>{"useExhaustiveMatching", &WorkspaceSettings::useExhaustiveMatching,
                       WhenKeyMissing::readsDefault},
    SettingField<bool>{"useHighFeatureSensitivity", &WorkspaceSettings::useHighFeatureSensitivity,
                       WhenKeyMissing::readsDefault},
    SettingField<SphericalSequentialMatchingOverlap>{
        "sphericalSequentialMatchingOverlap", &WorkspaceSettings::sphericalSequentialMatchingOverlap,
        WhenKeyMissing::readsDefault, &readSphericalSequentialMatchingOverlap},
    SettingField<bool>{"sphericalColmapMaxEnabled", &WorkspaceSettings::sphericalColmapMaxEnabled,
                       WhenKeyMissing::readsDefault},
};

namespace detail {
// Converts to anything: counts how many initialisers an aggregate takes, i.e. its members.
struct AnyMember {
  template <typename T>
  operator T() const;  // NOLINT(google-explicit-constructor): declared only, never called
};
template <typename T, std::size_t... I>
constexpr bool takesInitialisers(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}
template <typename T, std::size_t N = 0>
constexpr std::size_t memberCount() {
  if constexpr (takesInitialisers<T>(std::make_index_sequence<N + 1>{})) {
    return memberCount<T, N + 1>();
  } else {
    return N;
  }
}
}  // namespace detail

static_assert(std::tuple_size_v<decltype(workspaceSettingFields)> ==
                  detail::memberCount<WorkspaceSettings>(),
              "every workspace setting needs its line in workspaceSettingFields");

// Adds every setting's key to `object` (a JSON object).
void writeWorkspaceSettings(const WorkspaceSettings& settings, nlohmann::json& object);
// Reads every setting's key; throws RecordDecodeError as the record's rules say.
WorkspaceSettings readWorkspaceSettings(const JsonObjectReader& reader);

// The settings held to what the app can run: a number that names no case, or a text that names
// none, becomes the setting's default; the counts are limited to their ranges (a negative
// duration cap is no cap). The model applies this to what it reads and to what it saves.
WorkspaceSettings clampedWorkspaceSettings(WorkspaceSettings settings);

}  // namespace nimbrel::records
