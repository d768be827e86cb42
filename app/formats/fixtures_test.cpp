// Cross-checks against files written and read back by an outside splat tool (see
// testdata/formats/README.md): our readers must agree with its CSV output.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/formats/dot_splat_record.h"
#include "app/formats/ksplat.h"
#include "app/formats/ply_header.h"
#include "app/formats/sog.h"
#include "app/formats/spz.h"
#include "app/splat/half.h"
#include "app/splat/pack_splat.h"

namespace nimbrel {
namespace {

std::string fixturePath(const std::string& name) {
  return std::string(NIMBREL_SOURCE_DIR) + "/testdata/formats/" + name;
}

std::vector<std::uint8_t> readFixture(const std::string& name) {
  std::ifstream file(fixturePath(name), std::ios::binary);
  if (!file) throw std::runtime_error("missing fixture " + name);
  return {std::istreambuf_iterator<char>(file), {}};
}

// A CSV table with a header row: rows of doubles addressed by column name.
struct Csv {
  std::map<std::string, std::size_t> columns;
  std::vector<std::vector<double>> rows;
  double at(std::size_t row, const std::string& column) const {
    return rows.at(row).at(columns.at(column));
  }
};

Csv readCsv(const std::string& name) {
  std::ifstream file(fixturePath(name));
  if (!file) throw std::runtime_error("missing fixture " + name);
  Csv csv;
  std::string line;
  std::getline(file, line);
  std::stringstream header(line);
  for (std::string cell; std::getline(header, cell, ',');) csv.columns[cell] = csv.columns.size();
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    std::stringstream row(line);
    std::vector<double> values;
    for (std::string cell; std::getline(row, cell, ',');) values.push_back(std::stod(cell));
    csv.rows.push_back(std::move(values));
  }
  return csv;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The outside tool's (w, x, y, z), in the sign whose w is not negative.
std::array<double, 4> outsideRotation(const Csv& csv, std::size_t row) {
  std::array<double, 4> q = {csv.at(row, "rot_1"), csv.at(row, "rot_2"), csv.at(row, "rot_3"),
                             csv.at(row, "rot_0")};
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q) c /= n;
  if (q[3] < 0) {
    for (double& c : q) c = -c;
  }
  return q;
}

void expectCloudMatchesCsv(const GaussianCloud& cloud, const Csv& csv) {
  ASSERT_EQ(cloud.numPoints, static_cast<std::int64_t>(csv.rows.size()));
  ASSERT_EQ(cloud.shDegree, 3);
  for (std::size_t i = 0; i < csv.rows.size(); ++i) {
    SCOPED_TRACE("splat " + std::to_string(i));
    const char* const xyz[] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(cloud.positions[i][a], csv.at(i, xyz[a]));
      EXPECT_NEAR(cloud.scalesExp[i][a], csv.at(i, "scale_" + std::to_string(a)), 1e-6);
      // Our colour byte is the displayed base colour of the tool's degree-0 coefficient.
      const double v = 0.5 + 0.2820948 * csv.at(i, "f_dc_" + std::to_string(a));
      EXPECT_NEAR(cloud.colorsU8[i][a], std::round(std::clamp(v, 0.0, 1.0) * 255.0), 0.5 + 1e-9);
    }
    EXPECT_NEAR(cloud.alphasU8[i], sigmoid(csv.at(i, "opacity")) * 255.0, 1e-3);
    const auto q = outsideRotation(csv, i);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(cloud.rotationsXYZ[i][c], q[c], 2e-6);
    // f_rest is channel-planar: all red coefficients, then green, then blue.
    for (int j = 0; j < 15; ++j) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ((*cloud.shCoeffs)[i * 15 + j][c],
                  csv.at(i, "f_rest_" + std::to_string(c * 15 + j)))
            << "coefficient " << j << " channel " << c;
      }
    }
  }
}

TEST(OutsideCrossCheck, SPZVersion3WrittenByTheOutsideTool) {
  expectCloudMatchesCsv(parseSPZ(gunzipData(readFixture("scene-v3.spz"))),
                        readCsv("scene-v3.spz.csv"));
}

// The outside tool's default SPZ: refused by its version, from the file's head as from the whole.
TEST(OutsideCrossCheck, SPZVersion4WrittenByTheOutsideToolIsRefusedByItsVersion) {
  const std::string expected = "SPZ version 4, which this app does not read (it reads versions 1 to 3)";
  try {
    gunzipData(readFixture("scene-v4.spz"));
    ADD_FAILURE() << "version 4 inflated";
  } catch (const SPZError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  try {
    readSPZDeclaredSize(OpenedFile(fixturePath("scene-v4.spz")));
    ADD_FAILURE() << "version 4 declared a size";
  } catch (const SPZError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

TEST(OutsideCrossCheck, SPZVersion2InGzipAndZlibWrappers) {
  const auto fromGzip = gunzipData(readFixture("scene-v2.spz"));
  EXPECT_EQ(gunzipData(readFixture("scene-v2-zlib.spz")), fromGzip);
  expectCloudMatchesCsv(parseSPZ(fromGzip), readCsv("scene-v2.spz.csv"));
}

TEST(OutsideCrossCheck, SPZVersion1AgreesWithVersion2) {
  // Same splats, positions exact in both encodings; version 1 carries no SH.
  const GaussianCloud v1 = parseSPZ(gunzipData(readFixture("scene-v1.spz")));
  const GaussianCloud v2 = parseSPZ(gunzipData(readFixture("scene-v2.spz")));
  ASSERT_EQ(v1.numPoints, v2.numPoints);
  EXPECT_EQ(v1.shDegree, 0);
  EXPECT_FALSE(v1.shCoeffs.has_value());
  EXPECT_EQ(v1.positions, v2.positions);
  EXPECT_EQ(v1.scalesExp, v2.scalesExp);
  EXPECT_EQ(v1.rotationsXYZ, v2.rotationsXYZ);
  EXPECT_EQ(v1.alphasU8, v2.alphasU8);
  EXPECT_EQ(v1.colorsU8, v2.colorsU8);
}

TEST(OutsideCrossCheck, DotSplatRecords) {
  const auto bytes = readFixture("scene.splat");
  const Csv csv = readCsv("scene.splat.csv");
  ASSERT_EQ(bytes.size(), csv.rows.size() * 32);
  for (std::size_t i = 0; i < csv.rows.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const auto record = decodeDotSplatRecord(bytes, static_cast<std::int64_t>(i) * 32,
                                             static_cast<std::int64_t>(i));
    ASSERT_TRUE(record);
    const DotSplatValues v = dotSplatValues(*record);
    const char* const xyz[] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(v.position[a], csv.at(i, xyz[a]));
      EXPECT_NEAR(std::log(v.scale[a]), csv.at(i, "scale_" + std::to_string(a)), 1e-6);
      EXPECT_NEAR(v.color[a], 0.5 + 0.2820948 * csv.at(i, "f_dc_" + std::to_string(a)), 1e-6);
    }
    EXPECT_NEAR(v.opacity, sigmoid(csv.at(i, "opacity")), 1e-6);
    auto q = outsideRotation(csv, i);
    std::array<double, 4> ours = {v.rotation[0], v.rotation[1], v.rotation[2], v.rotation[3]};
    if (ours[3] < 0) {
      for (double& c : ours) c = -c;
    }
    // The outside tool centres rotation bytes on 127.5 (b / 127.5 - 1) where ours centre on 128,
    // so the two agree only to about half a byte step before normalisation.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(ours[c], q[c], 0.01);
  }
}

TEST(OutsideCrossCheck, PLYHeaders) {
  const auto plain = readFixture("scene.ply");
  const PLYHeaderInfo a = parsePLYHeader(plain);
  EXPECT_FALSE(a.isCompressed);
  EXPECT_EQ(a.vertexCount, 32);
  EXPECT_EQ(a.vertexStride, 62 * 4);
  EXPECT_EQ(a.bodyOffset + a.vertexCount * a.vertexStride, static_cast<std::int64_t>(plain.size()));
  EXPECT_EQ(a.shDegree, 3);
  EXPECT_EQ(a.propertyOffsets.at("f_dc_0"), 24);
  EXPECT_EQ(a.shOffsets.front(), 36);

  // Written by the outside tool: 300 splats in 2 chunks with degree-1 SH bytes.
  const auto compressed = readFixture("big.compressed.ply");
  const PLYHeaderInfo b = parsePLYHeader(compressed);
  EXPECT_TRUE(b.isCompressed);
  EXPECT_EQ(b.vertexCount, 300);
  EXPECT_EQ(b.chunkCount, 2);
  EXPECT_EQ(b.chunkStride, 72);
  EXPECT_EQ(b.vertexStride, 16);
  EXPECT_EQ(b.shDegree, 1);
  EXPECT_EQ(b.shCoeffCount, 3);
  EXPECT_EQ(b.shStride, 9);
  EXPECT_EQ(b.bodyOffset + 2 * 72 + 300 * 16 + 300 * 9, static_cast<std::int64_t>(compressed.size()));
}

TEST(OutsideCrossCheck, SOGWrittenByTheOutsideTool) {
  // Version 2 with lossless WebP images and a degree-3 palette; the tool's CSV is its own decode
  // of the same file, rows in the file's order.
  const auto bytes = readFixture("scene.sog");
  const Csv csv = readCsv("scene.sog.csv");
  EXPECT_EQ(loadSOGMeta(bytes), 32);
  const SOGDecoded d = decodeSOG(bytes, 1000);
  ASSERT_EQ(d.count, static_cast<std::int64_t>(csv.rows.size()));
  ASSERT_EQ(d.shDegree, 3);
  for (std::size_t i = 0; i < csv.rows.size(); ++i) {
    SCOPED_TRACE("splat " + std::to_string(i));
    const char* const xyz[] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(d.centers[3 * i + a], csv.at(i, xyz[a]), 2e-5);
      EXPECT_NEAR(std::log(d.scales[3 * i + a]), csv.at(i, "scale_" + std::to_string(a)), 2e-6);
      EXPECT_NEAR(d.rgbs[3 * i + a], 0.5 + 0.2820948 * csv.at(i, "f_dc_" + std::to_string(a)), 2e-6);
    }
    EXPECT_NEAR(d.alphas[i], sigmoid(csv.at(i, "opacity")), 2e-6);
    const auto q = outsideRotation(csv, i);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(d.quats[4 * i + c], q[c], 2e-6);
    // Band b's coefficient j of channel c is the tool's channel-planar f_rest_(15c + first + j).
    const std::vector<float>* bands[] = {&*d.sh1, &*d.sh2, &*d.sh3};
    const int coefficients[] = {3, 5, 7}, first[] = {0, 3, 8};
    for (int b = 0; b < 3; ++b) {
      for (int j = 0; j < coefficients[b]; ++j) {
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR((*bands[b])[i * 3 * coefficients[b] + j * 3 + c],
                      csv.at(i, "f_rest_" + std::to_string(15 * c + first[b] + j)), 1e-6)
              << "band " << b + 1 << " coefficient " << j << " channel " << c;
        }
      }
    }
  }
}

// The record the tool's decoded values pack into, to compare with ours field by field.
Splat packedFromCsv(const Csv& csv, std::size_t i) {
  const auto q = outsideRotation(csv, i);
  std::array<float, 3> position, scale, colour;
  const char* const xyz[] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a) {
    position[a] = static_cast<float>(csv.at(i, xyz[a]));
    scale[a] = static_cast<float>(std::exp(csv.at(i, "scale_" + std::to_string(a))));
    colour[a] = static_cast<float>(0.5 + 0.2820948 * csv.at(i, "f_dc_" + std::to_string(a)));
  }
  return packSplat(position, scale,
                   {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                    static_cast<float>(q[3])},
                   colour, static_cast<float>(sigmoid(csv.at(i, "opacity"))));
}

void expectSameSplat(const Splat& ours, const Splat& theirs) {
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(ours.position[a], theirs.position[a], 1e-4);
  const std::uint16_t* a = &ours.color.r;
  const std::uint16_t* b = &theirs.color.r;
  // Colour and alpha, then the six covariance terms, as half floats.
  for (int k = 0; k < 10; ++k) {
    const float x = halfToFloat(a[k]), y = halfToFloat(b[k]);
    EXPECT_NEAR(x, y, 1e-3 + 2e-3 * std::fabs(y)) << "half " << k;
  }
}

TEST(OutsideCrossCheck, KSplatAtEveryLevelAgreesWithTheOutsideTool) {
  struct Case {
    const char* file;
    int shDegree;
    int csvCoefficients;   // per channel in the tool's f_rest columns
    std::size_t fullRows;  // rows whose SH the tool lays out channel-planar over all bands
  };
  for (const Case& c : {Case{"scene-l0.ksplat", 3, 15, 32}, Case{"scene-l1.ksplat", 3, 15, 16},
                        Case{"scene-l2.ksplat", 2, 8, 32}}) {
    SCOPED_TRACE(c.file);
    const auto bytes = readFixture(c.file);
    const Csv csv = readCsv(std::string(c.file) + ".csv");
    const KSplatHeader header = parseKSplatHeader(bytes);
    ASSERT_EQ(header.splatCount, csv.rows.size());
    const KSplatDecoded d = decodeKSplat(bytes, header, header.splatCount);
    ASSERT_EQ(d.shDegree, c.shDegree);
    const int perSplat = c.shDegree == 3 ? 45 : 24;
    ASSERT_EQ(d.shCoefficients.size(), csv.rows.size() * perSplat);
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
      SCOPED_TRACE("splat " + std::to_string(i));
      expectSameSplat(d.splats[i], packedFromCsv(csv, i));
      const float* sh = d.shCoefficients.data() + i * perSplat;
      for (int j = 0; j < perSplat / 3; ++j) {
        for (int ch = 0; ch < 3; ++ch) {
          double theirs;
          if (i < c.fullRows) {
            theirs = csv.at(i, "f_rest_" + std::to_string(c.csvCoefficients * ch + j));
          } else {
            // The tool puts a lower-degree section's components first, in the file's
            // channel-major order; ours are interleaved with zeros in the missing bands.
            theirs = j < 3 ? csv.at(i, "f_rest_" + std::to_string(3 * ch + j)) : 0.0;
          }
          EXPECT_NEAR(sh[3 * j + ch], theirs, 1e-6) << "coefficient " << j << " channel " << ch;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
