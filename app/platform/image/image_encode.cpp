/*
 * Turns an image's pixels into JPEG or PNG bytes through OpenCV. Both entry points pass the image
 * through encoderMat, which checks the layout and reorders the channels, and give the result to
 * encode, which compresses it. A rejected layout and a failed compression both surface as
 * ImageEncodeError.
 */
#include "app/platform/image/image_encode.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace nimbrel::image {

namespace {

// OpenCV's encoders take grey, BGR or BGRA.
cv::Mat encoderMat(const Image& image, bool dropAlpha) {
  if (image.width <= 0 || image.height <= 0 ||
      (image.channels != 1 && image.channels != 3 && image.channels != 4) ||
      image.pixels.size() != static_cast<std::size_t>(image.width * image.height * image.channels)) {
    throw ImageEncodeError("The image to encode has no pixels or an unknown layout.");
  }
  // Borrows the caller's pixels without copying; the const_cast only satisfies cv::Mat's
  // constructor, since source is never written.
  cv::Mat source(static_cast<int>(image.height), static_cast<int>(image.width),
                 CV_8UC(image.channels), const_cast<std::uint8_t*>(image.pixels.data()));
  cv::Mat out;
  switch (image.channels) {
    // Grey needs no reordering, so the returned matrix still points into image.pixels and must not
    // outlive the image.
    case 1: out = source; break;
    case 3: cv::cvtColor(source, out, cv::COLOR_RGB2BGR); break;
    default: cv::cvtColor(source, out, dropAlpha ? cv::COLOR_RGBA2BGR : cv::COLOR_RGBA2BGRA);
  }
  return out;
}

std::vector<std::uint8_t> encode(const std::string& extension, const cv::Mat& mat,
                                 const std::vector<int>& parameters) {
  std::vector<std::uint8_t> bytes;
  bool ok = false;
  // imencode can report failure by returning false or by throwing; both end in the same error
  // below.
  try {
    ok = cv::imencode(extension, mat, bytes, parameters);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok || bytes.empty()) throw ImageEncodeError("Could not encode the image as " + extension + ".");
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> encodeJPEG(const Image& image, double quality) {
  // Rounding matters because 0.29 * 100.0 falls just below 29 and a plain cast would give 28.
  int percent = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
  // OpenCV's JPEG writer emits a JFIF header and the scan only: no EXIF, no profile.
  return encode(".jpg", encoderMat(image, true), {cv::IMWRITE_JPEG_QUALITY, percent});
}

std::vector<std::uint8_t> encodePNG(const Image& image) {
  return encode(".png", encoderMat(image, false), {});
}

}  // namespace nimbrel::image
