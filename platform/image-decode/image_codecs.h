// Each format, decoded by its own codec once its header has been read (image_header.h): JPEG by
// libjpeg-turbo, PNG by libpng, WebP by libwebp. No decoder is ever chosen by what the
// bytes look like, so no other reader of the system's libraries (DICOM, GDAL, TIFF, ...) sees them.
#pragma once

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <string_view>

#include "platform/image-decode/image_header.h"

namespace imagedecode {

struct DecodeOptions {
  // 1, 2, 4 or 8: a JPEG is decoded at 1/reduction of its size, each side rounded up; the other
  // formats always at 1.
  std::uint32_t reduction = 1;
  // Asked between a JPEG's scans and between bands of its rows: true ends the decode as stopped.
  std::function<bool()> stopRequested{};
  // The most 8 x 8 blocks a JPEG's scans may read together (kMaxJpegScanBlocks); tests narrow it.
  std::uint64_t maxScanBlocks = kMaxJpegScanBlocks;
};

enum class DecodeFailure {
  none,
  damaged,       // not the picture the header declares, or data damaged or cut short
  tooManyScans,  // a JPEG of more than kMaxJpegScans scans, or whose scans read more than kMaxJpegScanBlocks blocks
  stopped,       // stopRequested said so
};

struct DecodedPicture {
  // Grey, grey and alpha, BGR or BGRA rows of 8 or 16 bits; CMYK turned into BGR. Empty on failure.
  cv::Mat picture{};
  DecodeFailure failure = DecodeFailure::none;
  // For tooManyScans: the scans read more blocks than kMaxJpegScanBlocks (not more scans than
  // kMaxJpegScans).
  bool tooManyBlocks = false;
  // For a PNG: the most libpng held of its own at once beside the picture (its inflate state and
  // rows), which the count of its working memory leaves out as a few rows' worth.
  std::uint64_t codecHeapPeakBytes = 0;
};

// The text both programs give a JPEG refused as tooManyScans after their own opening: "holds more
// than 500 scans" or "holds scans that read more than 134217728 blocks of 8 x 8 pixels".
std::string tooManyScansText(const DecodedPicture& refused);

// Throws std::bad_alloc when a codec cannot get its memory. A codec's own reading of the header
// that differs from `header` (the budget was weighed on it) is damage.
DecodedPicture decodePicture(std::string_view bytes, const ImageHeader& header, const DecodeOptions& options = {});

// A PNG decoded from where its bytes lie, read as libpng asks for them (a file through its
// descriptor), so the decode holds its rows and a small window of the file, never the file:
// `source` must hold the whole file. stopRequested is asked between bands of rows. What the
// source throws is passed on; bytes it cannot give are damage. decodePicture reads a PNG in
// memory the same way.
DecodedPicture decodePngFrom(headread::HeadSource& source, const ImageHeader& header, const DecodeOptions& options = {});

}  // namespace imagedecode
