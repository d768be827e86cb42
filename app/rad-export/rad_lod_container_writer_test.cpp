#include "app/rad-export/rad_lod_container_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_lod_tree_builder.h"
#include "app/rad-export/rad_maker.h"
#include "app/rad/rad_reader.h"

namespace nimbrel {
namespace {

std::vector<RADSplat> scene(int count, std::uint32_t seed, int shDegree = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-5, 5), scale(0.01f, 0.3f), unit(0, 1), sh(-2, 2);
  std::vector<RADSplat> out;
  for (int i = 0; i < count; ++i) {
    RADSplat s;
    s.center = {pos(rng), pos(rng), pos(rng)};
    s.opacity = unit(rng);
    s.rgb = {unit(rng), unit(rng), unit(rng)};
    s.scale = {scale(rng), scale(rng), scale(rng)};
    s.quat = normalizedQuaternion(std::array<float, 4>{unit(rng) - 0.5f, unit(rng), unit(rng), 1});
    if (shDegree >= 1) { s.hasSH1 = true; for (float& v : s.sh1) v = sh(rng); }
    if (shDegree >= 2) { s.hasSH2 = true; for (float& v : s.sh2) v = sh(rng); }
    if (shDegree >= 3) { s.hasSH3 = true; for (float& v : s.sh3) v = sh(rng); }
    out.push_back(roundedToHalfPrecision(s));
  }
  return out;
}

std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

nlohmann::json metadata(const std::vector<std::uint8_t>& file) {
  const std::uint32_t length = u32At(file, 4);
  return nlohmann::json::parse(file.begin() + 8, file.begin() + 8 + length);
}

std::vector<std::uint8_t> chunkArea(const std::vector<std::uint8_t>& file) {
  const std::int64_t start = radChunksStart(u32At(file, 4));
  return {file.begin() + start, file.end()};
}

// The JSON of chunk i.
nlohmann::json chunkJSON(const std::vector<std::uint8_t>& file, int i) {
  const nlohmann::json meta = metadata(file);
  const std::size_t at = radChunksStart(u32At(file, 4)) + meta["chunks"][i]["offset"].get<std::size_t>();
  const std::uint32_t length = u32At(file, at + 4);
  return nlohmann::json::parse(file.begin() + at + 8, file.begin() + at + 8 + length);
}

std::string writeFailure(const std::vector<RADSplat>& splats, int maxSh = 0) {
  try {
    RADLodContainerWriter::write(splats, maxSh, true);
  } catch (const RADArtifactError& e) {
    return e.what();
  }
  return "no error";
}

// The fallback tree's nodes written by both writers: the same chunks byte for byte and the same
// metadata once parsed (only its whitespace differs).
TEST(RADLodContainerWriter, AgreesWithRADMakerOnTheFallbackTree) {
  for (const int degree : {0, 2}) {
    const std::vector<RADSplat> nodes = RADLodTreeBuilder::build(scene(1500, 11 + degree, degree));
    const auto fallback = RADLodContainerWriter::write(nodes, degree, true);
    RADMakerScene input;
    for (const RADSplat& s : nodes) input.splats.push_back(toInputSplat(s));
    input.maxSh = degree;
    input.lodTree = true;
    const auto maker = RADMaker{}.encode(input).data;
    EXPECT_EQ(metadata(fallback), metadata(maker)) << degree;
    EXPECT_TRUE(chunkArea(fallback) == chunkArea(maker)) << degree;
    // Compact metadata here, pretty in RADMaker.
    EXPECT_EQ(metadata(fallback).dump().size(), u32At(fallback, 4));

    const auto read = decodeRADContainerValues(fallback, 1 << 20, true);
    ASSERT_EQ(read.count, static_cast<std::int64_t>(nodes.size()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      ASSERT_EQ(read.childCounts[i], nodes[i].childCount.value_or(0)) << i;
      ASSERT_EQ(read.childStarts[i], nodes[i].childStart.value_or(0)) << i;
      ASSERT_EQ(read.centers[3 * i + 1], nodes[i].center[1]) << i;
    }
  }
}

TEST(RADLodContainerWriter, ChunksOf65536) {
  const std::vector<RADSplat> one = scene(1, 3);
  std::vector<RADSplat> many(65537, one[0]);
  const auto file = RADLodContainerWriter::write(many, 0, true);
  const nlohmann::json meta = metadata(file);
  ASSERT_EQ(meta["chunks"].size(), 2u);
  EXPECT_EQ(meta["chunkSize"], 65536);
  EXPECT_EQ(chunkJSON(file, 1)["base"], 65536);
  EXPECT_EQ(chunkJSON(file, 1)["count"], 1);
  EXPECT_EQ(decodeRADContainer(file, 1 << 20, true).splats.size(), 65537u);
}

TEST(RADLodContainerWriter, PropertiesFollowDegreeAndTreeFlag) {
  const std::vector<RADSplat> splats = scene(40, 5, 3);
  auto names = [](const nlohmann::json& chunk) {
    std::vector<std::string> out;
    for (const auto& p : chunk["properties"]) out.push_back(p["property"]);
    return out;
  };
  const auto capped = RADLodContainerWriter::write(splats, 5, true);
  EXPECT_EQ(metadata(capped)["maxSh"], 3);
  EXPECT_EQ(names(chunkJSON(capped, 0)),
            (std::vector<std::string>{"center", "alpha", "rgb", "scales", "orientation", "sh1",
                                      "sh2", "sh3", "child_count", "child_start"}));
  const auto plain = RADLodContainerWriter::write(splats, 0, false);
  const nlohmann::json meta = metadata(plain);
  EXPECT_FALSE(meta.contains("lodTree"));
  EXPECT_FALSE(meta["splatEncoding"].contains("sh1Max"));
  EXPECT_EQ(meta["splatEncoding"]["lodOpacity"], false);
  EXPECT_FALSE(chunkJSON(plain, 0).contains("lodTree"));
  EXPECT_EQ(names(chunkJSON(plain, 0)),
            (std::vector<std::string>{"center", "alpha", "rgb", "scales", "orientation"}));
  EXPECT_EQ(chunkJSON(plain, 0)["properties"][1]["max"], 1.0);
}

TEST(RADLodContainerWriter, AlphaEncodingAndRanges) {
  std::vector<RADSplat> splats = scene(30, 9);
  for (RADSplat& s : splats) {
    s.scale = {1, 1, 1};
    s.rgb = {0.2f, 0.5f, 0.8f};
  }
  const auto file = RADLodContainerWriter::write(splats, 1, true);
  const nlohmann::json encoding = metadata(file)["splatEncoding"];
  EXPECT_EQ(encoding["lnScaleMin"], -12.0);
  EXPECT_EQ(encoding["lnScaleMax"], 9.0);
  EXPECT_EQ(encoding["rgbMin"], 0.0);
  EXPECT_EQ(encoding["rgbMax"], 1.0);
  EXPECT_EQ(encoding["sh1Max"], 1.0);
  const nlohmann::json alpha = chunkJSON(file, 0)["properties"][1];
  EXPECT_EQ(alpha["encoding"], "r8");
  EXPECT_EQ(alpha["min"], 0.0);
  EXPECT_EQ(alpha["max"], 2.0);

  splats[12].opacity = 1.5f;
  const nlohmann::json above = chunkJSON(RADLodContainerWriter::write(splats, 0, true), 0)["properties"][1];
  EXPECT_EQ(above["encoding"], "f16");
  EXPECT_FALSE(above.contains("min"));
  EXPECT_FALSE(above.contains("max"));
}

TEST(RADLodContainerWriter, RefusesWhatItCannotStore) {
  const std::string prefix = "RAD export could not encode the scene. ";
  EXPECT_EQ(writeFailure({}), prefix + "Scene has no splats.");

  // A child run too long for the 16-bit field, or a start beyond 32 bits, would point the tree
  // at the wrong nodes if clamped.
  std::vector<RADSplat> splats = scene(3, 1);
  splats[1].childCount = 70000;
  splats[1].childStart = 2;
  EXPECT_EQ(writeFailure(splats), prefix + "Splat 1 has 70000 children; at most 65535 can be stored.");
  splats[1].childCount = 1;
  splats[1].childStart = std::int64_t{1} << 33;
  EXPECT_EQ(writeFailure(splats), prefix + "Splat 1 child start 8589934592 does not fit in 32 bits.");
  // Negative and absent child fields store 0.
  splats[1].childCount = -4;
  splats[1].childStart.reset();
  const auto read = decodeRADContainerValues(RADLodContainerWriter::write(splats, 0, true), 10, true);
  EXPECT_EQ(read.childCounts[1], 0);
  EXPECT_EQ(read.childStarts[1], 0u);

  // A NaN range never reaches the JSON as null.
  splats = scene(3, 1, 1);
  for (RADSplat& s : splats) s.sh1.fill(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(writeFailure(splats, 1), prefix + "Encoding range sh1Max is not a finite number.");
}

// The ranges are order statistics of the sample: element round(n x p) of the sorted values
// (rgb p = 0.01 and 0.99, the two larger log scales 0.01 and 0.99, SH 0.05 and 0.95 of which the
// larger magnitude wins). Every value set below is an evenly spaced ramp in a scrambled order, so
// each range names one element; sample sizes put n x p at .2, .5 and .8 past an integer, where
// rounding, flooring, ceiling and (n - 1) x p pick different elements.
TEST(RADLodContainerWriter, EncodingRangesAreOrderStatisticsOfTheSample) {
  constexpr int kSplats = 90;  // 270 rgb values, 180 log scales, 810 sh1 and 1350 sh2 values
  // Value k of a ramp, handed out in the order i x 7 (7 shares no factor with any size here).
  auto ramp = [](int i, int size, float first, float step) {
    return first + static_cast<float>((i * 7) % size) * step;
  };
  std::vector<RADSplat> splats(kSplats);
  for (int i = 0; i < kSplats; ++i) {
    RADSplat& s = splats[i];
    for (int c = 0; c < 3; ++c) s.rgb[c] = ramp(3 * i + c, 270, -0.625f, 0.125f);
    // The smallest axis stays out of the sample; the other two carry the log ramp.
    s.scale = {1e-9f, std::exp(ramp(2 * i, 180, -14.5f, 0.15f)), std::exp(ramp(2 * i + 1, 180, -14.5f, 0.15f))};
    s.hasSH1 = s.hasSH2 = true;
    for (int j = 0; j < 9; ++j) s.sh1[j] = ramp(9 * i + j, 810, -87.5f, 0.125f);    // low end larger
    for (int j = 0; j < 15; ++j) s.sh2[j] = ramp(15 * i + j, 1350, -12.5f, 0.125f);  // high end larger
  }
  std::vector<RADInputSplat> records;
  for (const RADSplat& s : splats) records.push_back(toInputSplat(s));

  struct Writer {
    const char* name;
    std::function<std::vector<std::uint8_t>()> write;
  };
  const Writer writers[] = {
      {"fallback writer", [&] { return RADLodContainerWriter::write(splats, 2, false); }},
      {"RADMaker", [&] {
         RADMakerScene maker;
         maker.splats = records;
         return RADMaker{}.encode(maker).data;
       }},
  };
  for (const Writer& w : writers) {
    const nlohmann::json e = metadata(w.write())["splatEncoding"];
    // rgb: 270 x 0.01 = 2.7 gives element 3, 270 x 0.99 = 267.3 element 267.
    EXPECT_EQ(e["rgbMin"].get<float>(), -0.25f) << w.name;
    EXPECT_EQ(e["rgbMax"].get<float>(), 32.75f) << w.name;
    // log scales: 180 x 0.01 = 1.8 gives element 2, 180 x 0.99 = 178.2 element 178.
    EXPECT_NEAR(e["lnScaleMin"].get<float>(), -14.2f, 1e-4f) << w.name;
    EXPECT_NEAR(e["lnScaleMax"].get<float>(), 12.2f, 1e-4f) << w.name;
    // sh1: 810 x 0.05 = 40.5 rounds to element 41 (-82.375; element 769 is only 8.625).
    EXPECT_EQ(e["sh1Max"].get<float>(), 82.375f) << w.name;
    // sh2: 1350 x 0.95 = 1282.5 rounds to element 1283 (147.875; element 68 is only -4).
    EXPECT_EQ(e["sh2Max"].get<float>(), 147.875f) << w.name;
  }
}

}  // namespace
}  // namespace nimbrel
