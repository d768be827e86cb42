// Projection of the splats into the view (placeholder until the projection lands: it marks no
// splat as visible, so a step that ran it would end early with nothing visible).

// One record per splat at the splat's own row; the evaluation render filters on the visible flag.
__kernel void orvane_project_forward(__global const float* transforms, __global const float* sh,
                                     __global const float* opacity,
                                     __global ProjectedSplatGpu* projected,
                                     __global const StepUniforms* uniforms) {
  const uint i = get_global_id(0);
  if (i >= uniforms->splatCount) return;
  (void)transforms;
  (void)sh;
  (void)opacity;
  projected[i].visible = 0u;
  projected[i].index = i;
}

// Only the splats in view, each at a slot taken from the counter.
__kernel void orvane_project_forward_compact(__global const float* transforms,
                                             __global const float* sh,
                                             __global const float* opacity,
                                             __global ProjectedSplatGpu* projected,
                                             __global uint* visibleCounter,
                                             __global const StepUniforms* uniforms) {
  const uint i = get_global_id(0);
  if (i >= uniforms->splatCount) return;
  (void)transforms;
  (void)sh;
  (void)opacity;
  (void)projected;
  (void)visibleCounter;
}
