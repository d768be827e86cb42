/*
 * Recognises 360 degree video by its shape and turns its frames into flat, square perspective
 * views. A view is made backwards: each output pixel becomes a ray, the ray is turned by pitch and
 * then yaw, and its longitude and latitude say where to sample the source frame. The intrinsics
 * are derived from the same field of view angles, so they describe a rendered view only when given
 * the same size and angles.
 */
#include "app/input-prep/equirectangular.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "app/base/file_system.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/platform/image/image_encode.h"
#include "app/platform/media/video_asset.h"

namespace nimbrel::inputprep {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double twoPi = 6.283185307179586;

double radians(double degrees) { return degrees * pi / 180; }

}  // namespace

bool isEquirectangularVideo(const std::filesystem::path& video, const std::function<bool()>& stopRequested) {
  const media::VideoAsset asset = media::VideoAsset::open(video, stopRequested);
  if (asset.videoTracks().empty()) return false;
  const media::VideoTrack& track = asset.videoTracks().front();
  media::TransformedSize size =
      media::transformedSize(track.preferredTransform, static_cast<double>(track.naturalWidth),
                             static_cast<double>(track.naturalHeight));
  // Only the first video track is judged. Sizes below one pixel are turned away before the
  // division; then 3840 x 1920 gives 2.0 and passes, while 1920 x 1080 gives about 1.78 and does
  // not.
  const double width = std::round(size.width), height = std::round(size.height);
  if (width < 1 || height < 1) return false;
  return std::abs(width / height - 2.0) <= 0.05;
}

ScoredFrame sharpestSphericalFrame(const std::vector<double>& candidateTimes,
                                   media::FrameSource& generator) {
  return pickSharpestFrame(candidateTimes, generator,
                           [] { throw SphericalVideoError::couldNotExtractFrame(); });
}

// Blends the four pixels around a point. Columns wrap, because the left and right edges of the
// panorama meet, while rows stop at the top and bottom. The frame needs at least one pixel and
// three channels, which is not checked here.
void sampleBilinear(const image::Image& frame, double x, double y, std::uint8_t rgb[3]) {
  const std::int64_t width = frame.width, height = frame.height;
  const double w = static_cast<double>(width);
  // The remainder of x in [0, w) is x itself; the division is only needed outside.
  double xw = (x >= 0 && x < w) ? x : std::fmod(x, w);
  // fmod keeps the sign of x: at width 4, x = -0.5 stays -0.5 and becomes 3.5 here, an even blend
  // of column 3 and column 0.
  if (xw < 0) xw += w;
  // A tiny negative x wraps to w itself in floating point: that is column 0, not a blend
  // weight of w.
  if (xw >= w) xw = 0;
  const double yc = std::max(std::min(y, static_cast<double>(height - 1)), 0.0);
  const auto x0 = static_cast<std::int64_t>(std::floor(xw));  // 0 ... width - 1 here
  const std::int64_t x1 = x0 + 1 == width ? 0 : x0 + 1;
  const auto y0 = static_cast<std::int64_t>(std::floor(yc));
  // On the last row both rows are the same one, so nothing is read below the frame.
  const std::int64_t y1 = std::min(y0 + 1, height - 1);
  const double fx = xw - static_cast<double>(x0);
  const double fy = yc - static_cast<double>(y0);
  const std::uint8_t* p00 = frame.pixel(x0, y0);
  const std::uint8_t* p10 = frame.pixel(x1, y0);
  const std::uint8_t* p01 = frame.pixel(x0, y1);
  const std::uint8_t* p11 = frame.pixel(x1, y1);
  for (int channel = 0; channel < 3; ++channel) {
    const double top = (1 - fx) * p00[channel] + fx * p10[channel];
    const double bottom = (1 - fx) * p01[channel] + fx * p11[channel];
    const double value = std::round((1 - fy) * top + fy * bottom);  // halves away from zero
    rgb[channel] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
  }
}

// Angles are in degrees. With yaw and pitch 0 the view's centre falls on the middle of the frame;
// yaw 90 moves it to three quarters of the width, and a positive pitch moves it up.
image::Image renderPerspectiveView(const image::Image& frame, std::int64_t yaw, std::int64_t pitch,
                                   std::int64_t size, double horizontalFOV, double verticalFOV) {
  if (frame.width < 1 || frame.height < 1 || frame.channels < 3 || size < 1) {
    throw SphericalVideoError::couldNotRenderImage();
  }
  const double tanH = std::tan(horizontalFOV * pi / 180 * 0.5);
  const double tanV = std::tan(verticalFOV * pi / 180 * 0.5);
  const double p = radians(static_cast<double>(pitch));
  const double q = radians(static_cast<double>(yaw));
  const double cosP = std::cos(p), sinP = std::sin(p), cosQ = std::cos(q), sinQ = std::sin(q);
  const double s = static_cast<double>(size);
  const double width = static_cast<double>(frame.width), height = static_cast<double>(frame.height);
  image::Image view = image::makeImage(size, size, 3);

  // Rows can run in parallel because each task writes only its own rows of the view and the rest
  // is just read.
  tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, size), [&](const tbb::blocked_range<std::int64_t>& rows) {
    for (std::int64_t r = rows.begin(); r != rows.end(); ++r) {
      // Rays pass through pixel centres: at size 4 the rows give -0.75, -0.25, 0.25 and 0.75. The
      // sign is flipped next because rows count downwards while Y points up.
      const double v = 2 * (static_cast<double>(r) + 0.5) / s - 1;
      const double yPrime = -(v * tanV);
      // Pitch turns a ray of depth 1 about the horizontal axis; yaw then turns the result about
      // the vertical one in the inner loop.
      const double Y = yPrime * cosP + sinP;
      const double Z1 = cosP - yPrime * sinP;
      for (std::int64_t c = 0; c < size; ++c) {
        const double u = 2 * (static_cast<double>(c) + 0.5) / s - 1;
        const double xPrime = tanH * u;
        const double X = xPrime * cosQ + Z1 * sinQ;
        const double Z = Z1 * cosQ - xPrime * sinQ;
        const double n = std::sqrt(X * X + Y * Y + Z * Z);
        const double longitude = std::atan2(X / n, Z / n);
        // Rounding can push the ratio just past 1, where asin would give NaN.
        const double latitude = std::asin(std::clamp(Y / n, -1.0, 1.0));
        const double sx = (longitude / twoPi + 0.5) * width;
        // Dividing by -pi puts latitude +pi/2 at row 0. Longitude pi gives sx equal to the width,
        // which the sampler wraps to column 0.
        const double sy = (latitude / (-pi) + 0.5) * height;
        sampleBilinear(frame, sx, sy, view.pixel(c, r));
      }
    }
  });
  return view;
}

// Returns focal lengths in pixels and then the centre: size 1000 at 90 degrees both ways gives
// about 500 for all four values. The tangents must stay the same as in renderPerspectiveView.
records::CameraIntrinsics viewIntrinsics(std::int64_t size, double horizontalFOV,
                                         double verticalFOV) {
  const double s = static_cast<double>(size);
  const double tanH = std::tan(horizontalFOV * pi / 180 * 0.5);
  const double tanV = std::tan(verticalFOV * pi / 180 * 0.5);
  return {s / (tanH + tanH), s / (tanV + tanV), s / 2, s / 2};
}

// Encoding and writing failures both surface as one error naming the file; the original message is
// dropped.
void writeViewJPEG(const image::Image& view, const std::filesystem::path& file, double quality) {
  try {
    std::vector<std::uint8_t> bytes = image::encodeJPEG(view, quality);
    base::writeFileAtomically(
        file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    throw SphericalVideoError::couldNotWriteImage(file);
  }
}

}  // namespace nimbrel::inputprep
