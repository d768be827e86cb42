// The conversion splat record every CPU reader of the export yields, its JSON twin accepted by
// RADMaker, and the small value operations the readers share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel {

// One splat in the export's units. Fixed size, so a scene of millions of splats is one
// allocation: an absent SH band is a cleared flag (its values stay zero), not an empty array.
struct RADSplat {
  std::array<float, 3> center{};  // scene units
  float opacity = 0;              // linear
  std::array<float, 3> rgb{};     // 0.5 + 0.2820948 x DC coefficient
  std::array<float, 3> scale{};   // linear semi-axes
  std::array<float, 4> quat{0, 0, 0, 1};  // x, y, z, w with w >= 0
  std::array<float, 9> sh1{};     // coefficient j of channel c at 3j + c
  std::array<float, 15> sh2{};
  std::array<float, 21> sh3{};
  bool hasSH1 = false;
  bool hasSH2 = false;
  bool hasSH3 = false;
  std::optional<std::int64_t> childCount;  // only the fallback tree sets these
  std::optional<std::int64_t> childStart;
};

// The public record RADMaker accepts as splats, with the same fields as growable arrays so a
// decoded JSON record can carry wrong lengths for the validation to report. Empty SH arrays are
// absent bands.
struct RADInputSplat {
  std::vector<float> center;
  float opacity = 0;
  std::vector<float> rgb;
  std::vector<float> scale;
  std::vector<float> quat;
  std::vector<float> sh1, sh2, sh3;
  std::optional<std::int64_t> childCount;
  std::optional<std::int64_t> childStart;
};

RADInputSplat toInputSplat(const RADSplat& splat);

// Keys equal the field names; the SH bands and child fields are written only when set.
void to_json(nlohmann::json& json, const RADInputSplat& splat);
void from_json(const nlohmann::json& json, RADInputSplat& splat);

// v when finite and above 1e-6, else 1e-6.
std::array<float, 3> sanitizedScales(std::array<float, 3> scales);

// Unit length with w >= 0; (0, 0, 0, 1) for other than 4 values or a length up to 1e-12.
std::array<float, 4> normalizedQuaternion(std::span<const float> q);

// Everything but the centre rounded to half precision; scales through their logarithm.
RADSplat roundedToHalfPrecision(const RADSplat& splat);

bool allValuesFinite(const RADSplat& splat);

// What the export keeps: every value finite, and centre and scales below kSplatUsableMagnitude
// (such values come from damaged bytes, and merging them into levels of detail overflows).
bool isUsableSplat(const RADSplat& splat);

// "Splat i <field> must have N values." at the first record whose arrays have the wrong length,
// as RADArtifactError::invalidRADInput.
void validateSplatVectors(std::span<const RADInputSplat> splats);

// floor(center / cellSize) per axis in single precision, saturated to the 64-bit range (NaN
// gives 0), so a scene far from the origin with tiny cells cannot overflow the conversion.
std::array<std::int64_t, 3> gridCell(const RADSplat& splat, float cellSize);

// 3 if any splat has sh3, else 2 if any has sh2, else 1 if any has sh1, else 0.
int maxShDegree(std::span<const RADSplat> splats);

}  // namespace nimbrel
