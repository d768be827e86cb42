// Depth sort keys. Ascending key order is draw order: farthest first, so the frame blends back
// to front. Depth is the distance in front of the camera along its view axis.
//
//   generateDepthKeysRadix:      record i = {32-bit key of splat i, i}.
//   generateDepthKeys64: key i = 32-bit key << 32 | i; splats behind the camera (or with
//                                no finite depth) get the high word 0xFFFFFFFF, which sorts last.
//   generateLodSelectedKeysRadix: record k = {32-bit key of node selected[k], selected[k]}, k < n.
//   extractSortedIndices:        the sorted keys in front of the camera, as DepthIndex records
//                                at the front of the output, and their number.

#define NIMBREL_CULLED_KEY_HIGH 0xFFFFFFFFu

static inline float nimbrel_view_depth(const Splat* splat, const Uniforms* u) {
  const float3 p = (float3)(splat->position[0], splat->position[1], splat->position[2]);
  return -nimbrel_transform_point(u->viewMatrix, p).z;
}

// Smaller for farther splats; never 0xFFFFFFFF for a finite depth.
static inline uint nimbrel_back_to_front_key(float depth) {
  const uint bits = as_uint(depth);
  const uint ordered = (bits & 0x80000000u) != 0u ? ~bits : (bits | 0x80000000u);
  return 0xFFFFFFFFu - ordered;
}

// The radix sort's record of splat `index`: its key, or the last key without a finite depth.
static inline DepthIndex nimbrel_radix_depth_record(global const Splat* splats, uint index,
                                                    const Uniforms* u) {
  const Splat splat = splats[index];
  const float depth = nimbrel_view_depth(&splat, u);
  DepthIndex record;
  record.depth = isfinite(depth) ? nimbrel_back_to_front_key(depth) : 0xFFFFFFFFu;
  record.index = index;
  return record;
}

kernel void generateDepthKeysRadix(global const Splat* splats, global DepthIndex* out,
                                   Uniforms uniforms) {
  const uint i = (uint)get_global_id(0);
  if (i >= uniforms.splatCount) return;
  out[i] = nimbrel_radix_depth_record(splats, i, &uniforms);
}

kernel void generateLodSelectedKeysRadix(global const Splat* splats, global DepthIndex* out,
                                         Uniforms uniforms, global const uint* selected, uint n) {
  const uint k = (uint)get_global_id(0);
  if (k >= n) return;
  out[k] = nimbrel_radix_depth_record(splats, selected[k], &uniforms);
}

kernel void generateDepthKeys64(global const Splat* splats, global ulong* keys,
                                        Uniforms uniforms) {
  const uint i = (uint)get_global_id(0);
  if (i >= uniforms.splatCount) return;
  const Splat splat = splats[i];
  const float depth = nimbrel_view_depth(&splat, &uniforms);
  const uint high = (isfinite(depth) && depth > 0.0f) ? nimbrel_back_to_front_key(depth)
                                                      : NIMBREL_CULLED_KEY_HIGH;
  keys[i] = ((ulong)high << 32) | (ulong)i;
}

kernel void extractSortedIndices(global DepthIndex* out, global const ulong* sortedKeys,
                                 uint count, global uint* visibleCount, uint capacity) {
  const uint i = (uint)get_global_id(0);
  if (i >= count || i >= capacity) return;
  const ulong key = sortedKeys[i];
  const uint high = (uint)(key >> 32);
  if (high == NIMBREL_CULLED_KEY_HIGH) return;
  DepthIndex record;
  record.depth = high;
  record.index = (uint)key;
  out[i] = record;
  atomic_inc(visibleCount);
}
