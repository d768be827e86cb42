// The GPU LOD tree build: the scene's bounds, a Morton key per splat, leaves in key order, parents
// of 8 consecutive nodes level by level, and the breadth-first packing of the whole tree.
//
//   lod_reduce_aabb_pass1:          per block of 256 splats, the minimum and maximum position.
//   lod_reduce_aabb_pass2:          one work-group folds the block results into the scene bounds
//                                   (float4 minimum, float4 maximum; 32 bytes).
//   lod_compute_morton_from_splats: key element i = 30-bit Morton key of splat i within the
//                                   bounds (low word), i (high word).
//   lod_build_sorted_leaves:        work node j = the leaf of the splat named by sorted element j.
//   lod_merge_level:                parent j of a level = the merge of children 8j .. 8j + 7.
//   lod_pack_bfs:                   every work node to its packed position, as a Splat and a
//                                   CompactLodNode.
//
// A merge keeps the children's total weighted opacity (weight = opacity x ellipsoid surface),
// their weighted mean colour and their combined covariance, as the CPU's tiny LOD build does, so
// both trees look alike at a distance. Non-finite positions take no part in the bounds and key
// as the bounds' minimum corner.

#define NIMBREL_LOD_FAN_IN 8u
#define NIMBREL_LOD_AXIS_CELLS 1024.0f

// One node of the build, 112 bytes. `record` is the node's Splat exactly as the pack writes it:
// a leaf's own record bit for bit, a parent's encoded from the merge.
typedef struct {
  float center[3];
  float opacity;  // at least 0.0001; parents may exceed 1 (up to 1000)
  float color[3];
  float weight;   // opacity x surface: the node's share in its parent
  float cov[6];   // xx, xy, xz, yy, yz, zz
  float sigma[3]; // standard deviations along the principal axes
  float size;     // feature size: twice the largest deviation, widened for opacity above 1
  uint sourceIndex;  // the splat of a leaf; all bits set for a parent
  uint reserved;
  uint record[8];
} LodWorkNode;

// The level table's entries, root level first.
typedef struct {
  uint srcOffset;
  uint count;
  uint bfsOffset;
} LodLevelInfo;

static inline float nimbrel_lod_half(ushort bits) {
  return as_float(nimbrel_float_bits_from_half_bits((uint)bits));
}

static inline ushort nimbrel_lod_to_half(float v) {
  return (ushort)nimbrel_half_bits_from_float_bits(as_uint(v));
}

// The eigenvalues of the symmetric covariance in closed form; a diagonal one gives its diagonal.
static void nimbrel_lod_eigenvalues(const float* c, float* e) {
  const float xx = c[0], xy = c[1], xz = c[2], yy = c[3], yz = c[4], zz = c[5];
  const float off = xy * xy + xz * xz + yz * yz;
  if (off <= 1e-20f) {
    e[0] = xx;
    e[1] = yy;
    e[2] = zz;
    return;
  }
  const float q = (xx + yy + zz) / 3.0f;
  const float p = sqrt(fmax(((xx - q) * (xx - q) + (yy - q) * (yy - q) + (zz - q) * (zz - q) + 2.0f * off) / 6.0f,
                            1e-20f));
  const float b00 = (xx - q) / p, b11 = (yy - q) / p, b22 = (zz - q) / p;
  const float b01 = xy / p, b02 = xz / p, b12 = yz / p;
  const float det = b00 * (b11 * b22 - b12 * b12) - b01 * (b01 * b22 - b12 * b02) + b02 * (b01 * b12 - b11 * b02);
  const float r = clamp(det / 2.0f, -1.0f, 1.0f);
  const float phi = acos(r) / 3.0f;
  e[0] = q + 2.0f * p * cos(phi);
  e[2] = q + 2.0f * p * cos(phi + 2.0943952f);
  e[1] = 3.0f * q - e[0] - e[2];
}

// x^y for x > 0 (every base here is at least 1e-10): far cheaper than pow, which also handles
// signs, zeros and infinities, on every device.
static inline float nimbrel_lod_pow(float x, float y) { return exp2(y * log2(x)); }

// Knud Thomsen's approximation of an ellipsoid's surface from its semi-axes.
static float nimbrel_lod_area(float s1, float s2, float s3) {
  const float p = 1.6075f;
  s1 = fmax(s1, 1e-5f);
  s2 = fmax(s2, 1e-5f);
  s3 = fmax(s3, 1e-5f);
  const float mean = (nimbrel_lod_pow(s1 * s2, p) + nimbrel_lod_pow(s1 * s3, p) + nimbrel_lod_pow(s2 * s3, p)) / 3.0f;
  return 12.566371f * nimbrel_lod_pow(fmax(mean, 1e-12f), 0.622084f);
}

// How much wider a node with an opacity above 1 draws.
static float nimbrel_lod_opacity_boost(float opacity) {
  if (!(opacity > 1.0f)) return 1.0f;
  return sqrt(fmax(2.7182817f * log(opacity) + 1.0f, 1.0f));
}

// The opacity a node's Splat carries: [0.0001, 1], and above 1 squeezed into [1, 2].
static float nimbrel_lod_stored_opacity(float opacity) {
  if (opacity <= 1.0f) return clamp(opacity, 0.0001f, 1.0f);
  return clamp(1.0f + 0.25f * (nimbrel_lod_opacity_boost(opacity) - 1.0f), 1.0f, 2.0f);
}

// A Splat as the eight words the pack copies (packed field by field: reading a struct through
// another type is not something the compiler has to keep).
static void nimbrel_lod_record(const Splat* splat, uint* words) {
  for (int k = 0; k < 3; ++k) words[k] = as_uint(splat->position[k]);
  words[3] = (uint)splat->color[0] | ((uint)splat->color[1] << 16);
  words[4] = (uint)splat->color[2] | ((uint)splat->color[3] << 16);
  words[5] = (uint)splat->covA[0] | ((uint)splat->covA[1] << 16);
  words[6] = (uint)splat->covA[2] | ((uint)splat->covB[0] << 16);
  words[7] = (uint)splat->covB[1] | ((uint)splat->covB[2] << 16);
}

// Deviations, feature size and weight from the node's covariance and opacity.
static void nimbrel_lod_fill_shape(LodWorkNode* n) {
  float e[3];
  nimbrel_lod_eigenvalues(n->cov, e);
  for (int k = 0; k < 3; ++k) n->sigma[k] = sqrt(fmax(e[k], 1e-8f));
  const float largest = fmax(n->sigma[0], fmax(n->sigma[1], n->sigma[2]));
  n->size = 2.0f * largest * nimbrel_lod_opacity_boost(n->opacity);
  n->weight = n->opacity * nimbrel_lod_area(n->sigma[0], n->sigma[1], n->sigma[2]);
}

kernel void lod_reduce_aabb_pass1(global const Splat* splats, global float4* partialMin,
                                  global float4* partialMax, uint n, local float4* lowest,
                                  local float4* highest) {
  const uint lid = (uint)get_local_id(0);
  const size_t i = get_global_id(0);
  float4 lo = (float4)(INFINITY);
  float4 hi = (float4)(-INFINITY);
  if (i < n) {
    const float p[3] = {splats[i].position[0], splats[i].position[1], splats[i].position[2]};
    if (isfinite(p[0])) lo.x = hi.x = p[0];
    if (isfinite(p[1])) lo.y = hi.y = p[1];
    if (isfinite(p[2])) lo.z = hi.z = p[2];
  }
  lowest[lid] = lo;
  highest[lid] = hi;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint half_ = (uint)get_local_size(0) / 2u; half_ > 0u; half_ /= 2u) {
    if (lid < half_) {
      lowest[lid] = fmin(lowest[lid], lowest[lid + half_]);
      highest[lid] = fmax(highest[lid], highest[lid + half_]);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0u) {
    partialMin[get_group_id(0)] = lowest[0];
    partialMax[get_group_id(0)] = highest[0];
  }
}

// One work-group of a power-of-two width; each work-item first folds every width-th block.
kernel void lod_reduce_aabb_pass2(global const float4* partialMin, global const float4* partialMax,
                                  global float4* bounds, uint blocks, local float4* lowest,
                                  local float4* highest) {
  const uint lid = (uint)get_local_id(0);
  const uint width = (uint)get_local_size(0);
  float4 lo = (float4)(INFINITY);
  float4 hi = (float4)(-INFINITY);
  for (uint b = lid; b < blocks; b += width) {
    lo = fmin(lo, partialMin[b]);
    hi = fmax(hi, partialMax[b]);
  }
  lowest[lid] = lo;
  highest[lid] = hi;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint half_ = width / 2u; half_ > 0u; half_ /= 2u) {
    if (lid < half_) {
      lowest[lid] = fmin(lowest[lid], lowest[lid + half_]);
      highest[lid] = fmax(highest[lid], highest[lid + half_]);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0u) {
    lo = lowest[0];
    hi = highest[0];
    // An axis without one finite position collapses to 0.
    if (!(lo.x <= hi.x)) lo.x = hi.x = 0.0f;
    if (!(lo.y <= hi.y)) lo.y = hi.y = 0.0f;
    if (!(lo.z <= hi.z)) lo.z = hi.z = 0.0f;
    lo.w = hi.w = 0.0f;
    bounds[0] = lo;
    bounds[1] = hi;
  }
}

// The 10 bits of v spread to every third bit.
static inline uint nimbrel_lod_spread_bits(uint v) {
  v &= 0x3FFu;
  v = (v | (v << 16)) & 0x030000FFu;
  v = (v | (v << 8)) & 0x0300F00Fu;
  v = (v | (v << 4)) & 0x030C30C3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

static inline uint nimbrel_lod_cell(float p, float lo, float scale) {
  if (!isfinite(p)) return 0u;
  const float cell = (p - lo) * scale;
  return (uint)clamp(cell, 0.0f, NIMBREL_LOD_AXIS_CELLS - 1.0f);
}

// Cubic cells (the scene's largest extent on every axis), so a key's neighbours are near in
// space whatever the scene's shape.
kernel void lod_compute_morton_from_splats(global const Splat* splats, global ulong* keys,
                                           global const float4* bounds, uint n) {
  const uint i = (uint)get_global_id(0);
  if (i >= n) return;
  const float4 lo = bounds[0];
  const float4 extent = bounds[1] - lo;
  const float largest = fmax(extent.x, fmax(extent.y, extent.z));
  const float scale = largest > 0.0f ? NIMBREL_LOD_AXIS_CELLS / largest : 0.0f;
  const uint x = nimbrel_lod_cell(splats[i].position[0], lo.x, scale);
  const uint y = nimbrel_lod_cell(splats[i].position[1], lo.y, scale);
  const uint z = nimbrel_lod_cell(splats[i].position[2], lo.z, scale);
  const uint key = nimbrel_lod_spread_bits(x) | (nimbrel_lod_spread_bits(y) << 1) | (nimbrel_lod_spread_bits(z) << 2);
  keys[i] = ((ulong)i << 32) | (ulong)key;
}

kernel void lod_build_sorted_leaves(global const Splat* splats, global LodWorkNode* nodes,
                                    global const ulong* sortedKeys, uint n) {
  const uint j = (uint)get_global_id(0);
  if (j >= n) return;
  const uint s = (uint)(sortedKeys[j] >> 32);
  const Splat splat = splats[s];
  LodWorkNode leaf;
  for (int k = 0; k < 3; ++k) {
    leaf.center[k] = splat.position[k];
    leaf.color[k] = nimbrel_lod_half(splat.color[k]);
  }
  leaf.opacity = fmax(nimbrel_lod_half(splat.color[3]), 0.0001f);
  leaf.cov[0] = fmax(nimbrel_lod_half(splat.covA[0]), 0.0f);
  leaf.cov[1] = nimbrel_lod_half(splat.covA[1]);
  leaf.cov[2] = nimbrel_lod_half(splat.covA[2]);
  leaf.cov[3] = fmax(nimbrel_lod_half(splat.covB[0]), 0.0f);
  leaf.cov[4] = nimbrel_lod_half(splat.covB[1]);
  leaf.cov[5] = fmax(nimbrel_lod_half(splat.covB[2]), 0.0f);
  nimbrel_lod_fill_shape(&leaf);
  leaf.sourceIndex = s;
  leaf.reserved = 0u;
  nimbrel_lod_record(&splat, leaf.record);
  nodes[j] = leaf;
}

// `children` and `parents` are the one node work buffer; the levels start at the given nodes.
kernel void lod_merge_level(global const LodWorkNode* children, global LodWorkNode* parents,
                            uint childCount, uint childOffset, uint parentOffset) {
  const uint j = (uint)get_global_id(0);
  const uint first = j * NIMBREL_LOD_FAN_IN;
  if (first >= childCount) return;
  const uint count = min(NIMBREL_LOD_FAN_IN, childCount - first);
  global const LodWorkNode* group = children + childOffset + first;

  float total = 0.0f;
  for (uint c = 0; c < count; ++c) total += group[c].weight;
  total = fmax(total, 1e-12f);

  LodWorkNode parent;
  for (int k = 0; k < 3; ++k) parent.center[k] = parent.color[k] = 0.0f;
  for (int k = 0; k < 6; ++k) parent.cov[k] = 0.0f;
  for (uint c = 0; c < count; ++c) {
    const float u = group[c].weight / total;
    for (int k = 0; k < 3; ++k) {
      parent.center[k] += u * group[c].center[k];
      parent.color[k] += u * group[c].color[k];
    }
  }
  for (uint c = 0; c < count; ++c) {
    const float u = group[c].weight / total;
    const float dx = group[c].center[0] - parent.center[0];
    const float dy = group[c].center[1] - parent.center[1];
    const float dz = group[c].center[2] - parent.center[2];
    parent.cov[0] += u * (group[c].cov[0] + dx * dx);
    parent.cov[1] += u * (group[c].cov[1] + dx * dy);
    parent.cov[2] += u * (group[c].cov[2] + dx * dz);
    parent.cov[3] += u * (group[c].cov[3] + dy * dy);
    parent.cov[4] += u * (group[c].cov[4] + dy * dz);
    parent.cov[5] += u * (group[c].cov[5] + dz * dz);
  }
  const float sx = fmax(sqrt(fmax(parent.cov[0], 1e-8f)), 1e-5f);
  const float sy = fmax(sqrt(fmax(parent.cov[3], 1e-8f)), 1e-5f);
  const float sz = fmax(sqrt(fmax(parent.cov[5], 1e-8f)), 1e-5f);
  const float area = fmax(nimbrel_lod_area(sx, sy, sz), 1e-8f);
  parent.opacity = clamp(total / area, 0.0001f, 1000.0f);
  nimbrel_lod_fill_shape(&parent);
  parent.sourceIndex = 0xFFFFFFFFu;
  parent.reserved = 0u;

  Splat out;
  for (int k = 0; k < 3; ++k) {
    out.position[k] = parent.center[k];
    out.color[k] = nimbrel_lod_to_half(parent.color[k]);
    out.covA[k] = nimbrel_lod_to_half(parent.cov[k]);
  }
  out.color[3] = nimbrel_lod_to_half(nimbrel_lod_stored_opacity(parent.opacity));
  out.covB[0] = nimbrel_lod_to_half(parent.cov[3]);
  out.covB[1] = nimbrel_lod_to_half(parent.cov[4]);
  out.covB[2] = nimbrel_lod_to_half(parent.cov[5]);
  nimbrel_lod_record(&out, parent.record);
  parents[parentOffset + j] = parent;
}

kernel void lod_pack_bfs(global const LodWorkNode* nodes, global uint* outSplats,
                         global CompactLodNode* outNodes, global const LodLevelInfo* levels,
                         uint levelCount, uint total) {
  const uint t = (uint)get_global_id(0);
  if (t >= total) return;
  uint level = 0u;
  while (level + 1u < levelCount &&
         !(t >= levels[level].srcOffset && t - levels[level].srcOffset < levels[level].count)) {
    ++level;
  }
  const uint j = t - levels[level].srcOffset;
  const uint position = levels[level].bfsOffset + j;
  global const LodWorkNode* node = nodes + t;
  for (int k = 0; k < 8; ++k) outSplats[(ulong)position * 8u + (ulong)k] = node->record[k];

  CompactLodNode packed;
  packed.centerXHalf = nimbrel_lod_to_half(node->center[0]);
  packed.centerYHalf = nimbrel_lod_to_half(node->center[1]);
  packed.centerZHalf = nimbrel_lod_to_half(node->center[2]);
  packed.sizeHalf = nimbrel_lod_to_half(fmax(node->size, 0.0001f));
  packed.reserved = 0;
  packed.childCount = 0;
  packed.childStart = 0u;
  if (level + 1u < levelCount) {
    const uint first = j * NIMBREL_LOD_FAN_IN;
    packed.childStart = levels[level + 1u].bfsOffset + first;
    packed.childCount = (ushort)min(NIMBREL_LOD_FAN_IN, levels[level + 1u].count - first);
  }
  outNodes[position] = packed;
}
