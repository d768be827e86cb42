// Depth order of the visible records: a bitonic network over a power-of-two count (placeholder).

__kernel void orvane_pad_projected_for_sort(__global ProjectedSplatGpu* projected,
                                            __global const StepUniforms* uniforms) {
  (void)projected;
  (void)uniforms;
}

__kernel void orvane_sort_projected_bitonic(__global ProjectedSplatGpu* projected,
                                            const BitonicSortParams params) {
  (void)projected;
  (void)params;
}
