// The geometry of the 360 path: whether a video is a stitched 2:1 equirectangular video, the
// sharpest frame of a frame set, square pinhole views cut out of an equirectangular frame
// (gnomonic projection, bilinear sampling, wrap-around at the left and right edges), their
// intrinsics, and their JPEG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/input-prep/sharp_frames.h"
#include "app/platform/image/image.h"
#include "app/platform/media/frame_source.h"
#include "app/records/image_geometry.h"

namespace nimbrel::inputprep {

// True when the first video track, after its display transform, is 2:1 within 0.05. False for a
// file without video or with a degenerate size; the media layer's error when the file cannot be
// opened.
bool isEquirectangularVideo(const std::filesystem::path& video,
                            const std::function<bool()>& stopRequested = {});

// As `pickSharpestFrame`; no times: SphericalVideoError couldNotExtractFrame.
ScoredFrame sharpestSphericalFrame(const std::vector<double>& candidateTimes,
                                   media::FrameSource& generator);

// The frame's colour at (x, y), where integer coordinates address pixel values: x wraps around
// the width, y is clamped to the rows; red, green and blue rounded to the nearest integer.
void sampleBilinear(const image::Image& frame, double x, double y, std::uint8_t rgb[3]);

// The S x S RGB view looking at yaw and pitch (degrees; positive yaw turns right, positive pitch
// looks up) with the given fields of view. Rows are computed in parallel; every pixel depends
// on its own position only, so the result is the same on any number of threads. Throws
// SphericalVideoError couldNotRenderImage for an empty frame or a size below 1.
image::Image renderPerspectiveView(const image::Image& frame, std::int64_t yaw, std::int64_t pitch,
                                   std::int64_t size, double horizontalFOV, double verticalFOV);

// fx = S / (2 tan(H/2)) (the denominator as tan + tan), fy likewise, cx = cy = S / 2.
records::CameraIntrinsics viewIntrinsics(std::int64_t size, double horizontalFOV,
                                         double verticalFOV);

// One JPEG at `quality` (0 ... 1), written atomically. Throws SphericalVideoError
// couldNotWriteImage(file).
void writeViewJPEG(const image::Image& view, const std::filesystem::path& file, double quality);

}  // namespace nimbrel::inputprep
