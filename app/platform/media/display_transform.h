// The transform a video track asks to be shown with (its display matrix), in the form
// x' = a x + c y + tx, y' = b x + d y + ty over pixel coordinates with y pointing down, and its
// application to decoded pictures.
//
// The matrix is the one the container stores (a QuickTime track header matrix): FFmpeg hands it
// over unchanged as display-matrix side data, and reads its rotation as counter-clockwise in a
// y-up frame, so a stored "rotation of -90 degrees" is a picture to be turned 90 degrees
// clockwise on screen.
#pragma once

#include <cstdint>

#include "app/platform/image/image.h"

namespace nimbrel::media {

struct DisplayTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  friend bool operator==(const DisplayTransform&, const DisplayTransform&) = default;
};

// From FFmpeg's 3x3 display matrix (16.16 fixed point entries, 2.30 for the last column).
DisplayTransform displayTransformFromMatrix(const std::int32_t matrix[9]);

// The absolute width and height of the rectangle (0, 0, width, height) under the transform.
struct TransformedSize {
  double width = 0;
  double height = 0;
};
TransformedSize transformedSize(const DisplayTransform& transform, double width, double height);

// The picture as the transform shows it. Only quarter turns and mirrorings exist for pictures;
// the transform is taken as the nearest of those eight (its scale and translation only place the
// picture), and a matrix that is not close to any of them leaves the picture as stored.
image::Image applyDisplayTransform(const image::Image& picture, const DisplayTransform& transform);

}  // namespace nimbrel::media
