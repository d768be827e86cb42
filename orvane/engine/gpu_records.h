// The records the host and the kernels exchange, written once for both languages.
//
// The block between the two marker lines is copied verbatim into the joined kernel file, where
// GpuU32 and GpuF32 are OpenCL's uint and float. Rules that keep both layouts identical: only 4-byte
// scalars and arrays of them, no vector types (an OpenCL float3 is 16 bytes), explicit padding.
// The probe kernel test compares every size and offset on the device with the C++ ones.
#ifndef ORVANE_ENGINE_GPU_RECORDS_H
#define ORVANE_ENGINE_GPU_RECORDS_H

#include <cstddef>
#include <cstdint>

namespace orvane {

using GpuU32 = std::uint32_t;
using GpuF32 = float;

// ORVANE-SHARED-RECORDS-BEGIN

// Tiles are square; the binning, the rasterisers and the backward passes all assume this size.
#define ORVANE_TILE_SIZE 16u

// The fused SSIM kernel works on square tiles of this side, one work-item per pixel.
#define ORVANE_FUSED_SSIM_TILE 16u

// Radix sort of the tile pairs: ORVANE_RADIX_BITS of the key a pass, so ORVANE_RADIX_DIGITS
// counters per block; a block of ORVANE_RADIX_BLOCK pairs is one work-group of ORVANE_RADIX_GROUP
// items with ORVANE_RADIX_ITEM_PAIRS consecutive pairs each.
#define ORVANE_RADIX_BITS 4u
#define ORVANE_RADIX_DIGITS 16u
#define ORVANE_RADIX_ITEM_PAIRS 4u
#define ORVANE_RADIX_GROUP 256u
#define ORVANE_RADIX_BLOCK (ORVANE_RADIX_GROUP * ORVANE_RADIX_ITEM_PAIRS)

// Compositing and projection constants (see KERNELS.md). Kernels and the CPU reference use these.
#define ORVANE_NEAR_PLANE 0.01f
#define ORVANE_SCREEN_DILATION 0.3f
#define ORVANE_FRUSTUM_MARGIN 0.3f
#define ORVANE_ALPHA_MAX 0.99f
#define ORVANE_ALPHA_MIN (1.0f / 255.0f)
#define ORVANE_TRANSMITTANCE_MIN 1e-4f

// The refinement's gradient statistic is the summed centre-gradient length times this factor times
// the larger image side (calibrated on the synthetic scene, see KERNELS.md).
#define ORVANE_REFINE_GRAD_SCALE 0.075f

// LossUniforms.flags
#define ORVANE_LOSS_MASKED 1u
#define ORVANE_LOSS_MATCH_ALPHA 2u
#define ORVANE_LOSS_BACKGROUND 4u

// Per-step camera, image and settings block (144 bytes).
typedef struct StepUniforms {
  GpuF32 worldToCamera[4];  // quaternion w, x, y, z (not necessarily unit length)
  GpuF32 cameraPosition[3];
  GpuU32 reserved0;
  GpuF32 focalX;
  GpuF32 focalY;
  GpuF32 principalX;
  GpuF32 principalY;
  GpuU32 width;
  GpuU32 height;
  GpuU32 shDegree;       // degree to evaluate
  GpuU32 shCoeffCount;   // (d+1)^2 coefficient triples stored per splat
  GpuU32 splatCount;
  GpuU32 iteration;
  GpuU32 visibleCount;
  GpuU32 mipMode;
  GpuF32 lrMean;
  GpuF32 lrCoeffsDc;
  GpuF32 lrOpacity;
  GpuF32 lrScale;
  GpuF32 meanNoiseWeight;
  GpuF32 lowOpacityRelocateThreshold;
  GpuU32 reserved1[2];
  GpuF32 background[3];
  GpuU32 reserved2;
  GpuU32 tilePairCapacity;
  GpuU32 tilePairCount;
  GpuU32 sortCount;
  GpuU32 reserved3;
} StepUniforms;

// One projected splat (64 bytes).
typedef struct ProjectedSplatGpu {
  GpuF32 centre[2];   // pixels
  GpuF32 conic[3];    // a, b, c: power = 0.5 (a dx^2 + c dy^2) + b dx dy
  GpuF32 opacity;     // after the mip compensation
  GpuF32 color[3];    // evaluated SH colour, clamped at 0
  GpuF32 depth;       // camera z
  GpuF32 extent[2];   // half extents of the screen box, pixels
  GpuU32 visible;
  GpuU32 index;       // row in the splat arrays
  GpuU32 reserved[2];
} ProjectedSplatGpu;

typedef struct TilePairGpu {
  GpuU32 tile;
  GpuU32 position;
} TilePairGpu;

typedef struct TileRange {
  GpuU32 start;
  GpuU32 end;
} TileRange;

typedef struct BitonicSortParams {
  GpuU32 count;            // padded element count n
  GpuU32 blockSize;        // k
  GpuU32 compareDistance;  // j
  GpuU32 validCount;       // 0 for the depth sort
} BitonicSortParams;

typedef struct RadixSortParams {
  GpuU32 pairCount;
  GpuU32 shift;
  GpuU32 positionBits;
  GpuU32 reserved;
} RadixSortParams;

typedef struct RasterBandParams {
  GpuU32 reserved0;
  GpuU32 firstRow;
  GpuU32 reserved1;
  GpuU32 reserved2;
} RasterBandParams;

// Loss weights and flags (48 bytes).
typedef struct LossUniforms {
  GpuU32 width;
  GpuU32 height;
  GpuU32 flags;
  GpuU32 reserved0;
  GpuF32 l1Weight;        // 1 - lambda when lambda > 0, else 1
  GpuF32 pixelNorm;       // 1 / max(3 W H, 1)
  GpuF32 alphaWeight;     // match-alpha weight / max(W H, 1), or 0
  GpuF32 negSsimWeight;   // -lambda, or 0
  GpuF32 background[3];
  GpuU32 reserved1;
} LossUniforms;

// Optimizer block (80 bytes).
typedef struct AdamUniforms {
  GpuU32 splatCount;
  GpuU32 shCoeffCount;
  GpuU32 iteration;
  GpuU32 reserved0;
  GpuF32 lrPosition;      // scheduled mean rate times scene scale
  GpuF32 lrRotation;
  GpuF32 lrScale;
  GpuF32 lrCoeffsDc;
  GpuF32 lrOpacity;
  GpuF32 shRateFactor;    // 1 / max(lr-coeffs-sh-scale, 1)
  GpuF32 meanNoiseWeight;
  GpuF32 sceneScale;
  GpuF32 beta1;
  GpuF32 beta2;
  GpuF32 bias1;
  GpuF32 bias2;
  GpuF32 epsilon;
  GpuU32 reserved1[3];
} AdamUniforms;

// Per visible record: the loss gradient with respect to its projected quantities, summed over the
// pixels it touched (40 bytes).
typedef struct VisibleGradientGpu {
  GpuF32 centre[2];
  GpuF32 conic[3];
  GpuF32 opacity;
  GpuF32 color[3];
  GpuF32 absCentre;  // sum over pixels of the length of that pixel's centre gradient
} VisibleGradientGpu;

// ORVANE-SHARED-RECORDS-END

static_assert(sizeof(StepUniforms) == 144);
static_assert(offsetof(StepUniforms, focalX) == 32);
static_assert(offsetof(StepUniforms, width) == 48);
static_assert(offsetof(StepUniforms, mipMode) == 76);
static_assert(offsetof(StepUniforms, lrMean) == 80);
static_assert(offsetof(StepUniforms, lowOpacityRelocateThreshold) == 100);
static_assert(offsetof(StepUniforms, background) == 112);
static_assert(offsetof(StepUniforms, tilePairCapacity) == 128);
static_assert(offsetof(StepUniforms, sortCount) == 136);
static_assert(sizeof(ProjectedSplatGpu) == 64);
static_assert(offsetof(ProjectedSplatGpu, conic) == 8);
static_assert(offsetof(ProjectedSplatGpu, opacity) == 20);
static_assert(offsetof(ProjectedSplatGpu, depth) == 36);
static_assert(offsetof(ProjectedSplatGpu, extent) == 40);
static_assert(offsetof(ProjectedSplatGpu, visible) == 48);
static_assert(offsetof(ProjectedSplatGpu, index) == 52);
static_assert(sizeof(TilePairGpu) == 8);
static_assert(sizeof(TileRange) == 8);
static_assert(sizeof(BitonicSortParams) == 16);
static_assert(sizeof(RadixSortParams) == 16);
static_assert(sizeof(RasterBandParams) == 16);
static_assert(sizeof(LossUniforms) == 48);
static_assert(offsetof(LossUniforms, l1Weight) == 16);
static_assert(offsetof(LossUniforms, background) == 32);
static_assert(sizeof(AdamUniforms) == 80);
static_assert(offsetof(AdamUniforms, lrPosition) == 16);
static_assert(offsetof(AdamUniforms, sceneScale) == 44);
static_assert(offsetof(AdamUniforms, epsilon) == 64);
static_assert(sizeof(VisibleGradientGpu) == 40);
static_assert(ORVANE_RADIX_DIGITS == 1u << ORVANE_RADIX_BITS);

}  // namespace orvane

#endif
