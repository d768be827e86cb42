// The GPU LOD cut: breadth-first expansion of the packed LOD tree from its root, one wave per
// tree level, under a budget of selected nodes.
//
//   lod_traverse_reset:            the root alone in frontier A; counters and flags cleared.
//   lod_traverse_prepare_indirect: the expand wave's work-group count for the current frontier
//                                  (x, 1, 1), or no groups once the traversal is done.
//   lod_traverse_expand_wave:      each frontier node joins the selection, or refines: children
//                                  that need no further refinement join the selection at once,
//                                  the others go to the next frontier.
//   lod_traverse_finalize_iter:    the next frontier becomes the current one; done when it is empty.
//
// The state buffer holds the five words the host reads (frontier count, next frontier count,
// selected count, overflow, done) and a sixth the kernels keep for themselves: the size the cut
// has if every frontier node were selected as it stands. A refinement of a node with k children
// grows that size by k - 1 and is taken only when the grown size stays within the budget, so the
// cut never exceeds it however the waves' threads interleave, and the budget goes to the nodes
// of the upper levels first. The rule is the CPU cut's: a node is refined while it is no leaf,
// its priority exceeds the pixel threshold and the budget allows.

#define NIMBREL_CUT_FRONTIER 0
#define NIMBREL_CUT_NEXT 1
#define NIMBREL_CUT_SELECTED 2
#define NIMBREL_CUT_OVERFLOW 3
#define NIMBREL_CUT_DONE 4
#define NIMBREL_CUT_SIZE 5

// Passed by value; 36 bytes, the C++ side's LodTraverseParams.
typedef struct {
  float eye[3];
  float lodQualityMultiplier;
  float pixelScale;
  uint splatCount;
  uint budget;
  uint frontierCapacity;
  uint selectedCapacity;
} LodTraverseParams;

// size x scale / distance, computed as the CPU cut does it, term by term in single precision:
// a fused multiply-add would move nodes near the threshold to the other side.
static float nimbrel_cut_priority(global const CompactLodNode* node, const LodTraverseParams* params) {
#pragma OPENCL FP_CONTRACT OFF
  const float cx = as_float(nimbrel_float_bits_from_half_bits((uint)node->centerXHalf));
  const float cy = as_float(nimbrel_float_bits_from_half_bits((uint)node->centerYHalf));
  const float cz = as_float(nimbrel_float_bits_from_half_bits((uint)node->centerZHalf));
  const float size = as_float(nimbrel_float_bits_from_half_bits((uint)node->sizeHalf));
  const float dx = cx - params->eye[0];
  const float dy = cy - params->eye[1];
  const float dz = cz - params->eye[2];
  const float xx = dx * dx;
  const float yy = dy * dy;
  const float zz = dz * dz;
  const float d2 = xx + yy + zz + 1e-12f;
  const float scaled = size * params->lodQualityMultiplier;
  return scaled / sqrt(d2);
}

static inline uint nimbrel_cut_limit(const LodTraverseParams* params) {
  return min(params->budget, params->selectedCapacity);
}

// Whether the node is selected as it stands (a leaf, or small enough from the eye).
static inline bool nimbrel_cut_stops(global const CompactLodNode* node, const LodTraverseParams* params) {
  return node->childCount == 0 || !(nimbrel_cut_priority(node, params) > params->pixelScale);
}

// Grows the cut by `extra` nodes when it stays within the limit.
static bool nimbrel_cut_reserve(global uint* state, uint extra, uint limit) {
  if (extra == 0u) return true;
  volatile global uint* size = (volatile global uint*)&state[NIMBREL_CUT_SIZE];
  uint seen = *size;
  for (;;) {
    if (seen > limit || extra > limit - seen) return false;
    const uint before = atomic_cmpxchg(size, seen, seen + extra);
    if (before == seen) return true;
    seen = before;
  }
}

static void nimbrel_cut_select(global uint* selected, global uint* state, uint node, uint capacity) {
  const uint at = atomic_inc(&state[NIMBREL_CUT_SELECTED]);
  if (at < capacity) {
    selected[at] = node;
  } else {
    atomic_dec(&state[NIMBREL_CUT_SELECTED]);
    atomic_or(&state[NIMBREL_CUT_OVERFLOW], 1u);
  }
}

kernel void lod_traverse_reset(global uint* state, global uint* frontier, LodTraverseParams params) {
  if (get_global_id(0) != 0) return;
  frontier[0] = 0u;
  state[NIMBREL_CUT_FRONTIER] = 1u;
  state[NIMBREL_CUT_NEXT] = 0u;
  state[NIMBREL_CUT_SELECTED] = 0u;
  state[NIMBREL_CUT_OVERFLOW] = 0u;
  state[NIMBREL_CUT_DONE] = 0u;
  state[NIMBREL_CUT_SIZE] = 1u;
}

kernel void lod_traverse_prepare_indirect(global const uint* state, global uint* arguments, uint width) {
  if (get_global_id(0) != 0) return;
  const uint count = state[NIMBREL_CUT_DONE] != 0u ? 0u : state[NIMBREL_CUT_FRONTIER];
  const uint group = max(width, 1u);
  arguments[0] = count / group + (count % group != 0u ? 1u : 0u);
  arguments[1] = 1u;
  arguments[2] = 1u;
}

kernel void lod_traverse_expand_wave(global const CompactLodNode* nodes, global const uint* current,
                                     global uint* next, global uint* selected, global uint* state,
                                     LodTraverseParams params) {
  const uint k = (uint)get_global_id(0);
  if (k >= state[NIMBREL_CUT_FRONTIER]) return;
  const uint n = current[k];
  if (n >= params.splatCount) {
    atomic_or(&state[NIMBREL_CUT_OVERFLOW], 1u);
    return;
  }
  global const CompactLodNode* node = &nodes[n];
  const uint limit = nimbrel_cut_limit(&params);
  if (nimbrel_cut_stops(node, &params) || !nimbrel_cut_reserve(state, (uint)node->childCount - 1u, limit)) {
    nimbrel_cut_select(selected, state, n, params.selectedCapacity);
    return;
  }
  // Children past the node count are dropped, as the CPU cut drops them.
  const ulong first = (ulong)node->childStart;
  const ulong end = min(first + (ulong)node->childCount, (ulong)params.splatCount);
  uint refine = 0u;
  for (ulong c = first; c < end; ++c) {
    if (!nimbrel_cut_stops(&nodes[c], &params)) ++refine;
  }
  uint at = 0u;
  if (refine > 0u) {
    at = atomic_add(&state[NIMBREL_CUT_NEXT], refine);
    if (at > params.frontierCapacity || refine > params.frontierCapacity - at) {
      atomic_sub(&state[NIMBREL_CUT_NEXT], refine);
      atomic_or(&state[NIMBREL_CUT_OVERFLOW], 1u);
      return;
    }
  }
  for (ulong c = first; c < end; ++c) {
    if (nimbrel_cut_stops(&nodes[c], &params)) {
      nimbrel_cut_select(selected, state, (uint)c, params.selectedCapacity);
    } else {
      next[at++] = (uint)c;
    }
  }
}

kernel void lod_traverse_finalize_iter(global uint* state, LodTraverseParams params) {
  if (get_global_id(0) != 0) return;
  if (state[NIMBREL_CUT_DONE] != 0u) return;
  const uint next = state[NIMBREL_CUT_NEXT];
  state[NIMBREL_CUT_FRONTIER] = next;
  state[NIMBREL_CUT_NEXT] = 0u;
  if (next == 0u) state[NIMBREL_CUT_DONE] = 1u;
}
