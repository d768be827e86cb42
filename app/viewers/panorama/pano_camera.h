// The sphere camera's rules: the field of view by the view's shape, and looking around by
// dragging (yaw free, pitch held within 85 degrees of the horizon).
#pragma once

#include <QMatrix4x4>

namespace nimbrel::viewers {

inline constexpr double kPanoDragSensitivity = 0.005;  // radians per point of drag
inline constexpr double kPanoPitchLimit = 1.4835298641951802;  // 85 degrees
inline constexpr float kPanoSphereRadius = 10.0f;
inline constexpr float kPanoNearPlane = 0.1f;
inline constexpr float kPanoFarPlane = 100.0f;

struct PanoFieldOfView {
  double degrees = 80;
  bool vertical = true;  // measured across the height, else across the width
  friend bool operator==(const PanoFieldOfView&, const PanoFieldOfView&) = default;
};

// Portrait (width > 0, height > 0, height > width): 60 degrees across the width. Otherwise
// (landscape, square, no size yet): 80 degrees across the height.
PanoFieldOfView applyPanoCameraFieldOfView(double width, double height);

// The vertical angle (degrees) that gives `fov` in a view of that shape.
double verticalFieldOfViewDegrees(const PanoFieldOfView& fov, double width, double height);

struct PanoLook {
  double yaw = 0;    // radians, about the vertical axis; positive turns left
  double pitch = 0;  // radians, positive looks up
  friend bool operator==(const PanoLook&, const PanoLook&) = default;
};

// The look while a drag has moved by (dx, dy) points from where it started (y grows downwards),
// starting from the look the last drag settled on.
PanoLook lookAfterDrag(const PanoLook& settled, double dx, double dy);

// Projection times view for a camera at the centre looking with `look`.
QMatrix4x4 panoViewProjection(const PanoLook& look, const PanoFieldOfView& fov, double width,
                              double height);

}  // namespace nimbrel::viewers
