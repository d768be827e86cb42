// The paged road of the RAD load: the page buffers of a streamed scene, its root chunk placed, and
// the first chunks queued for the reveal. Runs on the load task.
#pragma once

#include <memory>
#include <optional>

#include "app/rad/rad_chunk_source.h"
#include "app/rad/rad_paged_reading.h"
#include "app/renderer/load/loaded_scene.h"
#include "app/renderer/load/renderer_services.h"

namespace nimbrel {

// The paged scene for a RAD file with a LOD tree, or none when its chunks do not lie one per page
// (the file is then read whole). Pages: radPagedPageCount of the physical memory. The root
// chunk's SH degree is the scene's; chunks of another degree are drawn without SH. Throws the
// root chunk's read and decode errors, "RAD" 22 when no chunk holds a usable splat
// (decodeRADRootChunkPaged), and "RAD" 70 / 71 / 80 when the splat, node or SH buffer
// cannot be made.
std::optional<LoadedScene> setupPagedRAD(SplatRendererServices& renderer, std::shared_ptr<RADChunkSource> source,
                                         const RADMetadataRead& metadata);

}  // namespace nimbrel
