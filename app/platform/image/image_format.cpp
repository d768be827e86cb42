#include "app/platform/image/image_format.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>

namespace nimbrel::image {

std::optional<ImageFormat> imageFormatOf(std::span<const std::uint8_t> head) {
  static const std::uint8_t jpeg[3] = {0xFF, 0xD8, 0xFF};
  static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const auto startsWith = [&](const std::uint8_t* signature, std::size_t length) {
    return head.size() >= length && std::memcmp(head.data(), signature, length) == 0;
  };
  if (startsWith(jpeg, sizeof jpeg)) return ImageFormat::jpeg;
  if (startsWith(png, sizeof png)) return ImageFormat::png;
  if (head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
    return ImageFormat::webp;
  }
  // libheif reads the file-type box (brands such as heic, mif1); at most the first 16 bytes decide.
  const auto count = static_cast<int>(std::min<std::size_t>(head.size(), 16));
  if (count >= 12 && heif_check_filetype(head.data(), count) != heif_filetype_no) return ImageFormat::heif;
  return std::nullopt;
}

}  // namespace nimbrel::image
