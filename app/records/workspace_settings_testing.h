// Tests only: for each workspace setting a value other than the one given, so that tests above
// the records can check that every setting travels (into the model, into a saved record)
// without naming them one by one.
#pragma once

#include <tuple>
#include <type_traits>

#include "app/records/workspace_settings.h"

namespace nimbrel::records::testing {

// A value that differs from `value`, is within every limit and reads back as itself.
inline bool otherValue(bool value) { return !value; }
inline std::int64_t otherValue(std::int64_t value) { return value + 1; }
template <typename E>
  requires std::is_enum_v<E>
E otherValue(E value) {
  for (E candidate : casesOf(value)) {
    if (candidate != value) return candidate;
  }
  return value;
}
template <typename E>
TextChoice<E> otherValue(const TextChoice<E>& choice) {
  return otherValue(choice.value);
}

// Calls `visit(field)` for every line of `workspaceSettingFields`.
template <typename Visit>
void forEachSettingField(Visit visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, workspaceSettingFields);
}

// A new workspace's settings with every one of them changed.
inline WorkspaceSettings settingsWithEveryOneChanged() {
  WorkspaceSettings settings;
  forEachSettingField(
      [&](const auto& field) { settings.*(field.member) = otherValue(settings.*(field.member)); });
  return settings;
}

}  // namespace nimbrel::records::testing
