// Chains each visible record's gradient through its projection to the splat's parameters
// (placeholder).

__kernel void orvane_project_backward_fd(__global const float* transforms, __global const float* sh,
                                         __global const float* opacity,
                                         __global const ProjectedSplatGpu* projected,
                                         __global const VisibleGradientGpu* visibleGradients,
                                         __global float* transformsGradient,
                                         __global float* shGradient,
                                         __global float* opacityGradient,
                                         __global float* backwardSplatValues,
                                         __global const StepUniforms* uniforms) {
  (void)transforms;
  (void)sh;
  (void)opacity;
  (void)projected;
  (void)visibleGradients;
  (void)transformsGradient;
  (void)shGradient;
  (void)opacityGradient;
  (void)backwardSplatValues;
  (void)uniforms;
}
