// The renderer's tiny LOD build of a loaded scene: the native build over a CPU copy of the splats
// (and SH), the fallback build when the native one fails for another reason than memory or an
// exception, and the tree installed in the scene in place of the decoded splats.
#pragma once

#include <cstdint>
#include <functional>

#include "app/cpu-lod/tiny_lod_build.h"
#include "app/renderer/load/renderer_services.h"

namespace nimbrel {

// The two builders, replaceable so tests can make either fail.
struct TinyLodBuilders {
  std::function<std::int32_t(const void* splats, std::uint32_t count, const std::uint16_t* sh,
                             std::uint32_t coefficients, TinyLodOutput* out, float lodBase,
                             float covarianceLimit)>
      native;
  std::function<std::int32_t(const void* splats, std::uint32_t count, const std::uint16_t* sh,
                             std::uint32_t coefficients, TinyLodOutput* out, float lodBase)>
      fallback;
  // The fallback over the device's leaf records instead of the splats.
  std::function<std::int32_t(const void* leaves, std::uint32_t count, const std::uint16_t* sh,
                             std::uint32_t coefficients, TinyLodOutput* out, float lodBase)>
      fallbackFromLeaves;
};
TinyLodBuilders defaultTinyLodBuilders();

// Builds and installs the tree when the LOD path is on and the scene has no tree yet and at least
// 2 splats; clears the scene's LOD fields when the LOD path is off. On success splatBuf, splatCount,
// the LOD fields and (when SH were re-ordered) shCoefBuf describe the tree; on failure the scene
// stays as decoded. The optimisation state is active while a build runs. The fallback takes its
// leaves from the device's leaf pass when the renderer has one, else from the CPU copy of the
// splats; without either there is no tree.
void buildTinyLodCpu(SplatRendererServices& renderer, LoadedScene& scene, float lodBase,
                     float maxCovariance = 250.0f, const TinyLodBuilders& builders = defaultTinyLodBuilders());

}  // namespace nimbrel
