// The geometry of one image: its stored pixel size and its pinhole intrinsics.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/platform/image/image_size.h"

namespace nimbrel::records {

// The image layer reads the size from the file; the records store it.
using image::ImageSize;

struct CameraIntrinsics {
  double fx = 0;
  double fy = 0;
  double cx = 0;
  double cy = 0;
  friend bool operator==(const CameraIntrinsics&, const CameraIntrinsics&) = default;
};

nlohmann::json toJson(const ImageSize& size);
ImageSize imageSizeFromJson(const nlohmann::json& value);  // throws RecordDecodeError

nlohmann::json toJson(const CameraIntrinsics& intrinsics);
CameraIntrinsics cameraIntrinsicsFromJson(const nlohmann::json& value);

// The file's path relative to `base` (no leading "/"), or its last path component when it does
// not lie below `base`. Both paths are standardised first.
std::string relativePathForFile(const std::filesystem::path& file,
                                const std::filesystem::path& base);

}  // namespace nimbrel::records
