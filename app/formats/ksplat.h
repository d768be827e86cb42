// KSplat scene files: a 4096-byte main header, a table of 1024-byte section headers, then each
// non-empty section's bucket lengths, bucket centres and splat records, at compression level 0
// (f32), 1 (f16, positions quantised in buckets) or 2 (as 1, SH as bytes). Both readers are pure
// functions over the file's bytes. Every error is a PlatformError of domain "KSPLAT".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/platform/errors/platform_error.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

inline constexpr const char* kKSplatErrorDomain = "KSPLAT";
inline constexpr std::int64_t kKSplatMainHeaderBytes = 4096;
inline constexpr std::int64_t kKSplatSectionHeaderBytes = 1024;

// The byte layout of one compression level's splat record.
struct KSplatCompression {
  int bytesPerCenter = 0;
  int bytesPerScale = 0;
  int bytesPerRotation = 0;
  int bytesPerColor = 0;
  int bytesPerSH = 0;
  int scaleOffsetBytes = 0;
  int rotationOffsetBytes = 0;
  int colorOffsetBytes = 0;
  int shOffsetBytes = 0;
  std::uint32_t defaultScaleRange = 0;
};

// The layouts of levels 0, 1 and 2.
extern const KSplatCompression kKSplatCompressionLevels[3];

struct KSplatHeader {
  std::uint8_t majorVersion = 0;
  std::uint8_t minorVersion = 0;
  std::uint32_t sectionTableLength = 0;
  std::uint32_t splatCount = 0;
  std::uint16_t compressionLevel = 0;
  KSplatCompression compression;
  float shLowerBound = -1.5f;  // a stored 0.0 stands for -1.5
  float shUpperBound = 1.5f;   // a stored 0.0 stands for 1.5
};

struct KSplatDecoded {
  std::vector<Splat> splats;  // in file order
  int shDegree = 0;           // the highest degree (at most 3) among sections that gave splats
  // Per splat (shDegree + 1)^2 - 1 coefficients band by band, each red, green, blue; zeros in the
  // bands a splat's section lacks. Empty when shDegree is 0.
  std::vector<float> shCoefficients;
};

PlatformError ksplatError(int code, const std::string& message);

// What a file of fewer bytes than the main header is: "the file is empty", or "the file is cut short:
// it holds N bytes, fewer than the 4096 of its header".
std::string ksplatShortFileReason(std::uint64_t fileBytes);

// Checks the main header. Errors: code 1 (fewer than 4096 bytes: "KSplat: file too small: " and
// ksplatShortFileReason), 2 (version), 3 (compression level), 4 (no splats). Its callers hand it the
// whole file or as much of its head as the file holds, so fewer bytes are a file that short.
KSplatHeader parseKSplatHeader(std::span<const std::uint8_t> bytes);

// Decodes exactly maxSplats splats, the first ones in file order, packing each with packSplat.
// Errors: code 5 (maxSplats < 1), 6 (section table cut short), 7 (a non-empty section whose data
// run past the end, or which counts more splats than it stores records for), 8 (fewer splats than
// maxSplats), 10 (the sections, sized by the level's records, end before the file does: a level
// changed in the header), 100/101/102 (a 1-, 2- or 4-byte read past the end). Because every section's splats
// must lie in its own stored records, the work is bounded by the bytes of the file whatever the
// header counts say. A section of SH degree above 3 is read as degree 3: 45 components in each
// record.
KSplatDecoded decodeKSplat(std::span<const std::uint8_t> bytes, const KSplatHeader& header,
                           std::int64_t maxSplats);

}  // namespace nimbrel
