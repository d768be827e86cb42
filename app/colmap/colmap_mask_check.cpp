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
#include "platform/image-decode/image_chunks.h"
#include "platform/image-decode/image_header.h"
#include "platform/image-decode/image_signature.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

// Whether the file holds every chunk after the signature whole, through the closing IEND chunk: a
// PNG cut short, or other bytes behind a PNG header, ends before it. The header itself is the
// decoder's to read; this walk reads only the chunks' lengths and types.
bool holdsChunksThroughEnd(headread::HeadSource& file) {
  imagedecode::ChunkBytesInSource bytes{file};
  for (std::uint64_t at = 8;;) {
    const imagedecode::ChunkStep chunk = imagedecode::nextPngChunk(bytes, at);
    // A PNG chunk's length is 31 bits at most: anything longer is other bytes.
    if (chunk.kind != imagedecode::ChunkStep::Kind::chunk || chunk.payloadBytes > 0x7fffffffU) return false;
    if (chunk.is("IEND")) return true;
  }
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
