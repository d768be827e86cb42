// The sky image behind the splats, derived from the loaded scene.
//
//   generateSkyTexture: one work-item per texel (row by row) of an equirectangular image (x: the angle around
//   the y axis, y: the angle from +y), written as sRGB-encoded RGBA8. The sky is the scene's mean
//   colour, darkened towards the poles, blended towards the colour of the splats that lie in the
//   texel's direction as seen from the origin. A fixed sample of the splats keeps one dispatch
//   cheap on any scene size.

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
  const uint texel = (uint)get_global_id(0);
  if (texel >= width * height) return;
  const uint x = texel % width;
  const uint y = texel / width;

  const float phi = ((float)x + 0.5f) / (float)width * 2.0f * M_PI_F;
  const float theta = ((float)y + 0.5f) / (float)height * M_PI_F;
  const float3 dir = (float3)(cos(phi) * sin(theta), cos(theta), sin(theta) * sin(phi));

  const uint samples = min(splatCount, NIMBREL_SKY_SAMPLES);
  float3 mean = (float3)(0.0f);
  float3 directional = (float3)(0.0f);
  float meanWeight = 0.0f;
  float directionalWeight = 0.0f;
  for (uint s = 0; s < samples; ++s) {
    // Evenly spread over the buffer, so the sample does not favour one end of the file.
    const uint i = (uint)(((ulong)s * (ulong)splatCount) / (ulong)samples);
    const Splat splat = splats[i];
    const float alpha = clamp(nimbrel_sky_half(splat.color[3]), 0.0f, 1.0f);
    if (!(alpha > 0.0f)) continue;
    const float3 colour = clamp((float3)(nimbrel_sky_half(splat.color[0]),
                                         nimbrel_sky_half(splat.color[1]),
                                         nimbrel_sky_half(splat.color[2])),
                                0.0f, 1.0f);
    mean += colour * alpha;
    meanWeight += alpha;
    const float3 p = (float3)(splat.position[0], splat.position[1], splat.position[2]);
    const float distance = length(p);
    if (!(distance > 1e-6f) || !isfinite(distance)) continue;
    const float facing = max(dot(p / distance, dir), 0.0f);
    const float w = alpha * pown(facing, 16);
    directional += colour * w;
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
