// The one rule every dataset camera meets before it trains, whichever reader made it: a field of
// view strictly between 0 and 180 degrees, a finite principal point, and a position and rotation
// that are finite as 32-bit floats (a translation of 1e300 is finite as a double, not as a float).
#pragma once

#include <string_view>

#include "orvane/core/types.h"

namespace orvane {

// Throws "Camera of image NAME is not usable: REASON" otherwise.
void requireUsableCamera(const Camera& camera, std::string_view imageName);

}  // namespace orvane
