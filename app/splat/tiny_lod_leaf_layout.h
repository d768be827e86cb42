/* The leaf record that the tiny LOD build's GPU pass writes for each splat and its CPU side reads,
 * in the common subset of C++ and OpenCL C. 112 bytes, as 28 32-bit words; the words named here
 * are the only ones read (the kernel zeroes the rest). Positions are word indices. */
#ifndef NIMBREL_TINY_LOD_LEAF_LAYOUT_H
#define NIMBREL_TINY_LOD_LEAF_LAYOUT_H

#define NIMBREL_TINY_LOD_LEAF_BYTES 112u
#define NIMBREL_TINY_LOD_LEAF_WORDS 28u
#define NIMBREL_TINY_LOD_LEAF_CENTER_WORD 0u       /* x, y, z: the splat's position */
#define NIMBREL_TINY_LOD_LEAF_COLOR_WORD 8u        /* r, g, b, opacity (raised to 0.0001) */
#define NIMBREL_TINY_LOD_LEAF_COV_A_WORD 12u       /* xx (at least 0), xy, xz */
#define NIMBREL_TINY_LOD_LEAF_COV_B_WORD 20u       /* yy (at least 0), yz, zz (at least 0) */
#define NIMBREL_TINY_LOD_LEAF_FEATURE_SIZE_WORD 24u /* twice the largest deviation, widened above opacity 1 */

#endif
