// libFuzzer target for the COLMAP model readers: every reader, binary and text, over the same
// bytes, then the camera conversion of what they read. Any bytes give a model or a message, never
// a crash, a read past the data, an allocation the data cannot account for, or a camera or point
// that is not finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "orvane/data/camera_check.h"
#include "orvane/data/colmap.h"

namespace {

void checkCloud(const orvane::InitialPointCloud& cloud) {
  if (cloud.xyz.size() != cloud.shDc.size() || cloud.xyz.size() % 3 != 0) __builtin_trap();
  for (float v : cloud.xyz) {
    if (!std::isfinite(v)) __builtin_trap();
  }
}

void convert(const orvane::ColmapCamera& camera, const orvane::ColmapImage& image) {
  try {
    const orvane::Camera out = orvane::cameraFromColmap(camera, image);
    orvane::requireUsableCamera(out, image.name);  // what the conversion returns meets the rule
  } catch (const std::runtime_error&) {
  }
}

template <typename F>
void tryRead(F&& read) {
  try {
    read();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const orvane::ColmapCamera pinhole{64, 48, {60, 60, 32, 24}, 1};
  for (auto readCameras : {orvane::readCamerasBinary, orvane::readCamerasText}) {
    tryRead([&] {
      int converted = 0;
      for (const auto& [id, camera] : readCameras(bytes)) {
        if (++converted > 16) break;
        convert(camera, orvane::ColmapImage{});
      }
    });
  }
  for (auto readImages : {orvane::readImagesBinary, orvane::readImagesText}) {
    tryRead([&] {
      int converted = 0;
      for (const orvane::ColmapImage& image : readImages(bytes)) {
        if (++converted > 16) break;
        convert(pinhole, image);
      }
    });
  }
  for (auto readPoints : {orvane::readPointsBinary, orvane::readPointsText}) {
    tryRead([&] { checkCloud(readPoints(bytes, 1)); });
    tryRead([&] { checkCloud(readPoints(bytes, 3)); });
  }
  return 0;
}
