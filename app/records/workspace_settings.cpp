/*
 * Moves workspace settings between their typed form and the record's JSON. Writing and reading
 * both expand the field table over one templated helper, which picks its conversion at compile
 * time from the member's type. Reading starts from a default-constructed object and overwrites
 * only what the record supplies. Range and case limits are not applied while reading; that is a
 * separate pass over a copy.
 */
#include "app/records/workspace_settings.h"

#include <algorithm>

namespace nimbrel::records {

namespace {

using nlohmann::json;

template <typename T>
inline constexpr bool isTextChoice = false;
template <typename E>
inline constexpr bool isTextChoice<TextChoice<E>> = true;

template <typename E>
json toJsonValue(const TextChoice<E>& choice) {
  return choice.unnamedText.empty() ? json(std::string(rawValue(choice.value))) : json(choice.unnamedText);
}
template <typename T>
json toJsonValue(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    return rawValue(value);
  } else {
    return value;
  }
}

// A field's own reading rule wins and returns early, so whenMissing is not consulted for it. It
// yields an integer, hence the compile-time exclusion of bool and text members.
template <typename T>
void readField(const JsonObjectReader& r, const SettingField<T>& field, WorkspaceSettings& settings) {
  const std::string key(field.key);
  T& target = settings.*(field.member);
  if constexpr (!std::is_same_v<T, bool> && !isTextChoice<T>) {
    if (field.read) {
      target = static_cast<T>(field.read(r));
      return;
    }
  }
  const bool required = field.whenMissing == WhenKeyMissing::recordIsUnreadable;
  if constexpr (std::is_same_v<T, bool>) {
    // An empty optional leaves the target alone, which is how an absent key keeps the default.
    if (auto v = required ? std::optional(r.requiredBool(key)) : r.optionalBool(key)) target = *v;
  } else if constexpr (isTextChoice<T>) {
    auto text = required ? std::optional(r.requiredString(key)) : r.optionalString(key);
    if (!text) return;
    for (auto value : casesOf(target.value)) {
      if (rawValue(value) == *text) {
        target.value = value;
        return;
      }
    }
    // Reached when no case matched: value still holds the default, so "hybrid" leaves local in
    // place with the text beside it.
    target.unnamedText = *text;
  } else {
    // Numbers, and the integer enumerations as they stand: reading changes no value.
    if (auto v = required ? std::optional(r.requiredInt(key)) : r.optionalInt(key)) {
      target = static_cast<T>(*v);
    }
  }
}

// A number that names no case of its enumeration becomes the default's case.
template <typename E>
void keepToCases(E& value, E fallback) {
  // Frame size 777 names no case and becomes 2048, while 768 for the spherical limit is a case and
  // stays.
  if (!caseFromRaw(casesOf(value), rawValue(value))) value = fallback;
}

}  // namespace

void writeWorkspaceSettings(const WorkspaceSettings& settings, json& object) {
  // The comma fold visits the fields in table order and assigns by key, so keys already in the
  // object but not in the table are left as they are.
  std::apply(
      [&](const auto&... field) {
        ((object[std::string(field.key)] = toJsonValue(settings.*(field.member))), ...);
      },
      workspaceSettingFields);
}

WorkspaceSettings readWorkspaceSettings(const JsonObjectReader& reader) {
  WorkspaceSettings settings;
  std::apply([&](const auto&... field) { (readField(reader, field, settings), ...); },
             workspaceSettingFields);
  return settings;
}

WorkspaceSettings clampedWorkspaceSettings(WorkspaceSettings s) {
  const WorkspaceSettings defaults;
  // A text that names no case already reads as the default case; only the text goes.
  s.sfmBackend.unnamedText.clear();
  s.orvaneImageResolutionLimit.unnamedText.clear();
  s.reconstructionMode.unnamedText.clear();
  keepToCases(s.preparedSphericalResolutionLimit, defaults.preparedSphericalResolutionLimit);
  keepToCases(s.standardVideoFrameResolutionLimit, defaults.standardVideoFrameResolutionLimit);
  keepToCases(s.standardVideoFramesPerSecond, defaults.standardVideoFramesPerSecond);
  keepToCases(s.sphericalPoseCount, defaults.sphericalPoseCount);
  keepToCases(s.sphericalFramesPerSecond, defaults.sphericalFramesPerSecond);
  keepToCases(s.sphericalSequentialMatchingOverlap, defaults.sphericalSequentialMatchingOverlap);
  // A cap of -3 becomes 0, and 90 stays 90.
  s.superUserVideoDurationLimitSeconds = std::max<std::int64_t>(s.superUserVideoDurationLimitSeconds, 0);
  s.sharpnessCandidateCount = std::clamp(s.sharpnessCandidateCount, minimumSharpnessCandidateCount,
                                         maximumSharpnessCandidateCount);
  s.splatTrainingSteps =
      std::clamp(s.splatTrainingSteps, minimumSplatTrainingSteps, maximumSplatTrainingSteps);
  s.splatMaxSplats = std::clamp(s.splatMaxSplats, minimumMaxSplats, maximumMaxSplats);
  return s;
}

}  // namespace nimbrel::records
