/*
 * Defines the directions a 360 frame is cut into and picks the subset for a requested count. A
 * fixed base list of 16 is built once, and most selections filter it, which keeps its order. That
 * order matters to callers that number samples view by view.
 */
#include "app/input-prep/spherical_views.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace nimbrel::inputprep {

using records::SphericalView;

// Writes the sign apart from the magnitude so the digits keep their width: yaw -90 and pitch 0
// give "yaw-090_pitch+000". Zero counts as positive.
std::string sphericalViewLabel(std::int64_t yaw, std::int64_t pitch) {
  char text[64];
  std::snprintf(text, sizeof text, "yaw%c%03lld_pitch%c%03lld", yaw < 0 ? '-' : '+',
                static_cast<long long>(std::llabs(yaw)), pitch < 0 ? '-' : '+',
                static_cast<long long>(std::llabs(pitch)));
  return text;
}

namespace {

SphericalView view(std::int64_t yaw, std::int64_t pitch) {
  return {sphericalViewLabel(yaw, pitch), yaw, pitch};
}

bool isOneOf(std::int64_t value, std::initializer_list<std::int64_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<SphericalView>& baseSphericalViews() {
  static const std::vector<SphericalView> views = [] {
    // Eight horizon views come first, then four looking up and four looking down: 8 + 2 x 4 = 16.
    const std::int64_t horizonYaws[] = {0, 45, 90, 135, 180, -135, -90, -45};
    const std::int64_t ringPitches[] = {60, -60};
    const std::int64_t ringYaws[] = {0, 90, 180, -90};
    std::vector<SphericalView> list;
    for (std::int64_t yaw : horizonYaws) list.push_back(view(yaw, 0));
    for (std::int64_t pitch : ringPitches) {
      for (std::int64_t yaw : ringYaws) list.push_back(view(yaw, pitch));
    }
    return list;
  }();
  return views;
}

std::vector<SphericalView> sphericalViews(std::int64_t poseCount) {
  const std::vector<SphericalView>& base = baseSphericalViews();
  auto filtered = [&](auto keep) {
    std::vector<SphericalView> list;
    for (const SphericalView& candidate : base) {
      if (keep(candidate)) list.push_back(candidate);
    }
    return list;
  };
  switch (poseCount) {
    case 1: return filtered([](const SphericalView& v) { return v.yaw == 0 && v.pitch == 0; });
    case 2:
      return filtered(
          [](const SphericalView& v) { return v.pitch == 0 && isOneOf(v.yaw, {0, 180}); });
    case 4:
      return filtered(
          [](const SphericalView& v) { return v.pitch == 0 && isOneOf(v.yaw, {0, 90, 180, -90}); });
    case 8: return filtered([](const SphericalView& v) { return v.pitch == 0; });
    case 12: {
      std::vector<SphericalView> list = filtered([](const SphericalView& v) { return v.pitch == 0; });
      // Built directly because the base rings have no yaw of 45. Added to the eight horizon views
      // they make 12.
      for (const SphericalView& extra : {view(0, 60), view(45, 60), view(0, -60), view(45, -60)}) {
        list.push_back(extra);
      }
      return list;
    }
    // Counts without a case of their own, 16 among them, get the full base list.
    default: return base;
  }
}

}  // namespace nimbrel::inputprep
