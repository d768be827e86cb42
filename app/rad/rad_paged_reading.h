// Paged reading of a RAD file through a chunk source: the metadata from a growing prefix, then
// one chunk at a time into the records of one renderer page.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/rad/rad_chunk_source.h"
#include "app/rad/rad_chunk_values.h"
#include "app/rad/rad_reader.h"
#include "app/rad/rad_records.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

struct RADPagedChunk {
  std::int64_t chunkIndex = 0;
  std::int64_t base = 0;  // the scene index of the chunk's first splat
  std::int64_t count = 0;
  std::vector<Splat> splatRecords;
  std::vector<CompactLodNode> lodNodes;
  int shDegree = 0;
  std::optional<std::vector<float>> shCoefficients;
  std::int64_t nonFiniteSplats = 0;  // left out (empty records) for a value that is not finite
};

// Prefixes of 64 KiB, 256 KiB and 1 MiB are tried, each read from the file's start, while the head
// (answerRADHead) needs more than the prefix holds. Throws the head's refusal as its own error, and
// code 12 "RAD: truncated metadata" when the last prefix is still short (a source shorter than the
// fixed header too), "RAD: failed to read metadata: the file is empty" (code 12, radEmptyFileError)
// for an empty one.
RADMetadataRead readRADMetadata(RADChunkSource& source);

RADPagedChunk decodeRADChunkPaged(RADChunkSource& source, const RADMeta& meta,
                                  std::int64_t chunksStart, std::int64_t chunkIndex);

// Chunk 0, which a streamed scene starts from. As for the whole-file read, splats with a value
// that is not finite are left out and counted, and only a scene none of whose splats is usable
// fails (code 22, radNoUsableSplatError): when the root chunk holds no usable splat, the later
// chunks are decoded in order until one does. Their decode errors are the set-up's.
RADPagedChunk decodeRADRootChunkPaged(RADChunkSource& source, const RADMeta& meta, std::int64_t chunksStart);

// The same chunk decode, stopping at the values (empty values for an empty chunk).
RADSplatValues decodeRADChunkPagedValues(RADChunkSource& source, const RADMeta& meta,
                                         std::int64_t chunksStart, std::int64_t chunkIndex,
                                         std::int64_t* sceneBase = nullptr);

}  // namespace nimbrel
