// libFuzzer target for the trainer's image codecs: bytes whose header the probe reads and whose
// decode fits a small budget go to their codec (a JPEG whole and at 1/8), as the loader sends them.
// Any bytes give a picture of the size the header declares or none, never a crash, a read past the
// data or an abort.
#include <cstddef>
#include <cstdint>
#include <new>
#include <opencv2/core.hpp>
#include <optional>
#include <string_view>

#include "orvane/data/image_codecs.h"
#include "orvane/data/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<orvane::ImageHeader> header =
      orvane::readImageHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  // Far below the trainer's budget, so a run stays quick; the check before the decode is the same.
  if (!header || orvane::imageDecodeBytes(*header) > (std::uint64_t{1} << 24)) return 0;
  for (const std::uint32_t reduction : {1u, 8u}) {
    try {
      const cv::Mat picture = orvane::decodePicture({data, size}, *header, reduction);
      const std::uint32_t factor = header->format == orvane::ImageFormat::jpeg ? reduction : 1;
      if (!picture.empty() && (static_cast<std::uint32_t>(picture.cols) != (header->size.width + factor - 1) / factor ||
                               static_cast<std::uint32_t>(picture.rows) != (header->size.height + factor - 1) / factor)) {
        __builtin_trap();
      }
    } catch (const std::bad_alloc&) {
    } catch (const cv::Exception&) {
    }
  }
  return 0;
}
