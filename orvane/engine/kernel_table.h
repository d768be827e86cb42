// The engine's kernel set: every function the joined kernel source must define, in the order the
// engine creates them, with the text that names a failed creation.
#pragma once

#include <array>
#include <cstddef>

namespace orvane {

// Pairs a kernel's function name with the text for a failed creation. Both members are plain
// pointers, and the table below fills them with string literals, which live for the whole program,
// so nobody frees them and an entry can be copied freely.
struct KernelEntry {
  // Must match the function name in the kernel source letter for letter, because OpenCL finds a
  // kernel by this string and the C++ compiler can't check it.
  const char* name;
  const char* failureContext;
};

// The enumerators take their values from their position, starting at 0, and each value doubles as
// the index of the matching row in kKernelTable: trainStep is 0, rasterTiles is 13 and
// applyMeanNoise is 38. The optimizer stage casts an id to std::size_t to pick its pipeline, so a
// new id has to be inserted at the same position in both lists.
enum class KernelId : std::size_t {
  trainStep, projectForward, projectForwardCompact, padProjectedForSort, sortProjectedBitonic,
  emitTileIntersections, padTilePairsForSort, sortTilePairsBitonic, countTilePairsRadix,
  scanTilePairRadixCounts, scatterTilePairsRadix, buildTileIndices, buildTileListsDirect,
  rasterTiles, rasterTilesFloat, imageLossL1Backward, ssimMakeMoments, ssimBlurMomentsH,
  ssimBlurMomentsV, ssimPartialsL1, ssimBlurPartialsH, ssimBlurPartialsV, ssimFinalizeGrad,
  ssimMakeMomentsRgb, ssimBlurMomentsHRgb, ssimBlurMomentsVRgb, ssimPartialsL1Rgb,
  ssimBlurPartialsHRgb, ssimBlurPartialsVRgb, ssimFinalizeGradRgb, ssimFusedLossGradRgb,
  rasterBackward, rasterBackwardTiled, projectBackwardFd, accumulateRefineStats,
  adamUpdateTransforms, adamUpdateSh, adamUpdateOpacity, applyMeanNoise,
};

// Written by hand, so it has to grow with the enum: the last id is 38, which makes 39. Too many
// rows for this count don't compile, but too few do, and the rows left over then hold null
// pointers.
inline constexpr std::size_t kKernelCount = 39;

// Rows follow the order of KernelId. Nothing ties a row to its enumerator except position, so
// swapping two rows still compiles and makes an id select the wrong kernel. The outer braces
// belong to std::array and the inner ones to the array it wraps.
inline constexpr std::array<KernelEntry, kKernelCount> kKernelTable = {{
    {"orvane_train_step", "Failed to create train pipeline"},
    {"orvane_project_forward", "Failed to create project pipeline"},
    {"orvane_project_forward_compact", "Failed to create compact project pipeline"},
    {"orvane_pad_projected_for_sort", "Failed to create projected sort pad pipeline"},
    {"orvane_sort_projected_bitonic", "Failed to create projected bitonic sort pipeline"},
    {"orvane_emit_tile_intersections", "Failed to create tile intersection pipeline"},
    {"orvane_pad_tile_pairs_for_sort", "Failed to create tile pair sort pad pipeline"},
    {"orvane_sort_tile_pairs_bitonic", "Failed to create tile pair bitonic sort pipeline"},
    {"orvane_count_tile_pairs_radix", "Failed to create tile pair radix count pipeline"},
    {"orvane_scan_tile_pair_radix_counts", "Failed to create tile pair radix scan pipeline"},
    {"orvane_scatter_tile_pairs_radix", "Failed to create tile pair radix scatter pipeline"},
    {"orvane_build_tile_indices", "Failed to create tile index pipeline"},
    {"orvane_build_tile_lists_direct", "Failed to create direct tile list pipeline"},
    {"orvane_raster_tiles", "Failed to create raster pipeline"},
    {"orvane_raster_tiles_float", "Failed to create float raster pipeline"},
    {"orvane_image_loss_l1_backward", "Failed to create image loss L1 pipeline"},
    {"orvane_ssim_make_moments", "Failed to create SSIM moments pipeline"},
    {"orvane_ssim_blur_moments_h", "Failed to create SSIM blur moments H pipeline"},
    {"orvane_ssim_blur_moments_v", "Failed to create SSIM blur moments V pipeline"},
    {"orvane_ssim_partials_l1", "Failed to create SSIM partials pipeline"},
    {"orvane_ssim_blur_partials_h", "Failed to create SSIM blur partials H pipeline"},
    {"orvane_ssim_blur_partials_v", "Failed to create SSIM blur partials V pipeline"},
    {"orvane_ssim_finalize_grad", "Failed to create SSIM finalize pipeline"},
    {"orvane_ssim_make_moments_rgb", "Failed to create RGB SSIM moments pipeline"},
    {"orvane_ssim_blur_moments_h_rgb", "Failed to create RGB SSIM blur moments H pipeline"},
    {"orvane_ssim_blur_moments_v_rgb", "Failed to create RGB SSIM blur moments V pipeline"},
    {"orvane_ssim_partials_l1_rgb", "Failed to create RGB SSIM partials pipeline"},
    {"orvane_ssim_blur_partials_h_rgb", "Failed to create RGB SSIM blur partials H pipeline"},
    {"orvane_ssim_blur_partials_v_rgb", "Failed to create RGB SSIM blur partials V pipeline"},
    {"orvane_ssim_finalize_grad_rgb", "Failed to create RGB SSIM finalize pipeline"},
    {"orvane_ssim_fused_loss_grad_rgb", "Failed to create fused RGB SSIM loss pipeline"},
    {"orvane_raster_backward", "Failed to create raster backward pipeline"},
    {"orvane_raster_backward_tiled", "Failed to create tiled raster backward pipeline"},
    {"orvane_project_backward_fd", "Failed to create project backward pipeline"},
    {"orvane_accumulate_refine_stats", "Failed to create refine stats pipeline"},
    {"orvane_adam_update_transforms", "Failed to create Adam transform pipeline"},
    {"orvane_adam_update_sh", "Failed to create Adam SH pipeline"},
    {"orvane_adam_update_opacity", "Failed to create Adam opacity pipeline"},
    {"orvane_apply_mean_noise", "Failed to create mean noise pipeline"},
}};

}  // namespace orvane
