/*
 * Fills the pipeline records by looking kernels up by name in the shader library. Two policies are
 * at work: most fields are replaced on every call when the library has the function, while the
 * radix set and the depth-key kernel are built once and then kept. Both builders refuse a library
 * that is not loaded before they touch the record, so that error leaves earlier pipelines as they
 * were.
 */
#include "app/renderer/renderer_pipelines.h"

#include <utility>

#include "app/platform/errors/platform_error.h"
#include "app/shaders/shader_library.h"

namespace nimbrel {

namespace {

void replaceIfPresent(const ShaderLibrary& library, const char* name,
                      std::optional<compute::Kernel>& field) {
  // A missing function leaves the field alone, so it stays empty or keeps the kernel of an earlier
  // build; users must check the optional.
  if (auto kernel = library.makeKernel(name)) field = std::move(kernel);
}

}  // namespace

void buildLodPipelines(const ShaderLibrary& library, LodPipelines& p) {
  if (!library.isLoaded()) {
    throw PlatformError("Metal", 2, "Failed to create default library for LOD pipelines");
  }
  replaceIfPresent(library, "buildTinyLodLeafData", p.buildTinyLodLeafDataPSO);
  replaceIfPresent(library, "generateLodSelectedKeysRadix", p.genKeysLodSelectedPSO);
  replaceIfPresent(library, "lod_reduce_aabb_pass1", p.lodReduceAABBPass1PSO);
  replaceIfPresent(library, "lod_reduce_aabb_pass2", p.lodReduceAABBPass2PSO);
  replaceIfPresent(library, "lod_compute_morton_from_splats", p.lodComputeMortonPSO);
  replaceIfPresent(library, "lod_build_sorted_leaves", p.lodGatherLeavesPSO);
  replaceIfPresent(library, "lod_merge_level", p.lodMergeLevelPSO);
  replaceIfPresent(library, "lod_pack_bfs", p.lodPackBfsPSO);
  replaceIfPresent(library, "lod_traverse_reset", p.lodTraverseResetPSO);
  replaceIfPresent(library, "lod_traverse_prepare_indirect", p.lodTraversePrepareIndirectPSO);
  replaceIfPresent(library, "lod_traverse_expand_wave", p.lodTraverseExpandPSO);
  replaceIfPresent(library, "lod_traverse_finalize_iter", p.lodTraverseFinalizeIterPSO);
  // A library without the radix functions is a broken installation: a named error, where the
  // program would otherwise stop.
  if (!p.radix) p.radix = makeRadixPipelines(library);
  // Comes after the radix set, so when that one throws, this field is not filled, though the
  // kernels assigned above stay in the record.
  if (!p.genKeysRadixPSO) replaceIfPresent(library, "generateDepthKeysRadix", p.genKeysRadixPSO);
}

// Both fields are independent: one may be set while the other stays empty.
void buildSelectionPipelines(const ShaderLibrary& library, SelectionPipelines& p) {
  if (!library.isLoaded()) throw PlatformError("Metal", 2, "Failed to create default library");
  replaceIfPresent(library, "distances_for_chunk", p.psoDistances);
  replaceIfPresent(library, "decode_selected_splats", p.psoDecodeSelected);
}

}  // namespace nimbrel
