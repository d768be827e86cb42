#include "app/rad/rad_reader.h"

#include <algorithm>
#include <cstdio>

#include "app/rad/rad_errors.h"
#include "app/splat/byte_cursor.h"

namespace nimbrel {

namespace {

void applyPostDecode(RADSplatValues& values, const std::vector<bool>& covered) {
  for (std::size_t i = 0; i < covered.size(); ++i) {
    if (!covered[i]) values.opacities[i] = 0.0f;
  }
}

}  // namespace

std::int64_t radChunksStart(std::uint32_t metadataLength) {
  return (static_cast<std::int64_t>(metadataLength) + 15) & ~std::int64_t{7};
}

RADMeta readRADHeader(std::span<const std::uint8_t> file) {
  if (file.size() < 8) throw radError(10, "RAD: file too small");
  splat::ByteCursor cursor{file};
  const std::uint32_t magic = splat::readU32LE(cursor);
  if (magic != kRADFileMagic) {
    char text[40];
    std::snprintf(text, sizeof text, "RAD: bad magic 0x%08x", magic);
    throw radError(11, text);
  }
  const std::uint32_t length = splat::readU32LE(cursor);
  if (!splat::hasBytes(cursor, length)) throw radError(12, "RAD: truncated metadata");
  RADMeta meta = decodeRADMetaJSON(splat::readBytes(cursor, length));
  if (meta.version != 1) throw radError(13, "RAD: unsupported version " + std::to_string(meta.version));
  if (meta.type != "gsplat") throw radError(14, "RAD: unsupported type " + meta.type);
  std::int64_t capacity = 0;
  const auto entries = static_cast<std::int64_t>(std::max<std::size_t>(1, meta.chunks.size()));
  if (__builtin_mul_overflow(kRADMaxChunkSplats, entries, &capacity)) capacity = INT64_MAX;
  if (meta.count < 0 || meta.count > capacity) throw radError(20, "RAD: chunk count out of range");
  checkRADChunkTable(meta.chunks);
  return meta;
}

void checkRADChunkTable(const std::vector<RADChunkRange>& chunks) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  ranges.reserve(chunks.size());
  for (const RADChunkRange& range : chunks) ranges.emplace_back(range.offset, range.bytes);
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    std::int64_t end = 0;
    const auto& [offset, bytes] = ranges[i - 1];
    if (__builtin_add_overflow(offset, std::max<std::int64_t>(bytes, 0), &end) || end > ranges[i].first ||
        offset == ranges[i].first) {
      throw radError(15, "RAD: chunk out of range");
    }
  }
}

RADChunkHeader parseRADChunkHeader(std::span<const std::uint8_t> readable, std::int64_t chunkBytes) {
  splat::ByteCursor cursor{readable};
  auto u32 = [&cursor] {
    if (!splat::hasBytes(cursor, 4)) throw radError(61, "RAD: out-of-bounds u32 read");
    return splat::readU32LE(cursor);
  };
  if (u32() != kRADChunkMagic) throw radError(16, "RAD: expected RADC chunk");
  const std::uint32_t jsonLength = u32();
  RADChunkHeader header;
  header.lenPos = (8 + static_cast<std::int64_t>(jsonLength) + 7) & ~std::int64_t{7};
  header.payloadStart = header.lenPos + 8;
  if (header.payloadStart > chunkBytes || header.payloadStart > static_cast<std::int64_t>(readable.size())) {
    throw radError(17, "RAD: truncated chunk metadata");
  }
  header.meta = decodeRADChunkMetaJSON(splat::readBytes(cursor, jsonLength));
  if (header.meta.version != 1) {
    throw radError(18, "RAD: unsupported chunk version " + std::to_string(header.meta.version));
  }
  return header;
}

std::int64_t radChunkPayloadLength(std::span<const std::uint8_t> readable,
                                   const RADChunkHeader& header, std::int64_t chunkBytes) {
  splat::ByteCursor cursor{readable};
  std::uint64_t length = 0;
  try {
    splat::seekTo(cursor, static_cast<std::uint64_t>(header.lenPos));
    length = splat::readU64LE(cursor);
  } catch (const splat::CursorError&) {
    throw radError(17, "RAD: truncated chunk metadata");
  }
  const auto room = static_cast<std::uint64_t>(chunkBytes - header.payloadStart);
  if (length > room) throw radError(19, "RAD: chunk payload out of range");
  return static_cast<std::int64_t>(length);
}

RADSplatValues decodeRADContainerValues(std::span<const std::uint8_t> file,
                                        std::int64_t splatLimit, bool includeLodTree) {
  const RADMeta meta = readRADHeader(file);
  const std::int64_t n = std::max<std::int64_t>(0, std::min(meta.count, splatLimit));
  RADSplatValues values = makeRADSplatValues(n, includeLodTree);
  std::vector<bool> covered(static_cast<std::size_t>(n), false);
  const std::int64_t chunksStart = radChunksStart(splat::u32LEAt(file, 4));
  const auto fileSize = static_cast<std::int64_t>(file.size());

  for (const RADChunkRange& range : meta.chunks) {
    std::int64_t start = 0, end = 0;
    if (__builtin_add_overflow(chunksStart, range.offset, &start) || start < 0 ||
        range.bytes < 0 || __builtin_add_overflow(start, range.bytes, &end) || end > fileSize) {
      throw radError(15, "RAD: chunk out of range");
    }
    const auto readable = file.subspan(static_cast<std::size_t>(start));
    const RADChunkHeader header = parseRADChunkHeader(readable, range.bytes);
    const std::int64_t payloadLength = radChunkPayloadLength(readable, header, range.bytes);
    const RADChunkMeta& chunk = header.meta;
    checkRADChunkCount(chunk, meta.count);
    if (chunk.base < 0 || chunk.count <= 0 || chunk.base >= n) continue;  // nothing below N
    const std::int64_t keep = std::min(chunk.count, n - chunk.base);
    decodeRADChunkProperties(readable.subspan(static_cast<std::size_t>(header.payloadStart),
                                              static_cast<std::size_t>(payloadLength)),
                             chunk, chunk.base, keep, includeLodTree, values);
    std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(chunk.base), static_cast<std::size_t>(keep), true);
  }
  applyPostDecode(values, covered);
  return values;
}

RADDecodedScene decodeRADContainer(std::span<const std::uint8_t> file, std::int64_t splatLimit,
                                   bool includeLodTree) {
  RADSplatValues values = decodeRADContainerValues(file, splatLimit, includeLodTree);
  RADDecodedScene scene;
  scene.shDegree = radSHDegree(values);
  if (scene.shDegree >= 1) scene.shCoefficients = radSHCoefficients(values, scene.shDegree);
  if (includeLodTree) scene.lodNodes = radLodNodes(values, 0, values.count);
  scene.splats = packRADSplats(values);
  return scene;
}

}  // namespace nimbrel
