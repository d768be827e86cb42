/* The CPU level-of-detail cut: best-first refinement of a packed LOD tree from its root for one
 * eye, splitting the node of largest projected size first, under a budget. Plain C interface;
 * the heap lives in per-thread scratch that only grows, so steady-state calls allocate nothing.
 * Both functions return the number of node indices written to `out`, 0 for bad arguments, a
 * scratch that cannot grow, or a tree that names a node twice on one path (a child run pointing
 * back at the node or an ancestor), which would otherwise refine forever. */
#ifndef NIMBREL_APP_CPU_LOD_LOD_CUT_H
#define NIMBREL_APP_CPU_LOD_LOD_CUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 16-byte node both LOD builds write: centre and size as IEEE halves, then the child run. */
typedef struct LodCutNode {
  uint16_t center_x_half;
  uint16_t center_y_half;
  uint16_t center_z_half;
  uint16_t size_half;
  uint16_t child_count; /* 0 marks a leaf */
  uint16_t reserved;
  uint32_t child_start;
} LodCutNode;

/* Cut of a whole tree whose root is node 0. */
int32_t lod_cut_select(const LodCutNode* nodes, int32_t node_count, uint32_t budget, uint32_t* out,
                       int32_t out_capacity, float eye_x, float eye_y, float eye_z, float lod_scale,
                       float pixel_threshold);

/* Cut of a tree streamed in pages of 65,536 nodes: child indices are virtual (chunk << 16 |
 * offset) and map through chunk_to_page (negative: not resident). Reports the chunks the cut
 * wanted into `requests`; *request_count may exceed request_capacity. */
int32_t lod_cut_select_paged(const LodCutNode* nodes, int32_t node_count, uint32_t budget,
                             uint32_t root_page, const int32_t* chunk_to_page, int32_t chunk_count,
                             uint32_t* out, int32_t out_capacity, uint32_t* requests,
                             int32_t request_capacity, int32_t* request_count, float eye_x,
                             float eye_y, float eye_z, float lod_scale, float pixel_threshold);

/* 1 when every node's child run lies after the node and inside node_count (so the tree has no
 * cycle and every index is in range), else 0. Trees read from files are checked before use. */
int32_t lod_tree_is_valid(const LodCutNode* nodes, uint64_t node_count);

#ifdef __cplusplus
}
#endif

#endif
