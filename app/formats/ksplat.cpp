/*
 * Turns the bytes of a KSplat file into packed splats and their SH coefficients. parseKSplatHeader
 * runs first: it checks the main header and picks the record layout that the section walk later
 * sizes everything by. decodeKSplat then takes that header with the same bytes and hands
 * walkKSplatSections a callback, which packs one splat per call and reorders its SH into a work
 * buffer of fixed-width rows. When the walk ends, that buffer is cut down to the highest degree
 * seen. Walk failures are translated here into numbered KSPLAT errors.
 */
#include "app/formats/ksplat.h"

#include "app/formats/file_refusals.h"
#include "app/formats/ksplat_sections.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "app/splat/byte_cursor.h"
#include "app/splat/half.h"
#include "app/splat/pack_splat.h"
#include "app/splat/printable_text.h"
#include "app/splat/splat_scene_point.h"

namespace nimbrel {

// Each offset is the sum of the sizes before it: at level 0 scale starts at 12, rotation at 12 +
// 12 = 24, colour at 24 + 16 = 40 and SH at 44. A changed size therefore needs its later offsets
// changed too.
const KSplatCompression kKSplatCompressionLevels[3] = {
    {12, 12, 16, 4, 4, 12, 24, 40, 44, 1},
    {6, 6, 8, 4, 2, 6, 12, 20, 24, 32767},
    {6, 6, 8, 4, 1, 6, 12, 20, 24, 32767},
};

PlatformError ksplatError(int code, const std::string& message) {
  return PlatformError(kKSplatErrorDomain, code, splat::errorText(message));
}

namespace {

constexpr std::int64_t kSHFloatsPerSplat = 45;

// One band of a record's SH: its first file component and its coefficients per channel.
struct SHBand {
  int base;
  int coefficients;
};
// Each base is three channels times the coefficients before it: 3 x 3 = 9, then 9 + 3 x 5 = 24.
// The last band ends at 24 + 3 x 7 = 45, the row width above.
constexpr SHBand kSHBands[3] = {{0, 3}, {9, 5}, {24, 7}};

}  // namespace

std::string ksplatShortFileReason(std::uint64_t fileBytes) {
  if (fileBytes == 0) return std::string(kEmptyFileText);
  return "the file is cut short: it holds " + std::to_string(fileBytes) + " bytes, fewer than the " +
         std::to_string(kKSplatMainHeaderBytes) + " of its header";
}

KSplatHeader parseKSplatHeader(std::span<const std::uint8_t> bytes) {
  if (static_cast<std::int64_t>(bytes.size()) < kKSplatMainHeaderBytes) {
    throw ksplatError(1, "KSplat: file too small: " + ksplatShortFileReason(bytes.size()));
  }
  // Every field lies inside the 4096-byte main header, checked above.
  splat::ByteCursor cursor{bytes.first(static_cast<std::size_t>(kKSplatMainHeaderBytes))};
  KSplatHeader header;
  header.majorVersion = splat::readU8(cursor);
  header.minorVersion = splat::readU8(cursor);
  if (header.majorVersion != 0 || header.minorVersion == 0) {
    throw ksplatError(2, "KSplat: unsupported version " + std::to_string(header.majorVersion) +
                             "." + std::to_string(header.minorVersion));
  }
  splat::seekTo(cursor, 4);
  header.sectionTableLength = splat::readU32LE(cursor);
  splat::seekTo(cursor, 16);
  header.splatCount = splat::readU32LE(cursor);
  header.compressionLevel = splat::readU16LE(cursor);
  // Must come before the level indexes the three-entry layout table below.
  if (header.compressionLevel > 2) {
    throw ksplatError(3,
                      "KSplat: invalid compression level " + std::to_string(header.compressionLevel));
  }
  header.compression = kKSplatCompressionLevels[header.compressionLevel];
  splat::seekTo(cursor, 36);
  const float lower = splat::readF32LE(cursor);
  const float upper = splat::readF32LE(cursor);
  header.shLowerBound = lower == 0.0f ? -1.5f : lower;
  header.shUpperBound = upper == 0.0f ? 1.5f : upper;
  if (header.splatCount == 0) throw ksplatError(4, "KSplat: no points");
  return header;
}

KSplatDecoded decodeKSplat(std::span<const std::uint8_t> bytes, const KSplatHeader& header,
                           std::int64_t maxSplats) {
  if (maxSplats < 1) throw ksplatError(5, "KSplat: target point cap is zero");
  // Bounds the allocations by the file's size, not by the requested count: 2400 data bytes give at
  // most 100 splats, even if a million are asked for.
  const auto reachable = std::min(maxSplats, ksplatReachableSplats(bytes, header));
  KSplatDecoded result;
  result.splats.reserve(static_cast<std::size_t>(std::max<std::int64_t>(reachable, 0)));
  std::vector<float> work;  // 45 floats per splat, made at the first splat with SH
  std::int64_t decoded = 0;
  try {
    walkKSplatSections(bytes, header, [&](const KSplatSplatValues& v) {
      const auto& q = v.rotationWXYZ;
      result.splats.push_back(packSplat(v.position, v.scale, {q[1], q[2], q[3], q[0]},
                                        splat::SplatScenePoint::Color::linearUInt8({v.rgba[0], v.rgba[1], v.rgba[2]})
                                            .linearFloatValue(),
                                        splat::SplatScenePoint::Opacity::linearUInt8(v.rgba[3]).linearFloatValue()));
      if (v.shDegree != 0) {
        // Zero filling gives splats from sections without SH, including those already passed, rows
        // of zeros. Each visited splat has its own record of at least 24 bytes, so its row lies
        // within the reachable count.
        if (work.empty()) work.assign(static_cast<std::size_t>(reachable) * kSHFloatsPerSplat, 0.0f);
        result.shDegree = std::max(result.shDegree, v.shDegree);
        float* out = work.data() + decoded * kSHFloatsPerSplat;
        for (int b = 0; b < v.shDegree; ++b) {
          const SHBand band = kSHBands[b];
          // For band 2 and k = 4, the channel is 4 % 3 = 1 and the coefficient 4 / 3 = 1, so
          // out[13] takes v.sh[9 + 5 + 1], which is v.sh[15].
          for (int k = 0; k < 3 * band.coefficients; ++k) {
            // channel-major in the file, coefficient-major here
            out[band.base + k] = v.sh[band.base + (k % 3) * band.coefficients + k / 3];
          }
        }
      }
      ++decoded;
      // Returning false ends the walk at once, so decoded never passes maxSplats.
      return decoded < maxSplats;
    });
  } catch (const KSplatWalkError& e) {
    switch (e.failure) {
      case KSplatWalkFailure::sectionTableTruncated:
        throw ksplatError(6, "KSplat: truncated section table");
      case KSplatWalkFailure::sectionPayloadTruncated:
        throw ksplatError(7, "KSplat: truncated section payload");
      case KSplatWalkFailure::readOutOfBounds:
        throw ksplatError(e.width == 1 ? 100 : e.width == 2 ? 101 : 102, "KSplat: read out of bounds");
      case KSplatWalkFailure::sectionSizesDisagree:
        throw ksplatError(10, "KSplat: section sizes do not match compression level " +
                                  std::to_string(header.compressionLevel));
    }
    throw;
  }

  if (decoded != maxSplats) {
    throw ksplatError(8, "KSplat: decoded " + std::to_string(decoded) + " points, expected " +
                             std::to_string(maxSplats));
  }
  // Degree 3 rows are already 45 floats wide, so the buffer is trimmed to the decoded rows and
  // moved without repacking.
  if (result.shDegree == 3) {
    work.resize(static_cast<std::size_t>(decoded) * kSHFloatsPerSplat);
    result.shCoefficients = std::move(work);
  } else if (result.shDegree > 0) {
    // Bands lie in ascending order, so a lower degree is the first 9 or 24 floats of each row.
    const int perSplat = result.shDegree == 1 ? 9 : 24;
    result.shCoefficients.resize(static_cast<std::size_t>(decoded) * perSplat);
    for (std::int64_t i = 0; i < decoded; ++i) {
      std::memcpy(result.shCoefficients.data() + i * perSplat, work.data() + i * kSHFloatsPerSplat,
                  perSplat * sizeof(float));
    }
  }
  return result;
}

}  // namespace nimbrel
