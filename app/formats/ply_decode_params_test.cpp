/*
 * Checks the parameter blocks entry by entry and the size check to the byte, using headers built
 * by hand rather than parsed from text. standardHeader and compressedHeader return a fresh,
 * complete PLYHeaderInfo, and the tests alter its fields to provoke a given answer. Property
 * offsets rise in steps of 4, so a value written to the wrong entry shows up as a wrong number.
 */
#include "app/formats/ply_decode_params.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace nimbrel {
namespace {

// Fourteen 4-byte properties give offsets 0 to 52 and a stride of 56. With 10 rows from byte 300
// the vertex data ends at 860.
PLYHeaderInfo standardHeader() {
  PLYHeaderInfo h;
  h.vertexCount = 10;
  h.bodyOffset = 300;
  const char* names[] = {"x",       "y",       "z",     "opacity", "scale_0", "scale_1", "scale_2",
                         "rot_0",   "rot_1",   "rot_2", "rot_3",   "f_dc_0",  "f_dc_1",  "f_dc_2"};
  std::int64_t at = 0;
  for (const char* n : names) {
    h.propertyOffsets[n] = at;
    at += 4;
  }
  h.vertexStride = at;
  return h;
}

// 300 vertices need two chunks of up to 256, and 18 ranges of 4 bytes make the 72-byte chunk row.
// Chunk rows span bytes 1000 to 1144 and vertex rows 1144 to 5944.
PLYHeaderInfo compressedHeader() {
  PLYHeaderInfo h;
  h.isCompressed = true;
  h.vertexCount = 300;
  h.bodyOffset = 1000;
  h.vertexStride = 16;
  h.propertyOffsets = {{"packed_position", 0}, {"packed_rotation", 4}, {"packed_scale", 8}, {"packed_color", 12}};
  h.chunkCount = 2;
  h.chunkStride = 72;
  // The optional needs a map in it before the loop below can index it.
  h.chunkPropertyOffsets = std::map<std::string, std::int64_t>{};
  const char* ranges[] = {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z",
                          "min_scale_x", "min_scale_y", "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z",
                          "min_r", "min_g", "min_b", "max_r", "max_g", "max_b"};
  for (int k = 0; k < 18; ++k) (*h.chunkPropertyOffsets)[ranges[k]] = 4 * k;
  return h;
}

TEST(UInt32Array, CutsOrPadsToFortyFive) {
  std::vector<std::int64_t> few{4, 8, 12};
  const auto padded = uint32Array(few);
  EXPECT_EQ(padded[0], 4u);
  EXPECT_EQ(padded[2], 12u);
  EXPECT_EQ(padded[3], 0u);
  EXPECT_EQ(padded[44], 0u);
  std::vector<std::int64_t> many(50);
  // Values 1 to 50: index 44 must hold 45, and the last five are dropped.
  std::iota(many.begin(), many.end(), 1);
  const auto cut = uint32Array(many);
  EXPECT_EQ(cut[44], 45u);
  EXPECT_TRUE(fitsUInt32Entries(many));
  // 2^32 and -1 lie just outside the two ends of the accepted range.
  EXPECT_FALSE(fitsUInt32Entries(std::vector<std::int64_t>{std::int64_t{1} << 32}));
  EXPECT_FALSE(fitsUInt32Entries(std::vector<std::int64_t>{-1}));
}

TEST(PLYDecodeParams, StandardEntries) {
  PLYHeaderInfo h = standardHeader();
  h.shOffsets = {56, 60, 64};
  // 7 differs from the header's vertex count of 10, so entry 0 is shown to come from the argument.
  const auto result = makePLYDecodeParams(h, 7, 1, 3);
  const auto& p = std::get<PLYDecodeParams>(result).entries;
  EXPECT_EQ(p[0], 7u);
  EXPECT_EQ(p[1], 56u);
  EXPECT_EQ(p[2], 300u);
  for (int k = 0; k < 14; ++k) EXPECT_EQ(p[3 + k], 4u * k) << k;  // x .. f_dc_2 in table order
  EXPECT_EQ(p[17], 1u);
  EXPECT_EQ(p[18], 3u);
  EXPECT_EQ(p[19], 56u);
  // The third SH offset sits at 19 + 2 = 21; entry 22 is the first of the padding.
  EXPECT_EQ(p[21], 64u);
  EXPECT_EQ(p[22], 0u);

  // Removes the last key of the table, so the lookup loop has to run to its end to notice.
  h.propertyOffsets.erase("f_dc_2");
  EXPECT_EQ(std::get<PLYDecodeParamsProblem>(makePLYDecodeParams(h, 7, 0, 0)),
            PLYDecodeParamsProblem::missingRequiredOffsets);
  // Starts again from a complete header, because the missing f_dc_2 would be answered before the
  // body offset is looked at.
  h = standardHeader();
  h.bodyOffset = std::int64_t{1} << 32;
  EXPECT_EQ(std::get<PLYDecodeParamsProblem>(makePLYDecodeParams(h, 7, 0, 0)),
            PLYDecodeParamsProblem::offsetsTooLarge);
}

TEST(CompressedPLYDecodeParams, Entries) {
  PLYHeaderInfo h = compressedHeader();
  h.shStride = 9;
  h.shOffsets = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // A chunk element without colour ranges gives offset 0 for them.
  for (const char* k : {"min_r", "min_g", "min_b", "max_r", "max_g", "max_b"}) h.chunkPropertyOffsets->erase(k);
  // Asks for 299 of the 300 splats, so that entries 0 and 7 cannot pass by using the same count.
  const auto p = std::get<CompressedPLYDecodeParams>(makeCompressedPLYDecodeParams(h, 299, 0, 3)).entries;
  EXPECT_EQ(p[0], 299u);
  EXPECT_EQ(p[1], 2u);
  EXPECT_EQ(p[2], 72u);
  EXPECT_EQ(p[3], 16u);
  EXPECT_EQ(p[4], 9u);
  EXPECT_EQ(p[5], 1000u);
  EXPECT_EQ(p[6], 1000u + 2 * 72);
  EXPECT_EQ(p[7], 1000u + 2 * 72 + 300 * 16);  // the file's vertex count, not the decoded one
  EXPECT_EQ(p[8], 0u);
  EXPECT_EQ(p[9], 3u);
  EXPECT_EQ(p[10], 0u);
  // Range 11 of the table, at entry 10 + 11, with offset 4 * 11.
  EXPECT_EQ(p[21], 44u);  // max_scale_z
  for (int k = 22; k < 28; ++k) EXPECT_EQ(p[k], 0u);
  EXPECT_EQ(p[28], 0u);
  EXPECT_EQ(p[31], 12u);
  // The ninth SH offset, at entry 32 + 8; the next entry is padding.
  EXPECT_EQ(p[40], 8u);
  EXPECT_EQ(p[41], 0u);

  const struct {
    void (*damage)(PLYHeaderInfo&);
    PLYDecodeParamsProblem problem;
  } cases[] = {
      {[](PLYHeaderInfo& x) { x.chunkCount.reset(); }, PLYDecodeParamsProblem::missingChunkMetadata},
      {[](PLYHeaderInfo& x) { x.chunkPropertyOffsets.reset(); }, PLYDecodeParamsProblem::missingChunkMetadata},
      {[](PLYHeaderInfo& x) { x.propertyOffsets.clear(); }, PLYDecodeParamsProblem::missingPackedOffsets},
      {[](PLYHeaderInfo& x) { x.propertyOffsets.erase("packed_color"); }, PLYDecodeParamsProblem::missingPackedOffsets},
      // The sh rows would start past 4 GiB.
      {[](PLYHeaderInfo& x) { x.vertexCount = std::int64_t{1} << 29; }, PLYDecodeParamsProblem::offsetsTooLarge},
  };
  // In the last case 2^29 rows of 16 bytes make 2^33, too large for a u32 entry yet far inside 64
  // bits, so the refusal comes from the range check and not from an overflow.
  for (const auto& c : cases) {
    PLYHeaderInfo damaged = compressedHeader();
    c.damage(damaged);
    // std::get throws when a block came back instead of a problem, so a case that wrongly succeeds
    // fails the test too.
    EXPECT_EQ(std::get<PLYDecodeParamsProblem>(makeCompressedPLYDecodeParams(damaged, 1, 0, 0)), c.problem);
  }
}

TEST(ValidatePLYDataSections, ExactSizePassesOneByteLessFails) {
  const PLYHeaderInfo standard = standardHeader();
  const std::uint64_t standardSize = 300 + 10 * 56;
  // An empty result means the file holds the sections, hence EXPECT_FALSE for a pass.
  EXPECT_FALSE(validatePLYDataSections(standardSize, standard));
  EXPECT_EQ(validatePLYDataSections(standardSize - 1, standard), PLYDataSectionsProblem::truncatedStandard);

  PLYHeaderInfo compressed = compressedHeader();
  const std::uint64_t compressedSize = 1000 + 2 * 72 + 300 * 16;
  EXPECT_FALSE(validatePLYDataSections(compressedSize, compressed));
  EXPECT_EQ(validatePLYDataSections(compressedSize - 1, compressed), PLYDataSectionsProblem::truncatedCompressed);
  // SH rows count only with a degree and a stride.
  compressed.shStride = 9;
  EXPECT_FALSE(validatePLYDataSections(compressedSize, compressed));
  compressed.shDegree = 1;
  EXPECT_EQ(validatePLYDataSections(compressedSize, compressed), PLYDataSectionsProblem::truncatedCompressed);
  // With degree and stride both set, 300 rows of 9 bytes add 2700 and move the end from 5944 to
  // 8644.
  EXPECT_FALSE(validatePLYDataSections(compressedSize + 300 * 9, compressed));

  compressed.chunkStride.reset();
  // 1 MiB is more than the rows need, so the answer comes from the absent stride and not from the
  // length.
  EXPECT_EQ(validatePLYDataSections(1 << 20, compressed), PLYDataSectionsProblem::missingChunkInfo);
  // Counts whose product leaves 64 bits are truncated data, never a wrap.
  PLYHeaderInfo huge = standardHeader();
  huge.vertexCount = std::int64_t{1} << 62;
  // 2^62 rows of 56 bytes overflow, and even the largest possible file length does not make them
  // pass.
  EXPECT_EQ(validatePLYDataSections(~std::uint64_t{0}, huge), PLYDataSectionsProblem::truncatedStandard);
}

}  // namespace
}  // namespace nimbrel
