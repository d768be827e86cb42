// What one road into the decoder holds at its peak, counted by one rule for every road of both
// programs: while the codec runs, the file's bytes it reads from memory and what the codec holds
// (its picture, its working memory, a JPEG's coefficients); once the codec has let go, its picture
// and the copy the road makes of it. The codec gives its working memory back before that copy is
// made, so the two are never held together. A PNG is read from its file as the codec asks
// (decodePngFrom), so a road that decodes it from the file holds none of the file's bytes.
#pragma once

#include <cstdint>

#include "platform/image-decode/image_header.h"

namespace imagedecode {

// Whether a road that decodes the picture from its file reads it from there as the codec asks,
// never holding the file: a PNG. Every other format is decoded from the whole file in memory.
bool decodedFromItsFile(const ImageHeader& header);

// The file's bytes a decode from the file holds while the codec runs: none for a picture decoded
// from its file, all of them for any other.
std::uint64_t heldFileBytes(const ImageHeader& header, std::uint64_t fileBytes);

// The decoder's picture at 1/reduction of the stored size (a JPEG's reduced decode; 1 for every
// other format), in its channels at a byte each.
std::uint64_t decodedPictureBytes(const ImageHeader& header, std::uint32_t reduction);

// The peak of a road that decodes at 1/reduction with `fileBytes` of the file in memory while the
// codec runs (heldFileBytes for a decode from a file, the whole file for bytes the caller holds)
// and then makes `copyBytes` of the picture: the larger of the file with what the codec holds, and
// the picture with the copy. A caller that keeps the file's bytes through its copy counts them in
// `copyBytes` too. Saturates rather than wrap.
std::uint64_t roadPeakBytes(const ImageHeader& header, std::uint32_t reduction, std::uint64_t fileBytes,
                            std::uint64_t copyBytes);

// The count both programs refuse a picture by, in their size readers and before each decode: a
// decode of a file of `fileBytes` bytes, read from disk, at its stored size, with a copy of the
// picture in its channels (the preparation's upright image). Each decode then holds and reserves
// its own road's peak, the trainer's less when it keeps the picture reduced.
std::uint64_t storedSizeDecodeBytes(const ImageHeader& header, std::uint64_t fileBytes);

}  // namespace imagedecode
