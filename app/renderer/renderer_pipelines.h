// The renderer's compute pipelines that loading and sorting need: the LOD build, tiny-LOD,
// LOD-cut, radix and depth-key pipelines, and the two nearest-selection pipelines. Each is a
// kernel of the app's shader library, looked up by name.
#pragma once

#include <optional>

#include "app/renderer/radix_sort.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

class ShaderLibrary;

struct LodPipelines {
  std::optional<compute::Kernel> buildTinyLodLeafDataPSO;
  std::optional<compute::Kernel> genKeysLodSelectedPSO;
  std::optional<compute::Kernel> lodReduceAABBPass1PSO;
  std::optional<compute::Kernel> lodReduceAABBPass2PSO;
  std::optional<compute::Kernel> lodComputeMortonPSO;
  std::optional<compute::Kernel> lodGatherLeavesPSO;
  std::optional<compute::Kernel> lodMergeLevelPSO;
  std::optional<compute::Kernel> lodPackBfsPSO;
  std::optional<compute::Kernel> lodTraverseResetPSO;
  std::optional<compute::Kernel> lodTraversePrepareIndirectPSO;
  std::optional<compute::Kernel> lodTraverseExpandPSO;
  std::optional<compute::Kernel> lodTraverseFinalizeIterPSO;
  std::optional<RadixPipelines> radix;  // radixHistPSO, radixScanPSO, radixScatterPSO
  std::optional<compute::Kernel> genKeysRadixPSO;
};

// Fills the LOD pipelines from the library: the twelve LOD functions replace earlier pipelines
// where the library has them (missing ones are skipped); the radix pipelines only when absent
// (PlatformError "Metal" 2 "Missing <function> in Metal library" when the library lacks one);
// "generateDepthKeysRadix" only when absent. Without a loaded library: PlatformError "Metal" 2
// "Failed to create default library for LOD pipelines".
void buildLodPipelines(const ShaderLibrary& library, LodPipelines& pipelines);

struct SelectionPipelines {
  std::optional<compute::Kernel> psoDistances;       // distances_for_chunk
  std::optional<compute::Kernel> psoDecodeSelected;  // decode_selected_splats
};

// Sets each pipeline whose function the library has; a missing function is no error. Without a
// loaded library: PlatformError "Metal" 2 "Failed to create default library".
void buildSelectionPipelines(const ShaderLibrary& library, SelectionPipelines& pipelines);

}  // namespace nimbrel
