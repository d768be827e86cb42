// The bridge between the export's splat data and the native LOD build: planar arrays in,
// RADNativeSH0Buffers out, and the native encode through RADMaker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/rad-export/rad_maker.h"
#include "app/rad-export/rad_splat.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel {

// A scene decoded into planar buffers (splat i's values together, quaternions x, y, z, w), as
// the GPU decoders deliver it.
struct RADNativeDecodedBuffers {
  std::int64_t count = 0;
  int maxSh = 0;
  std::vector<float> center, opacity, rgb, scale, quat;  // 3, 1, 3, 3, 4 per splat
  std::optional<std::vector<float>> sh1, sh2, sh3;       // 9, 15, 21 per splat
};

inline constexpr float kRADLodBase = 1.5f;

// Each looks at `cancel` between its passes (the tree build between its levels, RADMaker
// between chunks) and ends with tasks::CancellationError once it is raised.

// Splats with a non-finite centre are dropped first (their number goes to the diagnostic sink),
// since they have no place in the tree's cells. Throws RADNativePipelineError.
std::shared_ptr<RADNativeSH0Buffers> buildNativeLOD(const RADNativeDecodedBuffers& decoded,
                                                    const tasks::CancelToken& cancel = {});

// Keeps the splats whose every value is finite; the number dropped is a diagnostic as on
// the road above. Throws RADNativePipelineError.
std::shared_ptr<RADNativeSH0Buffers> buildNativeLOD(std::span<const RADSplat> splats, int maxSh,
                                                    const tasks::CancelToken& cancel = {});
// The same, releasing the records once their planar copy is made, before the build: the build
// holds its tree beside that copy, and the records would be a third copy of the scene.
std::shared_ptr<RADNativeSH0Buffers> buildNativeLOD(std::vector<RADSplat>&& splats, int maxSh,
                                                    const tasks::CancelToken& cancel = {});

// The RAD file's bytes through the native build and RADMaker (chunks of 65,536 splats).
std::vector<std::uint8_t> encodeNativeRAD(const RADNativeDecodedBuffers& decoded,
                                          const tasks::CancelToken& cancel = {});
std::vector<std::uint8_t> encodeNativeRAD(std::span<const RADSplat> splats, int maxSh,
                                          const tasks::CancelToken& cancel = {});
std::vector<std::uint8_t> encodeNativeRAD(std::vector<RADSplat>&& splats, int maxSh,
                                          const tasks::CancelToken& cancel = {});

}  // namespace nimbrel
