// What a PNG or WebP stores before its pixel data as metadata: colour profiles, EXIF, XMP and text.
// A SOG image entry is bounded by what its pixels are stored in; metadata is counted beside that,
// as metadata, so a writer that keeps a camera's colour profile is not taken for a bomb.
#pragma once

#include <cstdint>
#include <span>

namespace nimbrel {

// From the first bytes `head` of a file: the bytes of the metadata chunks (each whole, with its
// chunk header) that the walk passed before the pixel data, and, when the head ends before the
// pixel data's chunk is reached, how many leading bytes to hold to see the next chunk header
// (0: the walk is over: the pixel data was reached, or the bytes are neither PNG nor WebP or are
// damaged there, which the image decoder then says). A chunk is counted only once the walk has
// stepped past it, so what is counted was read.
struct LeadingMetadata {
  std::uint64_t bytes = 0;
  std::uint64_t moreBytes = 0;
};
LeadingMetadata leadingImageMetadata(std::span<const std::uint8_t> head);

}  // namespace nimbrel
