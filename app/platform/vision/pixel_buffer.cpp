/*
 * Packs one-component pixels into buffers whose rows follow each other without padding.
 */
#include "app/platform/vision/pixel_buffer.h"

#include <cstring>

namespace nimbrel::vision {

PixelBuffer oneComponent8Buffer(std::int64_t width, std::int64_t height,
                                std::vector<std::uint8_t> bytes) {
  // The bytes are moved in and their count is not checked against width x height.
  return {PixelFormat::oneComponent8, width, height, width, std::move(bytes)};
}

PixelBuffer oneComponent32FloatBuffer(std::int64_t width, std::int64_t height,
                                      const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  // An empty vector's data() may be null, which memcpy does not allow.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return {PixelFormat::oneComponent32Float, width, height,
          width * static_cast<std::int64_t>(sizeof(float)), std::move(bytes)};
}

}  // namespace nimbrel::vision
