#include "app/renderer/load/nearest_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace nimbrel {
namespace {

// .splat-shaped records (32 bytes) with the given positions.
std::vector<std::byte> records(const std::vector<Vec3>& positions) {
  std::vector<std::byte> bytes(positions.size() * 32);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const float p[3] = {positions[i].x, positions[i].y, positions[i].z};
    std::memcpy(bytes.data() + 32 * i, p, sizeof p);
  }
  return bytes;
}

// Every record's distance, NaN as +infinity, stably sorted: what the batches must add up to.
std::vector<NearestSplat> bruteForce(const std::vector<Vec3>& positions, std::size_t keep) {
  std::vector<NearestSplat> all;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Vec3 p = positions[i];
    float d = p.x * p.x + p.y * p.y + p.z * p.z;
    if (std::isnan(d)) d = std::numeric_limits<float>::infinity();
    all.push_back({d, static_cast<std::uint32_t>(i)});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](auto& a, auto& b) { return a.distanceSquared < b.distanceSquared; });
  all.resize(std::min(keep, all.size()));
  return all;
}

TEST(NearestSelection, BatchesAddUpToOneStableSort) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> coordinate(-5, 5);  // coarse, so many distances tie
  std::vector<Vec3> positions(1000);
  for (Vec3& p : positions) {
    p = {static_cast<float>(coordinate(random)), static_cast<float>(coordinate(random)),
         static_cast<float>(coordinate(random))};
  }
  const auto bytes = records(positions);
  for (const std::int64_t batch : {1, 7, 64, 1000, 131'072}) {
    for (const std::int64_t keep : {1, 10, 333, 1000, 5000}) {
      EXPECT_EQ(selectNearestSplats(bytes.data(), 1000, batch, 32, keep, {}),
                bruteForce(positions, static_cast<std::size_t>(keep)))
          << batch << " " << keep;
    }
  }
}

TEST(NearestSelection, TiesAcrossABatchBoundaryKeepTheEarlierRecord) {
  const std::vector<Vec3> positions = {{9, 0, 0}, {8, 0, 0}, {7, 0, 0}, {1, 0, 0},
                                       {0, 1, 0}, {6, 0, 0}, {5, 0, 0}, {4, 0, 0}};
  const auto bytes = records(positions);
  const auto nearest = selectNearestSplats(bytes.data(), 8, 4, 32, 2, {});
  ASSERT_EQ(nearest.size(), 2u);
  EXPECT_EQ(nearest[0].index, 3u);
  EXPECT_EQ(nearest[1].index, 4u);
}

// A NaN distance compares false both ways, which breaks a stable sort's ordering; such records
// count as infinitely far and come last, by index.
TEST(NearestSelection, NaNPositionsSortLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Vec3> positions = {{nan, 0, 0}, {3, 0, 0}, {0, nan, 0}, {1, 0, 0},
                                       {2, 0, 0},   {0, 0, nan}, {0.5f, 0, 0}};
  const auto bytes = records(positions);
  const auto nearest = selectNearestSplats(bytes.data(), 7, 3, 32, 7, {});
  std::vector<std::uint32_t> order;
  for (const auto& n : nearest) order.push_back(n.index);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{6, 3, 4, 1, 0, 2, 5}));
}

TEST(NearestSelection, CentreAndEmptyInputs) {
  const auto bytes = records({{10, 10, 10}, {0, 0, 0}});
  const auto nearest = selectNearestSplats(bytes.data(), 2, 131'072, 32, 1, {10, 10, 10});
  ASSERT_EQ(nearest.size(), 1u);
  EXPECT_EQ(nearest[0].index, 0u);
  EXPECT_TRUE(selectNearestSplats(nullptr, 2, 131'072, 32, 1, {}).empty());
  EXPECT_TRUE(selectNearestSplats(bytes.data(), 0, 131'072, 32, 1, {}).empty());
}

}  // namespace
}  // namespace nimbrel
