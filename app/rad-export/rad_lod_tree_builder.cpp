#include "app/rad-export/rad_lod_tree_builder.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "app/cpu-lod/default_init_allocator.h"
#include "app/cpu-lod/rad_lod_tree.h"

namespace nimbrel {

namespace {

// The geometry below repeats the native build's (app/cpu-lod/rad_lod_tree.cpp) on purpose: the two
// differ in the last bits, and the files this builder writes must not change.
//  - Area: 4 pi is 12.56637f here (0x41490FDA), one unit in the last place below the native's
//    12.566371f; taking the native area alone changes the bytes of a 150,000-splat tree.
//  - Quaternion from a matrix: this one takes the trace branch at t >= 0 and the diagonal
//    branches on ties and keeps the raw quotient; the native one compares strictly and divides
//    by the length (identity when zero or not finite). A frame on a tie gets another formula,
//    equal in exact arithmetic only, and the division can move the last bit of any quaternion.
//  - Eigen solver and covariance: the native replaces a zero or non-finite eigenvector with
//    (1, 0, 0) and renormalises each child's quaternion first; this one keeps both as they are.
constexpr float kE = 2.7182817f;
constexpr float kLn15 = 0.4054651f;  // ln 1.5 in single precision
constexpr float kFourPi = 12.56637f;
constexpr float kThomsenP = 1.6075f;
constexpr float kThomsenInvP = 0.622084f;

using Mat3 = std::array<std::array<float, 3>, 3>;

float footprintSize(const RADSplat& s) {
  const float largest = std::max({s.scale[0], s.scale[1], s.scale[2]});
  const float g = s.opacity > 1.0f ? std::sqrt(1.0f + kE * std::log(s.opacity)) : 1.0f;
  return 2.0f * largest * g;
}

float surfaceArea(const std::array<float, 3>& s) {
  const float mean = (std::pow(s[0] * s[1], kThomsenP) + std::pow(s[0] * s[2], kThomsenP) +
                      std::pow(s[1] * s[2], kThomsenP)) /
                     3.0f;
  return kFourPi * std::pow(mean, kThomsenInvP);
}

Mat3 rotationMatrix(const std::array<float, 4>& q) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
           {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
           {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

std::array<float, 4> quaternionFromMatrix(const Mat3& R) {
  const float t = R[0][0] + R[1][1] + R[2][2];
  if (t >= 0) {
    const float r = 2 * std::sqrt(1 + t);
    return {(R[2][1] - R[1][2]) / r, (R[0][2] - R[2][0]) / r, (R[1][0] - R[0][1]) / r, r / 4};
  }
  if (R[0][0] >= R[1][1] && R[0][0] >= R[2][2]) {
    const float r = 2 * std::sqrt(1 + R[0][0] - R[1][1] - R[2][2]);
    return {r / 4, (R[0][1] + R[1][0]) / r, (R[0][2] + R[2][0]) / r, (R[2][1] - R[1][2]) / r};
  }
  if (R[1][1] >= R[2][2]) {
    const float r = 2 * std::sqrt(1 + R[1][1] - R[0][0] - R[2][2]);
    return {(R[0][1] + R[1][0]) / r, r / 4, (R[1][2] + R[2][1]) / r, (R[0][2] - R[2][0]) / r};
  }
  const float r = 2 * std::sqrt(1 + R[2][2] - R[0][0] - R[1][1]);
  return {(R[0][2] + R[2][0]) / r, (R[1][2] + R[2][1]) / r, r / 4, (R[1][0] - R[0][1]) / r};
}

// One merge of this level: a run of at most kMaxChildren members of one cell.
struct Run {
  std::size_t start = 0, end = 0;  // in the sorted active list
  std::array<std::int64_t, 3> grid{};
};

// A parent made at one level and where its children sit in the flat child store.
struct LevelEntry {
  std::int64_t parent = 0;  // -1: the virtual entry above the root
  std::size_t childStart = 0;
  std::size_t childCount = 0;
};

}  // namespace

std::array<std::uint64_t, 3> RADLodTreeBuilder::spreadBits(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  std::array<std::uint64_t, 3> key{};
  for (int j = 0; j < 64; ++j) {
    if ((bits >> j) & 1u) {
      const int at = 3 * j;
      key[at / 64] |= std::uint64_t{1} << (at % 64);
    }
  }
  return key;
}

std::array<float, 6> RADLodTreeBuilder::covariance(const std::array<float, 3>& scale,
                                                   const std::array<float, 4>& quat) {
  const Mat3 R = rotationMatrix(quat);
  const std::array<float, 3> d{scale[0] * scale[0], scale[1] * scale[1], scale[2] * scale[2]};
  auto at = [&](int r, int c) {
    return R[r][0] * d[0] * R[c][0] + R[r][1] * d[1] * R[c][1] + R[r][2] * d[2] * R[c][2];
  };
  return {at(0, 0), at(1, 1), at(2, 2), at(0, 1), at(0, 2), at(1, 2)};
}

RADLodTreeBuilder::Eigen RADLodTreeBuilder::symmetricEigen3(const std::array<float, 6>& m) {
  Mat3 A{{{m[0], m[3], m[4]}, {m[3], m[1], m[5]}, {m[4], m[5], m[2]}}};
  Mat3 V{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const float diagonal = std::fabs(A[0][0]) + std::fabs(A[1][1]) + std::fabs(A[2][2]);
  const float tolerance = diagonal < 1.0f ? 1e-6f : 1e-6f * diagonal;
  for (int step = 0; step < 32; ++step) {
    const float off = A[0][1] * A[0][1] + A[0][2] * A[0][2] + A[1][2] * A[1][2];
    if (off <= tolerance * tolerance) break;
    int p = 0, q = 1;
    if (std::fabs(A[0][2]) > std::fabs(A[p][q])) p = 0, q = 2;
    if (std::fabs(A[1][2]) > std::fabs(A[p][q])) p = 1, q = 2;
    if (std::fabs(A[p][q]) <= tolerance) continue;
    const float theta = 0.5f * std::atan2(2 * A[p][q], A[q][q] - A[p][p]);
    const float c = std::cos(theta), s = std::sin(theta);
    for (int k = 0; k < 3; ++k) {
      const float kp = A[k][p], kq = A[k][q];
      A[k][p] = c * kp - s * kq;
      A[k][q] = s * kp + c * kq;
    }
    for (int k = 0; k < 3; ++k) {
      const float pk = A[p][k], qk = A[q][k];
      A[p][k] = c * pk - s * qk;
      A[q][k] = s * pk + c * qk;
    }
    A[p][q] = A[q][p] = 0;
    for (int k = 0; k < 3; ++k) {
      const float kp = V[k][p], kq = V[k][q];
      V[k][p] = c * kp - s * kq;
      V[k][q] = s * kp + c * kq;
    }
  }
  std::array<float, 3> values{A[0][0], A[1][1], A[2][2]};
  std::array<std::array<float, 3>, 3> columns{};
  for (int k = 0; k < 3; ++k) {
    std::array<float, 3> v{V[0][k], V[1][k], V[2][k]};
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 0) {
      for (float& x : v) x /= length;
    }
    columns[k] = v;
  }
  std::array<int, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](int l, int r) { return values[l] > values[r]; });
  Eigen e;
  std::array<std::array<float, 3>, 3> sortedColumns{};
  for (int k = 0; k < 3; ++k) {
    e.values[k] = values[order[k]];
    sortedColumns[k] = columns[order[k]];
  }
  const auto& a = sortedColumns[0];
  const auto& b = sortedColumns[1];
  auto& c = sortedColumns[2];
  const std::array<float, 3> cross{b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2],
                                   b[0] * c[1] - b[1] * c[0]};
  if (a[0] * cross[0] + a[1] * cross[1] + a[2] * cross[2] < 0) {
    for (float& x : c) x = -x;
  }
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) e.vectors[row][col] = sortedColumns[col][row];
  }
  return e;
}

RADSplat RADLodTreeBuilder::mergeSplats(std::span<const std::int64_t> children,
                                        std::span<const RADSplat> nodes) {
  std::vector<float> weights(children.size());
  float total = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const RADSplat& c = nodes[static_cast<std::size_t>(children[i])];
    weights[i] = c.opacity * surfaceArea(c.scale);
    total += weights[i];
  }
  const float W = std::max(total, 1e-30f);
  for (float& w : weights) w /= W;

  RADSplat parent;
  parent.center = {0, 0, 0};
  parent.rgb = {0, 0, 0};
  for (std::size_t i = 0; i < children.size(); ++i) {
    const RADSplat& c = nodes[static_cast<std::size_t>(children[i])];
    for (int a = 0; a < 3; ++a) {
      parent.center[a] += weights[i] * c.center[a];
      parent.rgb[a] += weights[i] * c.rgb[a];
    }
  }
  std::array<float, 6> C{};
  for (std::size_t i = 0; i < children.size(); ++i) {
    const RADSplat& c = nodes[static_cast<std::size_t>(children[i])];
    const std::array<float, 6> S = covariance(c.scale, c.quat);
    const std::array<float, 3> d{c.center[0] - parent.center[0], c.center[1] - parent.center[1],
                                 c.center[2] - parent.center[2]};
    const std::array<float, 6> outer{d[0] * d[0], d[1] * d[1], d[2] * d[2],
                                     d[0] * d[1], d[0] * d[2], d[1] * d[2]};
    for (int k = 0; k < 6; ++k) C[k] += weights[i] * (S[k] + outer[k]);
  }
  const Eigen e = symmetricEigen3(C);
  for (int k = 0; k < 3; ++k) parent.scale[k] = std::max(std::sqrt(std::max(e.values[k], 0.0f)), 1e-30f);
  parent.quat = quaternionFromMatrix(e.vectors);
  parent.opacity = std::min(std::max(W / surfaceArea(parent.scale), 1e-6f), 1000.0f);

  for (std::size_t i = 0; i < children.size(); ++i) {
    const RADSplat& c = nodes[static_cast<std::size_t>(children[i])];
    if (c.hasSH1) {
      parent.hasSH1 = true;
      for (std::size_t k = 0; k < c.sh1.size(); ++k) parent.sh1[k] += weights[i] * c.sh1[k];
    }
    if (c.hasSH2) {
      parent.hasSH2 = true;
      for (std::size_t k = 0; k < c.sh2.size(); ++k) parent.sh2[k] += weights[i] * c.sh2[k];
    }
    if (c.hasSH3) {
      parent.hasSH3 = true;
      for (std::size_t k = 0; k < c.sh3.size(); ++k) parent.sh3[k] += weights[i] * c.sh3[k];
    }
  }
  return roundedToHalfPrecision(parent);
}

std::vector<RADSplat> RADLodTreeBuilder::build(std::span<const RADSplat> splats) {
  std::vector<RADSplat> kept;
  kept.reserve(splats.size());
  for (const RADSplat& s : splats) {
    // A splat so large that its footprint or merge weight overflows would turn every parent
    // above it into NaN; it is dropped like a splat with a non-finite value.
    if (allValuesFinite(s) && std::isfinite(footprintSize(s)) &&
        std::isfinite(s.opacity * surfaceArea(s.scale))) {
      kept.push_back(s);
    }
  }
  if (kept.size() < 2) return kept;

  const std::size_t n = kept.size();
  std::vector<float> sizes(n);
  for (std::size_t i = 0; i < n; ++i) sizes[i] = footprintSize(kept[i]);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t l, std::size_t r) { return sizes[l] < sizes[r]; });
  std::vector<RADSplat> nodes;
  nodes.reserve(2 * n);
  std::vector<float> size(n);
  for (std::size_t k = 0; k < n; ++k) {
    nodes.push_back(std::move(kept[order[k]]));
    size[k] = sizes[order[k]];
  }
  releaseStorage(kept);
  releaseStorage(sizes);
  releaseStorage(order);

  // Cell edges grow by 1.5 per level until they reach infinity (about level 219), where every
  // centre falls into cell 0, so the level count stays far inside 16 bits.
  int level = static_cast<int>(std::ceil(std::log(std::max(size[0], 1e-30f)) / kLn15));
  std::size_t cursor = 0;
  bool mergeAll = false;
  std::vector<ActiveNode> active, next;
  std::vector<std::int64_t> childStore;
  std::vector<std::vector<LevelEntry>> levels;

  for (;;) {
    const float cell = std::pow(1.5f, static_cast<float>(level));
    while (cursor < n && size[cursor] <= cell) {
      active.push_back({static_cast<std::int64_t>(cursor), {}, {}});
      ++cursor;
    }
    const bool pending = cursor < n;
    for (ActiveNode& a : active) {
      a.grid = gridCell(nodes[static_cast<std::size_t>(a.index)], cell);
      const auto x = spreadBits(a.grid[0]), y = spreadBits(a.grid[1]), z = spreadBits(a.grid[2]);
      for (int w = 0; w < 3; ++w) {
        // Shifting the y and z spreads by one and two bits carries across the 64-bit words.
        const std::uint64_t yCarry = w > 0 ? y[w - 1] >> 63 : 0;
        const std::uint64_t zCarry = w > 0 ? z[w - 1] >> 62 : 0;
        a.morton[w] = x[w] | (y[w] << 1) | yCarry | (z[w] << 2) | zCarry;
      }
    }
    std::stable_sort(active.begin(), active.end(), [](const ActiveNode& l, const ActiveNode& r) {
      if (l.morton[0] != r.morton[0]) return l.morton[0] < r.morton[0];
      if (l.morton[1] != r.morton[1]) return l.morton[1] < r.morton[1];
      return l.morton[2] < r.morton[2];
    });

    std::vector<Run> runs;
    std::size_t groups = 0;
    std::array<std::int64_t, 3> minCell{}, maxCell{};
    for (std::size_t start = 0; start < active.size();) {
      std::size_t end = start + 1;
      if (mergeAll) {
        end = active.size();
      } else {
        while (end < active.size() && active[end].grid == active[start].grid) ++end;
      }
      const auto& g = active[start].grid;
      for (int a = 0; a < 3; ++a) {
        minCell[a] = groups == 0 ? g[a] : std::min(minCell[a], g[a]);
        maxCell[a] = groups == 0 ? g[a] : std::max(maxCell[a], g[a]);
      }
      ++groups;
      // A group too large for one 16-bit child count merges run by run; the parents share the
      // cell and merge again at the next level.
      for (std::size_t runStart = start; runStart < end;
           runStart += static_cast<std::size_t>(kMaxChildren)) {
        runs.push_back({runStart, std::min(end, runStart + static_cast<std::size_t>(kMaxChildren)), g});
      }
      start = end;
    }

    std::vector<RADSplat> parents(runs.size());
    std::vector<std::vector<std::int64_t>> childLists(runs.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t r = range.begin(); r != range.end(); ++r) {
                          const Run& run = runs[r];
                          if (run.end - run.start < 2) continue;
                          auto& list = childLists[r];
                          for (std::size_t m = run.start; m < run.end; ++m) {
                            list.push_back(active[m].index);
                          }
                          parents[r] = mergeSplats(list, nodes);
                        }
                      });

    std::vector<LevelEntry> entries;
    next.clear();
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (childLists[r].empty()) {
        next.push_back({active[runs[r].start].index, {}, {}});
        continue;
      }
      const auto parent = static_cast<std::int64_t>(nodes.size());
      nodes.push_back(std::move(parents[r]));
      entries.push_back({parent, childStore.size(), childLists[r].size()});
      childStore.insert(childStore.end(), childLists[r].begin(), childLists[r].end());
      next.push_back({parent, {}, {}});
    }
    levels.push_back(std::move(entries));
    std::swap(active, next);
    ++level;
    if (pending) continue;
    if (active.size() == 1) break;
    // Saturated cells far apart on both sides of the origin would overflow a 64-bit difference.
    double spread = 0;
    for (int a = 0; a < 3; ++a) {
      spread = std::max(spread, static_cast<double>(maxCell[a]) - static_cast<double>(minCell[a]));
    }
    if (spread < 2.0) mergeAll = true;
  }

  levels.push_back({{-1, childStore.size(), 1}});
  childStore.push_back(active[0].index);

  struct Span {
    std::int64_t start = 0, count = 0;
  };
  std::vector<Span> spans(nodes.size());
  std::vector<std::int64_t> outputOrder;
  outputOrder.reserve(nodes.size());
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    for (const LevelEntry& e : *it) {
      if (e.parent >= 0) {
        spans[static_cast<std::size_t>(e.parent)] = {static_cast<std::int64_t>(outputOrder.size()),
                                                     static_cast<std::int64_t>(e.childCount)};
      }
      outputOrder.insert(outputOrder.end(), childStore.begin() + static_cast<std::ptrdiff_t>(e.childStart),
                         childStore.begin() + static_cast<std::ptrdiff_t>(e.childStart + e.childCount));
    }
  }

  std::vector<RADSplat> result;
  result.reserve(outputOrder.size());
  for (const std::int64_t index : outputOrder) {
    RADSplat s = std::move(nodes[static_cast<std::size_t>(index)]);
    const Span span = spans[static_cast<std::size_t>(index)];
    if (span.count > 0) {
      s.childCount = span.count;
      s.childStart = span.start;
    } else {
      s.childCount.reset();
      s.childStart.reset();
    }
    // The native build's squeeze, so both trees hand out the same node opacities.
    s.opacity = radLodRemapOpacity(s.opacity);
    result.push_back(std::move(s));
  }
  return result;
}

}  // namespace nimbrel
