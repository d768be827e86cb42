#include "app/formats/ksplat_sections.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "app/splat/byte_cursor.h"
#include "app/splat/half.h"

namespace nimbrel {

namespace {

// The smallest record of any level (degree 0 at levels 1 and 2): no file can hold more splats
// than its data area divided by this.
constexpr std::uint64_t kSmallestRecordBytes = 24;

// Reads at absolute offsets for the section table, the partial bucket lengths and the bucket
// centres, each tested whole against the end first; a read past the end is reported with its
// width, which names the failure. Records are read from row blocks taken through the cursor.
class KSplatBytes {
 public:
  explicit KSplatBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint16_t u16(std::uint64_t at) const { return splat::loadU16LE(check(at, 2)); }
  std::uint32_t u32(std::uint64_t at) const { return splat::loadU32LE(check(at, 4)); }
  float f32(std::uint64_t at) const { return std::bit_cast<float>(u32(at)); }
  std::uint64_t size() const { return bytes_.size(); }

 private:
  const std::uint8_t* check(std::uint64_t at, int width) const {
    if (at > bytes_.size() || bytes_.size() - at < static_cast<std::uint64_t>(width)) {
      throw KSplatWalkError(KSplatWalkFailure::readOutOfBounds, width);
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

std::uint64_t recordBytes(const SectionHeader& s, const KSplatCompression& c) {
  const int components = shComponentsForDegree(std::min<int>(s.shDegree, 3));
  return static_cast<std::uint64_t>(c.bytesPerCenter + c.bytesPerScale + c.bytesPerRotation +
                                    c.bytesPerColor + components * c.bytesPerSH);
}

// Below 2^50 for any header values, so sums over a file's sections cannot overflow.
std::uint64_t sectionDataBytes(const SectionHeader& s, const KSplatCompression& c) {
  return 4ull * s.partialBucketCount + static_cast<std::uint64_t>(s.bucketCount) * s.bucketStorageSize +
         static_cast<std::uint64_t>(s.splatCapacity) * recordBytes(s, c);
}

std::uint64_t dataStart(const KSplatHeader& header) {
  return kKSplatMainHeaderBytes +
         static_cast<std::uint64_t>(kKSplatSectionHeaderBytes) * header.sectionTableLength;
}

}  // namespace

std::int64_t ksplatReachableSplats(std::span<const std::uint8_t> bytes, const KSplatHeader& header) {
  const std::uint64_t start = dataStart(header);
  if (bytes.size() < start) return 0;
  return static_cast<std::int64_t>((bytes.size() - start) / kSmallestRecordBytes);
}

std::uint64_t ksplatDeclaredBytes(std::span<const std::uint8_t> head) {
  if (head.size() < static_cast<std::uint64_t>(kKSplatMainHeaderBytes)) return kKSplatMainHeaderBytes;
  KSplatHeader header;
  try {
    header = parseKSplatHeader(head);
  } catch (const PlatformError&) {
    return kKSplatMainHeaderBytes;
  }
  const std::uint64_t start = dataStart(header);
  if (head.size() < start) return start;
  const KSplatBytes in(head);
  std::uint64_t end = start;
  for (std::uint64_t i = 0; i < header.sectionTableLength; ++i) {
    const std::uint64_t at = kKSplatMainHeaderBytes + kKSplatSectionHeaderBytes * i;
    if (in.u32(at) == 0) continue;
    if (__builtin_add_overflow(end, sectionDataBytes(readSectionHeader(in, at), header.compression), &end)) {
      return std::numeric_limits<std::uint64_t>::max();
    }
  }
  return end;
}

std::uint64_t ksplatTableBytes(std::span<const std::uint8_t> head) {
  if (head.size() < static_cast<std::uint64_t>(kKSplatMainHeaderBytes)) return kKSplatMainHeaderBytes;
  try {
    return dataStart(parseKSplatHeader(head));
  } catch (const PlatformError&) {
    return kKSplatMainHeaderBytes;
  }
}

std::uint64_t ksplatSectionSplats(std::span<const std::uint8_t> bytes, const KSplatHeader& header) {
  const KSplatBytes in(bytes);
  std::uint64_t splats = 0;
  for (std::uint64_t i = 0; i < header.sectionTableLength; ++i) {
    const std::uint64_t at = kKSplatMainHeaderBytes + kKSplatSectionHeaderBytes * i;
    if (at + 4 > in.size()) break;
    splats += in.u32(at);
  }
  return splats;
}

void walkKSplatSections(std::span<const std::uint8_t> bytes, const KSplatHeader& header,
                        const std::function<bool(const KSplatSplatValues&)>& visit) {
  const KSplatBytes in(bytes);
  const std::uint64_t start = dataStart(header);
  if (in.size() < start) throw KSplatWalkError(KSplatWalkFailure::sectionTableTruncated, 0);

  const KSplatCompression& c = header.compression;
  const int level = header.compressionLevel;

  // The record size follows the compression level, so a level changed in the header makes the
  // sections cover less than the file holds (a larger level reads the bytes as other fields).
  // Sections that overrun the file make it cut short, refused before any is read, however few
  // splats are asked for: the same refusal as when only the header and its table were read
  // (ksplatDeclaredBytes).
  std::uint64_t sectionsBytes = 0;
  const std::uint64_t dataBytes = in.size() - start;
  for (std::uint64_t i = 0; i < header.sectionTableLength && sectionsBytes <= dataBytes; ++i) {
    const std::uint64_t at = kKSplatMainHeaderBytes + kKSplatSectionHeaderBytes * i;
    if (in.u32(at) != 0) sectionsBytes += sectionDataBytes(readSectionHeader(in, at), c);
  }
  if (sectionsBytes < dataBytes) throw KSplatWalkError(KSplatWalkFailure::sectionSizesDisagree, 0);
  if (sectionsBytes > dataBytes) throw KSplatWalkError(KSplatWalkFailure::sectionPayloadTruncated, 0);

  std::uint64_t cursor = start;
  KSplatSplatValues v;

  for (std::uint64_t i = 0; i < header.sectionTableLength; ++i) {
    const std::uint64_t at = kKSplatMainHeaderBytes + kKSplatSectionHeaderBytes * i;
    if (in.u32(at) == 0) continue;  // an empty section takes no room in the data area
    const SectionHeader s = readSectionHeader(in, at);

    float range = static_cast<float>(s.scaleRange == 0 ? c.defaultScaleRange : s.scaleRange);
    if (range < 1.0f) range = 1.0f;
    const int degree = std::min<int>(s.shDegree, 3);
    const int components = shComponentsForDegree(degree);
    const std::uint64_t recordSize = recordBytes(s, c);
    const std::uint64_t lengthsBytes = 4ull * s.partialBucketCount;
    const std::uint64_t bucketBytes =
        static_cast<std::uint64_t>(s.bucketCount) * s.bucketStorageSize;
    const std::uint64_t dataSize = sectionDataBytes(s, c);
    // A section that counts more splats than it stores records for would read its neighbours'
    // bytes as splats, and a count beyond the records would drive the work past the file.
    if (dataSize > in.size() - cursor || s.splatCount > s.splatCapacity) {
      throw KSplatWalkError(KSplatWalkFailure::sectionPayloadTruncated, 0);
    }

    const float step = (s.bucketBlockSize * 0.5f) / range;
    const std::uint64_t fullRecords =
        static_cast<std::uint64_t>(s.fullBucketCount) * s.bucketSize;
    std::uint64_t walkBucket = s.fullBucketCount;
    std::uint64_t walkStart = fullRecords;
    const std::uint64_t walkEnd =
        static_cast<std::uint64_t>(s.fullBucketCount) + s.partialBucketCount;
    const std::uint64_t centres = cursor + lengthsBytes;
    // The section's records as one checked block; the fields of a record lie inside its row.
    splat::ByteCursor recordCursor{bytes};
    std::span<const std::uint8_t> recordRows;
    try {
      splat::seekTo(recordCursor, centres + bucketBytes);
      recordRows = splat::readRows(recordCursor, s.splatCapacity, recordSize);
    } catch (const splat::CursorError&) {
      throw KSplatWalkError(KSplatWalkFailure::sectionPayloadTruncated, 0);
    }
    auto f16 = [](const std::uint8_t* p) { return halfToFloat(splat::loadU16LE(p)); };
    v.shDegree = degree;

    for (std::uint64_t j = 0; j < s.splatCount; ++j) {
      std::uint64_t bucket;
      if (j < fullRecords) {
        bucket = j / s.bucketSize;
      } else {
        // Partial buckets in order; the walk resumes where the previous splat left it.
        while (walkBucket < walkEnd) {
          const std::uint32_t length = in.u32(cursor + 4 * (walkBucket - s.fullBucketCount));
          if (j < walkStart + length) break;
          walkStart += length;
          ++walkBucket;
        }
        bucket = walkBucket;
      }
      std::array<float, 3> centre{0.0f, 0.0f, 0.0f};
      if (level != 0 && bucket < s.bucketCount) {
        for (int a = 0; a < 3; ++a) centre[a] = in.f32(centres + 12 * bucket + 4 * a);
      }

      const std::uint8_t* r = recordRows.data() + j * recordSize;
      for (int a = 0; a < 3; ++a) {
        if (level == 0) {
          v.position[a] = splat::loadF32LE(r + 4 * a);
          v.scale[a] = splat::loadF32LE(r + c.scaleOffsetBytes + 4 * a);
        } else {
          const float q = static_cast<float>(splat::loadU16LE(r + 2 * a));
          v.position[a] = centre[a] + (q - range) * step;
          v.scale[a] = f16(r + c.scaleOffsetBytes + 2 * a);
        }
      }
      for (int k = 0; k < 4; ++k) {
        v.rotationWXYZ[k] = level == 0 ? splat::loadF32LE(r + c.rotationOffsetBytes + 4 * k)
                                       : f16(r + c.rotationOffsetBytes + 2 * k);
      }
      for (int k = 0; k < 4; ++k) v.rgba[k] = r[c.colorOffsetBytes + k];
      for (int k = 0; k < components; ++k) {
        if (level == 0) {
          v.sh[k] = splat::loadF32LE(r + c.shOffsetBytes + 4 * k);
        } else if (level == 1) {
          v.sh[k] = f16(r + c.shOffsetBytes + 2 * k);
        } else {
          const float byte = static_cast<float>(r[c.shOffsetBytes + k]);
          v.sh[k] = header.shLowerBound + (header.shUpperBound - header.shLowerBound) * (byte / 255.0f);
        }
      }
      if (!visit(v)) return;
    }
    cursor += dataSize;
  }
}

}  // namespace nimbrel
