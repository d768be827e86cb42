/*
 * Turns a view's size and a drag distance into the matrix that draws a panorama from its centre.
 * The functions keep no state, so the caller holds the look and passes it back in.
 */
#include "app/viewers/panorama/pano_camera.h"

#include <algorithm>
#include <cmath>

namespace nimbrel::viewers {

PanoFieldOfView applyPanoCameraFieldOfView(double width, double height) {
  const bool portrait = width > 0 && height > 0 && height > width;
  return portrait ? PanoFieldOfView{60, false} : PanoFieldOfView{80, true};
}

double verticalFieldOfViewDegrees(const PanoFieldOfView& fov, double width, double height) {
  // Sizes not above zero skip the division below. 60 degrees across 800x1200 gives 2 * atan(0.577
  // * 1.5), about 81.8 degrees.
  if (fov.vertical || !(width > 0) || !(height > 0)) return fov.degrees;
  const double halfWidth = std::tan(fov.degrees * M_PI / 360.0);
  return 2.0 * std::atan(halfWidth * height / width) * 180.0 / M_PI;
}

PanoLook lookAfterDrag(const PanoLook& settled, double dx, double dy) {
  // Clamps the sum, not dy: from pitch 0, dy -400 asks for 2.0 and gets 1.4835.
  const double pitch = std::clamp(settled.pitch - dy * kPanoDragSensitivity, -kPanoPitchLimit,
                                  kPanoPitchLimit);
  return {settled.yaw - dx * kPanoDragSensitivity, pitch};
}

QMatrix4x4 panoViewProjection(const PanoLook& look, const PanoFieldOfView& fov, double width,
                              double height) {
  QMatrix4x4 projection;
  const double aspect = width > 0 && height > 0 ? width / height : 1.0;
  projection.perspective(float(verticalFieldOfViewDegrees(fov, width, height)), float(aspect),
                         kPanoNearPlane, kPanoFarPlane);
  // The camera turns by yaw about y, then by pitch about its own x (Euler order y, x); the view
  // is the inverse of that.
  QMatrix4x4 view;
  // Each rotate multiplies on the right, so undoing yaw, written last, acts on points first.
  view.rotate(float(-look.pitch * 180.0 / M_PI), 1, 0, 0);
  view.rotate(float(-look.yaw * 180.0 / M_PI), 0, 1, 0);
  return projection * view;
}

}  // namespace nimbrel::viewers
