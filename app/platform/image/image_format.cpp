/*
 * Picks the image format from a file's leading bytes. The shared signature table is asked first
 * and its answer mapped to this namespace's enum; only when it finds nothing is libheif consulted.
 */
#include "app/platform/image/image_format.h"

#include <libheif/heif.h>

#include <algorithm>
#include <string_view>

#include "platform/image-decode/image_signature.h"

namespace nimbrel::image {

std::optional<ImageFormat> imageFormatOf(std::span<const std::uint8_t> head) {
  const std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
  if (const std::optional<imagedecode::ImageFormat> shared = imagedecode::imageFormatOf(bytes)) {
    switch (*shared) {
      case imagedecode::ImageFormat::jpeg: return ImageFormat::jpeg;
      case imagedecode::ImageFormat::png: return ImageFormat::png;
      case imagedecode::ImageFormat::webp: return ImageFormat::webp;
    }
  }
  // libheif reads the file-type box (brands such as heic, mif1); at most the first 16 bytes decide.
  const auto count = static_cast<int>(std::min<std::size_t>(head.size(), 16));
  // Anything but a definite no counts as HEIF, including brands libheif recognises but cannot
  // decode; fewer than 12 bytes never do.
  if (count >= 12 && heif_check_filetype(head.data(), count) != heif_filetype_no) return ImageFormat::heif;
  return std::nullopt;
}

}  // namespace nimbrel::image
