// Every function the renderer, its format loads and the RAD export look up in the app's shader
// library, by pass. Compute functions live in the OpenCL library (NimbrelStudioShaders.cl); the
// frame and sky functions are draw programs of the GL presenter, one GLSL file each in gl/.
#pragma once

#include <array>
#include <string_view>

namespace nimbrel {

// tileDraw: the tile-shading stages of the multi-stage draw. GL has no tile shading, so the
// presenter reports it unsupported and draws in one pass; these functions have no source here.
enum class ShaderKind { compute, draw, tileDraw };

struct ShaderFunction {
  std::string_view pass;
  std::string_view name;
  ShaderKind kind;
};

inline constexpr std::array<ShaderFunction, 41> kShaderCatalogue = {{
    {"scene decode", "decode_splats", ShaderKind::compute},
    {"scene decode", "decode_ply_splats", ShaderKind::compute},
    {"scene decode", "decode_compressed_ply_splats", ShaderKind::compute},
    {"scene decode", "decode_spz_splats", ShaderKind::compute},
    {"memory cap", "distances_for_chunk", ShaderKind::compute},
    {"memory cap", "decode_selected_splats", ShaderKind::compute},
    {"LOD build", "lod_reduce_aabb_pass1", ShaderKind::compute},
    {"LOD build", "lod_reduce_aabb_pass2", ShaderKind::compute},
    {"LOD build", "lod_compute_morton_from_splats", ShaderKind::compute},
    {"LOD build", "lod_build_sorted_leaves", ShaderKind::compute},
    {"LOD build", "lod_merge_level", ShaderKind::compute},
    {"LOD build", "lod_pack_bfs", ShaderKind::compute},
    {"LOD build", "buildTinyLodLeafData", ShaderKind::compute},
    {"radix sort", "radix_histogram_block", ShaderKind::compute},
    {"radix sort", "radix_scan_bins", ShaderKind::compute},
    {"radix sort", "radix_scatter_stable", ShaderKind::compute},
    {"sort keys", "generateDepthKeysRadix", ShaderKind::compute},
    {"sort keys", "generateLodSelectedKeysRadix", ShaderKind::compute},
    {"sort keys", "generateDepthKeys64", ShaderKind::compute},
    {"sort keys", "extractSortedIndices", ShaderKind::compute},
    {"sort keys", "merge_uint64_pass", ShaderKind::compute},
    {"LOD cut", "lod_traverse_reset", ShaderKind::compute},
    {"LOD cut", "lod_traverse_prepare_indirect", ShaderKind::compute},
    {"LOD cut", "lod_traverse_expand_wave", ShaderKind::compute},
    {"LOD cut", "lod_traverse_finalize_iter", ShaderKind::compute},
    {"frame", "precomputeSplatData", ShaderKind::draw},
    {"frame", "vertex_main", ShaderKind::draw},
    {"frame", "fragment_main", ShaderKind::draw},
    {"frame", "initializeFragmentStore", ShaderKind::tileDraw},
    {"frame", "multiStageSplatFragmentShader", ShaderKind::tileDraw},
    {"frame", "postprocessVertexShader", ShaderKind::tileDraw},
    {"frame", "postprocessFragmentShader", ShaderKind::tileDraw},
    {"frame", "blit_vertex", ShaderKind::draw},
    {"frame", "blit_fragment", ShaderKind::draw},
    {"sky", "generateSkyTexture", ShaderKind::compute},
    {"sky", "sphere_vertex", ShaderKind::draw},
    {"sky", "sphere_fragment", ShaderKind::draw},
    {"RAD export", "decode_splat_rad_native", ShaderKind::compute},
    {"RAD export", "decode_spz_rad_native", ShaderKind::compute},
    {"RAD export", "decode_ply_rad_native", ShaderKind::compute},
    {"RAD export", "decode_compressed_ply_rad_native", ShaderKind::compute},
}};

// The OpenCL library's helper kernels that no caller looks up by the catalogue's names.
inline constexpr std::array<std::string_view, 1> kShaderLibraryHelpers = {"uint64_complement"};

}  // namespace nimbrel
