#include "app/renderer/load/rad_source_decode.h"

#include <algorithm>
#include <span>
#include <vector>

#include "app/rad/rad_chunk_values.h"
#include "app/rad/rad_errors.h"

namespace nimbrel {

namespace {

// The bytes of one chunk, its place checked against the source before anything is fetched. A
// chunk that ends past the source's end is in a file cut short, said in the words every reader of
// the file gives it (a load capped before that chunk never reaches it).
std::vector<std::uint8_t> readChunk(RADChunkSource& source, const RADMetadataRead& metadata, const RADChunkRange& range) {
  std::int64_t start = 0, end = 0;
  if (__builtin_add_overflow(metadata.chunksStart, range.offset, &start) || start < 0 || range.bytes < 0 ||
      __builtin_add_overflow(start, range.bytes, &end) || range.bytes > kRADMaxChunkBytes) {
    throw radError(RADErrorCode::chunkOutOfRange, "RAD: chunk out of range");
  }
  if (end > source.length()) {
    throw radCutShortError(std::max(metadata.declaredBytes, static_cast<std::uint64_t>(end)),
                           static_cast<std::uint64_t>(std::max<std::int64_t>(source.length(), 0)));
  }
  return source.read(start, range.bytes);
}

}  // namespace

RADDecodedScene decodeRADScene(RADChunkSource& source, const RADMetadataRead& metadata,
                               std::int64_t splatLimit, bool includeLodTree,
                               const tasks::CancelToken* cancel) {
  const RADMeta& meta = metadata.meta;
  const std::int64_t n = std::max<std::int64_t>(0, std::min(meta.count, splatLimit));
  // A file without a tree has no nodes to give; the scene then gets a tree built for it.
  const bool withTree = includeLodTree && meta.lodTree;
  RADSplatValues values = makeRADSplatValues(n, withTree);
  std::vector<bool> covered(static_cast<std::size_t>(n), false);
  std::int64_t coveredCount = 0;

  for (const RADChunkRange& range : meta.chunks) {
    if (coveredCount == n) break;
    if (range.base && *range.base >= n) continue;
    if (cancel) cancel->throwIfCancelled();
    const std::vector<std::uint8_t> bytes = readChunk(source, metadata, range);
    const RADChunkHeader header = parseRADChunkHeader(bytes, range.bytes);
    const std::int64_t payloadLength = radChunkPayloadLength(bytes, header, range.bytes);
    const RADChunkMeta& chunk = header.meta;
    checkRADChunkCount(chunk, meta.count);
    if (chunk.base < 0 || chunk.count <= 0 || chunk.base >= n) continue;
    const std::int64_t keep = std::min(chunk.count, n - chunk.base);
    decodeRADChunkProperties(std::span(bytes).subspan(static_cast<std::size_t>(header.payloadStart),
                                                      static_cast<std::size_t>(payloadLength)),
                             chunk, chunk.base, keep, withTree, values);
    const auto first = covered.begin() + static_cast<std::ptrdiff_t>(chunk.base);
    coveredCount += std::count(first, first + static_cast<std::ptrdiff_t>(keep), false);
    std::fill_n(first, static_cast<std::size_t>(keep), true);
  }
  for (std::size_t i = 0; i < covered.size(); ++i) {
    if (!covered[i]) values.opacities[i] = 0.0f;
  }
  checkRADSplatsUsable(values);

  return radDecodedScene(values, withTree);
}

}  // namespace nimbrel
