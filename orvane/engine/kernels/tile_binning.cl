// Tile binning: the overlap test, pair emission, the pair sorts (bitonic and 4-bit radix), the
// tile index build and the direct per-tile lists. The overlap test is tile_overlap.cpp's, operation
// for operation, so every path (and the host rebuild) yields the same lists.

// Natural logarithm from +, -, *, / and frexp only (fdlibm's logf), written identically in
// tile_overlap.cpp: the overlap threshold must not depend on a library's log.
static float orvane_overlap_log(float x) {
  if (isnan(x) || x < 0.0f) return NAN;
  if (x == 0.0f) return -INFINITY;
  if (isinf(x)) return x;
  int e = 0;
  float m = frexp(x, &e);  // x = m 2^e, m in [0.5, 1)
  if (m < 0.70710678f) {
    m = m * 2.0f;
    e = e - 1;
  }
  const float f = m - 1.0f;
  const float s = f / (2.0f + f);
  const float z = s * s;
  const float w = z * z;
  const float t1 = w * (0.40000972152f + w * 0.24279078841f);
  const float t2 = z * (0.66666662693f + w * 0.28498786688f);
  const float r = t2 + t1;
  const float hfsq = 0.5f * f * f;
  const float k = (float)e;
  return k * 6.9313812256e-01f - ((hfsq - (s * (hfsq + r) + k * 9.0580006145e-06f)) - f);
}

static float orvane_clamp01(float v) { return v < 0.0f ? 0.0f : (1.0f < v ? 1.0f : v); }

// The tile box of a record; 0 when the record has no tiles.
static int orvane_tile_box(const ProjectedSplatGpu* r, uint tilesX, uint tilesY, uint box[4]) {
  const float cx = r->centre[0], cy = r->centre[1], ex = r->extent[0], ey = r->extent[1];
  if (!isfinite(cx) || !isfinite(cy) || !isfinite(ex) || !isfinite(ey)) return 0;
  if (tilesX == 0u || tilesY == 0u) return 0;
  const float perPixel = 1.0f / (float)ORVANE_TILE_SIZE;  // exact: the side is a power of two
  const float x0 = fmax(floor((cx - ex) * perPixel), 0.0f);
  const float y0 = fmax(floor((cy - ey) * perPixel), 0.0f);
  const float x1 = fmin(floor((cx + ex) * perPixel), (float)(tilesX - 1u));
  const float y1 = fmin(floor((cy + ey) * perPixel), (float)(tilesY - 1u));
  if (x1 < x0 || y1 < y0) return 0;
  box[0] = (uint)x0, box[1] = (uint)y0, box[2] = (uint)x1, box[3] = (uint)y1;
  return 1;
}

static int orvane_tile_taken(const ProjectedSplatGpu* r, float threshold, uint tx, uint ty) {
  const float cx = r->centre[0], cy = r->centre[1];
  const float a = r->conic[0], b = r->conic[1], c = r->conic[2];
  const float side = (float)ORVANE_TILE_SIZE;
  const float X = side * (float)tx, Y = side * (float)ty;
  const int outY = cy > Y + side || cy < Y;
  const int outX = cx > X + side || cx < X;
  if (!outX && !outY) return 1;
  float ey0, sy, ex0, sx;
  if (cy < Y) ey0 = Y, sy = side;
  else ey0 = Y + side, sy = -side;
  if (cx < X) ex0 = X, sx = side;
  else ex0 = X + side, sx = -side;
  const float dx0 = cx - ex0, dy0 = cy - ey0;
  float t = 0.0f, s = 0.0f;
  if (outY && fabs(a * sx * sx) > 1e-20f) t = orvane_clamp01((a * sx * dx0 + b * sx * dy0) / (a * sx * sx));
  if (outX && fabs(c * sy * sy) > 1e-20f) s = orvane_clamp01((b * sy * dx0 + c * sy * dy0) / (c * sy * sy));
  const float dx = cx - (ex0 + t * sx), dy = cy - (ey0 + s * sy);
  const float power = 0.5f * (a * dx * dx + c * dy * dy) + b * dx * dy;
  return power <= threshold;  // a NaN power is not taken
}

static uint orvane_tiles_x(__global const StepUniforms* u) {
  return (u->width + ORVANE_TILE_SIZE - 1u) / ORVANE_TILE_SIZE;
}
static uint orvane_tiles_y(__global const StepUniforms* u) {
  return (u->height + ORVANE_TILE_SIZE - 1u) / ORVANE_TILE_SIZE;
}

// Every intersection of record p takes one index from the counter; pairs below the capacity are
// written. Each record reserves its run with one atomic add, and a run that carries the 32-bit
// counter past its top raises pairCounter[1], so the host never trusts a wrapped count.
__kernel void orvane_emit_tile_intersections(__global const ProjectedSplatGpu* projected,
                                             __global TilePairGpu* pairs,
                                             __global uint* pairCounter,
                                             __global const StepUniforms* uniforms) {
  const uint p = get_global_id(0);
  if (p >= uniforms->visibleCount) return;
  const ProjectedSplatGpu r = projected[p];
  const uint tilesX = orvane_tiles_x(uniforms), tilesY = orvane_tiles_y(uniforms);
  uint box[4];
  if (!orvane_tile_box(&r, tilesX, tilesY, box)) return;
  const float threshold = orvane_overlap_log(255.0f * r.opacity);
  uint count = 0u;
  for (uint ty = box[1]; ty <= box[3]; ++ty)
    for (uint tx = box[0]; tx <= box[2]; ++tx) count += (uint)orvane_tile_taken(&r, threshold, tx, ty);
  if (count == 0u) return;
  const uint base = atomic_add(&pairCounter[0], count);
  if (base + count < base) atomic_or(&pairCounter[1], 1u);
  const ulong capacity = uniforms->tilePairCapacity;
  ulong index = base;
  for (uint ty = box[1]; ty <= box[3] && index < capacity; ++ty)
    for (uint tx = box[0]; tx <= box[2] && index < capacity; ++tx)
      if (orvane_tile_taken(&r, threshold, tx, ty)) {
        TilePairGpu pair;
        pair.tile = tx + ty * tilesX;
        pair.position = p;
        pairs[index] = pair;
        ++index;
      }
}

static int orvane_pair_less(TilePairGpu a, TilePairGpu b) {
  return a.tile != b.tile ? a.tile < b.tile : a.position < b.position;
}

// Pairs E .. padded-1 become fillers that sort after every real pair.
__kernel void orvane_pad_tile_pairs_for_sort(__global TilePairGpu* pairs,
                                             const BitonicSortParams params) {
  const uint i = get_global_id(0);
  if (i >= params.count - params.validCount) return;
  TilePairGpu filler;
  filler.tile = 0xFFFFFFFFu;
  filler.position = 0xFFFFFFFFu;
  pairs[params.validCount + i] = filler;
}

__kernel void orvane_sort_tile_pairs_bitonic(__global TilePairGpu* pairs,
                                             const BitonicSortParams params) {
  const uint i = get_global_id(0);
  if (i >= params.count) return;
  const uint partner = i ^ params.compareDistance;
  if (partner <= i || partner >= params.count) return;
  const TilePairGpu a = pairs[i];
  const TilePairGpu b = pairs[partner];
  const int ascending = (i & params.blockSize) == 0u;
  if (ascending ? orvane_pair_less(b, a) : orvane_pair_less(a, b)) {
    pairs[i] = b;
    pairs[partner] = a;
  }
}

// Radix sort of the pairs by (tile << bV) | position, ORVANE_RADIX_BITS a pass, in blocks of
// ORVANE_RADIX_BLOCK pairs with ORVANE_RADIX_GROUP work-items each (ORVANE_RADIX_ITEM_PAIRS
// consecutive pairs per item; the sizes are in the shared records). The histogram holds, digit by
// digit, one counter per block: histogram[digit * blocks + block], so one running sum over it
// gives every block's output offset for every digit.

static uint orvane_radix_digit(TilePairGpu pair, RadixSortParams params) {
  const uint key = params.positionBits >= 32u ? pair.position
                                              : (pair.tile << params.positionBits) | pair.position;
  return (key >> params.shift) & (ORVANE_RADIX_DIGITS - 1u);
}

static uint orvane_radix_blocks(RadixSortParams params) {
  return (params.pairCount + ORVANE_RADIX_BLOCK - 1u) / ORVANE_RADIX_BLOCK;
}

__kernel void orvane_count_tile_pairs_radix(__global const TilePairGpu* source,
                                            __global uint* histogram,
                                            const RadixSortParams params) {
  __local uint counts[ORVANE_RADIX_DIGITS];
  const uint lid = get_local_id(0), block = get_group_id(0);
  const uint blocks = orvane_radix_blocks(params);
  if (lid < ORVANE_RADIX_DIGITS) counts[lid] = 0u;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint k = 0u; k < ORVANE_RADIX_ITEM_PAIRS; ++k) {
    const uint i = block * ORVANE_RADIX_BLOCK + lid * ORVANE_RADIX_ITEM_PAIRS + k;
    if (i < params.pairCount) atomic_inc(&counts[orvane_radix_digit(source[i], params)]);
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid < ORVANE_RADIX_DIGITS && block < blocks) histogram[lid * blocks + block] = counts[lid];
}

// One work-item: the counts become exclusive offsets, all blocks' digit 0 first, then digit 1, ...
__kernel void orvane_scan_tile_pair_radix_counts(__global uint* histogram,
                                                 const RadixSortParams params) {
  if (get_global_id(0) != 0u) return;
  const uint total = ORVANE_RADIX_DIGITS * orvane_radix_blocks(params);
  uint running = 0u;
  for (uint i = 0u; i < total; ++i) {
    const uint count = histogram[i];
    histogram[i] = running;
    running += count;
  }
}

// Stable scatter: each item's rank among the block's pairs of the same digit is the number of such
// pairs held by the items before it, plus those before it in its own run.
__kernel void orvane_scatter_tile_pairs_radix(__global const TilePairGpu* source,
                                              __global TilePairGpu* destination,
                                              __global const uint* histogram,
                                              const RadixSortParams params) {
  __local uint ranks[ORVANE_RADIX_DIGITS * ORVANE_RADIX_GROUP];
  const uint lid = get_local_id(0), block = get_group_id(0);
  const uint blocks = orvane_radix_blocks(params);
  for (uint d = 0u; d < ORVANE_RADIX_DIGITS; ++d) ranks[d * ORVANE_RADIX_GROUP + lid] = 0u;
  TilePairGpu mine[ORVANE_RADIX_ITEM_PAIRS];
  uint digits[ORVANE_RADIX_ITEM_PAIRS];
  for (uint k = 0u; k < ORVANE_RADIX_ITEM_PAIRS; ++k) {
    const uint i = block * ORVANE_RADIX_BLOCK + lid * ORVANE_RADIX_ITEM_PAIRS + k;
    digits[k] = ORVANE_RADIX_DIGITS;  // no pair
    if (i < params.pairCount) {
      mine[k] = source[i];
      digits[k] = orvane_radix_digit(mine[k], params);
      ranks[digits[k] * ORVANE_RADIX_GROUP + lid] += 1u;
    }
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid < ORVANE_RADIX_DIGITS) {
    uint running = 0u;
    for (uint t = 0u; t < ORVANE_RADIX_GROUP; ++t) {
      const uint count = ranks[lid * ORVANE_RADIX_GROUP + t];
      ranks[lid * ORVANE_RADIX_GROUP + t] = running;
      running += count;
    }
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  if (block >= blocks) return;
  for (uint k = 0u; k < ORVANE_RADIX_ITEM_PAIRS; ++k) {
    if (digits[k] == ORVANE_RADIX_DIGITS) continue;
    const uint slot = digits[k] * ORVANE_RADIX_GROUP + lid;
    destination[histogram[digits[k] * blocks + block] + ranks[slot]] = mine[k];
    ranks[slot] += 1u;
  }
}

// First index in the sorted pairs whose tile is >= tile.
static uint orvane_lower_bound_tile(__global const TilePairGpu* pairs, uint count, uint tile) {
  uint lo = 0u, hi = count;
  while (lo < hi) {
    const uint mid = lo + (hi - lo) / 2u;
    if (pairs[mid].tile < tile) lo = mid + 1u;
    else hi = mid;
  }
  return lo;
}

// Item i < count copies pair i's position; item i < T writes tile i's range (empty when the tile
// has no pair), so the host need not clear either buffer.
__kernel void orvane_build_tile_indices(__global const TilePairGpu* pairs,
                                        __global uint* entries, __global TileRange* ranges,
                                        __global const StepUniforms* uniforms) {
  const uint i = get_global_id(0);
  const uint count = uniforms->tilePairCount;
  const uint tiles = orvane_tiles_x(uniforms) * orvane_tiles_y(uniforms);
  if (i < count) entries[i] = pairs[i].position;
  if (i < tiles) {
    TileRange range;
    range.start = orvane_lower_bound_tile(pairs, count, i);
    range.end = orvane_lower_bound_tile(pairs, count, i + 1u);
    ranges[i] = range;
  }
}

// One item per tile: its list, in increasing position, in a region of V entries of its own.
__kernel void orvane_build_tile_lists_direct(__global const ProjectedSplatGpu* projected,
                                             __global uint* entries, __global TileRange* ranges,
                                             __global const StepUniforms* uniforms) {
  const uint tile = get_global_id(0);
  const uint tilesX = orvane_tiles_x(uniforms), tilesY = orvane_tiles_y(uniforms);
  if (tile >= tilesX * tilesY) return;
  const uint tx = tile % tilesX, ty = tile / tilesX;
  const uint visible = uniforms->visibleCount;
  const uint start = tile * visible;  // V T fits the direct-list limit, far below 2^32
  uint end = start;
  for (uint p = 0u; p < visible; ++p) {
    const ProjectedSplatGpu r = projected[p];
    uint box[4];
    if (!orvane_tile_box(&r, tilesX, tilesY, box)) continue;
    if (tx < box[0] || tx > box[2] || ty < box[1] || ty > box[3]) continue;
    if (orvane_tile_taken(&r, orvane_overlap_log(255.0f * r.opacity), tx, ty)) entries[end++] = p;
  }
  TileRange range;
  range.start = start;
  range.end = end;
  ranges[tile] = range;
}
