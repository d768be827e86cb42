#include "app/colmap/colmap_mask_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/base/file_system.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/input-prep/spherical_video_error.h"
#include "platform/image-decode/image_header.h"
#include "platform/image-decode/image_signature.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Whether the file holds every chunk after the signature whole, through the closing IEND chunk: a
// PNG cut short, or other bytes behind a PNG header, ends before it. The header itself is the
// decoder's to read; this walk reads only the chunks' lengths and types.
bool holdsChunksThroughEnd(headread::HeadSource& file) {
  const std::uint64_t fileSize = file.fileBytes();
  constexpr std::uint64_t kSignatureBytes = 8;
  constexpr std::uint64_t kChunkFrameBytes = 12;  // length, type, CRC
  for (std::uint64_t at = kSignatureBytes; fileSize - at >= kChunkFrameBytes;) {
    std::array<char, 8> frame{};
    if (file.read(at, frame) != frame.size()) return false;
    const std::uint32_t length = bigEndian32(reinterpret_cast<const std::uint8_t*>(frame.data()));
    if (length > 0x7fffffffU || fileSize - at - kChunkFrameBytes < length) return false;
    at += kChunkFrameBytes + length;
    if (std::memcmp(frame.data() + 4, "IEND", 4) == 0) return true;
  }
  return false;
}

[[noreturn]] void refuse(const fs::path& mask, const std::string& reason) {
  throw inputprep::SphericalVideoError::couldNotReadImage(mask, reason);
}

}  // namespace

void checkMaskSize(const fs::path& mask, const image::ImageSize& maskSize, const image::ImageSize& imageSize) {
  if (maskSize != imageSize) throw ColmapSfMError::maskSizeMismatch(mask, maskSize, imageSize);
}

void checkMaskPNG(const fs::path& mask, const image::ImageSize& imageSize) {
  int fd = -1;
  try {
    // Refuses what is not a regular file before anything waits on it.
    fd = base::openRegularFileForReading(mask);
  } catch (const std::system_error& error) {
    refuse(mask, "it cannot be opened (" + error.code().message() + ")");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) refuse(mask, "it cannot be read");
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  headread::FileHeadSource source(fd, fileSize);
  std::array<char, 8> signature{};
  const std::span<char> head(signature.data(), static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, 8)));
  if (source.read(0, head) != head.size()) refuse(mask, "it cannot be read");
  if (imagedecode::imageFormatOf(std::string_view(head.data(), head.size())) != imagedecode::ImageFormat::png) {
    refuse(mask, "it is not a PNG");
  }
  // The decoder's header reader, which reads the chunks' headers where they lie.
  const imagedecode::ImageHeaderAnswer answer = imagedecode::answerImageHeader(source);
  if (answer.kind != imagedecode::ImageHeaderAnswer::Kind::value) refuse(mask, answer.reason);
  if (answer.value.width == 0 || answer.value.height == 0) refuse(mask, "its PNG header is broken or cut short");
  if (!holdsChunksThroughEnd(source)) refuse(mask, "the PNG is cut short before its last chunk");
  checkMaskSize(mask, {answer.value.width, answer.value.height}, imageSize);
}

}  // namespace nimbrel::colmap
