// The view directions cut from a 360 frame: a base set of 16 and the set for a requested count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/records/preparation_records.h"

namespace nimbrel::inputprep {

// "yaw" sign %03d "_pitch" sign %03d, the sign "-" for negative angles and "+" otherwise.
std::string sphericalViewLabel(std::int64_t yaw, std::int64_t pitch);

// The 16 base views: eight on the horizon, then four at pitch 60 and four at pitch -60. Built
// once, shared read-only.
const std::vector<records::SphericalView>& baseSphericalViews();

// The views for 1, 2, 4, 8 or 12; every other count gives the 16 base views.
std::vector<records::SphericalView> sphericalViews(std::int64_t poseCount);

}  // namespace nimbrel::inputprep
