/*
 * Moves splats between the fixed-size form, where flags mark the SH bands present, and the vector
 * form used for JSON, where an empty vector marks a missing band. It also holds the value rules
 * that readers apply in order: floor the scales, normalize the quaternion, then round, which takes
 * the logarithm of the scales and so needs them positive. Reading JSON does not check array
 * lengths; validateSplatVectors does that, and belongs before any code that indexes the vectors.
 */
#include "app/rad-export/rad_splat.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "app/cpu-lod/rad_lod_tree.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/splat/half.h"
#include "app/splat/pack_splat.h"

namespace nimbrel {

namespace {

float toHalf(float v) { return halfToFloat(floatToHalf(v)); }

template <std::size_t N>
void roundAll(std::array<float, N>& values) {
  for (float& v : values) v = toHalf(v);
}

template <std::size_t N>
bool finite(const std::array<float, N>& values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// Bands without their flag stay empty here, whatever their arrays contain.
RADInputSplat toInputSplat(const RADSplat& s) {
  RADInputSplat r;
  r.center.assign(s.center.begin(), s.center.end());
  r.opacity = s.opacity;
  r.rgb.assign(s.rgb.begin(), s.rgb.end());
  r.scale.assign(s.scale.begin(), s.scale.end());
  r.quat.assign(s.quat.begin(), s.quat.end());
  if (s.hasSH1) r.sh1.assign(s.sh1.begin(), s.sh1.end());
  if (s.hasSH2) r.sh2.assign(s.sh2.begin(), s.sh2.end());
  if (s.hasSH3) r.sh3.assign(s.sh3.begin(), s.sh3.end());
  r.childCount = s.childCount;
  r.childStart = s.childStart;
  return r;
}

void to_json(nlohmann::json& json, const RADInputSplat& s) {
  json = {{"center", s.center}, {"opacity", s.opacity}, {"rgb", s.rgb}, {"scale", s.scale},
          {"quat", s.quat}};
  if (!s.sh1.empty()) json["sh1"] = s.sh1;
  if (!s.sh2.empty()) json["sh2"] = s.sh2;
  if (!s.sh3.empty()) json["sh3"] = s.sh3;
  // Tests whether a value is held, not whether it is nonzero: a child count of 0 is still written.
  if (s.childCount) json["childCount"] = *s.childCount;
  if (s.childStart) json["childStart"] = *s.childStart;
}

void from_json(const nlohmann::json& json, RADInputSplat& s) {
  // Clearing first means that a key missing from the JSON leaves its field empty instead of
  // keeping a value from earlier use.
  s = RADInputSplat{};
  // The required keys go through at, which throws when one is missing; the optional ones below
  // treat a missing key and a null alike.
  json.at("center").get_to(s.center);
  json.at("opacity").get_to(s.opacity);
  json.at("rgb").get_to(s.rgb);
  json.at("scale").get_to(s.scale);
  json.at("quat").get_to(s.quat);
  auto optionalArray = [&](const char* key, std::vector<float>& out) {
    if (auto it = json.find(key); it != json.end() && !it->is_null()) it->get_to(out);
  };
  optionalArray("sh1", s.sh1);
  optionalArray("sh2", s.sh2);
  optionalArray("sh3", s.sh3);
  if (auto it = json.find("childCount"); it != json.end() && !it->is_null()) {
    s.childCount = it->get<std::int64_t>();
  }
  if (auto it = json.find("childStart"); it != json.end() && !it->is_null()) {
    s.childStart = it->get<std::int64_t>();
  }
}

std::array<float, 3> sanitizedScales(std::array<float, 3> scales) {
  for (float& v : scales) {
    // The negated test also catches NaN, and infinity becomes the floor as well: 0.5, 0, infinity
    // gives 0.5, 1e-6, 1e-6.
    if (!(std::isfinite(v) && v > 1e-6f)) v = 1e-6f;
  }
  return scales;
}

std::array<float, 4> normalizedQuaternion(std::span<const float> q) {
  if (q.size() != 4) return {0, 0, 0, 1};
  const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // Catches a zero or NaN length, and also finite input whose squares overflow: a component of
  // 1e20 makes the length infinite and yields the identity.
  if (!(length > 1e-12f && std::isfinite(length))) return {0, 0, 0, 1};
  std::array<float, 4> r{q[0] / length, q[1] / length, q[2] / length, q[3] / length};
  // A quaternion and its negation are the same rotation, so the one with w not negative is kept:
  // (0, 0, 0, -2) becomes (0, 0, 0, 1).
  if (r[3] < 0) {
    for (float& v : r) v = -v;
  }
  return r;
}

RADSplat roundedToHalfPrecision(const RADSplat& splat) {
  RADSplat r = splat;
  r.opacity = toHalf(r.opacity);
  roundAll(r.rgb);
  roundAll(r.quat);
  if (r.hasSH1) roundAll(r.sh1);
  if (r.hasSH2) roundAll(r.sh2);
  if (r.hasSH3) roundAll(r.sh3);
  // Scales are rounded as logarithms, so the error is relative to their size. A scale of 0 would
  // come back as 0 through minus infinity, and a negative one as NaN. The centre keeps its full
  // float precision.
  for (float& s : r.scale) s = std::exp(toHalf(std::log(s)));
  return r;
}

bool allValuesFinite(const RADSplat& s) {
  // A band is looked at only when its flag is set, so leftover values in an unused one cannot fail
  // the splat.
  return finite(s.center) && std::isfinite(s.opacity) && finite(s.rgb) && finite(s.scale) &&
         finite(s.quat) && (!s.hasSH1 || finite(s.sh1)) && (!s.hasSH2 || finite(s.sh2)) &&
         (!s.hasSH3 || finite(s.sh3));
}

bool isUsableSplat(const RADSplat& s) {
  const auto within = [](const std::array<float, 3>& v) {
    // The bound is exclusive and applies to centre and scale; opacity, colour and SH need only be
    // finite.
    return std::all_of(v.begin(), v.end(), [](float x) { return std::fabs(x) < kSplatUsableMagnitude; });
  };
  return allValuesFinite(s) && within(s.center) && within(s.scale);
}

void validateSplatVectors(std::span<const RADInputSplat> splats) {
  for (std::size_t i = 0; i < splats.size(); ++i) {
    const RADInputSplat& s = splats[i];
    // The chain keeps the first problem and the loop throws at the first bad splat, so one message
    // such as "Splat 4 rgb must have 3 values." is reported even when more is wrong.
    const char* problem = nullptr;
    if (s.center.size() != 3) problem = " center must have 3 values.";
    else if (s.rgb.size() != 3) problem = " rgb must have 3 values.";
    else if (s.scale.size() != 3) problem = " scale must have 3 values.";
    else if (s.quat.size() != 4) problem = " quat must have 4 values.";
    else if (!s.sh1.empty() && s.sh1.size() != 9) problem = " sh1 must have 9 values.";
    else if (!s.sh2.empty() && s.sh2.size() != 15) problem = " sh2 must have 15 values.";
    else if (!s.sh3.empty() && s.sh3.size() != 21) problem = " sh3 must have 21 values.";
    if (problem) throw RADArtifactError::invalidRADInput("Splat " + std::to_string(i) + problem);
  }
}

std::array<std::int64_t, 3> gridCell(const RADSplat& splat, float cellSize) {
  // Flooring, unlike a cast, keeps cells equal in width across zero: with a cell size of 0.5, x =
  // -0.3 falls in cell -1 and x = 0.3 in cell 0. Quotients beyond the integer range are saturated.
  return {saturatedFloorToInt64(splat.center[0] / cellSize),
          saturatedFloorToInt64(splat.center[1] / cellSize),
          saturatedFloorToInt64(splat.center[2] / cellSize)};
}

int maxShDegree(std::span<const RADSplat> splats) {
  int degree = 0;
  for (const RADSplat& s : splats) {
    if (s.hasSH3) return 3;
    // Degree 2 may overwrite freely because 3 has already returned, while the guard on degree 1
    // keeps a later, simpler splat from lowering a 2.
    if (s.hasSH2) degree = 2;
    else if (s.hasSH1 && degree < 1) degree = 1;
  }
  return degree;
}

}  // namespace nimbrel
