// Depth order of the visible records: Batcher's bitonic network over a power-of-two count, in the
// host sort's order (ascending depth, equal depths by splat index, a NaN depth after every number).

static int orvane_depth_less(const ProjectedSplatGpu* a, const ProjectedSplatGpu* b) {
  const int aNan = isnan(a->depth), bNan = isnan(b->depth);
  if (aNan != bNan) return bNan;
  if (!aNan && a->depth != b->depth) return a->depth < b->depth;
  return a->index < b->index;
}

// Records V .. n-1 become fillers that sort after every real record (NaN depth, largest index).
__kernel void orvane_pad_projected_for_sort(__global ProjectedSplatGpu* projected,
                                            __global const StepUniforms* uniforms) {
  const uint i = get_global_id(0);
  const uint visible = uniforms->visibleCount;
  if (i >= uniforms->sortCount - visible) return;
  ProjectedSplatGpu filler;
  filler.centre[0] = filler.centre[1] = 0.0f;
  filler.conic[0] = filler.conic[1] = filler.conic[2] = 0.0f;
  filler.opacity = 0.0f;
  filler.color[0] = filler.color[1] = filler.color[2] = 0.0f;
  filler.depth = NAN;
  filler.extent[0] = filler.extent[1] = 0.0f;
  filler.visible = 0u;
  filler.index = 0xFFFFFFFFu;
  filler.reserved[0] = filler.reserved[1] = 0u;
  projected[visible + i] = filler;
}

// One compare-exchange pass (block size k, distance j): element i and its partner i ^ j, ascending
// where i & k is 0, descending elsewhere.
__kernel void orvane_sort_projected_bitonic(__global ProjectedSplatGpu* projected,
                                            const BitonicSortParams params) {
  const uint i = get_global_id(0);
  if (i >= params.count) return;
  const uint partner = i ^ params.compareDistance;
  if (partner <= i || partner >= params.count) return;
  ProjectedSplatGpu a = projected[i];
  ProjectedSplatGpu b = projected[partner];
  const int ascending = (i & params.blockSize) == 0u;
  const int swap = ascending ? orvane_depth_less(&b, &a) : orvane_depth_less(&a, &b);
  if (swap) {
    projected[i] = b;
    projected[partner] = a;
  }
}
