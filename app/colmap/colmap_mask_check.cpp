#include "app/colmap/colmap_mask_check.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

#include "app/colmap/colmap_sfm_error.h"
#include "app/input-prep/spherical_video_error.h"
#include "app/platform/image/image_format.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Whether the file holds every chunk after the signature whole, through the closing IEND chunk: a
// PNG cut short, or other bytes behind a PNG header, ends before it.
bool holdsChunksThroughEnd(std::ifstream& file, std::uint64_t fileSize) {
  constexpr std::uint64_t kSignatureBytes = 8;
  constexpr std::uint64_t kChunkFrameBytes = 12;  // length, type, CRC
  for (std::uint64_t at = kSignatureBytes; fileSize - at >= kChunkFrameBytes;) {
    std::array<std::uint8_t, 8> frame{};
    file.seekg(static_cast<std::streamoff>(at));
    if (!file.read(reinterpret_cast<char*>(frame.data()), frame.size())) return false;
    const std::uint32_t length = bigEndian32(frame.data());
    if (length > 0x7fffffffU || fileSize - at - kChunkFrameBytes < length) return false;
    at += kChunkFrameBytes + length;
    if (std::memcmp(frame.data() + 4, "IEND", 4) == 0) return true;
  }
  return false;
}

}  // namespace

void checkMaskSize(const fs::path& mask, const image::ImageSize& maskSize, const image::ImageSize& imageSize) {
  if (maskSize != imageSize) throw ColmapSfMError::maskSizeMismatch(mask, maskSize, imageSize);
}

void checkMaskPNG(const fs::path& mask, const image::ImageSize& imageSize) {
  image::ImageSize size;
  try {
    // Also refuses what is not a regular file before anything waits on it.
    size = image::readImageSize(mask);
  } catch (const image::ImageSizeError&) {
    throw inputprep::SphericalVideoError::couldNotReadImage(mask);
  }
  std::ifstream file(mask, std::ios::binary);
  std::array<std::uint8_t, 16> head{};
  file.read(reinterpret_cast<char*>(head.data()), head.size());
  const auto format = image::imageFormatOf(std::span(head.data(), static_cast<std::size_t>(file.gcount())));
  std::error_code error;
  const std::uint64_t fileSize = fs::file_size(mask, error);
  file.clear();
  if (format != image::ImageFormat::png || error || !holdsChunksThroughEnd(file, fileSize)) {
    throw inputprep::SphericalVideoError::couldNotReadImage(mask);
  }
  checkMaskSize(mask, size, imageSize);
}

}  // namespace nimbrel::colmap
