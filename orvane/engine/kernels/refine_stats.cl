// Folds one step into the refinement statistics (placeholder).

__kernel void orvane_accumulate_refine_stats(__global const ProjectedSplatGpu* projected,
                                             __global const uint* rasterSplatValues,
                                             __global const float* backwardSplatValues,
                                             __global float* refineGrad,
                                             __global float* refineVisible,
                                             __global float* refineScreenSize,
                                             __global const StepUniforms* uniforms) {
  (void)projected;
  (void)rasterSplatValues;
  (void)backwardSplatValues;
  (void)refineGrad;
  (void)refineVisible;
  (void)refineScreenSize;
  (void)uniforms;
}
