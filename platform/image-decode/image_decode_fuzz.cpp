// libFuzzer target for the codecs behind the probe: bytes whose header the probe reads and whose
// decode fits a small budget go to their codec (a JPEG whole and at 1/8), as both programs send
// them. Any bytes give a picture of the size the header declares or none, never a crash, a read
// past the data or an abort.
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include "platform/image-decode/image_codecs.h"
#include "platform/image-decode/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  headread::MemoryHeadSource source(bytes);
  const imagedecode::ImageHeaderAnswer answer = imagedecode::answerImageHeader(source);
  const std::optional<imagedecode::ImageHeader> header =
      answer.kind == imagedecode::ImageHeaderAnswer::Kind::value ? std::optional(answer.value) : std::nullopt;
  // Far below the programs' budget, so a run stays quick; the check before the decode is the same.
  if (!header || imagedecode::decoderBytes(*header) > (std::uint64_t{1} << 24)) return 0;
  for (const std::uint32_t reduction : {1u, 8u}) {
    try {
      const imagedecode::DecodedPicture decoded = imagedecode::decodePicture(bytes, *header, {.reduction = reduction});
      const std::uint32_t factor = header->format == imagedecode::ImageFormat::jpeg ? reduction : 1;
      const cv::Mat& picture = decoded.picture;
      if (decoded.failure == imagedecode::DecodeFailure::none &&
          (static_cast<std::uint32_t>(picture.cols) != (header->width + factor - 1) / factor ||
           static_cast<std::uint32_t>(picture.rows) != (header->height + factor - 1) / factor)) {
        __builtin_trap();
      }
    } catch (const std::bad_alloc&) {
    }
  }
  return 0;
}
