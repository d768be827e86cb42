/*
 * Converts the settings' enumerations to their raw texts and back. Each enumeration has one table
 * that serves both directions, so a text that is written reads back as the same value. The public
 * functions only pick the table.
 */
#include "app/renderer/renderer_settings.h"

#include <array>
#include <utility>

namespace nimbrel {

namespace {

// Compares whole texts, letter case included: "Radix" gives radix, "radix" gives none.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::pair<E, std::string_view>, N>& table,
                         std::string_view text) {
  for (const auto& [value, raw] : table) {
    if (raw == text) return value;
  }
  return std::nullopt;
}

template <typename E, std::size_t N>
std::string_view toRaw(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, raw] : table) {
    if (v == value) return raw;
  }
  // A value without a table entry gives an empty view, not an error.
  return {};
}

// A new enumerator needs an entry here and a larger array size. The views refer to string
// literals, so the returned texts stay valid for the whole run.
constexpr std::array<std::pair<SortAlgorithm, std::string_view>, 2> kSortAlgorithms = {{
    {SortAlgorithm::radix, "Radix"}, {SortAlgorithm::key64, "MPS"}}};
constexpr std::array<std::pair<SkyBoxMode, std::string_view>, 4> kSkyBoxModes = {{
    {SkyBoxMode::automatic, "auto"}, {SkyBoxMode::on, "on"}, {SkyBoxMode::off, "off"},
    {SkyBoxMode::blueSky, "blueSky"}}};
constexpr std::array<std::pair<CameraRotationMode, std::string_view>, 2> kRotationModes = {{
    {CameraRotationMode::orbit, "orbit"}, {CameraRotationMode::headTurn, "headTurn"}}};

}  // namespace

std::string_view rawText(SortAlgorithm value) { return toRaw(kSortAlgorithms, value); }
std::string_view rawText(SkyBoxMode value) { return toRaw(kSkyBoxModes, value); }
std::string_view rawText(CameraRotationMode value) { return toRaw(kRotationModes, value); }
std::optional<SortAlgorithm> sortAlgorithmFromRaw(std::string_view text) {
  return fromRaw(kSortAlgorithms, text);
}
std::optional<SkyBoxMode> skyBoxModeFromRaw(std::string_view text) {
  return fromRaw(kSkyBoxModes, text);
}
std::optional<CameraRotationMode> cameraRotationModeFromRaw(std::string_view text) {
  return fromRaw(kRotationModes, text);
}

}  // namespace nimbrel
