/*
 * Tells JPEG, PNG and WebP apart by comparing a file's first bytes with fixed signatures.
 */
#include "platform/image-decode/image_signature.h"

namespace imagedecode {

std::optional<ImageFormat> imageFormatOf(std::string_view head) {
  if (head.starts_with(std::string_view("\xFF\xD8\xFF", 3))) return ImageFormat::jpeg;
  if (head.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return ImageFormat::png;
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are not compared.
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return ImageFormat::webp;
  return std::nullopt;
}

}  // namespace imagedecode
