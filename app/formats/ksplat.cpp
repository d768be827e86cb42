#include "app/formats/ksplat.h"

#include "app/formats/ksplat_sections.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "app/renderer/half.h"
#include "app/renderer/pack_splat.h"

namespace nimbrel {

const KSplatCompression kKSplatCompressionLevels[3] = {
    {12, 12, 16, 4, 4, 12, 24, 40, 44, 1},
    {6, 6, 8, 4, 2, 6, 12, 20, 24, 32767},
    {6, 6, 8, 4, 1, 6, 12, 20, 24, 32767},
};

PlatformError ksplatError(int code, const std::string& message) {
  return PlatformError(kKSplatErrorDomain, code, message);
}

namespace {

constexpr std::int64_t kSHFloatsPerSplat = 45;

// One band of a record's SH: its first file component and its coefficients per channel.
struct SHBand {
  int base;
  int coefficients;
};
constexpr SHBand kSHBands[3] = {{0, 3}, {9, 5}, {24, 7}};

// The caller has checked the 4096-byte main header is there.
std::uint32_t readU32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

KSplatHeader parseKSplatHeader(std::span<const std::uint8_t> bytes) {
  if (static_cast<std::int64_t>(bytes.size()) < kKSplatMainHeaderBytes) {
    throw ksplatError(1, "KSplat: file too small");
  }
  KSplatHeader header;
  header.majorVersion = bytes[0];
  header.minorVersion = bytes[1];
  if (header.majorVersion != 0 || header.minorVersion == 0) {
    throw ksplatError(2, "KSplat: unsupported version " + std::to_string(header.majorVersion) +
                             "." + std::to_string(header.minorVersion));
  }
  header.sectionTableLength = readU32(bytes, 4);
  header.splatCount = readU32(bytes, 16);
  header.compressionLevel = static_cast<std::uint16_t>(bytes[20] | (bytes[21] << 8));
  if (header.compressionLevel > 2) {
    throw ksplatError(3,
                      "KSplat: invalid compression level " + std::to_string(header.compressionLevel));
  }
  header.compression = kKSplatCompressionLevels[header.compressionLevel];
  const float lower = std::bit_cast<float>(readU32(bytes, 36));
  const float upper = std::bit_cast<float>(readU32(bytes, 40));
  header.shLowerBound = lower == 0.0f ? -1.5f : lower;
  header.shUpperBound = upper == 0.0f ? 1.5f : upper;
  if (header.splatCount == 0) throw ksplatError(4, "KSplat: no points");
  return header;
}

KSplatDecoded decodeKSplat(std::span<const std::uint8_t> bytes, const KSplatHeader& header,
                           std::int64_t maxSplats) {
  if (maxSplats < 1) throw ksplatError(5, "KSplat: target point cap is zero");
  const auto reachable = std::min(maxSplats, ksplatReachableSplats(bytes, header));
  KSplatDecoded result;
  result.splats.reserve(static_cast<std::size_t>(std::max<std::int64_t>(reachable, 0)));
  std::vector<float> work;  // 45 floats per splat, made at the first splat with SH
  std::int64_t decoded = 0;
  try {
    walkKSplatSections(bytes, header, [&](const KSplatSplatValues& v) {
      const auto& q = v.rotationWXYZ;
      result.splats.push_back(packSplat(v.position, v.scale, {q[1], q[2], q[3], q[0]},
                                        {v.rgba[0] / 255.0f, v.rgba[1] / 255.0f, v.rgba[2] / 255.0f},
                                        v.rgba[3] / 255.0f));
      if (v.shDegree != 0) {
        if (work.empty()) work.assign(static_cast<std::size_t>(reachable) * kSHFloatsPerSplat, 0.0f);
        result.shDegree = std::max(result.shDegree, v.shDegree);
        float* out = work.data() + decoded * kSHFloatsPerSplat;
        for (int b = 0; b < v.shDegree; ++b) {
          const SHBand band = kSHBands[b];
          for (int k = 0; k < 3 * band.coefficients; ++k) {
            // channel-major in the file, coefficient-major here
            out[band.base + k] = v.sh[band.base + (k % 3) * band.coefficients + k / 3];
          }
        }
      }
      ++decoded;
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
    }
    throw;
  }

  if (decoded != maxSplats) {
    throw ksplatError(8, "KSplat: decoded " + std::to_string(decoded) + " points, expected " +
                             std::to_string(maxSplats));
  }
  if (result.shDegree == 3) {
    work.resize(static_cast<std::size_t>(decoded) * kSHFloatsPerSplat);
    result.shCoefficients = std::move(work);
  } else if (result.shDegree > 0) {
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
