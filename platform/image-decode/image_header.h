// What the header of a JPEG, PNG or WebP file says of its picture before any pixel is decoded: its
// format, size, channels and depth, and for a JPEG whether the decoder holds it whole as
// coefficients. The budget is weighed on it, so a small file that declares a huge picture is
// refused in a moment instead of taking gigabytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/head-read/head_answer.h"
#include "platform/head-read/head_source.h"
#include "platform/image-decode/image_signature.h"

namespace imagedecode {

// The most bytes a program holds to decode one image file, counted before any decoder runs: what
// the decoder holds (image_header.h) and what its caller keeps beside it at the peak
// (decode_peak.h). 2^31, sized for the largest photos cameras and editors write: a 16320 x 12240
// (200-megapixel) JPEG, progressive in 4:4:4 too (1.8 GB with its file's bytes to add).
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{1} << 31;

// The most scans a JPEG may hold. A progressive file of thousands of scans, each refining one
// coefficient, decodes for minutes; cameras and encoders write about ten.
inline constexpr int kMaxJpegScans = 500;

// The most 8 x 8 blocks a JPEG's scans may read together: each scan reads every block of the
// components it holds, so a large picture of few scans costs as much as a small one of many (500
// scans of an 18,752 x 18,752 grey picture are 2.7 billion blocks, more than a minute). 2^27 blocks
// are a few seconds; a 100-megapixel colour photo of ten scans reads 23 million.
inline constexpr std::uint64_t kMaxJpegScanBlocks = std::uint64_t{1} << 27;

// How the codec reads the picture, which decides the working memory it holds beside it (the table
// in image_header.cpp).
enum class Coding {
  jpegOnePass,        // rows decoded as they are read
  jpegWhole,          // every coefficient held until the last scan (coefficientBytes)
  png,                // rows decoded into the picture
  webpLossy,          // rows of a small cache turned into the picture
  webpLossyAlpha,     // the same, and the alpha plane decoded whole beside it
  webpLossless,       // every pixel decoded as a word before it is turned into the picture
};

// The stored picture as the decoder will hand it over: the channels it gives (alpha counted
// whenever the file may carry it) and the bits each is stored at, 8 or 16 (the decoder hands over
// a byte a channel either way).
struct ImageHeader {
  ImageFormat format = ImageFormat::png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  std::uint32_t bitsPerChannel = 8;
  // A JPEG that is not decoded in one pass over its data (progressive, or one scan per component)
  // is held whole as DCT coefficients, two bytes for each of 64 a block of every component, at its
  // full size whatever size it is decoded at: 1.6 GB for a 16384 x 16384 colour picture.
  std::uint64_t coefficientBytes = 0;
  Coding coding = Coding::png;
  friend bool operator==(const ImageHeader&, const ImageHeader&) = default;
};

// What a header read answers (headread::HeadAnswer): the picture, a refusal with its reason (bytes of
// another format, a header cut short or broken, an animated WebP, no header within the
// headread::kMostHeadReadBytes it reads, wherever the header lies: it seeks past a JPEG's segments
// and a PNG's or WebP's chunks reading only their lengths, so metadata of any size before the header
// costs a few bytes a segment), or, for a source holding a prefix, the file's first bytes it needs in
// all (the whole of the read it was making, a few bytes where it landed or a window as it read on).
using ImageHeaderAnswer = headread::HeadAnswer<ImageHeader>;

// The header's picture, read as the decoder reads it: a JPEG's frame header wherever its marker
// walk finds it, and its first scan (whether the picture is decoded in one pass); a PNG's header
// chunk and whether a transparency chunk precedes its image data; a WebP's first chunk and, for
// an extended one, its picture's chunk (whether it is lossless). A whole file that ends before the
// first scan, or before the image data, is answered from what came before, as the decoder stops
// there before it holds anything. A prefix answers only as the whole file would.
ImageHeaderAnswer answerImageHeader(headread::HeadSource& source);

// The most bytes the decoder holds at once for the picture at its stored size: the picture in its
// channels at a byte each (a 16-bit PNG is scaled as its rows are read), and the codec's
// working memory (a JPEG's coefficients when held whole, a lossless WebP's words). What the caller
// makes of the picture comes on top. Every count here saturates at the largest 64-bit value
// rather than wrap: a header's sides multiply to more than 64 bits.
std::uint64_t decoderBytes(const ImageHeader& header);

// What the decoder holds for the picture decoded at 1/reduction of its size (a JPEG's reduced
// decode, DecodeOptions::reduction; 1 for every other format): the picture at that size, each side
// rounded up, and the working memory, a JPEG held whole keeping its coefficients at full size.
std::uint64_t decoderBytes(const ImageHeader& header, std::uint32_t reduction);

// width x height x bytesPerPixel, for the caller's own copies.
std::uint64_t pictureBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel);

// a + b, saturated.
std::uint64_t addBytes(std::uint64_t a, std::uint64_t b);

// The text both programs give a picture over the budget after their own opening: "W x H pixels of
// C channels at B bits, which take N to decode, more than the 2 GiB", sizes as a person reads them.
std::string overBudgetText(const ImageHeader& header, std::uint64_t neededBytes,
                           std::uint64_t budgetBytes = kDecodeBudgetBytes);

}  // namespace imagedecode
