// The sky texture: an equirectangular RGBA8 sRGB image that "generateSkyTexture" derives from the
// loaded splats on the renderer's queue, with its full mipmap chain. The presenter copies the
// levels into its GL texture.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

#include "app/renderer/device/command_recorder.h"
#include "app/renderer/device/gpu_queue.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

inline constexpr const char* kSkyTextureLabel = "Low-Res Skybox Texture";
inline constexpr const char* kSkyGenerationFailed =
    "Error: Cannot generate skybox, missing pipeline or buffers.";

struct SkyTexture {
  struct Level {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // sRGB-encoded, row by row
  };
  std::vector<Level> levels;  // level 0 first, down to 1 x 1
};

// Generates the sky of `splatCount` splats in `splatBuf` at width x height and waits for the GPU.
// Without the pipeline or the splat buffer it prints kSkyGenerationFailed to `out` and returns
// none; none too for a size below 1 or a failed GPU step.
std::optional<SkyTexture> makeSkyTexture(GpuQueue& queue, compute::Kernel* generateSky,
                                         const compute::Buffer* splatBuf, std::int64_t splatCount,
                                         int width, int height, std::ostream& out,
                                         CommandRecorder* recorder = nullptr);

// The next mip level: each texel the average of up to 2 x 2 texels, averaged in linear light.
SkyTexture::Level halveLevel(const SkyTexture::Level& level);

}  // namespace nimbrel
