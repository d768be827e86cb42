// Test pictures: photographs from Debian's opencv-doc examples (a basketball player, a street
// with people walking, pictures without people) and drawn pictures.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "app/platform/image/image.h"
#include "app/platform/media/media_time.h"
#include "app/platform/media/video_frame_generator.h"

namespace nimbrel::vision::testing {

// NIMBREL_OPENCV_EXAMPLES overrides where the examples are looked for.
inline std::filesystem::path exampleFile(const std::string& name) {
  const char* folder = std::getenv("NIMBREL_OPENCV_EXAMPLES");
  return std::filesystem::path(folder ? folder : "/usr/share/doc/opencv-doc/examples/data") / name;
}

// The example as three RGB channels; throws when it is missing (install opencv-doc).
inline cv::Mat exampleMat(const std::string& name) {
  const cv::Mat bgr = cv::imread(exampleFile(name).string(), cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("missing example picture " + exampleFile(name).string());
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

inline image::Image imageOfMat(const cv::Mat& mat) {
  image::Image made = image::makeImage(mat.cols, mat.rows, mat.channels());
  const cv::Mat packed = mat.isContinuous() ? mat : mat.clone();
  made.pixels.assign(packed.datastart, packed.dataend);
  return made;
}

inline image::Image exampleImage(const std::string& name) { return imageOfMat(exampleMat(name)); }

inline cv::Mat matOfImage(const image::Image& picture) {
  return cv::Mat(static_cast<int>(picture.height), static_cast<int>(picture.width),
                 CV_8UC(picture.channels), const_cast<std::uint8_t*>(picture.pixels.data()))
      .clone();
}

// A frame of vtest.avi (768 x 576, 10 frames a second), a street seen from above with people
// walking upright. At 0 s two people are found: about (232, 190) 73 x 145 and (622, 157)
// 97 x 194; at 40 s three: about (254, 172), (566, 89) and (679, 285), each about 70 x 140.
inline image::Image streetFrame(double seconds) {
  media::VideoFrameGenerator frames(exampleFile("vtest.avi"), {});
  return frames.copyImageAtTime(media::mediaTimeWithSeconds(seconds, 1000));
}

// A dark, noisy picture with a bright disc of the given radius in its centre.
inline cv::Mat discPicture(int width, int height, int radius) {
  cv::Mat picture(height, width, CV_8UC3);
  cv::RNG noise(7);
  noise.fill(picture, cv::RNG::UNIFORM, cv::Scalar(10, 30, 20), cv::Scalar(60, 80, 70));
  cv::circle(picture, cv::Point(width / 2, height / 2), radius, cv::Scalar(230, 200, 40),
             cv::FILLED);
  return picture;
}

}  // namespace nimbrel::vision::testing
