#include "app/rad/rad_paged_reading.h"

#include <algorithm>
#include <array>
#include <exception>

#include "app/rad/rad_errors.h"
#include "app/rad/rad_reader.h"
#include "app/splat/byte_cursor.h"

namespace nimbrel {

RADMetadataRead readRADMetadata(RADChunkSource& source) {
  // Fixed prefixes, each read from the file's start: an HTTP source caches each as a block of its
  // own, so a second look at the same file costs no request.
  static constexpr std::array<std::int64_t, 3> kPrefixes{65536, 262144, 1048576};
  if (std::min(kPrefixes[0], source.length()) < 1) throw radEmptyFileError();
  const auto fileBytes = static_cast<std::uint64_t>(source.length());
  for (std::int64_t size : kPrefixes) {
    const std::vector<std::uint8_t> prefix = source.read(0, std::min(size, source.length()));
    headread::MemoryHeadSource head(headread::charsOf(prefix), fileBytes);
    std::exception_ptr error;
    headread::HeadAnswer<RADMetadataRead> answer = answerRADHead(head, &error);
    if (answer.kind == headread::HeadAnswer<RADMetadataRead>::Kind::value) return std::move(answer.value);
    if (answer.kind == headread::HeadAnswer<RADMetadataRead>::Kind::refused && error) {
      try {
        std::rethrow_exception(error);
      } catch (const PlatformError& e) {
        // A prefix too short for the header or its metadata is tried at the next size.
        if (!isRADError(e, RADErrorCode::fileTooSmall) && !isRADError(e, RADErrorCode::truncatedMetadata)) throw;
      }
    }
  }
  throw radError(RADErrorCode::truncatedMetadata, "RAD: truncated metadata");
}

RADSplatValues decodeRADChunkPagedValues(RADChunkSource& source, const RADMeta& meta,
                                         std::int64_t chunksStart, std::int64_t chunkIndex,
                                         std::int64_t* sceneBase) {
  if (chunkIndex < 0 || chunkIndex >= static_cast<std::int64_t>(meta.chunks.size())) {
    throw radError(RADErrorCode::chunkIndexOutOfRange, "RAD: chunk index out of range");
  }
  const RADChunkRange& range = meta.chunks[static_cast<std::size_t>(chunkIndex)];
  std::int64_t start = 0, end = 0;
  // The size is checked before the fetch: a source claiming a huge file would otherwise be asked
  // for gigabytes in one read.
  if (__builtin_add_overflow(chunksStart, range.offset, &start) || start < 0 ||
      __builtin_add_overflow(start, range.bytes, &end) || end > source.length() ||
      range.bytes > kRADMaxChunkBytes) {
    throw radError(RADErrorCode::chunkOutOfRange, "RAD: chunk out of range");
  }
  const std::vector<std::uint8_t> chunkBytes = source.read(start, range.bytes);
  const auto size = static_cast<std::int64_t>(chunkBytes.size());
  const RADChunkHeader header = parseRADChunkHeader(chunkBytes, size);
  const RADChunkMeta& chunk = header.meta;
  if (sceneBase) *sceneBase = chunk.base;
  if (chunk.count < 1) return makeRADSplatValues(0, true);
  checkRADChunkCount(chunk, meta.count);
  const std::int64_t payloadLength = radChunkPayloadLength(chunkBytes, header, size);
  RADSplatValues values = makeRADSplatValues(chunk.count, true);
  decodeRADChunkProperties(std::span(chunkBytes).subspan(static_cast<std::size_t>(header.payloadStart),
                                                         static_cast<std::size_t>(payloadLength)),
                           chunk, 0, chunk.count, true, values);
  return values;
}

namespace {

RADPagedChunk pagedChunk(const RADSplatValues& values, const RADMeta& meta, std::int64_t chunkIndex,
                         std::int64_t base) {
  RADPagedChunk result;
  result.chunkIndex = chunkIndex;
  result.base = base;
  result.count = values.count;
  result.shDegree = radSHDegree(values);
  if (result.shDegree >= 1) result.shCoefficients = radSHCoefficients(values, result.shDegree);
  const RADNonFiniteSplats nonFinite = findRADNonFiniteSplats(values);
  result.splatRecords = packRADSplats(values, nonFinite);
  result.nonFiniteSplats = nonFinite.count;
  // Child links are scene indices: judge them by the chunk's place in the scene.
  result.lodNodes = radLodNodes(values, base, meta.count);
  return result;
}

// The whole-file read refuses a scene only when none of its splats is usable: a root chunk without
// one still leads to the chunks below it, whose splats the cut reaches. So the later chunks are
// looked through, one at a time and only for such a root, until one holds a usable splat.
void checkPagedSceneUsable(RADChunkSource& source, const RADMeta& meta, std::int64_t chunksStart,
                           const RADSplatValues& root) {
  if (radAnySplatUsable(root)) return;
  bool anySplats = root.count > 0;
  for (std::int64_t c = 1; c < static_cast<std::int64_t>(meta.chunks.size()); ++c) {
    const RADSplatValues values = decodeRADChunkPagedValues(source, meta, chunksStart, c);
    if (radAnySplatUsable(values)) return;
    anySplats = anySplats || values.count > 0;
  }
  if (anySplats) throw radNoUsableSplatError();
}

}  // namespace

RADPagedChunk decodeRADChunkPaged(RADChunkSource& source, const RADMeta& meta,
                                  std::int64_t chunksStart, std::int64_t chunkIndex) {
  std::int64_t base = 0;
  const RADSplatValues values = decodeRADChunkPagedValues(source, meta, chunksStart, chunkIndex, &base);
  return pagedChunk(values, meta, chunkIndex, base);
}

RADPagedChunk decodeRADRootChunkPaged(RADChunkSource& source, const RADMeta& meta, std::int64_t chunksStart) {
  std::int64_t base = 0;
  const RADSplatValues values = decodeRADChunkPagedValues(source, meta, chunksStart, 0, &base);
  checkPagedSceneUsable(source, meta, chunksStart, values);
  return pagedChunk(values, meta, 0, base);
}

}  // namespace nimbrel
