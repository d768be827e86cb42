// The two steps both RAD writers share once the ranges are resolved: encoding the chunks in
// parallel and laying the file out (magic, metadata JSON, 8-aligned chunk area). Each writer only
// says how one chunk is gathered and how its JSON is indented.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "app/rad-export/rad_maker.h"

namespace nimbrel {

using RADChunkBytes = std::vector<std::uint8_t>;

// Encodes chunks 0 .. chunkCount - 1 with `workers` workers. Chunks are dealt round-robin and each
// worker reuses one scratch from chunk to chunk; result i is chunk i whichever worker ran it, so the
// bytes do not depend on the worker count. The first exception stops the other workers before
// their next chunk and is rethrown, with nothing partial returned.
std::vector<RADChunkBytes> encodeRADChunksInParallel(
    std::int64_t chunkCount, std::int64_t workers,
    const std::function<RADChunkBytes(std::int64_t chunk, RADMaker::ChunkScratch& scratch)>& encode);

struct RADContainerHeader {
  std::int64_t count = 0;
  int maxSh = 0;
  std::int64_t chunkSize = 0;
  bool lodTree = false;
  const RADEncodingConfig* encoding = nullptr;
  int jsonIndent = -1;  // -1: compact
};

// "RAD0", the metadata length and JSON (keys sorted, chunk offsets and sizes listed), zero padding
// to 8, then the chunks in order. Consumes `chunks` as it copies them, so the file and all
// chunks are not held twice.
std::vector<std::uint8_t> assembleRADContainer(const RADContainerHeader& header,
                                               std::vector<RADChunkBytes>& chunks);

}  // namespace nimbrel
