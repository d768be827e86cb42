// The renderer's compute pipelines that loading and sorting need: the LOD build, tiny-LOD,
// LOD-cut, radix and depth-key pipelines, and the two nearest-selection pipelines. Each is a
// kernel of the app's shader library, looked up by name.
#pragma once

#include <optional>

#include "app/renderer/sort/radix_sort.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

class ShaderLibrary;

struct LodPipelines {
  std::optional<compute::Kernel> buildTinyLodLeafDataKernel;
  std::optional<compute::Kernel> genKeysLodSelectedKernel;
  std::optional<compute::Kernel> lodReduceAABBPass1Kernel;
  std::optional<compute::Kernel> lodReduceAABBPass2Kernel;
  std::optional<compute::Kernel> lodComputeMortonKernel;
  std::optional<compute::Kernel> lodGatherLeavesKernel;
  std::optional<compute::Kernel> lodMergeLevelKernel;
  std::optional<compute::Kernel> lodPackBfsKernel;
  std::optional<compute::Kernel> lodTraverseResetKernel;
  std::optional<compute::Kernel> lodTraversePrepareIndirectKernel;
  std::optional<compute::Kernel> lodTraverseExpandKernel;
  std::optional<compute::Kernel> lodTraverseFinalizeIterKernel;
  std::optional<RadixPipelines> radix;  // radixHistKernel, radixScanKernel, radixScatterKernel
  std::optional<compute::Kernel> genKeysRadixKernel;
};

// Fills the LOD pipelines from the library: the twelve LOD functions replace earlier pipelines
// where the library has them (missing ones are skipped); the radix pipelines only when absent
// (PlatformError "OpenCL" 2 "Missing <function> in the OpenCL library" when the library lacks one);
// "generateDepthKeysRadix" only when absent. Without a loaded library: PlatformError "OpenCL" 2
// "Failed to create default library for LOD pipelines".
void buildLodPipelines(const ShaderLibrary& library, LodPipelines& pipelines);

struct SelectionPipelines {
  std::optional<compute::Kernel> psoDistances;       // distances_for_chunk
  std::optional<compute::Kernel> psoDecodeSelected;  // decode_selected_splats
};

// Sets each pipeline whose function the library has; a missing function is no error. Without a
// loaded library: PlatformError "OpenCL" 2 "Failed to create default library".
void buildSelectionPipelines(const ShaderLibrary& library, SelectionPipelines& pipelines);

}  // namespace nimbrel
