// Adam updates of the three parameter groups, element by element and in place, and the position
// noise that lets nearly transparent splats wander.

inline void orvaneAdamElement(__global float* parameter, float gradient, __global float* moment1,
                              __global float* moment2, float rate, const AdamUniforms* adam) {
  const float m = adam->beta1 * *moment1 + (1.0f - adam->beta1) * gradient;
  const float v = adam->beta2 * *moment2 + (1.0f - adam->beta2) * gradient * gradient;
  *moment1 = m;
  *moment2 = v;
  *parameter -= rate * (m / adam->bias1) / (sqrt(v / adam->bias2) + adam->epsilon);
}

// A splat that drew no pixel this step keeps its transform and its moments: it has no gradient,
// and decaying momentum would move it blindly.
__kernel void orvane_adam_update_transforms(__global float* transforms,
                                            __global const float* gradient,
                                            __global float* moment1, __global float* moment2,
                                            __global const float* opacity,
                                            __global const uint* rasterSplatValues,
                                            const AdamUniforms adam) {
  (void)opacity;
  const uint e = get_global_id(0);
  if (e >= adam.splatCount * 10u) return;
  if (rasterSplatValues[e / 10u] == 0u) return;
  const uint field = e % 10u;
  const float rate = field < 3u ? adam.lrPosition : (field < 7u ? adam.lrRotation : adam.lrScale);
  orvaneAdamElement(transforms + e, gradient[e], moment1 + e, moment2 + e, rate, &adam);
}

__kernel void orvane_adam_update_sh(__global float* sh, __global const float* gradient,
                                    __global float* moment1, __global float* moment2,
                                    const AdamUniforms adam) {
  const uint e = get_global_id(0);
  const uint coeffs = adam.shCoeffCount;
  if (e >= adam.splatCount * coeffs * 3u) return;
  const bool dc = (e / 3u) % coeffs == 0u;
  const float rate = dc ? adam.lrCoeffsDc : adam.lrCoeffsDc * adam.shRateFactor;
  orvaneAdamElement(sh + e, gradient[e], moment1 + e, moment2 + e, rate, &adam);
}

__kernel void orvane_adam_update_opacity(__global float* opacity, __global const float* gradient,
                                         __global float* moment1, __global float* moment2,
                                         const AdamUniforms adam) {
  const uint e = get_global_id(0);
  if (e >= adam.splatCount) return;
  orvaneAdamElement(opacity + e, gradient[e], moment1 + e, moment2 + e, adam.lrOpacity, &adam);
}

// The PCG output hash: a well-mixed 32-bit value from a 32-bit input.
inline uint orvanePcgHash(uint x) {
  const uint state = x * 747796405u + 2891336453u;
  const uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// A standard normal number from (iteration, element) by the Box-Muller transform.
inline float orvaneHashedNormal(uint iteration, uint element) {
  const uint h1 = orvanePcgHash(element ^ orvanePcgHash(iteration));
  const uint h2 = orvanePcgHash(h1);
  const float u1 = ((float)(h1 >> 8) + 1.0f) * (1.0f / 16777216.0f);
  const float u2 = (float)(h2 >> 8) * (1.0f / 16777216.0f);
  return sqrt(-2.0f * log(u1)) * cos(6.2831853f * u2);
}

// One item per position coordinate; only nearly transparent splats move noticeably.
__kernel void orvane_apply_mean_noise(__global float* transforms, __global const float* opacity,
                                      __global const uint* rasterSplatValues,
                                      const AdamUniforms adam) {
  (void)rasterSplatValues;
  const uint e = get_global_id(0);
  if (e >= adam.splatCount * 3u) return;
  const uint s = e / 3u;
  const float o = 1.0f / (1.0f + exp(-opacity[s]));
  const float weak = 1.0f / (1.0f + exp(100.0f * (o - 0.005f)));
  transforms[(size_t)s * 10u + e % 3u] +=
      orvaneHashedNormal(adam.iteration, e) * adam.meanNoiseWeight * adam.lrPosition * weak;
}
