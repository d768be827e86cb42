/*
 * Computes a decode's peak from its header: each phase is summed on its own, and roadPeakBytes
 * takes the larger, since the two never overlap.
 */
#include "platform/image-decode/decode_peak.h"

#include <algorithm>

namespace imagedecode {

bool decodedFromItsFile(const ImageHeader& header) { return header.format == ImageFormat::png; }

std::uint64_t heldFileBytes(const ImageHeader& header, std::uint64_t fileBytes) {
  return decodedFromItsFile(header) ? 0 : fileBytes;
}

std::uint64_t decodedPictureBytes(const ImageHeader& header, std::uint32_t reduction) {
  // A reduction of 0 counts as 1, which keeps the divisions below defined.
  const std::uint64_t by = std::max<std::uint32_t>(reduction, 1);
  // Sides round up, so a partial block keeps its pixel: 801 at 1/4 gives (801 + 3) / 4 = 201.
  return pictureBytes((std::uint64_t{header.width} + by - 1) / by, (std::uint64_t{header.height} + by - 1) / by,
                      header.channels);
}

std::uint64_t roadPeakBytes(const ImageHeader& header, std::uint32_t reduction, std::uint64_t fileBytes,
                            std::uint64_t copyBytes) {
  // A wrapped sum would look small and pass a limit.
  const std::uint64_t decoding = addBytes(fileBytes, decoderBytes(header, reduction));
  const std::uint64_t copying = addBytes(decodedPictureBytes(header, reduction), copyBytes);
  return std::max(decoding, copying);
}

std::uint64_t storedSizeDecodeBytes(const ImageHeader& header, std::uint64_t fileBytes) {
  return roadPeakBytes(header, 1, heldFileBytes(header, fileBytes), decodedPictureBytes(header, 1));
}

}  // namespace imagedecode
