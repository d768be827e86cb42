#include "app/rad-export/rad_compressed_ply_decoder.h"

#include <bit>
#include <cmath>
#include <string>

#include "app/rad-export/rad_export_errors.h"
#include "app/splat/compressed_ply_layout.h"

namespace nimbrel {

namespace {

std::uint32_t u32At(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

float f32At(const std::uint8_t* p) { return std::bit_cast<float>(u32At(p)); }

[[noreturn]] void fail(const std::string& message) { throw RADArtifactError::invalidPLY(message); }

// Bytes needed by `rows` rows of `stride`, or false when that does not fit in what is left.
bool take(std::int64_t rows, std::int64_t stride, std::int64_t& left) {
  if (rows < 0 || stride < 0) return false;
  if (stride != 0 && rows > left / stride) return false;
  left -= rows * stride;
  return true;
}

}  // namespace

RADReadScene decodeCompressedPLY(std::span<const std::uint8_t> bytes, const PLYHeaderInfo& h) {
  const std::int64_t n = h.vertexCount;
  if (n < 1) fail("PLY vertex element/properties are missing.");
  if (!h.chunkCount || !h.chunkStride || !h.chunkPropertyOffsets) fail("Compressed PLY missing chunk info.");
  const bool withSH = h.shDegree >= 1 && h.shStride.value_or(0) >= 1;
  // Division, not multiplication: counts from the header must not wrap.
  std::int64_t left = static_cast<std::int64_t>(bytes.size()) - h.bodyOffset;
  if (left < 0 || !take(*h.chunkCount, *h.chunkStride, left) || !take(n, h.vertexStride, left) ||
      (withSH && !take(n, *h.shStride, left))) {
    fail("PLY payload is truncated.");
  }
  const auto& chunkKeys = *h.chunkPropertyOffsets;
  auto chunkOffset = [&](const char* key) {
    const auto it = chunkKeys.find(key);
    return it == chunkKeys.end() ? std::int64_t{-1} : it->second;
  };
  static const char* const kRanges[18] = {
      "min_x",       "min_y",       "min_z",       "max_x",       "max_y",       "max_z",
      "min_scale_x", "min_scale_y", "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z",
      "min_r",       "min_g",       "min_b",       "max_r",       "max_g",       "max_b"};
  std::int64_t ranges[18];
  for (int k = 0; k < 18; ++k) {
    ranges[k] = chunkOffset(kRanges[k]);
    // Colour ranges are optional: without them the colour bytes are the colour itself.
    if (ranges[k] < 0 && k < 12) fail(std::string("Compressed PLY chunk missing ") + kRanges[k] + ".");
    if (ranges[k] + 4 > *h.chunkStride) fail("Compressed PLY chunk property out of its row.");
  }
  const bool chunkColours = ranges[12] >= 0 && ranges[13] >= 0 && ranges[14] >= 0 &&
                            ranges[15] >= 0 && ranges[16] >= 0 && ranges[17] >= 0;
  std::int64_t packed[4];
  static const char* const kPacked[4] = {"packed_position", "packed_rotation", "packed_scale", "packed_color"};
  for (int k = 0; k < 4; ++k) {
    const auto it = h.propertyOffsets.find(kPacked[k]);
    if (it == h.propertyOffsets.end() || it->second + 4 > h.vertexStride) {
      fail("Compressed PLY missing packed_* offsets.");
    }
    packed[k] = it->second;
  }
  const int perChannel = h.shCoeffCount;
  if (withSH) {
    if (static_cast<int>(h.shOffsets.size()) != 3 * perChannel) fail("Compressed PLY SH layout is inconsistent.");
    for (const std::int64_t o : h.shOffsets) {
      if (o < 0 || o >= *h.shStride) fail("Compressed PLY SH layout is inconsistent.");
    }
  }

  const std::uint8_t* chunks = bytes.data() + h.bodyOffset;
  const std::uint8_t* vertices = chunks + *h.chunkCount * *h.chunkStride;
  const std::uint8_t* shRows = vertices + n * h.vertexStride;
  RADReadScene scene;
  scene.shDegree = withSH ? h.shDegree : 0;
  scene.splats.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t chunk = i / NIMBREL_CPLY_CHUNK_SPLATS;
    if (chunk >= *h.chunkCount) fail("PLY payload is truncated.");
    const std::uint8_t* c = chunks + chunk * *h.chunkStride;
    const std::uint8_t* v = vertices + i * h.vertexStride;
    float range[18] = {};
    for (int k = 0; k < 18; ++k) range[k] = ranges[k] >= 0 ? f32At(c + ranges[k]) : 0.0f;
    float p[3], s[3], rgba[4], wxyz[4];
    nimbrel_cply_unpack_111011(u32At(v + packed[0]), p);
    nimbrel_cply_unpack_rotation(u32At(v + packed[1]), wxyz);
    nimbrel_cply_unpack_111011(u32At(v + packed[2]), s);
    nimbrel_cply_unpack_8888(u32At(v + packed[3]), rgba);
    RADSplat splat;
    for (int a = 0; a < 3; ++a) {
      splat.center[a] = nimbrel_cply_lerp(range[a], range[3 + a], p[a]);
      splat.scale[a] = std::exp(nimbrel_cply_lerp(range[6 + a], range[9 + a], s[a]));
      splat.rgb[a] = chunkColours ? nimbrel_cply_lerp(range[12 + a], range[15 + a], rgba[a]) : rgba[a];
    }
    splat.opacity = rgba[3];
    splat.quat = normalizedQuaternion(std::array<float, 4>{wxyz[1], wxyz[2], wxyz[3], wxyz[0]});
    if (withSH) {
      const std::uint8_t* row = shRows + i * *h.shStride;
      auto rest = [&](int k) { return nimbrel_cply_sh_value(row[h.shOffsets[k]]); };
      for (int j = 0; j < 3; ++j) {
        for (int ch = 0; ch < 3; ++ch) splat.sh1[3 * j + ch] = rest(j + ch * perChannel);
      }
      splat.hasSH1 = true;
      if (h.shDegree >= 2) {
        for (int j = 0; j < 5; ++j) {
          for (int ch = 0; ch < 3; ++ch) splat.sh2[3 * j + ch] = rest(3 + j + ch * perChannel);
        }
        splat.hasSH2 = true;
      }
      if (h.shDegree >= 3) {
        for (int j = 0; j < 7; ++j) {
          for (int ch = 0; ch < 3; ++ch) splat.sh3[3 * j + ch] = rest(8 + j + ch * perChannel);
        }
        splat.hasSH3 = true;
      }
    }
    if (!allValuesFinite(splat)) fail("PLY contains non-finite splat values.");
    scene.splats.push_back(roundedToHalfPrecision(splat));
  }
  return scene;
}

}  // namespace nimbrel
