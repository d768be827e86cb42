#include "app/renderer/load/nearest_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace nimbrel {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// .splat-shaped records (32 bytes) with the given positions.
std::vector<std::byte> records(const std::vector<Vec3>& positions) {
  std::vector<std::byte> bytes(positions.size() * 32);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const float p[3] = {positions[i].x, positions[i].y, positions[i].z};
    std::memcpy(bytes.data() + 32 * i, p, sizeof p);
  }
  return bytes;
}

// The selection as batches merged one after the other into the kept list: each batch's distances
// (NaN as +infinity) stably sorted and cut to `keep`, then merged, the kept list first on equal
// distances. Slow (the kept list is walked once per batch) but plainly right; the selection must
// give exactly its pairs.
std::vector<NearestSplat> batchAndMerge(const std::vector<Vec3>& positions, std::size_t batchSize,
                                        std::size_t keep, Vec3 centre) {
  std::vector<NearestSplat> best;
  for (std::size_t first = 0; first < positions.size(); first += batchSize) {
    std::vector<NearestSplat> batch;
    for (std::size_t i = first; i < std::min(positions.size(), first + batchSize); ++i) {
      const float dx = positions[i].x - centre.x;
      const float dy = positions[i].y - centre.y;
      const float dz = positions[i].z - centre.z;
      float d = dx * dx + dy * dy + dz * dz;
      if (std::isnan(d)) d = inf;
      batch.push_back({d, static_cast<std::uint32_t>(i)});
    }
    std::stable_sort(batch.begin(), batch.end(),
                     [](const NearestSplat& a, const NearestSplat& b) { return a.distanceSquared < b.distanceSquared; });
    if (batch.size() > keep) batch.resize(keep);
    std::vector<NearestSplat> merged;
    std::size_t i = 0;
    std::size_t j = 0;
    while (merged.size() < keep && (i < best.size() || j < batch.size())) {
      if (j == batch.size() || (i < best.size() && best[i].distanceSquared <= batch[j].distanceSquared)) {
        merged.push_back(best[i++]);
      } else {
        merged.push_back(batch[j++]);
      }
    }
    best = std::move(merged);
  }
  return best;
}

std::vector<std::uint32_t> indices(const std::vector<NearestSplat>& nearest) {
  std::vector<std::uint32_t> out;
  for (const NearestSplat& n : nearest) out.push_back(n.index);
  return out;
}

TEST(NearestSelection, CasesEqualTheBatchAndMergeForm) {
  struct Case {
    const char* name;
    std::vector<Vec3> positions;
    std::int64_t batch;
    std::int64_t keep;
    Vec3 centre;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Vec3> boundaryTie = {{9, 0, 0}, {8, 0, 0}, {7, 0, 0}, {1, 0, 0},
                                         {0, 1, 0}, {6, 0, 0}, {5, 0, 0}, {4, 0, 0}};
  const std::vector<Vec3> withNaN = {{nan, 0, 0}, {3, 0, 0}, {0, nan, 0}, {1, 0, 0},
                                     {2, 0, 0},   {0, 0, nan}, {0.5f, 0, 0}};
  const Case cases[] = {
      // Equal distances on both sides of a batch boundary: the earlier record first.
      {"tie across a batch boundary", boundaryTie, 4, 2, {}, {3, 4}},
      {"tie, one batch", boundaryTie, 100, 3, {}, {3, 4, 7}},
      // A NaN distance is infinitely far: after every number, by index.
      {"NaN last, all kept", withNaN, 3, 7, {}, {6, 3, 4, 1, 0, 2, 5}},
      {"NaN last, some kept", withNaN, 2, 5, {}, {6, 3, 4, 1, 0}},
      {"NaN and infinity tie by index", {{inf, 0, 0}, {nan, 0, 0}, {0, -inf, 0}, {1, 0, 0}}, 1, 4, {}, {3, 0, 1, 2}},
      {"distances overflowing to infinity", {{3e38f, 0, 0}, {nan, 1, 1}, {1e18f, 0, 0}, {2, 2, 2}}, 2, 3, {}, {3, 2, 0}},
      // Every record at the same place (a file of zeros): the first `keep` records in order.
      {"all at one place", std::vector<Vec3>(50, Vec3{0, 0, 0}), 7, 12, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"negative zero", {{-0.0f, 0, 0}, {0, -0.0f, 0}, {0, 0, 0}}, 1, 2, {}, {0, 1}},
      {"keep beyond the records", {{2, 0, 0}, {1, 0, 0}}, 1, 10, {}, {1, 0}},
      {"keep one", {{2, 0, 0}, {1, 0, 0}, {1, 0, 0}}, 1, 1, {}, {1}},
      {"distance from the centre", {{10, 10, 10}, {0, 0, 0}, {10, 10, 9}}, 2, 2, {10, 10, 10}, {0, 2}},
      {"batch of one record", {{3, 0, 0}, {2, 0, 0}, {3, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 1, 4, {}, {3, 1, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = records(c.positions);
    const auto count = static_cast<std::int64_t>(c.positions.size());
    const auto nearest = selectNearestSplats(bytes.data(), count, c.batch, 32, c.keep, c.centre);
    EXPECT_EQ(indices(nearest), c.expected);
    EXPECT_EQ(nearest, batchAndMerge(c.positions, static_cast<std::size_t>(c.batch),
                                     static_cast<std::size_t>(c.keep), c.centre));
  }
}

TEST(NearestSelection, RandomFilesEqualTheBatchAndMergeForm) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> coordinate(-4, 4);  // coarse, so many distances tie
    std::uniform_int_distribution<int> odd(0, 19);
    const std::size_t count = 1 + random() % 1500;
    std::vector<Vec3> positions(count);
    for (Vec3& p : positions) {
      p = {static_cast<float>(coordinate(random)) * 0.5f, static_cast<float>(coordinate(random)),
           static_cast<float>(coordinate(random))};
      if (odd(random) == 0) p.y = nan;
      if (odd(random) == 0) p.z = inf;
    }
    // Runs of records in file order that come nearer and nearer, then farther: a cut must not
    // lose the records that keep arriving nearer.
    if (seed % 2 == 0) {
      for (std::size_t i = 0; i < count; ++i) positions[i].x = static_cast<float>(count - i) * 0.25f;
    }
    const auto bytes = records(positions);
    const Vec3 centre = seed % 3 == 0 ? Vec3{1, -1, 0.5f} : Vec3{};
    for (const std::size_t batch : {std::size_t{1}, std::size_t{13}, std::size_t{256}, count}) {
      for (const std::size_t keep : {std::size_t{1}, std::size_t{7}, count / 3 + 1, count - count / 4, count, count + 5}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(count) + " records, batch " +
                     std::to_string(batch) + ", keep " + std::to_string(keep));
        ASSERT_EQ(selectNearestSplats(bytes.data(), static_cast<std::int64_t>(count), static_cast<std::int64_t>(batch),
                                      32, static_cast<std::int64_t>(keep), centre),
                  batchAndMerge(positions, batch, keep, centre));
      }
    }
  }
}

// The hook runs once before each batch; what it throws ends the selection there, so a cancel
// raised during the selection is seen one batch later at most.
TEST(NearestSelection, EachBatchIsAnnouncedAndAThrowEndsTheSelection) {
  const auto bytes = records(std::vector<Vec3>(10, Vec3{1, 2, 3}));
  std::vector<std::int64_t> firsts;
  const auto all = selectNearestSplats(bytes.data(), 10, 4, 32, 3, {},
                                       [&](std::int64_t first) { firsts.push_back(first); });
  EXPECT_EQ(firsts, (std::vector<std::int64_t>{0, 4, 8}));
  EXPECT_EQ(indices(all), (std::vector<std::uint32_t>{0, 1, 2}));

  firsts.clear();
  const auto stopAtSecond = [&](std::int64_t first) {
    firsts.push_back(first);
    if (first > 0) throw std::runtime_error("cancelled");
  };
  EXPECT_THROW(selectNearestSplats(bytes.data(), 10, 4, 32, 3, {}, stopAtSecond), std::runtime_error);
  EXPECT_EQ(firsts, (std::vector<std::int64_t>{0, 4}));
}

TEST(NearestSelection, EmptyInputsGiveNothing) {
  const auto bytes = records({{10, 10, 10}, {0, 0, 0}});
  EXPECT_TRUE(selectNearestSplats(nullptr, 2, 131'072, 32, 1, {}).empty());
  EXPECT_TRUE(selectNearestSplats(bytes.data(), 0, 131'072, 32, 1, {}).empty());
  EXPECT_TRUE(selectNearestSplats(bytes.data(), 2, 131'072, 32, 0, {}).empty());
}

}  // namespace
}  // namespace nimbrel
