// Helpers for the input-preparation tests: generated images on disk and sample records.
#pragma once

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "app/platform/image/image_test_support.h"
#include "app/records/preparation_records.h"
#include "app/records/test_support.h"

namespace nimbrel::inputprep::testing {

using records::testing::TemporaryFolder;

// A colour image of the given size written as JPEG (or PNG by extension).
inline std::filesystem::path writeImage(const std::filesystem::path& file, int width, int height) {
  cv::Mat mat(height, width, CV_8UC3, cv::Scalar(40, 90, 160));
  image::testing::writeBytes(file, image::testing::encoded(mat, file.extension().string()));
  return file;
}

// A one-channel grey mask written as PNG.
inline std::filesystem::path writeMask(const std::filesystem::path& file, int width, int height) {
  cv::Mat mat(height, width, CV_8UC1, cv::Scalar(255));
  image::testing::writeBytes(file, image::testing::encoded(mat, ".png"));
  return file;
}

inline records::PreparedSampleRecord sample(std::int64_t id, const std::filesystem::path& image,
                                            std::int64_t width, std::int64_t height,
                                            bool spherical = true) {
  records::PreparedSampleRecord record;
  record.sampleID = id;
  record.imagePath = image;
  record.imageSize = {width, height};
  record.isSpherical = spherical;
  return record;
}

}  // namespace nimbrel::inputprep::testing
