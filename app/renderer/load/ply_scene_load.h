// The renderer's load step for PLY files, standard and compressed: the header on the CPU, the size
// check, the memory cap (SH dropped first), then the vertex rows decoded on the device in passes
// into the splat and SH buffers, the LOD tree and the finished scene handed to the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/renderer/load/renderer_services.h"

namespace nimbrel {

inline constexpr std::int64_t kPLYDecodePassSplats = 8'388'608;
// The per-splat figure the memory cap uses for a PLY scene is never below this.
inline constexpr std::uint64_t kPLYMinimumBytesPerSplat = 768;

struct PLYLoadOptions {
  // The pause after the capped-scene notice; tests record instead of sleeping.
  std::function<void(std::chrono::nanoseconds)> wait;
  // Splats a pass decodes at most; tests make it small to see the passes split.
  std::int64_t passSplats = kPLYDecodePassSplats;
  // Runs before each pass is encoded, with the pass's first splat; tests throw here to see a pass
  // fail after earlier ones were committed.
  std::function<void(std::int64_t first)> beforePass;
};

// Loads the PLY file at `path` for `renderer` on the load task; finishLoad is posted with the
// scene (splatCount = the allowed count, droppedSH when the cap left the SH out). Throws
// PlatformError "PLY": 0 "Compressed PLY missing chunk info" or "PLY: truncated data sections"
// (also when the declared sections do not fit 64 bits), 1 "PLY: no points", 2 "Failed to create
// PLY input buffer" (also without a compute device), 3 "Failed to create PLY output buffer",
// 4 "Failed to load the OpenCL library", 5 "Failed to find <kernel> kernel", 6 "Compressed PLY missing
// chunk metadata", 7 "Compressed PLY missing packed_* offsets", 8 "PLY missing required property
// offsets", 9 "PLY decode pass failed at splat <first>" (after waiting for the passes already
// committed) or "PLY decode failed on the device" (the driver reports that the passes' work failed), 10 "PLY: byte offsets beyond 32 bits" (a file whose rows the decode cannot
// address); the file's and the header parser's errors pass through. A failure posts no scene.
void loadPLY(SplatRendererServices& renderer, const std::string& path, const PLYLoadOptions& options = {});

}  // namespace nimbrel
