// The whole-scene RAD decode for the renderer, read chunk by chunk through a chunk source, so a
// scene cut by the memory cap never has its whole file in memory and never reads past the cut.
#pragma once

#include <cstdint>

#include "app/rad/rad_chunk_source.h"
#include "app/rad/rad_paged_reading.h"
#include "app/rad/rad_reader.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel {

// The first N = min(count, splatLimit) splats of the file as decodeRADContainer gives them, with
// SH, and one LOD node per splat only when asked for and the file declares a tree. Chunks are read in the
// metadata's order, one at a time; a chunk whose listed base lies at or past N is not read, and
// reading stops once every splat below N has been decoded, so a cut scene reads only the chunks
// that hold its splats. Splats no chunk covers draw nothing (opacity 0). Errors are the reader's
// and the source's; a cancelled `cancel` ends the decode between chunks with CancellationError.
RADDecodedScene decodeRADScene(RADChunkSource& source, const RADMetadataRead& metadata,
                               std::int64_t splatLimit, bool includeLodTree,
                               const tasks::CancelToken* cancel = nullptr);

}  // namespace nimbrel
