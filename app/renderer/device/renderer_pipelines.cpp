/*
 * Looks kernels up by name in a loaded shader library and stores them in the caller's pipeline
 * structs. Both builders throw on an unloaded library before touching a field, then go through
 * replaceIfPresent. A rebuild therefore swaps in fresh kernels yet keeps an older one the library
 * lacks, and callers must test an optional before using it.
 */
#include "app/renderer/device/renderer_pipelines.h"

#include <utility>

#include "app/platform/errors/platform_error.h"
#include "app/shaders/shader_library.h"

namespace nimbrel {

namespace {

void replaceIfPresent(const ShaderLibrary& library, const char* name,
                      std::optional<compute::Kernel>& field) {
  // An empty result must not be assigned: it would clear the pipeline an earlier build had set.
  if (auto kernel = library.makeKernel(name)) field = std::move(kernel);
}

}  // namespace

void buildLodPipelines(const ShaderLibrary& library, LodPipelines& p) {
  if (!library.isLoaded()) {
    throw PlatformError("OpenCL", 2, "Failed to create default library for LOD pipelines");
  }
  replaceIfPresent(library, "buildTinyLodLeafData", p.buildTinyLodLeafDataKernel);
  replaceIfPresent(library, "generateLodSelectedKeysRadix", p.genKeysLodSelectedKernel);
  replaceIfPresent(library, "lod_reduce_aabb_pass1", p.lodReduceAABBPass1Kernel);
  replaceIfPresent(library, "lod_reduce_aabb_pass2", p.lodReduceAABBPass2Kernel);
  replaceIfPresent(library, "lod_compute_morton_from_splats", p.lodComputeMortonKernel);
  // Function and field names differ here, so a rename has to search for both.
  replaceIfPresent(library, "lod_build_sorted_leaves", p.lodGatherLeavesKernel);
  replaceIfPresent(library, "lod_merge_level", p.lodMergeLevelKernel);
  replaceIfPresent(library, "lod_pack_bfs", p.lodPackBfsKernel);
  replaceIfPresent(library, "lod_traverse_reset", p.lodTraverseResetKernel);
  replaceIfPresent(library, "lod_traverse_prepare_indirect", p.lodTraversePrepareIndirectKernel);
  replaceIfPresent(library, "lod_traverse_expand_wave", p.lodTraverseExpandKernel);
  replaceIfPresent(library, "lod_traverse_finalize_iter", p.lodTraverseFinalizeIterKernel);
  // A library without the radix functions is a broken installation: a named error, where the
  // program would otherwise stop.
  if (!p.radix) p.radix = makeRadixPipelines(library);
  // Not reached when makeRadixPipelines throws; the LOD kernels set above then stay in p.
  if (!p.genKeysRadixKernel) replaceIfPresent(library, "generateDepthKeysRadix", p.genKeysRadixKernel);
}

void buildSelectionPipelines(const ShaderLibrary& library, SelectionPipelines& p) {
  if (!library.isLoaded()) throw PlatformError("OpenCL", 2, "Failed to create default library");
  // No absence test here: a second run replaces both kernels.
  replaceIfPresent(library, "distances_for_chunk", p.psoDistances);
  replaceIfPresent(library, "decode_selected_splats", p.psoDecodeSelected);
}

}  // namespace nimbrel
