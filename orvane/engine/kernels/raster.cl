// Front-to-back compositing of each pixel's tile list, and the helpers the loss and backward
// kernels share with it (this file comes first among them in the joined source).

// Float sum into global memory: OpenCL 1.2 has no float atomics, so a compare-and-swap loop on the
// bits. Callers reduce inside their work-group first; one call per group and value.
inline void orvaneAtomicAddFloat(volatile __global float* target, float value) {
  volatile __global uint* bits = (volatile __global uint*)target;
  uint expected = *bits;
  for (;;) {
    const uint desired = as_uint(as_float(expected) + value);
    const uint seen = atomic_cmpxchg(bits, expected, desired);
    if (seen == expected) return;
    expected = seen;
  }
}

// Adds the sum of `value` over the work-group (a power-of-two size of at most 256) to `target`.
// Every item of the group must call it.
inline void orvaneGroupAddFloat(float value, __local float* scratch, volatile __global float* target) {
  const uint lid = get_local_id(0) + get_local_id(1) * get_local_size(0);
  const uint n = get_local_size(0) * get_local_size(1);
  barrier(CLK_LOCAL_MEM_FENCE);
  scratch[lid] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint s = n / 2u; s > 0u; s >>= 1) {
    if (lid < s) scratch[lid] += scratch[lid + s];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0u && scratch[0] != 0.0f) orvaneAtomicAddFloat(target, scratch[0]);
}

// What compositing needs of a record, kept in local memory while a group walks a tile list.
typedef struct RasterRecord {
  float centre[2];
  float conic[3];
  float opacity;
  float color[3];
  uint index;     // splat row
  uint position;  // sorted record position
} RasterRecord;

inline RasterRecord orvaneLoadRasterRecord(__global const ProjectedSplatGpu* projected, uint position) {
  const ProjectedSplatGpu p = projected[position];
  RasterRecord r;
  r.centre[0] = p.centre[0];
  r.centre[1] = p.centre[1];
  r.conic[0] = p.conic[0];
  r.conic[1] = p.conic[1];
  r.conic[2] = p.conic[2];
  r.opacity = p.opacity;
  r.color[0] = p.color[0];
  r.color[1] = p.color[1];
  r.color[2] = p.color[2];
  r.index = p.index;
  r.position = position;
  return r;
}

// One record at one pixel centre: its alpha, or a negative value when the record is skipped there.
// The forward pass and both backward passes use exactly these operations, so they agree on which
// records count and where the transmittance cut-off falls.
inline float orvaneRecordAlpha(__local const RasterRecord* r, float px, float py, float* gaussian,
                               float* dx, float* dy, int* clamped) {
  *dx = r->centre[0] - px;
  *dy = r->centre[1] - py;
  const float power = 0.5f * (r->conic[0] * *dx * *dx + r->conic[2] * *dy * *dy) + r->conic[1] * *dx * *dy;
  if (power < 0.0f) return -1.0f;
  *gaussian = exp(-power);
  const float raw = r->opacity * *gaussian;
  *clamped = raw > ORVANE_ALPHA_MAX;
  const float alpha = *clamped ? ORVANE_ALPHA_MAX : raw;
  if (alpha < ORVANE_ALPHA_MIN) return -1.0f;
  return alpha;
}

#define ORVANE_RASTER_CHUNK 64

// The tile of a work-group whose items all lie in one tile (8 x 8 groups inside 16 x 16 tiles).
inline TileRange orvaneGroupTileRange(__global const TileRange* ranges, uint width, uint height,
                                      uint firstRow) {
  const uint gx = get_group_id(0) * get_local_size(0);
  const uint gy = get_group_id(1) * get_local_size(1) + firstRow;
  TileRange range;
  range.start = 0u;
  range.end = 0u;
  if (gx >= width || gy >= height) return range;
  const uint tilesX = (width + ORVANE_TILE_SIZE - 1u) / ORVANE_TILE_SIZE;
  return ranges[gx / ORVANE_TILE_SIZE + (gy / ORVANE_TILE_SIZE) * tilesX];
}

// The evaluation render: RGBA8 packed with red in the low byte, the background under the rest.
__kernel void orvane_raster_tiles(__global const ProjectedSplatGpu* projected,
                                  __global const uint* entries, __global const TileRange* ranges,
                                  __global uint* image, __global const StepUniforms* uniforms) {
  const uint width = uniforms->width, height = uniforms->height;
  const uint x = get_global_id(0), y = get_global_id(1);
  if (x >= width || y >= height) return;
  const uint tilesX = (width + ORVANE_TILE_SIZE - 1u) / ORVANE_TILE_SIZE;
  const TileRange range = ranges[x / ORVANE_TILE_SIZE + (y / ORVANE_TILE_SIZE) * tilesX];
  const float px = (float)x + 0.5f, py = (float)y + 0.5f;
  float T = 1.0f, C[3] = {0.0f, 0.0f, 0.0f};
  for (uint e = range.start; e < range.end; ++e) {
    const ProjectedSplatGpu p = projected[entries[e]];
    const float dx = p.centre[0] - px, dy = p.centre[1] - py;
    const float power = 0.5f * (p.conic[0] * dx * dx + p.conic[2] * dy * dy) + p.conic[1] * dx * dy;
    if (power < 0.0f) continue;
    const float alpha = fmin(p.opacity * exp(-power), ORVANE_ALPHA_MAX);
    if (alpha < ORVANE_ALPHA_MIN) continue;
    const float next = T * (1.0f - alpha);
    if (next < ORVANE_TRANSMITTANCE_MIN) break;
    for (int c = 0; c < 3; ++c) C[c] += T * alpha * p.color[c];
    T = next;
  }
  uint packed = 0u;
  for (int c = 0; c < 4; ++c) {
    const float v = c < 3 ? C[c] + T * uniforms->background[c] : 1.0f - T;
    packed |= ((uint)(clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f)) << (8 * c);
  }
  image[y * width + x] = packed;
}

// The training render: 4 floats per pixel (RGB over the background, alpha = 1 - T), and per splat
// row the number of pixels it contributed to, counted in the group before one global add.
__kernel void orvane_raster_tiles_float(__global const ProjectedSplatGpu* projected,
                                        __global const uint* entries,
                                        __global const TileRange* ranges, __global float* image,
                                        __global const StepUniforms* uniforms,
                                        const RasterBandParams band,
                                        __global uint* rasterSplatValues) {
  __local RasterRecord chunk[ORVANE_RASTER_CHUNK];
  __local uint counts[ORVANE_RASTER_CHUNK];
  __local int anyAlive;
  const uint width = uniforms->width, height = uniforms->height;
  const uint x = get_global_id(0), y = get_global_id(1) + band.firstRow;
  const bool inside = x < width && y < height;
  const uint lid = get_local_id(0) + get_local_id(1) * get_local_size(0);
  const uint groupSize = get_local_size(0) * get_local_size(1);
  const TileRange range = orvaneGroupTileRange(ranges, width, height, band.firstRow);
  const float px = (float)x + 0.5f, py = (float)y + 0.5f;
  float T = 1.0f, C[3] = {0.0f, 0.0f, 0.0f};
  bool done = !inside;
  for (uint base = range.start; base < range.end; base += ORVANE_RASTER_CHUNK) {
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0u) anyAlive = 0;
    barrier(CLK_LOCAL_MEM_FENCE);
    if (!done) atomic_or(&anyAlive, 1);
    barrier(CLK_LOCAL_MEM_FENCE);
    if (anyAlive == 0) break;
    const uint n = min((uint)ORVANE_RASTER_CHUNK, range.end - base);
    for (uint k = lid; k < n; k += groupSize) {
      chunk[k] = orvaneLoadRasterRecord(projected, entries[base + k]);
      counts[k] = 0u;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint j = 0; j < n && !done; ++j) {
      float gaussian, dx, dy;
      int clamped;
      const float alpha = orvaneRecordAlpha(&chunk[j], px, py, &gaussian, &dx, &dy, &clamped);
      if (alpha < 0.0f) continue;
      const float next = T * (1.0f - alpha);
      if (next < ORVANE_TRANSMITTANCE_MIN) {
        done = true;
        break;
      }
      for (int c = 0; c < 3; ++c) C[c] += T * alpha * chunk[j].color[c];
      T = next;
      atomic_inc(&counts[j]);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint k = lid; k < n; k += groupSize)
      if (counts[k] != 0u) atomic_add(&rasterSplatValues[chunk[k].index], counts[k]);
  }
  if (!inside) return;
  __global float* out = image + ((size_t)y * width + x) * 4u;
  for (int c = 0; c < 3; ++c) out[c] = C[c] + T * uniforms->background[c];
  out[3] = 1.0f - T;
}
