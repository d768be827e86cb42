// Stable LSD radix sort passes over 8-byte records whose key is the record read as a
// little-endian 64-bit word: the depth of a DepthIndex (its low word, shifts 0 .. 24), a
// 32-bit key followed by an index, or a whole 64-bit key (shifts 0 .. 56). One pass sorts by
// the 8 bits at `shift`; a block of 256 records is one work-group of 256 work-items.
//
//   radix_histogram_block: 256 digit counts per block, hist[block * 256 + digit].
//   radix_scan_bins:       one work-group; offsets[block * 256 + digit] = where the block's
//                          first record with that digit goes.
//   radix_scatter_stable:  every record to its place, equal digits keeping their order.

#define NIMBREL_RADIX_BLOCK 256u

static inline uint nimbrel_radix_digit(ulong key, uint shift) { return (uint)(key >> shift) & 0xFFu; }

kernel void radix_histogram_block(global const ulong* source, global uint* hist, uint shift,
                                  uint n, local uint* bins) {
  const uint lid = (uint)get_local_id(0);
  const uint block = (uint)get_group_id(0);
  bins[lid] = 0u;
  barrier(CLK_LOCAL_MEM_FENCE);
  const ulong i = (ulong)block * NIMBREL_RADIX_BLOCK + lid;
  if (i < n) atomic_inc(&bins[nimbrel_radix_digit(source[i], shift)]);
  barrier(CLK_LOCAL_MEM_FENCE);
  hist[(ulong)block * NIMBREL_RADIX_BLOCK + lid] = bins[lid];
}

kernel void radix_scan_bins(global const uint* hist, global uint* offsets, uint blocks,
                            local uint* totals) {
  const uint digit = (uint)get_local_id(0);
  uint running = 0u;
  for (uint b = 0; b < blocks; ++b) {
    const ulong at = (ulong)b * NIMBREL_RADIX_BLOCK + digit;
    offsets[at] = running;
    running += hist[at];
  }
  totals[digit] = running;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (digit == 0u) {
    uint sum = 0u;
    for (uint d = 0; d < NIMBREL_RADIX_BLOCK; ++d) {
      const uint count = totals[d];
      totals[d] = sum;
      sum += count;
    }
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  const uint base = totals[digit];
  for (uint b = 0; b < blocks; ++b) offsets[(ulong)b * NIMBREL_RADIX_BLOCK + digit] += base;
}

kernel void radix_scatter_stable(global const ulong* source, global ulong* destination,
                                 global const uint* offsets, uint shift, uint n,
                                 local uint* next) {
  local uint target[NIMBREL_RADIX_BLOCK];
  const uint lid = (uint)get_local_id(0);
  const ulong first = (ulong)get_group_id(0) * NIMBREL_RADIX_BLOCK;
  next[lid] = offsets[first + lid];
  barrier(CLK_LOCAL_MEM_FENCE);
  // One work-item ranks the block in order, which is what keeps equal digits stable.
  if (lid == 0u) {
    const ulong left = (ulong)n - first;
    const uint valid = left < NIMBREL_RADIX_BLOCK ? (uint)left : NIMBREL_RADIX_BLOCK;
    for (uint j = 0; j < valid; ++j) target[j] = next[nimbrel_radix_digit(source[first + j], shift)]++;
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  if (first + lid < n) destination[target[lid]] = source[first + lid];
}

// Bitwise complement of n keys in place: a descending sort is an ascending sort of the
// complements.
kernel void uint64_complement(global ulong* keys, uint n) {
  const uint i = (uint)get_global_id(0);
  if (i >= n) return;
  keys[i] = ~keys[i];
}
