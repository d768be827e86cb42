// Adam updates of the three parameter groups and the position noise (placeholders).

__kernel void orvane_adam_update_transforms(__global float* transforms,
                                            __global const float* gradient,
                                            __global float* moment1, __global float* moment2,
                                            __global const float* opacity,
                                            __global const uint* rasterSplatValues,
                                            const AdamUniforms adam) {
  (void)transforms;
  (void)gradient;
  (void)moment1;
  (void)moment2;
  (void)opacity;
  (void)rasterSplatValues;
  (void)adam;
}

__kernel void orvane_adam_update_sh(__global float* sh, __global const float* gradient,
                                    __global float* moment1, __global float* moment2,
                                    const AdamUniforms adam) {
  (void)sh;
  (void)gradient;
  (void)moment1;
  (void)moment2;
  (void)adam;
}

__kernel void orvane_adam_update_opacity(__global float* opacity, __global const float* gradient,
                                         __global float* moment1, __global float* moment2,
                                         const AdamUniforms adam) {
  (void)opacity;
  (void)gradient;
  (void)moment1;
  (void)moment2;
  (void)adam;
}

__kernel void orvane_apply_mean_noise(__global float* transforms, __global const float* opacity,
                                      __global const uint* rasterSplatValues,
                                      const AdamUniforms adam) {
  (void)transforms;
  (void)opacity;
  (void)rasterSplatValues;
  (void)adam;
}
