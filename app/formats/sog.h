// SOG scene files: a zip archive of a "meta.json" and images whose pixel i carries splat i's
// quantised properties. Decoded on the CPU into plain per-splat arrays. Both operations are
// stateless: each opens the archive again. Every failure is a SOGError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/formats/format_errors.h"
#include "app/formats/zip_archive.h"
#include "app/platform/image/image.h"
#include "platform/head-read/head_prefix.h"
#include "platform/image-decode/image_header.h"

namespace nimbrel {

struct SOGDecoded {
  std::int64_t count = 0;
  int shDegree = 0;            // 0 .. 3
  std::vector<float> centers;  // 3 per splat
  std::vector<float> scales;   // 3 per splat, linear
  std::vector<float> quats;    // 4 per splat: x, y, z, w with w >= 0, unit length
  std::vector<float> rgbs;     // 3 per splat: 0.5 + 0.2820948 x the zero-order coefficient
  std::vector<float> alphas;   // 1 per splat, 0 .. 1
  // Coefficient after coefficient as r, g, b; 9, 15 and 21 floats per splat.
  std::optional<std::vector<float>> sh1;
  std::optional<std::vector<float>> sh2;
  std::optional<std::vector<float>> sh3;
};

// The export's names for the same decoder's records.
using RADSOGDecoded = SOGDecoded;
using RADSOGError = SOGError;

// The declared splat count: "count" (version 2) or "means"."shape"[0] (version 1). Decodes no
// image, but weighs the heads of the per-splat images as decodeSOG does and refuses a count beyond
// the pixels of any ("means image too small: its W x H pixels are fewer than the N splats the file
// declares"), so every reader that asks for the count first gives a file's false claim one reason. The metadata entry is the one named exactly "meta.json", else the byte-wise smallest
// name ending in "meta.json", so the choice never depends on the directory's storage order.
std::int64_t loadSOGMeta(std::span<const std::uint8_t> archiveBytes);
std::int64_t loadSOGMeta(const SimpleZipArchive& archive);

// The SH degree the decode of this archive gives (0 to 3), from meta.json alone, for sizing the
// decode before it runs.
int loadSOGSHDegree(std::span<const std::uint8_t> archiveBytes);
int loadSOGSHDegree(const SimpleZipArchive& archive);

// The first min(declared count, maxCount) splats. Each image is weighed from its entry's first
// bytes before any is inflated whole: its header must be one the decoder reads (else "image 'NAME'
// cannot be decoded: " and the decoder's reason), of at most the pixels the scene can use, and the
// entry may hold no more than those pixels are stored in nor more than the decoder's budget leaves
// beside the image's decode ("zip entry 'NAME' holds ..."). The output arrays and the largest
// image's entry and decode must fit `memoryBudgetBytes` together (else "not enough memory for N
// splats: ..."); the images are then each inflated once and decoded whole, one at a time, and
// each is checked to hold the splats. The forms without a budget take the running machine's
// (systemMemoryBudgetBytes). An archive read from a file (SimpleZipArchive over an OpenedFile)
// costs its directory and the entries the decode reads, not the file.
SOGDecoded decodeSOG(std::span<const std::uint8_t> archiveBytes, std::int64_t maxCount);
SOGDecoded decodeSOG(std::span<const std::uint8_t> archiveBytes, std::int64_t maxCount,
                     std::uint64_t memoryBudgetBytes);
SOGDecoded decodeSOG(const SimpleZipArchive& archive, std::int64_t maxCount);
SOGDecoded decodeSOG(const SimpleZipArchive& archive, std::int64_t maxCount, std::uint64_t memoryBudgetBytes);

// The pixel budgets of the images: a per-splat image may have twice the declared count plus the
// slack (writers pad rows to whole blocks), never more than the budget; the SH centroids image
// holds at most 65,536 palette entries of 15 coefficients.
inline constexpr std::uint64_t kSOGPixelSlack = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kSOGPixelBudget = std::uint64_t{1} << 27;
inline constexpr std::uint64_t kSOGPalettePixelBudget = std::uint64_t{1} << 22;

// The most bytes meta.json may inflate to: a scene's metadata is a few kilobytes of codebooks and
// names. An archive declaring more is refused before it is inflated. Each image entry is bounded
// the same way by the pixels its header declares and the decoder's budget (decodeSOG).
inline constexpr std::uint64_t kSOGMetaMaxBytes = std::uint64_t{4} << 20;
// The bounds on the prefix of an image entry its header is weighed from: its first 64 KiB, then as
// the header reader asks, at most what that reader reads of a file.
inline constexpr headread::HeadBounds kSOGImageHeadBounds{64 * 1024, headread::kMostHeadReadBytes};

// The most splats one stored byte of the per-splat images (means, scales, quats, sh0) may carry.
// Real scenes keep several bytes a splat there (low position bytes, rotations and colours are
// noise to a lossless coder); images of a few hundred bytes for millions of splats decode to
// copies of one splat, a bomb refused before any pixel is decoded, on every road that decodes,
// from the count the file declares whatever the number of splats asked for.
inline constexpr std::uint64_t kSOGMaxSplatsPerStoredByte = 1024;

// entry i = exp(min + (max - min) x i / 255).
std::array<float, 256> sogScaleTable(float min, float max);

// Image decodes into straight (never premultiplied) RGBA8, pixels row-major from the top row,
// through the platform's decoder with its budget. A refusal passes on the decoder's reason: "image
// cannot be decoded: " (not an image, damaged or cut short, too many scans), "image larger than
// the scene needs: " for a header announcing more than `maxPixels` pixels, "image too large to
// decode: " over the decoder's budget. Neither applies colour management or an orientation tag;
// the two are the same decode, the exact one kept for its callers.
image::Image decodeImageRGBA(std::span<const std::uint8_t> fileBytes,
                             std::uint64_t maxPixels = kSOGPixelBudget);
image::Image decodeImageRawRGBA(std::span<const std::uint8_t> fileBytes,
                                std::uint64_t maxPixels = kSOGPixelBudget);

}  // namespace nimbrel
