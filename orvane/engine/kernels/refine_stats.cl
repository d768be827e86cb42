// Folds one step into the refinement statistics of the splats seen in it: the number of steps in
// view, the running mean of the screen-space gradient statistic and the largest screen size.

__kernel void orvane_accumulate_refine_stats(__global const ProjectedSplatGpu* projected,
                                             __global const uint* rasterSplatValues,
                                             __global const float* backwardSplatValues,
                                             __global float* refineGrad,
                                             __global float* refineVisible,
                                             __global float* refineScreenSize,
                                             __global const StepUniforms* uniforms) {
  (void)rasterSplatValues;
  const uint position = get_global_id(0);
  if (position >= uniforms->visibleCount) return;
  const ProjectedSplatGpu record = projected[position];
  const uint s = record.index;
  const float seen = refineVisible[s] + 1.0f;
  refineVisible[s] = seen;
  refineGrad[s] += (backwardSplatValues[s] - refineGrad[s]) / seen;
  const float side = (float)max(max(uniforms->width, uniforms->height), 1u);
  const float size = 2.0f * fmax(record.extent[0], record.extent[1]) / side;
  refineScreenSize[s] = fmax(refineScreenSize[s], size);
}
