// The preparation option enumerations, stored and exchanged by their raw values. Each has its
// cases in declaration order (`all...`), its raw value and a maker from a raw value that gives
// no value for any other raw value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace nimbrel::records {

// `auto_` stands for the case "auto" (a C++ keyword).
enum class VideoInputMode { auto_, standard, spherical360 };
// videoInputModeFromRaw searches this list, so a new case missing here would have a text that
// cannot be read back.
inline constexpr std::array allVideoInputModes{VideoInputMode::auto_, VideoInputMode::standard,
                                               VideoInputMode::spherical360};
std::string_view rawValue(VideoInputMode mode);
// Compares whole texts with case: "spherical360" is found, "Spherical360" gives no value.
std::optional<VideoInputMode> videoInputModeFromRaw(std::string_view raw);

// The enumerator's number is the raw value itself, so renumbering a case changes what stored
// numbers mean. The underlying type has to stay std::int64_t, because the rawValue template below
// accepts no other.
enum class SphericalPoseCount : std::int64_t { eight = 8, twelve = 12, sixteen = 16 };
inline constexpr std::array allSphericalPoseCounts{
    SphericalPoseCount::eight, SphericalPoseCount::twelve, SphericalPoseCount::sixteen};

// Spherical rates run from 2 to 4 and standard video rates from 3 to 5, so 5 has no case here and
// 2 has none there.
enum class SphericalFramesPerSecond : std::int64_t { two = 2, three = 3, four = 4 };
inline constexpr std::array allSphericalFramesPerSecond{
    SphericalFramesPerSecond::two, SphericalFramesPerSecond::three, SphericalFramesPerSecond::four};

enum class PreparedSphericalResolutionLimit : std::int64_t {
  balanced768 = 768,
  detail1024 = 1024,
  full1600 = 1600,
};
inline constexpr std::array allPreparedSphericalResolutionLimits{
    PreparedSphericalResolutionLimit::balanced768, PreparedSphericalResolutionLimit::detail1024,
    PreparedSphericalResolutionLimit::full1600};

enum class StandardVideoFramesPerSecond : std::int64_t { three = 3, four = 4, five = 5 };
inline constexpr std::array allStandardVideoFramesPerSecond{StandardVideoFramesPerSecond::three,
                                                            StandardVideoFramesPerSecond::four,
                                                            StandardVideoFramesPerSecond::five};

// Declared from larger to smaller, unlike the integer enumerations above, and the list keeps that
// order. Lookup by raw value does not depend on it.
enum class StandardVideoFrameResolutionLimit : std::int64_t { full2048 = 2048, detail1024 = 1024 };
inline constexpr std::array allStandardVideoFrameResolutionLimits{
    StandardVideoFrameResolutionLimit::full2048, StandardVideoFrameResolutionLimit::detail1024};

// Raw values of the integer enumerations.
template <typename E>
constexpr std::int64_t rawValue(E value)
  requires std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, std::int64_t>
{
  return static_cast<std::int64_t>(value);
}

// The case whose raw value is `raw`, among `cases`.
template <typename E, std::size_t N>
constexpr std::optional<E> caseFromRaw(const std::array<E, N>& cases, std::int64_t raw) {
  // Searching instead of casting is what refuses unknown numbers: a cast would turn 10 into a
  // SphericalPoseCount that matches no case, while the search passes 8, 12 and 16 and gives no
  // value.
  for (E value : cases) {
    if (rawValue(value) == raw) return value;
  }
  return std::nullopt;
}

// This and the makers below tie each enumeration to its own list, so a caller cannot search the
// wrong one.
inline std::optional<SphericalPoseCount> sphericalPoseCountFromRaw(std::int64_t raw) {
  return caseFromRaw(allSphericalPoseCounts, raw);
}
inline std::optional<SphericalFramesPerSecond> sphericalFramesPerSecondFromRaw(std::int64_t raw) {
  return caseFromRaw(allSphericalFramesPerSecond, raw);
}
inline std::optional<PreparedSphericalResolutionLimit> preparedSphericalResolutionLimitFromRaw(
    std::int64_t raw) {
  return caseFromRaw(allPreparedSphericalResolutionLimits, raw);
}
inline std::optional<StandardVideoFramesPerSecond> standardVideoFramesPerSecondFromRaw(
    std::int64_t raw) {
  return caseFromRaw(allStandardVideoFramesPerSecond, raw);
}
inline std::optional<StandardVideoFrameResolutionLimit> standardVideoFrameResolutionLimitFromRaw(
    std::int64_t raw) {
  return caseFromRaw(allStandardVideoFrameResolutionLimits, raw);
}

}  // namespace nimbrel::records
