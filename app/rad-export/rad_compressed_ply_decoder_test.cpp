#include "app/rad-export/rad_compressed_ply_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <fstream>
#include <sstream>

#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_export_test_support.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/splat/compressed_ply_layout.h"

namespace nimbrel {
namespace {

const std::filesystem::path kFixture =
    std::filesystem::path(NIMBREL_SOURCE_DIR) / "testdata" / "rad-export" / "sh3.compressed.ply";

std::vector<std::vector<double>> readCSV(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // column names
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) row.push_back(std::stod(cell));
    rows.push_back(row);
  }
  return rows;
}

// The outside tool's decompression of the same file, column by column: x y z, f_dc 0-2,
// opacity (logit), rot_0-3 (w first), scale_0-2 (logarithms), f_rest_0-44 (channel-major).
TEST(RADCompressedPLY, AgreesWithTheOutsideToolsDecompression) {
  const RADReadScene scene = RADPLYDecoder::decode(readBytes(kFixture));
  const auto rows = readCSV(kFixture.string() + ".csv");
  ASSERT_EQ(scene.splats.size(), rows.size());
  ASSERT_EQ(scene.shDegree, 3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = rows[i];
    const RADSplat& s = scene.splats[i];
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(s.center[a], r[a], 1e-5 * std::max(1.0, std::fabs(r[a])));
      EXPECT_NEAR(s.rgb[a], 0.5 + 0.28209479177387814 * r[3 + a], 1e-3);
      // Scales carry a half-precision logarithm: within one half step of the tool's.
      EXPECT_NEAR(std::log(s.scale[a]), r[11 + a], std::ldexp(std::fabs(r[11 + a]), -10) + 1e-6);
    }
    EXPECT_NEAR(s.opacity, 1.0 / (1.0 + std::exp(-r[6])), 1e-3);
    const double length = std::sqrt(r[7] * r[7] + r[8] * r[8] + r[9] * r[9] + r[10] * r[10]);
    const double sign = r[7] < 0 ? -1 : 1;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.quat[k], sign * r[8 + k] / length, 2e-3);
    EXPECT_NEAR(s.quat[3], sign * r[7] / length, 2e-3);
    for (int j = 0; j < 15; ++j) {
      for (int c = 0; c < 3; ++c) {
        const double expected = r[14 + j + 15 * c];
        const float got = j < 3 ? s.sh1[3 * j + c] : j < 8 ? s.sh2[3 * (j - 3) + c] : s.sh3[3 * (j - 8) + c];
        EXPECT_NEAR(got, expected, 4e-3) << j << " " << c;
      }
    }
  }
}

TEST(RADCompressedPLY, PackedWordsAtTheirEnds) {
  float xyz[3], rgba[4], wxyz[4];
  nimbrel_cply_unpack_111011(0xFFFFFFFFu, xyz);
  EXPECT_EQ(xyz[0], 1.0f);
  EXPECT_EQ(xyz[2], 1.0f);
  nimbrel_cply_unpack_111011(0x001FF800u, xyz);  // y alone
  EXPECT_EQ(xyz[0], 0.0f);
  EXPECT_EQ(xyz[1], 1.0f);
  nimbrel_cply_unpack_8888(0xFF000080u, rgba);
  EXPECT_EQ(rgba[0], 1.0f);
  EXPECT_EQ(rgba[3], 128.0f / 255.0f);
  // Largest component z (index 3), the other three at their middle code: (0, 0, 0, 1) in w-first
  // order with the rebuilt component last.
  const unsigned int middle = 512u;
  nimbrel_cply_unpack_rotation((3u << 30) | (middle << 20) | (middle << 10) | middle, wxyz);
  EXPECT_NEAR(wxyz[3], 1.0f, 1e-5f);
  EXPECT_NEAR(wxyz[0], 0.0f, 2e-3f);
  nimbrel_cply_unpack_rotation((0u << 30) | (middle << 20) | (middle << 10) | middle, wxyz);
  EXPECT_NEAR(wxyz[0], 1.0f, 1e-5f);
  EXPECT_EQ(nimbrel_cply_sh_value(0), -4.0f);
  EXPECT_EQ(nimbrel_cply_sh_value(255), 4.0f);
  EXPECT_EQ(nimbrel_cply_sh_value(128), (128.5f / 256.0f - 0.5f) * 8.0f);
}

TEST(RADCompressedPLY, TruncatedSectionsAreRefused) {
  const auto bytes = readBytes(kFixture);
  for (const std::size_t cut : {std::size_t{1}, std::size_t{45}, std::size_t{300}}) {
    const std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - cut);
    try {
      RADPLYDecoder::decode(shorter);
      ADD_FAILURE() << cut;
    } catch (const RADArtifactError& e) {
      EXPECT_EQ(e.message(), "PLY payload is truncated.") << cut;
    }
  }
}

// A header the shared parser refuses (here a chunk count that does not fit the vertex count) is
// reported as the compressed layout's fault, not as an element order the file does not have.
TEST(RADCompressedPLY, BrokenCompressedHeaderSaysWhatIsWrong) {
  auto bytes = readBytes(kFixture);
  const std::string from = "element chunk 1\n";
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(at, bytes.end());
  at[14] = '3';
  try {
    RADPLYDecoder::decode(bytes);
    ADD_FAILURE();
  } catch (const RADArtifactError& e) {
    EXPECT_EQ(e.message(), "Compressed PLY header: chunk rows do not match ceil(vertex/256)");
  }
}

}  // namespace
}  // namespace nimbrel
