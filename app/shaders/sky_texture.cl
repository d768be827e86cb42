// The sky image behind the splats, derived from the loaded scene.
//
//   generateSkyTexture: one work-item per texel (row by row) of an equirectangular image (x: the angle around
//   the y axis, y: the angle from +y), written as sRGB-encoded RGBA8. The sky is the scene's mean
//   colour, darkened towards the poles, blended towards the colour of the splats that lie in the
//   texel's direction as seen from the origin. A fixed sample of the splats, decoded once per
//   group into local memory, keeps one dispatch cheap on any scene size. Every work-item of a
//   group reaches the barrier, so the grid is rounded up to whole groups.

#define NIMBREL_SKY_SAMPLES 256u

static inline float nimbrel_sky_half(ushort bits) {
  return as_float(nimbrel_float_bits_from_half_bits((uint)bits));
}

static inline float nimbrel_srgb_encode(float linear) {
  const float c = clamp(linear, 0.0f, 1.0f);
  return c <= 0.0031308f ? c * 12.92f : 1.055f * pow(c, 1.0f / 2.4f) - 0.055f;
}

kernel void generateSkyTexture(global const Splat* splats, uint splatCount,
                               global uchar4* texels, uint width, uint height) {
  // The sample is the same for every texel: each group decodes it once into local memory.
  local float4 sampleColour[NIMBREL_SKY_SAMPLES];     // linear rgb, alpha
  local float4 sampleDirection[NIMBREL_SKY_SAMPLES];  // unit direction from the origin, w: 1 when set
  const uint samples = min(splatCount, NIMBREL_SKY_SAMPLES);
  for (uint s = (uint)get_local_id(0); s < samples; s += (uint)get_local_size(0)) {
    // Evenly spread over the buffer, so the sample does not favour one end of the file.
    const uint i = (uint)(((ulong)s * (ulong)splatCount) / (ulong)samples);
    const Splat splat = splats[i];
    const float alpha = clamp(nimbrel_sky_half(splat.color[3]), 0.0f, 1.0f);
    const float3 colour = clamp((float3)(nimbrel_sky_half(splat.color[0]),
                                         nimbrel_sky_half(splat.color[1]),
                                         nimbrel_sky_half(splat.color[2])),
                                0.0f, 1.0f);
    sampleColour[s] = (float4)(colour, alpha > 0.0f ? alpha : 0.0f);
    const float3 p = (float3)(splat.position[0], splat.position[1], splat.position[2]);
    const float distance = length(p);
    sampleDirection[s] = (distance > 1e-6f && isfinite(distance)) ? (float4)(p / distance, 1.0f)
                                                                  : (float4)(0.0f);
  }
  barrier(CLK_LOCAL_MEM_FENCE);

  const uint texel = (uint)get_global_id(0);
  if (texel >= width * height) return;
  const uint x = texel % width;
  const uint y = texel / width;
  const float phi = ((float)x + 0.5f) / (float)width * 2.0f * M_PI_F;
  const float theta = ((float)y + 0.5f) / (float)height * M_PI_F;
  const float3 dir = (float3)(cos(phi) * sin(theta), cos(theta), sin(theta) * sin(phi));

  float3 mean = (float3)(0.0f);
  float3 directional = (float3)(0.0f);
  float meanWeight = 0.0f;
  float directionalWeight = 0.0f;
  for (uint s = 0; s < samples; ++s) {
    const float4 c = sampleColour[s];
    mean += c.xyz * c.w;
    meanWeight += c.w;
    const float4 d = sampleDirection[s];
    const float facing = max(dot(d.xyz, dir), 0.0f) * d.w;
    const float f2 = facing * facing, f4 = f2 * f2, f8 = f4 * f4;
    const float w = c.w * f8 * f8;
    directional += c.xyz * w;
    directionalWeight += w;
  }

  float3 sky = meanWeight > 0.0f ? mean / meanWeight : (float3)(0.0f);
  // Poles darker than the horizon, so the sphere reads as a dome rather than a flat fill.
  sky *= 0.55f + 0.45f * sin(theta);
  if (directionalWeight > 0.0f) {
    const float coverage = clamp(directionalWeight, 0.0f, 1.0f) * 0.6f;
    sky = mix(sky, directional / directionalWeight, coverage);
  }
  texels[texel] = (uchar4)((uchar)(nimbrel_srgb_encode(sky.x) * 255.0f + 0.5f),
                           (uchar)(nimbrel_srgb_encode(sky.y) * 255.0f + 0.5f),
                           (uchar)(nimbrel_srgb_encode(sky.z) * 255.0f + 0.5f), (uchar)255);
}
