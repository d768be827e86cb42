// The fallback path's RAD writer: the same framing, properties and encodings as RADMaker, fed by
// the fallback LOD tree's nodes, with compact metadata JSON and the export's own error type.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/rad-export/rad_maker.h"
#include "app/rad-export/rad_splat.h"

namespace nimbrel {

struct RADLodContainerWriter {
  static constexpr std::int64_t kChunkSize = 65536;

  // The whole RAD file. Throws RADArtifactError::invalidRADInput: "Scene has no splats.", a
  // compression failure, a range that is not a finite number (JSON has no such numbers), or a
  // node whose child fields cannot be stored (more than 65,535 children, a start beyond 32 bits).
  static std::vector<std::uint8_t> write(std::span<const RADSplat> splats, int maxSh, bool lodTree);

  // Splats first .. first + count - 1 as one "RADC" chunk, gathered into the worker's scratch.
  static std::vector<std::uint8_t> encodeChunk(std::span<const RADSplat> splats, std::int64_t first,
                                               std::int64_t count, int maxSh, bool lodTree,
                                               const RADEncodingConfig& ranges,
                                               RADMaker::ChunkScratch& scratch);

  // The quantisation ranges of the whole scene (maxSh already capped at 3).
  static RADEncodingConfig resolveEncodingRanges(std::span<const RADSplat> splats, int maxSh);
};

}  // namespace nimbrel
