#include "app/rad/rad_reader.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "app/formats/file_refusals.h"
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

PlatformError radCutShortError(std::uint64_t declaredBytes, std::uint64_t fileBytes) {
  return radError(RADErrorCode::chunkOutOfRange, "RAD: chunk out of range: " + cutShortText(declaredBytes, fileBytes));
}

void checkRADFileHolds(const RADMetadataRead& head, std::int64_t fileBytes) {
  const auto held = static_cast<std::uint64_t>(std::max<std::int64_t>(fileBytes, 0));
  if (head.declaredBytes > held) throw radCutShortError(head.declaredBytes, held);
}

PlatformError radEmptyFileError() {
  return radError(RADErrorCode::truncatedMetadata, "RAD: failed to read metadata: " + std::string(kEmptyFileText));
}

std::int64_t radChunksStart(std::uint32_t metadataLength) {
  return (static_cast<std::int64_t>(metadataLength) + 15) & ~std::int64_t{7};
}

RADMeta readRADHeader(std::span<const std::uint8_t> file) {
  if (file.size() < 8) throw radError(RADErrorCode::fileTooSmall, "RAD: file too small");
  splat::ByteCursor cursor{file};
  const std::uint32_t magic = splat::readU32LE(cursor);
  if (magic != kRADFileMagic) {
    char text[40];
    std::snprintf(text, sizeof text, "RAD: bad magic 0x%08x", magic);
    throw radError(RADErrorCode::badMagic, text);
  }
  const std::uint32_t length = splat::readU32LE(cursor);
  if (!splat::hasBytes(cursor, length)) throw radError(RADErrorCode::truncatedMetadata, "RAD: truncated metadata");
  RADMeta meta = decodeRADMetaJSON(splat::readBytes(cursor, length));
  if (meta.version != 1) {
    throw radError(RADErrorCode::unsupportedVersion, "RAD: unsupported version " + std::to_string(meta.version));
  }
  if (meta.type != "gsplat") throw radError(RADErrorCode::unsupportedType, "RAD: unsupported type " + meta.type);
  std::int64_t capacity = 0;
  const auto entries = static_cast<std::int64_t>(std::max<std::size_t>(1, meta.chunks.size()));
  if (__builtin_mul_overflow(kRADMaxChunkSplats, entries, &capacity)) capacity = INT64_MAX;
  if (meta.count < 0 || meta.count > capacity) {
    throw radError(RADErrorCode::chunkCountOutOfRange, "RAD: chunk count out of range");
  }
  checkRADChunkTable(meta.chunks);
  return meta;
}

namespace {

// The end of the farthest chunk the metadata lists, counted from the file's start, or of the
// metadata when it lists none. A range the decode cannot place (negative, or past the 64-bit
// range) fails whatever the file holds, so it counts for nothing here.
std::uint64_t radChunksEnd(const RADMeta& meta, std::uint32_t metadataLength) {
  const std::int64_t chunksStart = radChunksStart(metadataLength);
  std::uint64_t end = 8 + std::uint64_t{metadataLength};
  for (const RADChunkRange& range : meta.chunks) {
    std::int64_t start = 0, chunkEnd = 0;
    if (__builtin_add_overflow(chunksStart, range.offset, &start) || start < 0 || range.bytes < 0 ||
        __builtin_add_overflow(start, range.bytes, &chunkEnd)) {
      continue;
    }
    end = std::max(end, static_cast<std::uint64_t>(chunkEnd));
  }
  return end;
}

}  // namespace

headread::HeadAnswer<RADMetadataRead> answerRADHead(headread::HeadSource& file, std::exception_ptr* error) {
  using Answer = headread::HeadAnswer<RADMetadataRead>;
  const auto refuse = [error](const std::exception& e) {
    if (error) *error = std::current_exception();
    return Answer::refusal(e.what());
  };
  if (file.fileBytes() == 0) {
    try {
      throw radEmptyFileError();
    } catch (const PlatformError& empty) {
      return refuse(empty);
    }
  }
  return headread::answerFromPrefix<RADMetadataRead>(
      file, kRADHeadBounds, [&](std::span<const std::uint8_t> head, bool complete) {
        try {
          RADMetadataRead read;
          read.meta = readRADHeader(head);
          read.chunksStart = radChunksStart(splat::u32LEAt(head, 4));
          read.declaredBytes = radChunksEnd(read.meta, splat::u32LEAt(head, 4));
          return Answer::found(std::move(read));
        } catch (const PlatformError& e) {
          const bool shortHead = isRADError(e, RADErrorCode::fileTooSmall) || isRADError(e, RADErrorCode::truncatedMetadata);
          // A file that ends first is refused in readRADHeader's words; a head that reaches the
          // bound, as metadata it does not read.
          if (!shortHead || head.size() >= file.fileBytes()) return refuse(e);
          if (complete) {
            try {
              throw radError(RADErrorCode::truncatedMetadata, "RAD: truncated metadata");
            } catch (const PlatformError& truncated) {
              return refuse(truncated);
            }
          }
          return Answer::needs(head.size() < 8 ? 8 : 8 + std::uint64_t{splat::u32LEAt(head, 4)});
        } catch (const std::exception& e) {
          return refuse(e);
        }
      });
}

headread::HeadAnswer<std::uint64_t> radDeclaredBytes(headread::HeadSource& file) {
  using Answer = headread::HeadAnswer<std::uint64_t>;
  const headread::HeadAnswer<RADMetadataRead> head = answerRADHead(file);
  if (head.kind == headread::HeadAnswer<RADMetadataRead>::Kind::value) return Answer::found(head.value.declaredBytes);
  if (head.kind == headread::HeadAnswer<RADMetadataRead>::Kind::refused) return Answer::refusal(head.reason);
  return Answer::needs(head.neededBytes);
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
      throw radError(RADErrorCode::chunkOutOfRange, "RAD: chunk out of range");
    }
  }
}

RADChunkHeader parseRADChunkHeader(std::span<const std::uint8_t> readable, std::int64_t chunkBytes) {
  splat::ByteCursor cursor{readable};
  auto u32 = [&cursor] {
    if (!splat::hasBytes(cursor, 4)) throw radError(RADErrorCode::u32ReadOutOfBounds, "RAD: out-of-bounds u32 read");
    return splat::readU32LE(cursor);
  };
  if (u32() != kRADChunkMagic) throw radError(RADErrorCode::expectedChunk, "RAD: expected RADC chunk");
  const std::uint32_t jsonLength = u32();
  RADChunkHeader header;
  header.lenPos = (8 + static_cast<std::int64_t>(jsonLength) + 7) & ~std::int64_t{7};
  header.payloadStart = header.lenPos + 8;
  if (header.payloadStart > chunkBytes || header.payloadStart > static_cast<std::int64_t>(readable.size())) {
    throw radError(RADErrorCode::truncatedChunkMetadata, "RAD: truncated chunk metadata");
  }
  header.meta = decodeRADChunkMetaJSON(splat::readBytes(cursor, jsonLength));
  if (header.meta.version != 1) {
    throw radError(RADErrorCode::unsupportedChunkVersion,
                   "RAD: unsupported chunk version " + std::to_string(header.meta.version));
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
    throw radError(RADErrorCode::truncatedChunkMetadata, "RAD: truncated chunk metadata");
  }
  const auto room = static_cast<std::uint64_t>(chunkBytes - header.payloadStart);
  if (length > room) throw radError(RADErrorCode::chunkPayloadOutOfRange, "RAD: chunk payload out of range");
  return static_cast<std::int64_t>(length);
}

namespace {

// One entry of the chunk list, located and its header read; `error` holds the first failure met
// on the way, so the failures of chunks decoded side by side can be reported in list order.
struct LocatedChunk {
  std::span<const std::uint8_t> payload;
  RADChunkMeta meta;
  std::int64_t keep = 0;  // splats below N, 0 when the chunk is skipped
  std::exception_ptr error;
};

void locateChunk(std::span<const std::uint8_t> file, const RADChunkRange& range, std::int64_t chunksStart,
                 std::int64_t sceneCount, std::int64_t n, LocatedChunk& out) {
  std::int64_t start = 0, end = 0;
  if (__builtin_add_overflow(chunksStart, range.offset, &start) || start < 0 || range.bytes < 0 ||
      __builtin_add_overflow(start, range.bytes, &end) || end > static_cast<std::int64_t>(file.size())) {
    throw radError(RADErrorCode::chunkOutOfRange, "RAD: chunk out of range");
  }
  const auto readable = file.subspan(static_cast<std::size_t>(start));
  const RADChunkHeader header = parseRADChunkHeader(readable, range.bytes);
  const std::int64_t payloadLength = radChunkPayloadLength(readable, header, range.bytes);
  out.meta = header.meta;
  checkRADChunkCount(out.meta, sceneCount);
  out.payload = readable.subspan(static_cast<std::size_t>(header.payloadStart), static_cast<std::size_t>(payloadLength));
  const RADChunkMeta& chunk = out.meta;
  if (chunk.base < 0 || chunk.count <= 0 || chunk.base >= n) return;  // nothing below N
  out.keep = std::min(chunk.count, n - chunk.base);
}

// Whether two decoded chunks write the same splats; then list order decides who wins.
bool keptRangesOverlap(const std::vector<LocatedChunk>& chunks, std::size_t limit) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (std::size_t i = 0; i < limit; ++i) {
    if (chunks[i].keep > 0) ranges.emplace_back(chunks[i].meta.base, chunks[i].meta.base + chunks[i].keep);
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) return true;
  }
  return false;
}

}  // namespace

RADSplatValues decodeRADContainerValues(std::span<const std::uint8_t> file,
                                        std::int64_t splatLimit, bool includeLodTree) {
  const RADMeta meta = readRADHeader(file);
  // A file that ends before a chunk it lists is cut short, whatever the chunks before hold: the
  // same refusal as when only its head was read (radDeclaredBytes), and before any chunk is.
  const std::uint64_t end = radChunksEnd(meta, splat::u32LEAt(file, 4));
  if (end > file.size()) throw radCutShortError(end, file.size());
  const std::int64_t n = std::max<std::int64_t>(0, std::min(meta.count, splatLimit));
  RADSplatValues values = makeRADSplatValues(n, includeLodTree);
  const std::int64_t chunksStart = radChunksStart(splat::u32LEAt(file, 4));

  // Chunks are independent: their headers are read, and their blocks inflated and decoded, side
  // by side, each into its own splats of the working arrays. What the file means stays that of
  // the list order: the first failure in list order is the one raised, and chunks that cover the
  // same splats are decoded one after another so the later one wins.
  const std::size_t total = meta.chunks.size();
  std::vector<LocatedChunk> chunks(total);
  std::atomic<std::size_t> firstFailure{total};
  const auto noteFailure = [&](std::size_t i, LocatedChunk& chunk) {
    chunk.error = std::current_exception();
    std::size_t seen = firstFailure.load();
    while (i < seen && !firstFailure.compare_exchange_weak(seen, i)) {
    }
  };
  tbb::parallel_for(std::size_t{0}, total, [&](std::size_t i) {
    try {
      locateChunk(file, meta.chunks[i], chunksStart, meta.count, n, chunks[i]);
    } catch (...) {
      noteFailure(i, chunks[i]);
    }
  });

  // Only chunks before the first failing header can matter; a band some of them supply is made
  // before they run, as decoding in list order would have made it on the way.
  const std::size_t decodable = firstFailure.load();
  for (std::size_t i = 0; i < decodable; ++i) {
    if (chunks[i].keep <= 0) continue;
    for (const RADProperty& p : chunks[i].meta.properties) {
      const std::string& name = p.property;
      if (name.size() != 3 || name[0] != 's' || name[1] != 'h' || name[2] < '1' || name[2] > '3') continue;
      const auto band = static_cast<std::size_t>(name[2] - '1');
      std::vector<float>& target = values.shBands[band];
      if (target.empty()) target.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(kRADSHBandValues[band]), 0.0f);
    }
  }
  const auto decode = [&](std::size_t i) {
    LocatedChunk& chunk = chunks[i];
    if (chunk.error || chunk.keep <= 0 || i > firstFailure.load()) return;
    try {
      decodeRADChunkProperties(chunk.payload, chunk.meta, chunk.meta.base, chunk.keep, includeLodTree, values);
    } catch (...) {
      noteFailure(i, chunk);
    }
  };
  if (keptRangesOverlap(chunks, decodable)) {
    for (std::size_t i = 0; i < decodable; ++i) decode(i);
  } else {
    tbb::parallel_for(std::size_t{0}, decodable, decode);
  }
  if (firstFailure.load() < total) std::rethrow_exception(chunks[firstFailure.load()].error);

  std::vector<bool> covered(static_cast<std::size_t>(n), false);
  for (const LocatedChunk& chunk : chunks) {
    if (chunk.keep <= 0) continue;
    std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(chunk.meta.base), static_cast<std::size_t>(chunk.keep), true);
  }
  applyPostDecode(values, covered);
  checkRADSplatsUsable(values);
  return values;
}

RADDecodedScene decodeRADContainer(std::span<const std::uint8_t> file, std::int64_t splatLimit,
                                   bool includeLodTree) {
  return radDecodedScene(decodeRADContainerValues(file, splatLimit, includeLodTree), includeLodTree);
}

RADDecodedScene radDecodedScene(const RADSplatValues& values, bool includeLodTree) {
  RADDecodedScene scene;
  scene.shDegree = radSHDegree(values);
  if (scene.shDegree >= 1) scene.shCoefficients = radSHCoefficients(values, scene.shDegree);
  if (includeLodTree) scene.lodNodes = radLodNodes(values, 0, values.count);
  const RADNonFiniteSplats nonFinite = findRADNonFiniteSplats(values);
  scene.splats = packRADSplats(values, nonFinite);
  scene.nonFiniteSplats = nonFinite.count;
  return scene;
}

}  // namespace nimbrel
