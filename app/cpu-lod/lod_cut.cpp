/*
 * Selects a view-dependent cut through a tree of nodes: starting at the root, it keeps replacing
 * the node with the highest size-over-distance priority by its children until nodes fall to the
 * threshold, have no children or no longer fit the limit. Both selectors write node indices to the
 * caller's array and return how many they wrote. The plain one takes child indices as they are;
 * the paged one maps them through a page table and also reports the chunks it wanted. Each keeps
 * its heap in per-thread scratch, which it grows and resets before the first push. A separate
 * check tells whether a directly indexed tree has sound child links.
 */
#include "app/cpu-lod/lod_cut.h"

#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "app/cpu-lod/tiny_lod_tree.h"

namespace nimbrel {
namespace {

constexpr std::uint32_t kUnrepresentableBudget = 4294967040u;  // budget + 256 wraps to 0

// A max-heap of (priority, node) entries; equal priorities never swap. Each entry keeps its
// priority beside its node, so a step of a sift reads one place: the sift through a heap of
// hundreds of thousands of entries is most of a cut's time, and it is bound by memory reads.
struct Heap {
  struct Entry {
    float priority;
    std::uint32_t node;
  };
  std::vector<Entry> entries;
  std::size_t size = 0;

  // Only ever enlarges the storage and leaves `size` alone, so a caller must reset `size` itself.
  // False means the memory could not be had.
  bool grow(std::size_t capacity) {
    try {
      if (entries.size() < capacity) entries.resize(capacity);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The node that pops next, or none.
  const std::uint32_t* top() const { return size > 0 ? &entries[0].node : nullptr; }

  // Moves smaller parents down into the gap and writes the new entry once. With 9, 5, 7 stored,
  // pushing 8 starts at slot 3, moves the 5 down from slot 1, stops under the 9 and lands in slot
  // 1. Nothing checks the capacity here: the caller must have grown the heap far enough.
  void push(float p, std::uint32_t n) {
    Entry* e = entries.data();
    std::size_t i = size++;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(p > e[parent].priority)) break;
      e[i] = e[parent];
      i = parent;
    }
    e[i] = {p, n};
  }

  // Needs a heap that is not empty. The last entry is taken out and sinks from the root, with
  // larger children moving up past it.
  void pop(float& p, std::uint32_t& n) {
    Entry* e = entries.data();
    p = e[0].priority;
    n = e[0].node;
    --size;
    if (size == 0) return;
    const Entry moving = e[size];
    std::size_t i = 0;
    for (;;) {
      const std::size_t left = 2 * i + 1, right = left + 1;
      std::size_t pick = i;
      float best = moving.priority;
      if (left < size && e[left].priority > best) {
        pick = left;
        best = e[left].priority;
      }
      // `best` is already the larger of the moving entry and the left child, so the right child
      // must beat both; on a tie the left one moves up.
      if (right < size && e[right].priority > best) pick = right;
      if (pick == i) break;
      e[i] = e[pick];
      i = pick;
    }
    e[i] = moving;
  }
};

// A chunk counts as reported in the current cut when its mark equals `generation`, so raising the
// generation forgets all marks without touching them.
struct PagedScratch {
  Heap heap;
  std::vector<std::uint32_t> marks;
  std::uint32_t generation = 0;
};

thread_local Heap plainScratch;
thread_local PagedScratch pagedScratch;

// Every half widened once: four conversions per visited node are the cut's main cost otherwise.
const std::vector<float>& halfTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (std::uint32_t h = 0; h < 65536; ++h) t[h] = tinyLodHalfToFloat(static_cast<std::uint16_t>(h));
    return t;
  }();
  return table;
}

float priorityOf(const LodCutNode& n, float ex, float ey, float ez, float lodScale) {
  const float* widen = halfTable().data();
  const float dx = widen[n.center_x_half] - ex;
  const float dy = widen[n.center_y_half] - ey;
  const float dz = widen[n.center_z_half] - ez;
  // The small term keeps the divisor at about 1e-6 or more when the eye sits on the centre. Size 2
  // at distance 10 with a scale of 500 gives 100.
  return widen[n.size_half] * lodScale / std::sqrt(dx * dx + dy * dy + dz * dz + 1e-12f);
}

}  // namespace
}  // namespace nimbrel

using nimbrel::Heap;
using nimbrel::priorityOf;

extern "C" int32_t lod_cut_select(const LodCutNode* nodes, int32_t node_count, uint32_t budget, uint32_t* out,
                                  int32_t out_capacity, float ex, float ey, float ez, float lod_scale,
                                  float threshold) {
  if (budget == 0 || !nodes || node_count < 1 || !out || out_capacity < 1) return 0;
  if (budget == nimbrel::kUnrepresentableBudget) return 0;
  const std::uint32_t limit = std::min<std::uint32_t>(budget, static_cast<std::uint32_t>(out_capacity));
  const std::uint32_t heapCap = std::min<std::uint32_t>(budget + 256u, static_cast<std::uint32_t>(node_count));
  Heap& heap = nimbrel::plainScratch;
  if (!heap.grow(heapCap)) return 0;
  heap.size = 0;

  std::uint32_t selected = 0;
  // In a sound tree every node enters the heap at most once; more pushes than nodes mean a cycle.
  std::uint64_t pushes = 1;
  heap.push(priorityOf(nodes[0], ex, ey, ez, lod_scale), 0);
  for (;;) {
    float p;
    std::uint32_t n;
    heap.pop(p, n);
    // The next node's record is read one step later; start fetching it while this one is handled.
    if (const std::uint32_t* next = heap.top()) __builtin_prefetch(&nodes[*next]);
    // Written as a negation so that a NaN priority also counts as not above the threshold and the
    // node is emitted instead of refined.
    if (!(p > threshold)) {
      out[selected++] = n;
      while (heap.size > 0 && selected < limit) {
        heap.pop(p, n);
        out[selected++] = n;
      }
      return static_cast<int32_t>(selected);
    }
    const LodCutNode& node = nodes[n];
    // The node is already off the heap, so this sum is the most the cut could hold after a split.
    // With limit 10, 4 selected and 3 waiting, three children fit, while four would make 11 and
    // the node itself is emitted.
    if (node.child_count == 0 || heap.size + selected + node.child_count > limit) {
      out[selected++] = n;
      if (selected == limit) return static_cast<int32_t>(selected);
    } else {
      // Summed in 64 bits, since a start near the top of the 32-bit range would wrap.
      const std::uint64_t end = std::uint64_t{node.child_start} + node.child_count;
      for (std::uint64_t c = node.child_start; c < end; ++c) {
        if (c >= static_cast<std::uint64_t>(node_count)) continue;
        const float pc = priorityOf(nodes[c], ex, ey, ez, lod_scale);
        if (!(pc > threshold)) {
          out[selected++] = static_cast<std::uint32_t>(c);
          if (selected == limit) return static_cast<int32_t>(selected);
        } else if (heap.size < heapCap) {
          // Returns 0 even if `out` already holds some indices; the caller must go by the count.
          if (++pushes > static_cast<std::uint64_t>(node_count)) return 0;
          heap.push(pc, static_cast<std::uint32_t>(c));
        }
      }
    }
    if (heap.size == 0) return static_cast<int32_t>(selected);
  }
}

extern "C" int32_t lod_cut_select_paged(const LodCutNode* nodes, int32_t node_count, uint32_t budget,
                                        uint32_t root_page, const int32_t* chunk_to_page, int32_t chunk_count,
                                        uint32_t* out, int32_t out_capacity, uint32_t* requests,
                                        int32_t request_capacity, int32_t* request_count, float ex, float ey,
                                        float ez, float lod_scale, float threshold) {
  // Cleared before the arguments are checked, so the early returns leave a defined count.
  if (request_count) *request_count = 0;
  if (chunk_count < 1 || !chunk_to_page || budget == 0 || !nodes || node_count < 1 || !out || out_capacity < 1) {
    return 0;
  }
  const std::uint32_t heapCap = std::min<std::uint32_t>(budget + 256u, static_cast<std::uint32_t>(node_count));
  // The 32-bit sum is 0 for a budget of 4294967040, which would leave no room for the root.
  if (heapCap == 0) return 0;
  const std::uint32_t limit = std::min<std::uint32_t>(budget, static_cast<std::uint32_t>(out_capacity));
  nimbrel::PagedScratch& scratch = nimbrel::pagedScratch;
  if (!scratch.heap.grow(heapCap)) return 0;
  try {
    if (scratch.marks.size() < static_cast<std::size_t>(chunk_count)) scratch.marks.resize(chunk_count, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // After a wrap, old marks could match a reused generation, so they are all zeroed; the count
  // resumes at 1 because 0 stands for never marked.
  if (++scratch.generation == 0) {
    std::fill(scratch.marks.begin(), scratch.marks.end(), 0u);
    scratch.generation = 1;
  }
  Heap& heap = scratch.heap;
  heap.size = 0;

  std::int32_t reported = 0;
  auto report = [&](std::uint64_t chunk) {
    if (chunk >= static_cast<std::uint64_t>(chunk_count) || scratch.marks[chunk] == scratch.generation) return;
    scratch.marks[chunk] = scratch.generation;
    if (requests && reported < request_capacity) requests[reported] = static_cast<std::uint32_t>(chunk);
    // Counts on past `request_capacity`, so the reported total can exceed the entries written, and
    // a caller must bound its reads by its own capacity.
    ++reported;
  };
  auto finish = [&](std::uint32_t selected) {
    if (request_count) *request_count = reported;
    return static_cast<int32_t>(selected);
  };
  // Chunk 0 is asked for first, even when the root page turns out to lie beyond the nodes.
  report(0);

  const std::uint64_t nodes64 = static_cast<std::uint64_t>(node_count);
  if (root_page > (nodes64 >> 16) || (std::uint64_t{root_page} << 16) >= nodes64) return finish(0);
  std::uint32_t selected = 0;
  std::uint64_t pushes = 1;
  const auto root = static_cast<std::uint32_t>(std::uint64_t{root_page} << 16);
  heap.push(priorityOf(nodes[root], ex, ey, ez, lod_scale), root);
  while (heap.size > 0 && selected < limit) {
    float p;
    std::uint32_t n;
    heap.pop(p, n);
    const LodCutNode& node = nodes[n];
    if (!(p > threshold) || node.child_count == 0) {
      out[selected++] = n;
      continue;
    }
    const std::uint64_t first = node.child_start;
    const std::uint64_t end = first + node.child_count;
    // Reported whether resident or not, so the requests also name chunks the cut is already using.
    report(first >> 16);
    report((end - 1) >> 16);
    bool resident = true;
    // A split needs the chunk of every child to be present; otherwise the parent stands in for
    // them all.
    for (std::uint64_t v = first; v < end && resident; ++v) {
      const std::uint64_t chunk = v >> 16;
      resident = chunk < static_cast<std::uint64_t>(chunk_count) && chunk_to_page[chunk] >= 0;
    }
    // Allows one more than the plain cut: with limit 10, 7 held and 4 children, this splits.
    // Selected and waiting nodes can thus total limit + 1, and the checks on `selected` keep `out`
    // within bounds.
    if (!resident || heap.size + selected + node.child_count > std::uint64_t{limit} + 1) {
      out[selected++] = n;
      continue;
    }
    for (std::uint64_t v = first; v < end; ++v) {
      const std::int32_t page = chunk_to_page[v >> 16];
      if (page < 0) continue;
      // The low 16 bits are the place within the chunk and the page replaces the rest: child
      // 131082 is place 10 of chunk 2, and if that chunk is in page 5 its node is 327690.
      const std::uint64_t c = (v & 0xFFFFu) | (static_cast<std::uint64_t>(page) << 16);
      if (c >= nodes64) continue;
      const float pc = priorityOf(nodes[c], ex, ey, ez, lod_scale);
      if (!(pc > threshold)) {
        out[selected++] = static_cast<std::uint32_t>(c);
        if (selected == limit) break;
      } else if (heap.size < heapCap) {
        if (++pushes > nodes64) return finish(0);
        heap.push(pc, static_cast<std::uint32_t>(c));
      }
    }
  }
  return finish(selected);
}

// Children must lie after their parent and inside the array, so following links always moves
// forward and cannot loop. Node 5 with four children from 6 needs at least 10 nodes. Two parents
// sharing a child still pass. Indices are taken directly, not through a page table.
extern "C" int32_t lod_tree_is_valid(const LodCutNode* nodes, uint64_t node_count) {
  if (!nodes && node_count > 0) return 0;
  for (std::uint64_t i = 0; i < node_count; ++i) {
    const LodCutNode& n = nodes[i];
    if (n.child_count == 0) continue;
    if (n.child_start <= i || std::uint64_t{n.child_start} + n.child_count > node_count) return 0;
  }
  return 1;
}
