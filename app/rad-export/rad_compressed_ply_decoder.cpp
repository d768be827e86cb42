/*
 * Expands the packed rows of a compressed PLY into full splats, working from a header that is
 * already parsed. The body is cut into chunk rows, vertex rows and optional SH rows, and the
 * property offsets are checked against the row strides before the loop. Each vertex is then
 * unpacked and scaled by the ranges in its chunk's row. Malformed input ends in an invalidPLY
 * error and cancellation in an exception, so a caller gets either the whole scene or nothing.
 */
#include "app/rad-export/rad_compressed_ply_decoder.h"

#include <cmath>
#include <string>

#include "app/rad-export/rad_export_errors.h"
#include "app/splat/byte_cursor.h"
#include "app/splat/compressed_ply_layout.h"

namespace nimbrel {

namespace {

[[noreturn]] void fail(const std::string& message) { throw RADArtifactError::invalidPLY(message); }

}  // namespace

RADReadScene decodeCompressedPLY(std::span<const std::uint8_t> bytes, const PLYHeaderInfo& h,
                                 const tasks::CancelToken& cancel) {
  const std::int64_t n = h.vertexCount;
  if (n < 1) fail("PLY vertex element/properties are missing.");
  // The code below dereferences these three optionals without asking again.
  if (!h.chunkCount || !h.chunkStride || !h.chunkPropertyOffsets) fail("Compressed PLY missing chunk info.");
  // SH is optional: degree 0 or a missing or zero stride decodes the file as plain colour.
  const bool withSH = h.shDegree >= 1 && h.shStride.value_or(0) >= 1;
  // The three row blocks are checked here, once; the loop below reads inside them. Header
  // counts and strides are never negative, and a negative body offset has no place in the file.
  splat::ByteCursor cursor{bytes};
  std::span<const std::uint8_t> chunkRows, vertexRows, shRowBytes;
  try {
    // The blocks follow one another in the body, and the reads share one cursor, so their order
    // here has to match the file.
    splat::seekTo(cursor, static_cast<std::uint64_t>(h.bodyOffset));
    chunkRows = splat::readRows(cursor, static_cast<std::uint64_t>(*h.chunkCount),
                                static_cast<std::uint64_t>(*h.chunkStride));
    vertexRows = splat::readRows(cursor, static_cast<std::uint64_t>(n),
                                 static_cast<std::uint64_t>(h.vertexStride));
    if (withSH) {
      shRowBytes = splat::readRows(cursor, static_cast<std::uint64_t>(n),
                                   static_cast<std::uint64_t>(*h.shStride));
    }
  } catch (const splat::CursorError&) {
    // Translated so that callers meet the same error type as for other malformed files.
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
    // A range is a 4-byte float, so offset 68 just fits a stride of 72. An absent colour range, at
    // -1, passes this test and is sorted out below.
    if (ranges[k] + 4 > *h.chunkStride) fail("Compressed PLY chunk property out of its row.");
  }
  // All six or none: with one colour bound missing, the others are ignored too.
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
    // One offset per coefficient, grouped by channel: perChannel for the first, then the second,
    // then the third. A coefficient is a single byte, so its offset need only be below the stride.
    if (static_cast<int>(h.shOffsets.size()) != 3 * perChannel) fail("Compressed PLY SH layout is inconsistent.");
    for (const std::int64_t o : h.shOffsets) {
      if (o < 0 || o >= *h.shStride) fail("Compressed PLY SH layout is inconsistent.");
    }
  }

  const std::uint8_t* chunks = chunkRows.data();
  const std::uint8_t* vertices = vertexRows.data();
  const std::uint8_t* shRows = shRowBytes.data();
  RADReadScene scene;
  scene.shDegree = withSH ? h.shDegree : 0;
  // The vertex rows are known to fit the file by now, so a header claiming a huge count was
  // refused before memory is reserved for it.
  scene.splats.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    if (startsRADCancelStretch(i)) cancel.throwIfCancelled();
    const std::int64_t chunk = i / NIMBREL_CPLY_CHUNK_SPLATS;
    // Has to come before the chunk row is read: a file may have fewer chunk rows than its vertex
    // count calls for.
    if (chunk >= *h.chunkCount) fail("PLY payload is truncated.");
    const std::uint8_t* c = chunks + chunk * *h.chunkStride;
    const std::uint8_t* v = vertices + i * h.vertexStride;
    float range[18] = {};
    for (int k = 0; k < 18; ++k) range[k] = ranges[k] >= 0 ? splat::loadF32LE(c + ranges[k]) : 0.0f;
    float p[3], s[3], rgba[4], wxyz[4];
    nimbrel_cply_unpack_111011(splat::loadU32LE(v + packed[0]), p);
    nimbrel_cply_unpack_rotation(splat::loadU32LE(v + packed[1]), wxyz);
    nimbrel_cply_unpack_111011(splat::loadU32LE(v + packed[2]), s);
    nimbrel_cply_unpack_8888(splat::loadU32LE(v + packed[3]), rgba);
    RADSplat splat;
    for (int a = 0; a < 3; ++a) {
      // `range` holds minima and maxima in threes: position at 0 and 3, scale at 6 and 9, colour
      // at 12 and 15. Scales are interpolated as logarithms, hence the exp.
      splat.center[a] = nimbrel_cply_lerp(range[a], range[3 + a], p[a]);
      splat.scale[a] = std::exp(nimbrel_cply_lerp(range[6 + a], range[9 + a], s[a]));
      splat.rgb[a] = chunkColours ? nimbrel_cply_lerp(range[12 + a], range[15 + a], rgba[a]) : rgba[a];
    }
    splat.opacity = rgba[3];
    // Unpacking gives w first, while the splat stores x, y, z, w.
    splat.quat = normalizedQuaternion(std::array<float, 4>{wxyz[1], wxyz[2], wxyz[3], wxyz[0]});
    if (withSH) {
      const std::uint8_t* row = shRows + i * *h.shStride;
      auto rest = [&](int k) { return nimbrel_cply_sh_value(row[h.shOffsets[k]]); };
      // Turns channel-grouped coefficients into interleaved triples. With perChannel 15, sh1[5]
      // has j = 1 and ch = 2 and comes from coefficient 1 + 2 * 15 = 31.
      for (int j = 0; j < 3; ++j) {
        for (int ch = 0; ch < 3; ++ch) splat.sh1[3 * j + ch] = rest(j + ch * perChannel);
      }
      splat.hasSH1 = true;
      if (h.shDegree >= 2) {
        for (int j = 0; j < 5; ++j) {
          // The second band starts after the 3 coefficients of the first, the third after 3 + 5 =
          // 8.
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
    // Even well-formed rows can fail here: a log scale of 100 overflows a float in exp. The test
    // precedes the rounding to half precision, so it judges the decoded values themselves.
    if (!allValuesFinite(splat)) fail("PLY contains non-finite splat values.");
    scene.splats.push_back(roundedToHalfPrecision(splat));
  }
  return scene;
}

}  // namespace nimbrel
