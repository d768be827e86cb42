#include "app/formats/ksplat.h"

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

// The smallest record of any level (degree 0 at levels 1 and 2): no file can hold more splats
// than its data area divided by this.
constexpr std::uint64_t kSmallestRecordBytes = 24;
constexpr std::int64_t kSHFloatsPerSplat = 45;

// Reads that test the whole value against the end first; the code names the read's width.
class KSplatBytes {
 public:
  explicit KSplatBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8(std::uint64_t at) const { return *check(at, 1, 100); }
  std::uint16_t u16(std::uint64_t at) const {
    const std::uint8_t* p = check(at, 2, 101);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  std::uint32_t u32(std::uint64_t at) const {
    const std::uint8_t* p = check(at, 4, 102);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  float f32(std::uint64_t at) const { return std::bit_cast<float>(u32(at)); }
  float f16(std::uint64_t at) const { return halfToFloat(u16(at)); }
  std::uint64_t size() const { return bytes_.size(); }

 private:
  const std::uint8_t* check(std::uint64_t at, std::uint64_t width, int code) const {
    if (at > bytes_.size() || bytes_.size() - at < width) {
      throw ksplatError(code, "KSplat: read out of bounds");
    }
    return bytes_.data() + at;
  }
  std::span<const std::uint8_t> bytes_;
};

struct SectionHeader {
  std::uint32_t splatCount = 0;
  std::uint32_t splatCapacity = 0;
  std::uint32_t bucketSize = 0;
  std::uint32_t bucketCount = 0;
  float bucketBlockSize = 0;
  std::uint16_t bucketStorageSize = 0;
  std::uint32_t scaleRange = 0;
  std::uint32_t fullBucketCount = 0;
  std::uint32_t partialBucketCount = 0;
  std::uint16_t shDegree = 0;
};

SectionHeader readSectionHeader(const KSplatBytes& in, std::uint64_t at) {
  SectionHeader s;
  s.splatCount = in.u32(at);
  s.splatCapacity = in.u32(at + 4);
  s.bucketSize = in.u32(at + 8);
  s.bucketCount = in.u32(at + 12);
  s.bucketBlockSize = in.f32(at + 16);
  s.bucketStorageSize = in.u16(at + 20);
  s.scaleRange = in.u32(at + 24);
  s.fullBucketCount = in.u32(at + 32);
  s.partialBucketCount = in.u32(at + 36);
  s.shDegree = in.u16(at + 40);
  return s;
}

int shComponentsForDegree(int degree) {
  if (degree <= 0) return 0;
  return degree == 1 ? 9 : degree == 2 ? 24 : 45;
}

// One band of a record's SH: its first file component and its coefficients per channel.
struct SHBand {
  int base;
  int coefficients;
};
constexpr SHBand kSHBands[3] = {{0, 3}, {9, 5}, {24, 7}};

}  // namespace

KSplatHeader parseKSplatHeader(std::span<const std::uint8_t> bytes) {
  if (static_cast<std::int64_t>(bytes.size()) < kKSplatMainHeaderBytes) {
    throw ksplatError(1, "KSplat: file too small");
  }
  const KSplatBytes in(bytes);
  KSplatHeader header;
  header.majorVersion = in.u8(0);
  header.minorVersion = in.u8(1);
  if (header.majorVersion != 0 || header.minorVersion == 0) {
    throw ksplatError(2, "KSplat: unsupported version " + std::to_string(header.majorVersion) +
                             "." + std::to_string(header.minorVersion));
  }
  header.sectionTableLength = in.u32(4);
  header.splatCount = in.u32(16);
  header.compressionLevel = in.u16(20);
  if (header.compressionLevel > 2) {
    throw ksplatError(3,
                      "KSplat: invalid compression level " + std::to_string(header.compressionLevel));
  }
  header.compression = kKSplatCompressionLevels[header.compressionLevel];
  const float lower = in.f32(36);
  const float upper = in.f32(40);
  header.shLowerBound = lower == 0.0f ? -1.5f : lower;
  header.shUpperBound = upper == 0.0f ? 1.5f : upper;
  if (header.splatCount == 0) throw ksplatError(4, "KSplat: no points");
  return header;
}

KSplatDecoded decodeKSplat(std::span<const std::uint8_t> bytes, const KSplatHeader& header,
                           std::int64_t maxSplats) {
  if (maxSplats < 1) throw ksplatError(5, "KSplat: target point cap is zero");
  const KSplatBytes in(bytes);
  const std::uint64_t dataStart =
      kKSplatMainHeaderBytes +
      static_cast<std::uint64_t>(kKSplatSectionHeaderBytes) * header.sectionTableLength;
  if (in.size() < dataStart) throw ksplatError(6, "KSplat: truncated section table");

  const KSplatCompression& c = header.compression;
  const int level = header.compressionLevel;
  // Sections lie side by side in the data area and hold each splat in a record of its own, so
  // this many splats at most can come out of the file.
  const auto reachable = static_cast<std::int64_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(maxSplats),
                              (in.size() - dataStart) / kSmallestRecordBytes));

  KSplatDecoded result;
  result.splats.reserve(static_cast<std::size_t>(reachable));
  std::vector<float> work;  // 45 floats per splat, made at the first splat with SH
  std::int64_t decoded = 0;
  std::uint64_t cursor = dataStart;

  for (std::uint64_t i = 0; i < header.sectionTableLength; ++i) {
    if (decoded >= maxSplats) break;
    const std::uint64_t at = kKSplatMainHeaderBytes + kKSplatSectionHeaderBytes * i;
    const std::uint32_t count = in.u32(at);
    if (count == 0) continue;
    const SectionHeader s = readSectionHeader(in, at);

    float range = static_cast<float>(s.scaleRange == 0 ? c.defaultScaleRange : s.scaleRange);
    if (range < 1.0f) range = 1.0f;
    const int degree = std::min<int>(s.shDegree, 3);
    const int components = shComponentsForDegree(degree);
    const std::uint64_t recordSize = static_cast<std::uint64_t>(
        c.bytesPerCenter + c.bytesPerScale + c.bytesPerRotation + c.bytesPerColor +
        components * c.bytesPerSH);
    const std::uint64_t lengthsBytes = 4ull * s.partialBucketCount;
    const std::uint64_t bucketBytes =
        static_cast<std::uint64_t>(s.bucketCount) * s.bucketStorageSize;
    const std::uint64_t dataSize =
        lengthsBytes + bucketBytes + static_cast<std::uint64_t>(s.splatCapacity) * recordSize;
    // A section that counts more splats than it stores records for would read its neighbours'
    // bytes as splats.
    if (dataSize > in.size() - cursor || s.splatCount > s.splatCapacity) {
      throw ksplatError(7, "KSplat: truncated section payload");
    }

    const float step = (s.bucketBlockSize * 0.5f) / range;
    const std::uint64_t fullRecords =
        static_cast<std::uint64_t>(s.fullBucketCount) * s.bucketSize;
    std::uint64_t walkBucket = s.fullBucketCount;
    std::uint64_t walkStart = fullRecords;
    const std::uint64_t walkEnd =
        static_cast<std::uint64_t>(s.fullBucketCount) + s.partialBucketCount;
    const std::uint64_t centres = cursor + lengthsBytes;
    const std::uint64_t records = centres + bucketBytes;

    for (std::uint64_t j = 0; j < s.splatCount && decoded < maxSplats; ++j) {
      std::uint64_t bucket;
      if (j < fullRecords) {
        bucket = j / s.bucketSize;
      } else {
        while (walkBucket < walkEnd) {
          const std::uint32_t length = in.u32(cursor + 4 * (walkBucket - s.fullBucketCount));
          if (j < walkStart + length) break;
          walkStart += length;
          ++walkBucket;
        }
        bucket = walkBucket;
      }
      std::array<float, 3> centre{0.0f, 0.0f, 0.0f};
      if (bucket < s.bucketCount) {
        for (int a = 0; a < 3; ++a) centre[a] = in.f32(centres + 12 * bucket + 4 * a);
      }

      const std::uint64_t r = records + j * recordSize;
      std::array<float, 3> position, scale;
      std::array<float, 4> wxyz;
      for (int a = 0; a < 3; ++a) {
        if (level == 0) {
          position[a] = in.f32(r + 4 * a);
          scale[a] = in.f32(r + c.scaleOffsetBytes + 4 * a);
        } else {
          const float q = static_cast<float>(in.u16(r + 2 * a));
          position[a] = centre[a] + (q - range) * step;
          scale[a] = in.f16(r + c.scaleOffsetBytes + 2 * a);
        }
      }
      for (int k = 0; k < 4; ++k) {
        wxyz[k] = level == 0 ? in.f32(r + c.rotationOffsetBytes + 4 * k)
                             : in.f16(r + c.rotationOffsetBytes + 2 * k);
      }
      std::array<float, 4> rgba;
      for (int k = 0; k < 4; ++k) {
        rgba[k] = static_cast<float>(in.u8(r + c.colorOffsetBytes + k)) / 255.0f;
      }
      result.splats.push_back(packSplat(position, scale, {wxyz[1], wxyz[2], wxyz[3], wxyz[0]},
                                        {rgba[0], rgba[1], rgba[2]}, rgba[3]));

      if (degree != 0) {
        if (work.empty()) work.assign(static_cast<std::size_t>(reachable) * kSHFloatsPerSplat, 0.0f);
        result.shDegree = std::max(result.shDegree, degree);
        float* out = work.data() + decoded * kSHFloatsPerSplat;
        for (int b = 0; b < degree; ++b) {
          const SHBand band = kSHBands[b];
          for (int k = 0; k < 3 * band.coefficients; ++k) {
            const std::uint64_t component =
                band.base + (k % 3) * band.coefficients + k / 3;  // channel-major in the file
            float value;
            if (level == 0) {
              value = in.f32(r + c.shOffsetBytes + 4 * component);
            } else if (level == 1) {
              value = in.f16(r + c.shOffsetBytes + 2 * component);
            } else {
              const float byte = static_cast<float>(in.u8(r + c.shOffsetBytes + component));
              value = header.shLowerBound +
                      (header.shUpperBound - header.shLowerBound) * (byte / 255.0f);
            }
            out[band.base + k] = value;
          }
        }
      }
      ++decoded;
    }
    cursor += dataSize;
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
