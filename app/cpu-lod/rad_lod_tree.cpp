#include "app/cpu-lod/rad_lod_tree.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace nimbrel {

namespace {

constexpr float kE = 2.7182817f;
constexpr std::array<int, 3> kBandValues{9, 15, 21};
constexpr std::uint32_t kVirtualRoot = 0xFFFFFFFFu;

// One working node: the values a merge reads together, in one 64-byte line, so a member of a
// merge or an entry whose cell is computed costs one cache miss rather than one per array.
struct alignas(64) NodeRecord {
  std::array<float, 3> center;
  float opacity;
  std::array<float, 3> rgb;
  std::array<float, 3> scale;
  std::array<float, 4> quat;
  // The node's surface area, which every merge the node joins weighs it by: computed once.
  float area;
};

// The working node records: kept splats first (in footprint order), merged nodes appended.
struct Nodes {
  FillLaterVector<NodeRecord> records;
  std::array<FillLaterVector<float>, 3> sh;
  std::uint32_t degree = 0;

  std::size_t size() const { return records.size(); }

  // n kept splats make at most n - 1 parents (each merges two or more): room for all of them
  // up front, so no merge ever moves the records. Pages not reached are never touched.
  void reserve(std::size_t n) {
    records.reserve(2 * n);
    for (std::uint32_t b = 0; b < degree; ++b) sh[b].reserve(kBandValues[b] * 2 * n);
  }

  // Room for `added` more nodes, left unset: whoever makes them writes every value.
  void grow(std::size_t added) {
    const std::size_t total = records.size() + added;
    records.resize(total);
    for (std::uint32_t b = 0; b < degree; ++b) sh[b].resize(kBandValues[b] * total);
  }

  // Asks for node r's record and SH rows ahead of use; the tree's walks reach nodes in an order
  // unrelated to their numbering.
  void prefetch(std::size_t r) const {
    __builtin_prefetch(&records[r]);
    for (std::uint32_t b = 0; b < degree; ++b) {
      const float* row = sh[b].data() + kBandValues[b] * r;
      __builtin_prefetch(row);
      __builtin_prefetch(row + kBandValues[b] - 1);
    }
  }
};

// How many entries ahead the walks prefetch.
constexpr std::size_t kPrefetchAhead = 16;
// Splats a copying pass handles between two stop questions: a fraction of a second.
constexpr std::size_t kItemsBetweenStopQuestions = 262144;

struct ActiveEntry {
  std::uint32_t node;
  std::array<std::uint64_t, 3> key;  // least significant word first
  std::array<std::int64_t, 3> cell;
};

struct LevelEntry {
  std::uint32_t node;
  std::uint32_t start;  // in the child list
  std::uint32_t count;
};

struct Span {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};

// Bit j of `v` at bit 3j of a 192-bit value.
// The low 21 bits of `x`, bit j moved to bit 3j.
std::uint64_t spread21(std::uint64_t x) {
  x &= 0x1FFFFFu;
  x = (x | x << 32) & 0x1F00000000FFFFull;
  x = (x | x << 16) & 0x1F0000FF0000FFull;
  x = (x | x << 8) & 0x100F00F00F00F00Full;
  x = (x | x << 4) & 0x10C30C30C30C30C3ull;
  x = (x | x << 2) & 0x1249249249249249ull;
  return x;
}

// Bits 0 to 21 fill the low word (bit 21 at 63), bits 22 to 42 the middle word from its bit 2,
// bits 43 to 63 the high word from its bit 1.
std::array<std::uint64_t, 3> spreadBits(std::uint64_t v) {
  return {spread21(v) | ((v >> 21) & 1u) << 63, spread21(v >> 22) << 2, spread21(v >> 43) << 1};
}

std::array<std::uint64_t, 3> shiftLeft(const std::array<std::uint64_t, 3>& v, int bits) {
  return {v[0] << bits, (v[1] << bits) | (v[0] >> (64 - bits)),
          (v[2] << bits) | (v[1] >> (64 - bits))};
}

std::array<std::uint64_t, 3> cellKey(const std::array<std::int64_t, 3>& cell) {
  const auto x = spreadBits(static_cast<std::uint64_t>(cell[0]));
  const auto y = shiftLeft(spreadBits(static_cast<std::uint64_t>(cell[1])), 1);
  const auto z = shiftLeft(spreadBits(static_cast<std::uint64_t>(cell[2])), 2);
  return {x[0] | y[0] | z[0], x[1] | y[1] | z[1], x[2] | y[2] | z[2]};
}

float footprintBoost(float opacity) {
  return opacity > 1.0f ? std::sqrt(1.0f + kE * std::log(opacity)) : 1.0f;
}

using Mat3 = std::array<std::array<float, 3>, 3>;

// Unit quaternion (x, y, z, w), or the identity when the length is zero or not finite.
std::array<float, 4> unitQuaternion(float x, float y, float z, float w) {
  const float lengthSquared = x * x + y * y + z * z + w * w;
  if (!(lengthSquared > 0.0f) || !std::isfinite(lengthSquared)) return {0, 0, 0, 1};
  const float length = std::sqrt(lengthSquared);
  return {x / length, y / length, z / length, w / length};
}

Mat3 rotationMatrix(const std::array<float, 4>& q) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// Jacobi rotations on the largest off-diagonal pivot; eigenpairs by descending eigenvalue with a
// right-handed frame.
void eigenDecompose(const Mat3& c, std::array<float, 3>& values, Mat3& vectorColumns) {
  Mat3 a = c;
  Mat3 v{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const float tolerance =
      1e-6f * std::max(std::fabs(a[0][0]) + std::fabs(a[1][1]) + std::fabs(a[2][2]), 1.0f);
  for (int step = 0; step < 32; ++step) {
    const float off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    if (off <= tolerance * tolerance) break;
    int p = 0, q = 1;
    if (std::fabs(a[1][2]) > std::fabs(a[0][1]) && std::fabs(a[1][2]) > std::fabs(a[0][2])) {
      p = 1;
      q = 2;
    } else if (std::fabs(a[0][2]) > std::fabs(a[0][1])) {
      p = 0;
      q = 2;
    }
    if (std::fabs(a[p][q]) <= tolerance) continue;
    const float theta = 0.5f * std::atan2(2 * a[p][q], a[q][q] - a[p][p]);
    const float cs = std::cos(theta), sn = std::sin(theta);
    for (int k = 0; k < 3; ++k) {
      const float kp = a[k][p], kq = a[k][q];
      a[k][p] = cs * kp - sn * kq;
      a[k][q] = sn * kp + cs * kq;
    }
    for (int k = 0; k < 3; ++k) {
      const float pk = a[p][k], qk = a[q][k];
      a[p][k] = cs * pk - sn * qk;
      a[q][k] = sn * pk + cs * qk;
    }
    a[p][q] = a[q][p] = 0;
    for (int k = 0; k < 3; ++k) {
      const float kp = v[k][p], kq = v[k][q];
      v[k][p] = cs * kp - sn * kq;
      v[k][q] = sn * kp + cs * kq;
    }
  }
  std::array<std::array<float, 3>, 3> vectors{};
  for (int k = 0; k < 3; ++k) {
    const std::array<float, 3> e{v[0][k], v[1][k], v[2][k]};
    const float lengthSquared = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    if (lengthSquared > 0.0f && std::isfinite(lengthSquared)) {
      const float length = std::sqrt(lengthSquared);
      vectors[k] = {e[0] / length, e[1] / length, e[2] / length};
    } else {
      vectors[k] = {1, 0, 0};
    }
  }
  std::array<int, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(),
                   [&](int l, int r) { return a[l][l] > a[r][r]; });
  for (int k = 0; k < 3; ++k) values[k] = a[order[k]][order[k]];
  std::array<std::array<float, 3>, 3> e{vectors[order[0]], vectors[order[1]], vectors[order[2]]};
  const std::array<float, 3> cross{e[1][1] * e[2][2] - e[1][2] * e[2][1],
                                   e[1][2] * e[2][0] - e[1][0] * e[2][2],
                                   e[1][0] * e[2][1] - e[1][1] * e[2][0]};
  if (e[0][0] * cross[0] + e[0][1] * cross[1] + e[0][2] * cross[2] < 0) {
    for (float& x : e[2]) x = -x;
  }
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) vectorColumns[r][col] = e[col][r];
  }
}

std::array<float, 4> quaternionFromMatrix(const Mat3& r) {
  const float t = r[0][0] + r[1][1] + r[2][2];
  float x, y, z, w;
  if (t > 0) {
    const float s = 2 * std::sqrt(1 + t);
    w = s / 4;
    x = (r[2][1] - r[1][2]) / s;
    y = (r[0][2] - r[2][0]) / s;
    z = (r[1][0] - r[0][1]) / s;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const float s = 2 * std::sqrt(1 + r[0][0] - r[1][1] - r[2][2]);
    w = (r[2][1] - r[1][2]) / s;
    x = s / 4;
    y = (r[0][1] + r[1][0]) / s;
    z = (r[0][2] + r[2][0]) / s;
  } else if (r[1][1] > r[2][2]) {
    const float s = 2 * std::sqrt(1 + r[1][1] - r[0][0] - r[2][2]);
    w = (r[0][2] - r[2][0]) / s;
    x = (r[0][1] + r[1][0]) / s;
    y = s / 4;
    z = (r[1][2] + r[2][1]) / s;
  } else {
    const float s = 2 * std::sqrt(1 + r[2][2] - r[0][0] - r[1][1]);
    w = (r[1][0] - r[0][1]) / s;
    x = (r[0][2] + r[2][0]) / s;
    y = (r[1][2] + r[2][1]) / s;
    z = s / 4;
  }
  return unitQuaternion(x, y, z, w);
}

// Writes the parent of `members` into node `parent`'s record and SH rows, which are in place
// already: weights from opacity and surface area, the weighted mean of centre, colour and SH, and
// the covariance of the mixture. It reads only the members and writes only the parent, so the
// merges of one level can run at the same time.
void mergeInto(Nodes& nodes, std::size_t parent, const std::uint32_t* members, std::size_t k,
               std::vector<float>& weights) {
  weights.resize(k);
  float total = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const NodeRecord& m = nodes.records[members[i]];
    weights[i] = m.opacity * m.area;
    total += weights[i];
  }
  const float weightSum = std::max(total, 1e-30f);
  for (float& w : weights) w /= weightSum;

  std::array<float, 3> center{0, 0, 0}, rgb{0, 0, 0};
  for (std::size_t i = 0; i < k; ++i) {
    const NodeRecord& m = nodes.records[members[i]];
    for (int a = 0; a < 3; ++a) {
      center[a] += weights[i] * m.center[a];
      rgb[a] += weights[i] * m.rgb[a];
    }
  }
  Mat3 cov{};
  for (std::size_t i = 0; i < k; ++i) {
    const NodeRecord& m = nodes.records[members[i]];
    const auto q = unitQuaternion(m.quat[0], m.quat[1], m.quat[2], m.quat[3]);
    const Mat3 r = rotationMatrix(q);
    const std::array<float, 3> s2{m.scale[0] * m.scale[0], m.scale[1] * m.scale[1], m.scale[2] * m.scale[2]};
    const std::array<float, 3> d{m.center[0] - center[0], m.center[1] - center[1], m.center[2] - center[2]};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        float s = 0;
        for (int j = 0; j < 3; ++j) s += r[row][j] * s2[j] * r[col][j];
        cov[row][col] += weights[i] * (s + d[row] * d[col]);
      }
    }
  }
  std::array<float, 3> eigenvalues{};
  Mat3 axes{};
  eigenDecompose(cov, eigenvalues, axes);
  std::array<float, 3> scale{};
  for (int a = 0; a < 3; ++a) scale[a] = std::max(std::sqrt(std::max(eigenvalues[a], 0.0f)), 1e-30f);
  const auto quat = quaternionFromMatrix(axes);
  const float area = radLodEllipsoidArea(scale[0], scale[1], scale[2]);
  const float opacity = std::max(std::min(weightSum / area, 1000.0f), 1e-6f);

  nodes.records[parent] = {center, opacity, rgb, scale, quat, area};
  for (std::uint32_t b = 0; b < nodes.degree; ++b) {
    const int kb = kBandValues[b];
    float* band = nodes.sh[b].data();
    // Summed apart from the array the members are read from, so the sums stay in registers.
    std::array<float, 21> sum{};
    for (std::size_t i = 0; i < k; ++i) {
      const float* row = band + members[i] * static_cast<std::size_t>(kb);
      const float w = weights[i];
      for (int j = 0; j < kb; ++j) sum[j] += w * row[j];
    }
    std::copy_n(sum.begin(), kb, band + kb * parent);
  }
}

// Makes the parents of one level, whose records are appended to `nodes` in the order of `merges`.
// A level's merges read only nodes of earlier levels and each writes its own record, so they run
// in parallel and every bit comes out as when they run one after another.
void mergeLevel(Nodes& nodes, const std::vector<LevelEntry>& merges,
                const std::vector<std::uint32_t>& childList) {
  if (merges.empty()) return;
  nodes.grow(merges.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, merges.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
    std::vector<float> weights;
    // The members of the merges ahead are fetched while one merges.
    std::size_t prefetched = merges[range.begin()].start;
    const std::size_t last = merges[range.end() - 1].start + merges[range.end() - 1].count;
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      const LevelEntry& merge = merges[i];
      for (const std::size_t until = std::min<std::size_t>(last, merge.start + merge.count + kPrefetchAhead);
           prefetched < until; ++prefetched) {
        nodes.prefetch(childList[prefetched]);
      }
      mergeInto(nodes, merge.node, childList.data() + merge.start, merge.count, weights);
    }
  });
}

// A stable least-significant-digit radix sort of `items` by the unsigned key `keyOf` gives
// (of `keyBits` bits), 11 bits a pass; a digit every item shares costs no pass. Stable, so items
// with equal keys keep the order they came in. Long lists are cut into blocks that count and
// scatter in parallel; each block's items go to places fixed before the scatter (bucket by bucket,
// block by block), so the order is the same as a single pass would make.
template <typename Items, typename KeyOf>
void radixSortStable(Items& items, Items& scratch, int keyBits, const KeyOf& keyOf) {
  using Item = typename Items::value_type;
  constexpr int kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  constexpr std::size_t kBlockItems = 32768;
  constexpr std::size_t kMaxBlocks = 32;
  const std::size_t n = items.size();
  if (n < 2) return;
  const int digits = (keyBits + kDigitBits - 1) / kDigitBits;
  const std::size_t blocks = std::clamp<std::size_t>(n / kBlockItems, 1, kMaxBlocks);
  const std::size_t perBlock = (n + blocks - 1) / blocks;
  const auto blockRange = [&](std::size_t block) {
    return std::pair{std::min(n, block * perBlock), std::min(n, (block + 1) * perBlock)};
  };
  // counts[block][bucket], reused by every pass.
  std::vector<std::size_t> counts(blocks * kBuckets);
  scratch.resize(n);
  for (int d = 0; d < digits; ++d) {
    const int shift = d * kDigitBits;
    const auto digitOf = [&](const Item& item) { return (keyOf(item) >> shift) & (kBuckets - 1); };
    std::fill(counts.begin(), counts.end(), 0);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
      std::size_t* bucket = counts.data() + block * kBuckets;
      const auto [from, to] = blockRange(block);
      for (std::size_t i = from; i < to; ++i) ++bucket[digitOf(items[i])];
    });
    std::size_t shared = 0;
    for (std::size_t block = 0; block < blocks; ++block) shared += counts[block * kBuckets + digitOf(items[0])];
    if (shared == n) continue;
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      for (std::size_t block = 0; block < blocks; ++block) {
        std::size_t& c = counts[block * kBuckets + b];
        const std::size_t here = c;
        c = sum;
        sum += here;
      }
    }
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
      std::size_t* bucket = counts.data() + block * kBuckets;
      const auto [from, to] = blockRange(block);
      for (std::size_t i = from; i < to; ++i) scratch[bucket[digitOf(items[i])]++] = items[i];
    });
    items.swap(scratch);
  }
}

// The sorted order of the active list, as positions into it: by cell key, low word first, then
// node. The low word decides almost every comparison, so the list is radix-sorted on it alone
// and only runs sharing a low word (mostly one cell's members) are ordered further.
struct LowWordItem {
  std::uint64_t low;
  std::uint32_t position;
};

void sortActive(const std::vector<ActiveEntry>& active, FillLaterVector<LowWordItem>& items,
                FillLaterVector<LowWordItem>& scratch) {
  const std::size_t count = active.size();
  items.resize(count);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) items[i] = {active[i].key[0], static_cast<std::uint32_t>(i)};
  });
  radixSortStable(items, scratch, 64, [](const LowWordItem& item) { return item.low; });
  const auto before = [&active](const LowWordItem& l, const LowWordItem& r) {
    const ActiveEntry& a = active[l.position];
    const ActiveEntry& b = active[r.position];
    if (a.key[1] != b.key[1]) return a.key[1] < b.key[1];
    if (a.key[2] != b.key[2]) return a.key[2] < b.key[2];
    return a.node < b.node;
  };
  // Runs sharing a low word are sorted in parallel, each by the block its first item is in. The
  // blocks' first run starts are found before any run is sorted, so no block reads items that
  // another is moving. The order is total (nodes differ), so the result does not depend on it.
  constexpr std::size_t kBlock = 16384;
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  std::vector<std::size_t> firstRun(blocks + 1, count);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    std::size_t i = block * kBlock;
    while (i > 0 && i < count && items[i].low == items[i - 1].low) ++i;
    firstRun[block] = i;
  });
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    std::size_t start = firstRun[block];
    while (start < firstRun[block + 1]) {
      std::size_t end = start + 1;
      while (end < count && items[end].low == items[start].low) ++end;
      if (end - start > 1) std::sort(items.begin() + static_cast<std::ptrdiff_t>(start), items.begin() + static_cast<std::ptrdiff_t>(end), before);
      start = end;
    }
  });
}

// One level's grouping of the sorted active list: its groups (runs of one cell, or the whole list
// when every node merges), each cut into runs of at most 65,535 members. A run of one passes on;
// a longer run becomes a parent, numbered from `firstNode` in list order, whose members are
// appended to the child list. Blocks of the list are walked in parallel twice: first counting
// what the groups starting in each block add, then, from the running sums of those counts,
// writing everything at the place a walk of the whole list would put it.
struct LevelGroups {
  std::array<std::int64_t, 3> minCell{}, maxCell{};
};

LevelGroups groupLevel(const std::vector<ActiveEntry>& sorted, bool mergeAll, std::size_t firstNode,
                       std::vector<ActiveEntry>& next, std::vector<std::uint32_t>& childList,
                       std::vector<Span>& spans, std::vector<LevelEntry>& merges) {
  const std::size_t count = sorted.size();
  const auto sameCell = [&](std::size_t a, std::size_t b) { return sorted[a].cell == sorted[b].cell; };
  const auto groupEnd = [&](std::size_t start) {
    if (mergeAll) return count;
    std::size_t end = start + 1;
    while (end < count && sameCell(end, start)) ++end;
    return end;
  };
  constexpr std::size_t kBlock = 16384;
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  // The first group starting in a block (or `count`).
  const auto firstGroup = [&](std::size_t block) {
    std::size_t i = block * kBlock;
    if (mergeAll) return i == 0 ? std::size_t{0} : count;
    while (i > 0 && i < count && sameCell(i, i - 1)) ++i;
    return std::min(i, count);
  };
  struct Tally {
    std::size_t begin = 0, end = 0;  // the groups starting in the block: [begin, end)
    std::size_t next = 0, merges = 0, children = 0;
    std::array<std::int64_t, 3> minCell{}, maxCell{};
  };
  std::vector<Tally> tallies(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    Tally& t = tallies[block];
    t.begin = firstGroup(block);
    t.end = block + 1 < blocks ? firstGroup(block + 1) : count;
    t.minCell = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                 std::numeric_limits<std::int64_t>::max()};
    t.maxCell = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                 std::numeric_limits<std::int64_t>::min()};
    for (std::size_t start = t.begin; start < t.end;) {
      const std::size_t end = groupEnd(start);
      for (int a = 0; a < 3; ++a) {
        t.minCell[a] = std::min(t.minCell[a], sorted[start].cell[a]);
        t.maxCell[a] = std::max(t.maxCell[a], sorted[start].cell[a]);
      }
      for (std::size_t runStart = start; runStart < end; runStart += kRadLodMaxChildren) {
        const std::size_t members = std::min<std::size_t>(end, runStart + kRadLodMaxChildren) - runStart;
        ++t.next;
        if (members == 1) continue;
        ++t.merges;
        t.children += members;
      }
      start = end;
    }
  });
  LevelGroups result;
  result.minCell = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                    std::numeric_limits<std::int64_t>::max()};
  result.maxCell = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::min()};
  std::size_t nextTotal = 0, mergeTotal = 0, childTotal = childList.size();
  for (Tally& t : tallies) {
    for (int a = 0; a < 3; ++a) {
      result.minCell[a] = std::min(result.minCell[a], t.minCell[a]);
      result.maxCell[a] = std::max(result.maxCell[a], t.maxCell[a]);
    }
    // From here on the tally holds where its block starts writing.
    const std::size_t blockNext = t.next, blockMerges = t.merges, blockChildren = t.children;
    t.next = nextTotal;
    t.merges = mergeTotal;
    t.children = childTotal;
    nextTotal += blockNext;
    mergeTotal += blockMerges;
    childTotal += blockChildren;
  }
  next.resize(nextTotal);
  merges.resize(mergeTotal);
  childList.resize(childTotal);
  spans.resize(firstNode + mergeTotal);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    Tally& t = tallies[block];
    for (std::size_t start = t.begin; start < t.end;) {
      const std::size_t end = groupEnd(start);
      const auto& cell = sorted[start].cell;
      for (std::size_t runStart = start; runStart < end; runStart += kRadLodMaxChildren) {
        const std::size_t runEnd = std::min<std::size_t>(end, runStart + kRadLodMaxChildren);
        if (runEnd - runStart == 1) {
          next[t.next++] = {sorted[runStart].node, {}, cell};
          continue;
        }
        const auto childStart = static_cast<std::uint32_t>(t.children);
        for (std::size_t m = runStart; m < runEnd; ++m) childList[t.children++] = sorted[m].node;
        const auto members = static_cast<std::uint32_t>(runEnd - runStart);
        const auto node = static_cast<std::uint32_t>(firstNode + t.merges);
        spans[node] = {childStart, members};
        merges[t.merges++] = {node, childStart, members};
        next[t.next++] = {node, {}, cell};
      }
      start = end;
    }
  });
  return result;
}

// Bases this close to 1 need more levels than the 16-bit level number can count before the
// cell edge reaches infinity, where one cell holds every node.
bool lodBaseUsable(float lodBase) {
  if (!std::isfinite(lodBase) || !(lodBase > 1.0f)) return false;
  const float levelsToInfinity = std::log(FLT_MAX) / std::log(lodBase);
  const float lowestStart = std::log(1e-30f) / std::log(lodBase);
  return levelsToInfinity + 1 <= 32767.0f && lowestStart - 1 >= -32768.0f;
}

}  // namespace

std::int64_t saturatedFloorToInt64(float value) {
  if (std::isnan(value)) return 0;
  const float f = std::floor(value);
  // 2^63 is exactly representable as a float; anything at or beyond it saturates.
  if (f >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

float radLodEllipsoidArea(float a, float b, float c) {
  constexpr float p = 1.6075f;
  const float mean = (std::pow(a * b, p) + std::pow(a * c, p) + std::pow(b * c, p)) / 3.0f;
  return 12.566371f * std::pow(mean, 0.622084f);
}

float radLodRemapOpacity(float opacity) {
  if (!(opacity > 1.0f)) return opacity;
  return std::max(std::min(1.0f + 0.25f * (std::sqrt(1.0f + kE * std::log(opacity)) - 1.0f), 2.0f),
                  1.0f);
}

bool rad_lod_build_tree(const RadLodInput& input, float lodBase, RadLodArrays& out,
                        std::string& message, const RadLodStopCheck& stop) {
  // Between passes only: each pass is a fraction of a second even for millions of splats, and a
  // question inside the parallel loops would cost every splat a call.
  const auto stopIfAsked = [&stop] {
    if (stop.shouldStop && stop.shouldStop(stop.context) != 0) throw RadLodBuildStopped{};
  };
  // The two passes that copy every splat's values, SH bands included, take seconds on a few cores
  // for millions of splats: they go in slices, with the question before each.
  const auto inSlices = [&stopIfAsked](std::size_t count, const auto& body) {
    for (std::size_t from = 0; from < count; from += kItemsBetweenStopQuestions) {
      stopIfAsked();
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(from, std::min(count, from + kItemsBetweenStopQuestions)), body);
    }
  };
  const std::uint32_t degree = std::min<std::uint32_t>(input.sh_degree, 3);
  out = RadLodArrays{};
  out.shDegree = degree;
  const std::uint64_t count = input.count;
  if (count > 0) {
    if (!input.center_xyz || !input.opacity || !input.rgb_xyz || !input.scale_xyz ||
        !input.quat_xyzw) {
      message = "Input pointer is null.";
      return false;
    }
    const std::array<const float*, 3> bands{input.sh1, input.sh2, input.sh3};
    for (std::uint32_t b = 0; b < 3; ++b) {
      if (input.sh_degree >= b + 1 && !bands[b]) {
        message = "Input sh" + std::to_string(b + 1) + " pointer is null.";
        return false;
      }
    }
    if (count >= (std::uint64_t{1} << 32)) {
      message = "Input count exceeds supported range.";
      return false;
    }
  }
  if (!lodBaseUsable(lodBase)) {
    message = "Invalid lod_base.";
    return false;
  }
  if (count == 0) return true;

  // Keep filter. Besides a positive finite opacity and largest scale, every centre and scale value
  // must be finite: a non-finite centre has no cell, and a NaN scale no footprint.
  std::vector<std::uint32_t> kept;
  kept.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const float o = input.opacity[i];
    const float* s = input.scale_xyz + 3 * i;
    const float* c = input.center_xyz + 3 * i;
    const bool finite = std::isfinite(s[0]) && std::isfinite(s[1]) && std::isfinite(s[2]) &&
                        std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
    if (std::isfinite(o) && o > 0 && finite && std::max({s[0], s[1], s[2]}) > 0) {
      kept.push_back(static_cast<std::uint32_t>(i));
    }
  }
  const std::array<const float*, 3> inputBands{input.sh1, input.sh2, input.sh3};
  const std::size_t n = kept.size();
  if (n == 0) return true;
  stopIfAsked();

  // Footprints are positive (or +inf when the product overflows), so their bit patterns order
  // as the values do, and the stable radix sort keeps equal sizes in input order.
  struct FootprintItem {
    std::uint32_t bits;
    std::uint32_t keptIndex;
  };
  FillLaterVector<FootprintItem> bySize(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t k = range.begin(); k < range.end(); ++k) {
      const std::uint32_t i = kept[k];
      const float* s = input.scale_xyz + 3 * std::size_t{i};
      const float footprint = 2.0f * std::max({s[0], s[1], s[2]}) * footprintBoost(input.opacity[i]);
      bySize[k] = {std::bit_cast<std::uint32_t>(footprint), static_cast<std::uint32_t>(k)};
    }
  });
  {
    FillLaterVector<FootprintItem> scratch;
    radixSortStable(bySize, scratch, 32, [](const FootprintItem& item) { return std::uint64_t{item.bits}; });
  }
  stopIfAsked();

  Nodes nodes;
  nodes.degree = degree;
  nodes.reserve(n);
  nodes.grow(n);
  FillLaterVector<float> sortedFootprint(n);
  const auto prefetchInput = [&](std::size_t i) {
    __builtin_prefetch(input.center_xyz + 3 * i);
    __builtin_prefetch(input.opacity + i);
    __builtin_prefetch(input.rgb_xyz + 3 * i);
    __builtin_prefetch(input.scale_xyz + 3 * i);
    __builtin_prefetch(input.quat_xyzw + 4 * i);
    for (std::uint32_t b = 0; b < degree; ++b) {
      __builtin_prefetch(inputBands[b] + kBandValues[b] * i);
      __builtin_prefetch(inputBands[b] + kBandValues[b] * (i + 1) - 1);
    }
  };
  inSlices(n, [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t k = range.begin(); k < range.end(); ++k) {
      if (k + kPrefetchAhead < range.end()) prefetchInput(kept[bySize[k + kPrefetchAhead].keptIndex]);
      const std::size_t i = kept[bySize[k].keptIndex];
      sortedFootprint[k] = std::bit_cast<float>(bySize[k].bits);
      NodeRecord& r = nodes.records[k];
      std::copy_n(input.center_xyz + 3 * i, 3, r.center.begin());
      r.opacity = input.opacity[i];
      std::copy_n(input.rgb_xyz + 3 * i, 3, r.rgb.begin());
      std::copy_n(input.scale_xyz + 3 * i, 3, r.scale.begin());
      std::copy_n(input.quat_xyzw + 4 * i, 4, r.quat.begin());
      r.area = radLodEllipsoidArea(r.scale[0], r.scale[1], r.scale[2]);
      for (std::uint32_t b = 0; b < degree; ++b) {
        std::copy_n(inputBands[b] + kBandValues[b] * i, kBandValues[b], &nodes.sh[b][kBandValues[b] * k]);
      }
    }
  });
  releaseStorage(kept);
  releaseStorage(bySize);
  // The tree is built beside this copy: the caller's arrays would be a second copy of the scene.
  if (stop.inputDone) stop.inputDone(stop.context);
  stopIfAsked();

  // The working nodes and the output are the same tree: each part of the nodes goes as soon as
  // it is copied out (the records first, then each SH band), so the tree is never held whole twice.
  auto emit = [&](const std::vector<std::uint32_t>& packed, const std::vector<Span>& spans) {
    const std::size_t total = packed.size();
    out.center.resize(3 * total);
    out.opacity.resize(total);
    out.rgb.resize(3 * total);
    out.scale.resize(3 * total);
    out.quat.resize(4 * total);
    out.childCount.resize(total);
    out.childStart.resize(total);
    inSlices(total, [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t p = range.begin(); p < range.end(); ++p) {
      if (p + kPrefetchAhead < range.end()) __builtin_prefetch(&nodes.records[packed[p + kPrefetchAhead]]);
      const std::size_t r = packed[p];
      const NodeRecord& record = nodes.records[r];
      std::copy_n(record.center.begin(), 3, &out.center[3 * p]);
      std::copy_n(record.rgb.begin(), 3, &out.rgb[3 * p]);
      std::copy_n(record.scale.begin(), 3, &out.scale[3 * p]);
      std::copy_n(record.quat.begin(), 4, &out.quat[4 * p]);
      const Span span = r < spans.size() ? spans[r] : Span{};
      out.opacity[p] = total == 1 ? record.opacity : radLodRemapOpacity(record.opacity);
      out.childCount[p] = static_cast<std::uint16_t>(std::min(span.count, kRadLodMaxChildren));
      out.childStart[p] = span.count != 0 ? span.start : 0;
    }
    });
    releaseStorage(nodes.records);
    for (std::uint32_t b = 0; b < degree; ++b) {
      const std::size_t values = kBandValues[b];
      out.sh[b].resize(values * total);
      inSlices(total, [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t p = range.begin(); p < range.end(); ++p) {
          if (p + kPrefetchAhead < range.end()) __builtin_prefetch(&nodes.sh[b][values * packed[p + kPrefetchAhead]]);
          std::copy_n(&nodes.sh[b][values * packed[p]], values, &out.sh[b][values * p]);
        }
      });
      releaseStorage(nodes.sh[b]);
    }
  };

  if (n == 1) {
    emit({0}, {});
    return true;
  }

  const float lnBase = std::log(lodBase);
  const float f0 = sortedFootprint[0];
  int level = static_cast<int>(std::ceil(std::log(std::max(f0, 1e-30f)) / lnBase));
  std::size_t cursor = 0;
  bool mergeAll = false;
  std::vector<ActiveEntry> active, next, sortedActive;
  active.reserve(n);
  next.reserve(n);
  std::vector<std::uint32_t> childList;
  childList.reserve(2 * n);
  std::vector<Span> spans(n);
  spans.reserve(2 * n);
  std::vector<std::vector<LevelEntry>> levels;
  FillLaterVector<LowWordItem> order, orderScratch;

  for (;;) {
    stopIfAsked();
    const float h = std::pow(lodBase, static_cast<float>(level));
    while (cursor < n && sortedFootprint[cursor] <= h) {
      active.push_back({static_cast<std::uint32_t>(cursor), {}, {}});
      ++cursor;
    }
    const bool pending = cursor < n;
    const std::size_t count = active.size();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i < range.end(); ++i) {
        if (i + kPrefetchAhead < range.end()) __builtin_prefetch(&nodes.records[active[i + kPrefetchAhead].node]);
        ActiveEntry& e = active[i];
        const NodeRecord& record = nodes.records[e.node];
        for (int a = 0; a < 3; ++a) e.cell[a] = saturatedFloorToInt64(record.center[a] / h);
        e.key = cellKey(e.cell);
      }
    });
    // Low word first, as the format's writers have always ordered cells; the node index only
    // makes the order of a shared cell's members reproducible.
    sortActive(active, order, orderScratch);
    // The groups are read in sorted order: gathered first, in parallel, so the walk below streams.
    sortedActive.resize(count);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i < range.end(); ++i) {
        if (i + kPrefetchAhead < range.end()) __builtin_prefetch(&active[order[i + kPrefetchAhead].position]);
        sortedActive[i] = active[order[i].position];
      }
    });

    std::vector<LevelEntry> levelEntries;
    const LevelGroups grouped = groupLevel(sortedActive, mergeAll, nodes.size(), next, childList, spans, levelEntries);
    mergeLevel(nodes, levelEntries, childList);
    levels.push_back(std::move(levelEntries));
    std::swap(active, next);
    ++level;
    if (pending) continue;
    if (active.size() == 1) break;
    // The spread is taken in double: cells far apart on either side of the origin would overflow
    // a 64-bit difference.
    double spread = 0;
    for (int a = 0; a < 3; ++a) {
      spread = std::max(spread, static_cast<double>(grouped.maxCell[a]) - static_cast<double>(grouped.minCell[a]));
    }
    if (spread < 2.0) mergeAll = true;
  }

  // The sort's lists are done with before the output arrays are made, where memory peaks.
  releaseStorage(order);
  releaseStorage(orderScratch);
  releaseStorage(sortedActive);
  releaseStorage(sortedFootprint);
  if (active.size() != 1) {
    message = "Failed to build a single LOD root.";
    return false;
  }
  const std::uint32_t root = active[0].node;
  const auto rootSlot = static_cast<std::uint32_t>(childList.size());
  childList.push_back(root);
  levels.push_back({{kVirtualRoot, rootSlot, 1}});

  std::vector<std::uint32_t> packed;
  packed.reserve(nodes.size());
  for (auto level_ = levels.rbegin(); level_ != levels.rend(); ++level_) {
    for (const LevelEntry& e : *level_) {
      if (e.node != kVirtualRoot) spans[e.node] = {static_cast<std::uint32_t>(packed.size()), e.count};
      packed.insert(packed.end(), childList.begin() + e.start, childList.begin() + e.start + e.count);
    }
  }
  if (packed.size() != nodes.size()) {
    message = "Invalid remap size during LOD packing.";
    return false;
  }
  releaseStorage(childList);
  emit(packed, spans);
  return true;
}

}  // namespace nimbrel
