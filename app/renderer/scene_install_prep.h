// What a loaded scene needs made on the device before it can be drawn: its sky texture and a
// fresh set of sort buffers with the identity order. For a million splats this is a second or
// more of device work and waiting, so a renderer that draws for a view makes it on its sort
// queue rather than on the main thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>

#include "app/renderer/sort/depth_sort.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/sort/gpu_key_sort.h"
#include "app/renderer/renderer_settings.h"
#include "app/renderer/sky/sky_texture.h"
#include "app/shaders/shader_library.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

struct SceneInstallPrep {
  std::uint64_t generation = 0;  // the scene it was made for
  std::optional<SkyTexture> sky;  // none: the sky could not be made
  std::shared_ptr<SortBuffers> sort;
};

// What the preparation reads: one scene's splat buffer and count, and how it sorts.
struct SceneInstallInputs {
  std::uint64_t generation = 0;
  std::shared_ptr<compute::Buffer> splats;
  std::int64_t splatCount = 0;
  SortAlgorithm sortAlgorithm = SortAlgorithm::radix;
};

// Makes the sky (with `generateSky`; none prints why to `out`, as makeSkyTexture does) and the
// sort buffers for `inputs` on `queue`; `sorter` is made when the 64-bit key sort needs one. The
// thread that calls it must own `generateSky` and `sorter` for the duration.
SceneInstallPrep prepareSceneInstall(GpuQueue& queue, compute::Kernel* generateSky, int skyWidth, int skyHeight,
                                     const SceneInstallInputs& inputs, std::optional<GpuKeySort>& sorter,
                                     const ShaderLibrary& library, std::ostream& out);

}  // namespace nimbrel
