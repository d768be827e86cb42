// The renderer's load step for SPZ files: inflate, read the header layout, cap the splat count,
// decode every kept splat on the device in one pass into the splat and SH buffers, take the
// file's own LOD tree when it carries one (else build one), and hand the scene to the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/formats/spz.h"
#include "app/renderer/load/renderer_services.h"
#include "app/splat/splat_records.h"
#include "app/splat/spz_header_layout.h"

namespace nimbrel {

struct SPZLoadOptions {
  // The pause after the capped-scene notice; tests record instead of sleeping.
  std::function<void(std::chrono::nanoseconds)> wait;
};

// Loads the SPZ file at `path` for `renderer` on the load task; finishLoad is posted with the
// scene (splatCount = the allowed count; the SH are kept under the cap). Throws the header's
// SPZHeaderError (domain "SPZ", codes 1 to 5) and PlatformError "SPZ": 6 "SPZ: no points",
// 7 "Failed to create SPZ input buffer" (also without a compute device), 8 "Failed to create SPZ
// output buffer", 9 "Failed to find decode_spz_splats kernel", 10 "Failed to create SPZ command
// encoder", 11 "Failed to create LOD nodes buffer", 12 "Failed to create compact LOD nodes
// buffer", 13 "SPZ: byte offsets beyond 32 bits", 14 "SPZ decode failed on the device" (the driver reports the decode's work failed); the
// file's and the inflate's errors pass through. A failure posts no scene.
void loadSPZ(SplatRendererServices& renderer, const std::string& path, const SPZLoadOptions& options = {});

// What the SPZ load itself holds for each kept splat, beyond what the renderer keeps of it (the
// memory cap's fixed estimate, which counts no SH): the inflated rows (the stream's bytes over
// its declared points, rounded up) on the host and again in the decode's input buffer, and the
// splat's SH as half floats. 0 for a header of no points.
std::uint64_t spzLoadBytesPerSplat(const SPZDeclaredSize& declared);

// The compact LOD nodes of the first `count` points: centre and size from the decoded 24-byte
// nodes (four floats each), children from the file's sections, each count capped at 65535. A
// child range that does not lie after its node and inside the kept points makes the node a leaf,
// so a capped scene's tree never names a splat it does not hold.
std::vector<CompactLodNode> spzCompactLodNodes(std::span<const float> decodedNodes,
                                               std::span<const std::uint8_t> data,
                                               const SPZHeaderLayout& layout, std::uint32_t count);

}  // namespace nimbrel
