// Tile binning: pair emission, the pair sorts (bitonic and 4-bit radix), the tile index build and
// the direct per-tile lists (placeholders).

__kernel void orvane_emit_tile_intersections(__global const ProjectedSplatGpu* projected,
                                             __global TilePairGpu* pairs,
                                             __global uint* pairCounter,
                                             __global const StepUniforms* uniforms) {
  (void)projected;
  (void)pairs;
  (void)pairCounter;
  (void)uniforms;
}

__kernel void orvane_pad_tile_pairs_for_sort(__global TilePairGpu* pairs,
                                             const BitonicSortParams params) {
  (void)pairs;
  (void)params;
}

__kernel void orvane_sort_tile_pairs_bitonic(__global TilePairGpu* pairs,
                                             const BitonicSortParams params) {
  (void)pairs;
  (void)params;
}

__kernel void orvane_count_tile_pairs_radix(__global const TilePairGpu* source,
                                            __global uint* histogram,
                                            const RadixSortParams params) {
  (void)source;
  (void)histogram;
  (void)params;
}

__kernel void orvane_scan_tile_pair_radix_counts(__global uint* histogram,
                                                 const RadixSortParams params) {
  (void)histogram;
  (void)params;
}

__kernel void orvane_scatter_tile_pairs_radix(__global const TilePairGpu* source,
                                              __global TilePairGpu* destination,
                                              __global const uint* histogram,
                                              const RadixSortParams params) {
  (void)source;
  (void)destination;
  (void)histogram;
  (void)params;
}

__kernel void orvane_build_tile_indices(__global const TilePairGpu* pairs,
                                        __global uint* entries, __global TileRange* ranges,
                                        __global const StepUniforms* uniforms) {
  (void)pairs;
  (void)entries;
  (void)ranges;
  (void)uniforms;
}

__kernel void orvane_build_tile_lists_direct(__global const ProjectedSplatGpu* projected,
                                             __global uint* entries, __global TileRange* ranges,
                                             __global const StepUniforms* uniforms) {
  (void)projected;
  (void)entries;
  (void)ranges;
  (void)uniforms;
}
