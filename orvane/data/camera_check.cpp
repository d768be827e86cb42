/*
 * Refuses a camera whose numbers cannot be used, throwing an error that names the image and the
 * reason. Checks run in a fixed order and the first failing group supplies the reason, so a camera
 * with several faults reports one.
 */
#include "orvane/data/camera_check.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "orvane/protocol/format.h"

namespace orvane {
namespace {

// The bounds alone would admit an angle so tiny that its half rounds to zero; the tangent test
// refuses it, so dividing by the tangent stays possible.
bool openAngle(double fov) {
  return std::isfinite(fov) && fov > 0 && fov < std::numbers::pi && std::isfinite(std::tan(fov / 2)) &&
         std::tan(fov / 2) > 0;
}

}  // namespace

void requireUsableCamera(const Camera& camera, std::string_view imageName) {
  const char* reason = nullptr;
  if (!openAngle(camera.fovX) || !openAngle(camera.fovY)) {
    reason = "its field of view is not between 0 and 180 degrees";
  } else if (!std::isfinite(camera.cx) || !std::isfinite(camera.cy)) {
    reason = "its principal point is not finite";
  } else if (!std::isfinite(camera.position.x) || !std::isfinite(camera.position.y) ||
             !std::isfinite(camera.position.z)) {
    reason = "its position is not finite as a 32-bit float";
  } else {
    // Tests only that each component is finite, not the length: a quaternion need not be
    // normalised to pass.
    for (float q : camera.rotation) {
      if (!std::isfinite(q)) reason = "its rotation is not finite as a 32-bit float";
    }
  }
  if (reason) throw std::runtime_error("Camera of image " + messageText(imageName) + " is not usable: " + reason);
}

}  // namespace orvane
