/*
 * Builds a level-of-detail tree over Gaussian splats on the CPU and writes it as packed arrays of
 * splats, nodes and optional spherical-harmonic coefficients. Input splats or ready leaf records
 * become leaves; these are clustered in cubic cells that grow level by level, and nodes sharing a
 * cell merge into a parent until one root is left. The tree is then laid out from the root down,
 * so a node names its children by a start index and a count. The entry points check arguments and
 * pick a variant, then share one guarded build; the result's buffers come from malloc and go back
 * through the matching free function.
 */
#include "app/cpu-lod/tiny_lod_build.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "app/cpu-lod/rad_lod_tree.h"
#include "app/cpu-lod/tiny_lod_tree.h"
#include "app/splat/tiny_lod_leaf_layout.h"

namespace nimbrel {

namespace {

constexpr float kE = 2.7182817f;
// Marks a node that has no input splat behind it; pack() also uses it as the node of the virtual
// entry that holds the root.
constexpr std::uint32_t kMergedSource = 0xFFFFFFFFu;
constexpr std::uint32_t kMaxChildCount = 65535;
// Bounds the level loop so that it ends even when the nodes never come down to one root.
constexpr int kMaxLevels = 256;

// 72 bytes: the working record of every leaf and merged node.
struct Node {
  float center[3];
  float rgb[3];
  float opacity;
  float cov[6];  // xx, xy, xz, yy, yz, zz
  float sigma[3];
  float featureSize;
  std::uint32_t source;
};
static_assert(sizeof(Node) == 72);

// A child run. For merged nodes it points into children_ while clustering and into the packed
// order after pack(); leaves keep 0, 0.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};

// 24 bytes: a node still without a parent, with its cell at the current level.
struct Active {
  std::uint32_t node;
  std::int32_t cell[3];
  std::uint64_t key;
};
static_assert(sizeof(Active) == 24);

// A merged node and its run in children_, kept per level because pack() overwrites the node's span
// but still needs the original position.
struct LevelEntry {
  std::uint32_t node;
  std::uint32_t start;
  std::uint32_t count;
};

// Copies the bytes because a caller's stride need not keep the floats aligned.
float readFloat(const unsigned char* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float readHalf(const unsigned char* p) {
  std::uint16_t h;
  std::memcpy(&h, p, sizeof h);
  return tinyLodHalfToFloat(h);
}

void writeHalf(unsigned char* p, float v, std::uint16_t (*toHalf)(float)) {
  const std::uint16_t h = toHalf(v);
  std::memcpy(p, &h, sizeof h);
}

// floor(v) as a signed 32-bit cell coordinate, saturated; NaN lands in cell 0 rather than in
// undefined behaviour.
std::int32_t cellOf(float v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(saturatedFloorToInt64(v), INT32_MIN, INT32_MAX));
}

// Moves bit i of a 21-bit value to bit 3i, halving the block size at each step, so three axes can
// interleave in 63 bits. For example 5 (bits 0 and 2) becomes 65 (bits 0 and 6).
std::uint64_t spread21(std::uint64_t v) {
  v &= 0x1FFFFFu;
  v = (v | (v << 32)) & 0x1F00000000FFFFull;
  v = (v | (v << 16)) & 0x1F0000FF0000FFull;
  v = (v | (v << 8)) & 0x100F00F00F00F00Full;
  v = (v | (v << 4)) & 0x10C30C30C30C30C3ull;
  v = (v | (v << 2)) & 0x1249249249249249ull;
  return v;
}

// Shifts each axis by 2^20 to make it non-negative, so cell 0 becomes 1048576. Cells beyond the
// 21-bit range are clamped and can share a key with a border cell, so equal keys do not prove
// equal cells; the sort in cluster() compares the cells as well.
std::uint64_t mortonKey(const std::int32_t cell[3]) {
  std::uint64_t key = 0;
  for (int a = 0; a < 3; ++a) {
    const std::int64_t c = std::clamp<std::int64_t>(cell[a], -1048576, 1048575) + 1048576;
    key |= spread21(static_cast<std::uint64_t>(c)) << a;
  }
  return key;
}

// Needs covariance and opacity set first. Eigenvalues are floored at 1e-8, which keeps each
// deviation at 1e-4 or more even if rounding makes one slightly negative. With a largest variance
// of 0.04 and opacity up to 1, the feature size is 2 * 0.2 = 0.4; opacity above 1 enlarges it.
void fillShape(Node& n) {
  const std::array<float, 3> e = tinyLodEigenvalues({n.cov[0], n.cov[1], n.cov[2], n.cov[3], n.cov[4], n.cov[5]});
  for (int k = 0; k < 3; ++k) n.sigma[k] = std::sqrt(std::max(e[k], 1e-8f));
  const float largest = std::max({n.sigma[0], n.sigma[1], n.sigma[2]});
  n.featureSize = 2.0f * largest * tinyLodOpacityBoost(n.opacity);
}

// Approximates an ellipsoid's surface: the exponent 0.622084 is 1 / 1.6075, so three radii of 1
// give a mean of 1 and an area of 4 pi. Radii are floored, so a flat or needle-like splat still
// has a positive area. The constant is a parameter because the variants use slightly different
// values of it.
float thomsenArea(float s1, float s2, float s3, float fourPi) {
  constexpr float p = 1.6075f;
  s1 = std::max(s1, 1e-5f);
  s2 = std::max(s2, 1e-5f);
  s3 = std::max(s3, 1e-5f);
  const float mean = (std::pow(s1 * s2, p) + std::pow(s1 * s3, p) + std::pow(s2 * s3, p)) / 3.0f;
  return fourPi * std::pow(std::max(mean, 1e-12f), 0.622084f);
}

// NaN sizes sort last, so the comparison stays a strict weak order.
bool smallerFeature(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Where the renderer's fallback build differs from the native one.
struct Variant {
  bool stableOrder = false;      // equal feature sizes keep input order
  bool doubleStartLevel = false;  // the first cell exponent in double precision
  float fourPi = 12.566371f;
  std::uint16_t (*toHalf)(float) = tinyLodFloatToHalf;
  bool leafRecords = false;  // the input is the GPU's leaf records, not splats
};

// Used for a single run, since the vectors are filled once and not cleared. nodes_ and spans_ grow
// in step and share indices: those below leafCount_ are leaves, those from there on are merged
// nodes.
class Builder {
 public:
  Builder(const unsigned char* splats, std::uint32_t count, std::uint32_t stride,
          const std::uint16_t* sh, std::uint32_t coefficients, float base, float limit, Variant variant = {})
      : splats_(splats), count_(count), stride_(stride), sh_(sh), coefficients_(sh ? coefficients : 0),
        base_(base), limit_(limit), variant_(variant) {}

  std::int32_t run(TinyLodOutput& out) {
    buildLeaves();
    // Fixed before any merge, because shOf() tells leaves from merged nodes by this number.
    leafCount_ = nodes_.size();
    if (leafCount_ < 2) return TINY_LOD_TOO_FEW_LEAVES;
    if (!cluster()) return TINY_LOD_NO_SINGLE_ROOT;
    if (!pack()) return TINY_LOD_PACKING_INCOMPLETE;
    return emit(out);
  }

 private:
  void buildLeaves() {
    // A NaN, infinite, zero or negative limit switches the covariance cut off.
    const bool limited = std::isfinite(limit_) && limit_ > 0.0f;
    // Each merge replaces at least two nodes with one, so n leaves give at most n - 1 merged nodes
    // and twice the count is enough for the whole tree.
    nodes_.reserve(2 * std::size_t{count_});
    spans_.reserve(2 * std::size_t{count_});
    if (variant_.leafRecords) {
      takeLeafRecords();
      return;
    }
    for (std::uint32_t i = 0; i < count_; ++i) {
      // Reads the first 32 bytes of each splat: three float coordinates, then halves for colour at
      // 12, opacity at 18 and covariance at 20. Any further bytes of a wider stride are skipped.
      const unsigned char* p = splats_ + std::size_t{i} * stride_;
      Node n{};
      for (int a = 0; a < 3; ++a) n.center[a] = readFloat(p + 4 * a);
      for (int a = 0; a < 3; ++a) n.rgb[a] = readHalf(p + 12 + 2 * a);
      const float opacity = readHalf(p + 18);
      for (int a = 0; a < 6; ++a) n.cov[a] = readHalf(p + 20 + 2 * a);
      for (int d : {0, 3, 5}) n.cov[d] = std::max(n.cov[d], 0.0f);
      if (limited) {
        const float largest = std::max({n.cov[0], n.cov[3], n.cov[5], std::fabs(n.cov[1]),
                                        std::fabs(n.cov[2]), std::fabs(n.cov[4])});
        // A dropped splat leaves no gap in nodes_, so later leaves have a node index below their
        // input index; source keeps the link to their coefficients.
        if (largest > limit_) continue;
      }
      n.opacity = std::max(opacity, 0.0001f);
      fillShape(n);
      n.source = i;
      nodes_.push_back(n);
      spans_.push_back({});
    }
  }

  // The device computed each leaf; the deviations the merges weigh by come from its covariance.
  void takeLeafRecords() {
    for (std::uint32_t i = 0; i < count_; ++i) {
      const unsigned char* p = splats_ + std::size_t{i} * NIMBREL_TINY_LOD_LEAF_BYTES;
      const auto word = [p](unsigned w) { return readFloat(p + 4 * w); };
      Node n{};
      for (unsigned a = 0; a < 3; ++a) {
        n.center[a] = word(NIMBREL_TINY_LOD_LEAF_CENTER_WORD + a);
        n.rgb[a] = word(NIMBREL_TINY_LOD_LEAF_COLOR_WORD + a);
        n.cov[a] = word(NIMBREL_TINY_LOD_LEAF_COV_A_WORD + a);
        n.cov[3 + a] = word(NIMBREL_TINY_LOD_LEAF_COV_B_WORD + a);
      }
      n.opacity = word(NIMBREL_TINY_LOD_LEAF_COLOR_WORD + 3);
      fillShape(n);
      // Has to follow fillShape(), which writes its own feature size; the record's value is the
      // one that decides when the leaf joins.
      n.featureSize = word(NIMBREL_TINY_LOD_LEAF_FEATURE_SIZE_WORD);
      n.source = i;
      nodes_.push_back(n);
      spans_.push_back({});
    }
  }

  // Walks the cell size up from the smallest leaf. A leaf joins once the cell is at least as large
  // as its feature size, and from then on it or its ancestor is in the active list. Returns false
  // if no single root appears within the level limit.
  bool cluster() {
    std::vector<std::uint32_t> order(leafCount_);
    std::iota(order.begin(), order.end(), 0u);
    const auto bySize = [&](std::uint32_t a, std::uint32_t b) {
      return smallerFeature(nodes_[a].featureSize, nodes_[b].featureSize);
    };
    if (variant_.stableOrder) {
      std::stable_sort(order.begin(), order.end(), bySize);
    } else {
      std::sort(order.begin(), order.end(), bySize);
    }
    // The floor keeps the logarithm finite for tiny sizes, and fmax picks the floor over a NaN.
    // The exponent is rounded up so the first cell is about as large as the smallest leaf or
    // larger: with base 2 and size 0.3, log2 is -1.74, k0 is -1 and h is 0.5.
    const float smallest = std::fmax(nodes_[order[0]].featureSize, 1e-5f);
    const int k0 = variant_.doubleStartLevel
                       ? static_cast<int>(std::ceil(std::log(double{smallest}) / std::log(double{base_})))
                       : static_cast<int>(std::ceil(std::log(smallest) / std::log(base_)));

    std::vector<Active> active, next;
    active.reserve(leafCount_);
    next.reserve(leafCount_);
    std::size_t cursor = 0;
    bool mergeAll = false;
    for (int t = 0; t < kMaxLevels; ++t) {
      const float h = std::pow(base_, static_cast<float>(k0 + t));
      // The order is sorted by size, so the first leaf that is too large ends the scan and the
      // cursor never moves back. A NaN size fails this test at every level, so such a leaf never
      // joins and the build ends without a root.
      while (cursor < leafCount_ && nodes_[order[cursor]].featureSize <= h) {
        active.push_back({order[cursor], {0, 0, 0}, 0});
        ++cursor;
      }
      // Rounding in the power can leave the first cell just below the smallest size; the next
      // level then picks the leaf up.
      if (active.empty()) {
        if (cursor == leafCount_) return false;
        continue;
      }
      // Cells have to be recomputed at every level, for carried nodes too, since h has grown and
      // merged nodes have new centres.
      for (Active& e : active) {
        for (int a = 0; a < 3; ++a) e.cell[a] = cellOf(nodes_[e.node].center[a] / h);
        e.key = mortonKey(e.cell);
      }
      // Brings members of one cell next to each other for the run scan below. The cell comparison
      // separates different cells whose clamped keys are equal; without it they could interleave
      // and split a run.
      std::sort(active.begin(), active.end(), [](const Active& a, const Active& b) {
        if (a.key != b.key) return a.key < b.key;
        return std::lexicographical_compare(a.cell, a.cell + 3, b.cell, b.cell + 3);
      });
      // Held in 64 bits so that hi - lo cannot overflow when cells are saturated at the 32-bit
      // limits.
      std::int64_t lo[3], hi[3];
      for (int a = 0; a < 3; ++a) lo[a] = hi[a] = active[0].cell[a];
      for (const Active& e : active) {
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min<std::int64_t>(lo[a], e.cell[a]);
          hi[a] = std::max<std::int64_t>(hi[a], e.cell[a]);
        }
      }

      std::vector<LevelEntry> level;
      next.clear();
      for (std::size_t first = 0; first < active.size();) {
        std::size_t last = first + 1;
        if (mergeAll) {
          last = active.size();
        } else {
          while (last < active.size() && std::equal(active[last].cell, active[last].cell + 3, active[first].cell)) ++last;
        }
        // A node alone in its cell moves up unchanged, so no parent with a single child is made.
        if (last - first == 1) {
          next.push_back(active[first]);
        } else {
          // The run is appended to children_ in one piece, which lets a start and a count describe
          // it. The start is taken before the append.
          const auto start = static_cast<std::uint32_t>(children_.size());
          const auto runLength = static_cast<std::uint32_t>(last - first);
          for (std::size_t j = first; j < last; ++j) children_.push_back(active[j].node);
          const std::uint32_t parent = merge(start, runLength);
          spans_[parent] = {start, runLength};
          level.push_back({parent, start, runLength});
          Active carried = active[first];
          carried.node = parent;
          next.push_back(carried);
        }
        first = last;
      }
      levels_.push_back(std::move(level));
      std::swap(active, next);

      // One active node is the root only when no leaf is still waiting to join.
      if (cursor < leafCount_) continue;
      if (active.size() == 1) {
        root_ = active[0].node;
        return true;
      }
      // Nodes on both sides of a cell border at the origin never meet by growth alone: x = -0.1
      // and x = 0.1 stay in cells -1 and 0 at any larger h. Once the cells seen at this level span
      // at most two per axis, the next level merges everything that is left into the root.
      std::int64_t extent = 0;
      for (int a = 0; a < 3; ++a) extent = std::max(extent, hi[a] - lo[a]);
      if (extent < 2) mergeAll = true;
    }
    return false;
  }

  float area(float s1, float s2, float s3) const {
    return thomsenArea(s1, s2, s3, variant_.fourPi);
  }

  // Finds a node's coefficients: leaves read the caller's array through source, merged nodes read
  // mergedSh_ by creation order. The pointer into mergedSh_ holds only until the next merge
  // appends to it.
  const std::uint16_t* shOf(std::uint32_t node) const {
    if (node < leafCount_) return sh_ + std::size_t{nodes_[node].source} * coefficients_;
    return mergedSh_.data() + (node - leafCount_) * std::size_t{coefficients_};
  }

  // Replaces a run of children with one Gaussian that keeps their weighted mean and covariance,
  // and returns its index. The weight is opacity times surface area, so large opaque children
  // dominate.
  std::uint32_t merge(std::uint32_t start, std::uint32_t count) {
    weights_.resize(count);
    float total = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
      const Node& m = nodes_[children_[start + i]];
      weights_[i] = std::max(m.opacity, 0.0001f) * area(m.sigma[0], m.sigma[1], m.sigma[2]);
      total += weights_[i];
    }
    // w keeps the sum before normalising, since the opacity below is derived from it; the floor
    // avoids division by zero.
    const float w = std::max(total, 1e-12f);
    for (float& u : weights_) u /= w;

    Node n{};
    for (std::uint32_t i = 0; i < count; ++i) {
      const Node& m = nodes_[children_[start + i]];
      for (int a = 0; a < 3; ++a) {
        n.center[a] += weights_[i] * m.center[a];
        n.rgb[a] += weights_[i] * m.rgb[a];
      }
    }
    // A second pass, because the offsets need the finished mean. Each child adds its own
    // covariance plus the outer product of its offset: two equal children at x = -1 and x = 1 with
    // variance 0.04 give 0.04 + 1 = 1.04.
    for (std::uint32_t i = 0; i < count; ++i) {
      const Node& m = nodes_[children_[start + i]];
      const float d[3] = {m.center[0] - n.center[0], m.center[1] - n.center[1], m.center[2] - n.center[2]};
      const float outer[6] = {d[0] * d[0], d[0] * d[1], d[0] * d[2], d[1] * d[1], d[1] * d[2], d[2] * d[2]};
      for (int c = 0; c < 6; ++c) n.cov[c] += weights_[i] * (m.cov[c] + outer[c]);
    }
    // The parent's area is measured from its variances along the axes, while the children's
    // weights use the eigenvalue deviations in sigma.
    const float sx = std::max(std::sqrt(std::max(n.cov[0], 1e-8f)), 1e-5f);
    const float sy = std::max(std::sqrt(std::max(n.cov[3], 1e-8f)), 1e-5f);
    const float sz = std::max(std::sqrt(std::max(n.cov[5], 1e-8f)), 1e-5f);
    const float mergedArea = std::max(area(sx, sy, sz), 1e-8f);
    // Spreads the children's total opacity times area over the parent's area. Two equal round
    // splats of opacity 0.5 at the same place give A / A = 1; three give 1.5, so values above 1
    // are normal here and are squeezed only on output.
    n.opacity = std::clamp(w / mergedArea, 0.0001f, 1000.0f);
    fillShape(n);
    n.source = kMergedSource;

    if (coefficients_ > 0) {
      // Summed in full precision first and appended afterwards, because growing mergedSh_ could
      // invalidate the pointers shOf() returned for merged children. Exactly one block per merged
      // node keeps its indexing by creation order valid.
      sum_.assign(coefficients_, 0.0f);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t* values = shOf(children_[start + i]);
        for (std::uint32_t c = 0; c < coefficients_; ++c) sum_[c] += weights_[i] * tinyLodHalfToFloat(values[c]);
      }
      for (float v : sum_) mergedSh_.push_back(variant_.toHalf(v));
    }
    nodes_.push_back(n);
    spans_.push_back({});
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  // Writes the top level first, so a parent always stands before its children and siblings are
  // contiguous. If node 3 has children 0, 1 and the root 4 has children 3, 2, the order is 4, 3,
  // 2, 0, 1, with spans {1, 2} for the root and {3, 2} for node 3.
  bool pack() {
    const auto rootAt = static_cast<std::uint32_t>(children_.size());
    // The root is nobody's child, so it gets a run of its own and lands at index 0 through a
    // virtual entry that touches no span.
    children_.push_back(root_);
    order_.reserve(nodes_.size());
    auto place = [&](const LevelEntry& e, bool isVirtual) {
      if (!isVirtual) spans_[e.node] = {static_cast<std::uint32_t>(order_.size()), e.count};
      order_.insert(order_.end(), children_.begin() + e.start, children_.begin() + e.start + e.count);
    };
    place({kMergedSource, rootAt, 1}, true);
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
      for (const LevelEntry& e : *level) place(e, false);
    }
    // Equal sizes confirm that the number of placed entries matches the number of nodes.
    return order_.size() == nodes_.size();
  }

  std::int32_t emit(TinyLodOutput& out) {
    const std::size_t m = order_.size();
    // Leaf records become 32-byte splats; splats keep their stride.
    const std::uint32_t outStride = variant_.leafRecords ? 32 : stride_;
    // Plain malloc, because the result outlives the builder and is released with std::free. A
    // later allocation that fails releases the earlier ones, and `out` is filled only after the
    // last one succeeded.
    auto* splatsOut = static_cast<unsigned char*>(std::malloc(m * outStride));
    if (!splatsOut) return TINY_LOD_SPLAT_ALLOCATION_FAILED;
    auto* nodesOut = static_cast<unsigned char*>(std::malloc(m * 16));
    if (!nodesOut) {
      std::free(splatsOut);
      return TINY_LOD_NODE_ALLOCATION_FAILED;
    }
    std::uint16_t* shOut = nullptr;
    if (coefficients_ > 0) {
      shOut = static_cast<std::uint16_t*>(std::malloc(m * coefficients_ * sizeof(std::uint16_t)));
      if (!shOut) {
        std::free(splatsOut);
        std::free(nodesOut);
        return TINY_LOD_SH_ALLOCATION_FAILED;
      }
    }
    for (std::size_t k = 0; k < m; ++k) {
      const std::uint32_t r = order_[k];
      const Node& n = nodes_[r];
      unsigned char* s = splatsOut + k * outStride;
      std::memcpy(s, n.center, 12);
      const auto toHalf = variant_.toHalf;
      for (int a = 0; a < 3; ++a) writeHalf(s + 12 + 2 * a, n.rgb[a], toHalf);
      writeHalf(s + 18, tinyLodOutputOpacity(n.opacity), toHalf);
      for (int a = 0; a < 6; ++a) writeHalf(s + 20 + 2 * a, n.cov[a], toHalf);

      unsigned char* d = nodesOut + k * 16;
      // The 16-byte node record: centre and feature size as halves, a 16-bit child count, two zero
      // bytes, then the 32-bit start of the child run in packed order. A leaf has count 0.
      const std::uint16_t node16[6] = {toHalf(n.center[0]), toHalf(n.center[1]), toHalf(n.center[2]),
                                       toHalf(std::max(n.featureSize, 0.0001f)),
                                       static_cast<std::uint16_t>(std::min(spans_[r].count, kMaxChildCount)), 0};
      std::memcpy(d, node16, 12);
      std::memcpy(d + 12, &spans_[r].start, 4);

      if (shOut) {
        std::uint16_t* dst = shOut + k * coefficients_;
        std::memcpy(dst, shOf(r), coefficients_ * sizeof(std::uint16_t));
      }
    }
    out.splats = splatsOut;
    out.splat_bytes = std::uint64_t{m} * outStride;
    out.nodes = nodesOut;
    out.node_count = m;
    out.sh = shOut;
    out.sh_count = shOut ? std::uint64_t{m} * coefficients_ : 0;
    out.count = m;
    return TINY_LOD_OK;
  }

  const unsigned char* splats_;
  std::uint32_t count_, stride_;
  const std::uint16_t* sh_;
  std::uint32_t coefficients_;
  float base_, limit_;
  Variant variant_;

  std::size_t leafCount_ = 0;
  std::uint32_t root_ = 0;
  std::vector<Node> nodes_;  // kept leaves in input order, merged nodes appended
  std::vector<Span> spans_;
  std::vector<std::uint32_t> children_;
  std::vector<std::vector<LevelEntry>> levels_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint16_t> mergedSh_;  // per merged node, in creation order
  std::vector<float> weights_, sum_;
};

}  // namespace

// Closed-form eigenvalues of a symmetric 3x3 matrix by the trigonometric method. With variances 2,
// 2, 2 and xy = 1: q = 2, p = 0.577, r = 0, phi = pi / 6, giving 3, 2 and 1. A nearly diagonal
// matrix returns its diagonal unsorted, so callers must not rely on the first value being the
// largest.
std::array<float, 3> tinyLodEigenvalues(const std::array<float, 6>& c) {
  const float xx = c[0], xy = c[1], xz = c[2], yy = c[3], yz = c[4], zz = c[5];
  const float off = xy * xy + xz * xz + yz * yz;
  if (off <= 1e-20f) return {xx, yy, zz};
  const float q = (xx + yy + zz) / 3.0f;
  const float p = std::sqrt(std::max(
      ((xx - q) * (xx - q) + (yy - q) * (yy - q) + (zz - q) * (zz - q) + 2.0f * off) / 6.0f, 1e-20f));
  const float b00 = (xx - q) / p, b11 = (yy - q) / p, b22 = (zz - q) / p;
  const float b01 = xy / p, b02 = xz / p, b12 = yz / p;
  const float det = b00 * (b11 * b22 - b12 * b12) - b01 * (b01 * b22 - b12 * b02) + b02 * (b01 * b12 - b11 * b02);
  // Rounding can push r just past 1 in magnitude, where acos would return NaN.
  const float r = std::clamp(det / 2.0f, -1.0f, 1.0f);
  const float phi = std::acos(r) / 3.0f;
  const float e1 = q + 2.0f * p * std::cos(phi);
  const float e3 = q + 2.0f * p * std::cos(phi + 2.0943952f);
  // The eigenvalues sum to the trace, 3q, so the middle one needs no third cosine.
  return {e1, 3.0f * q - e1 - e3, e3};
}

float tinyLodArea(float s1, float s2, float s3) { return thomsenArea(s1, s2, s3, 12.566371f); }

// Growth factor for opacity above 1: the square root of 1 + e * ln(opacity), so 2.718 gives about
// 1.93. The negated test also sends NaN to 1.
float tinyLodOpacityBoost(float opacity) {
  if (!(opacity > 1.0f)) return 1.0f;
  return std::sqrt(std::max(kE * std::log(opacity) + 1.0f, 1.0f));
}

// Above 1, only a quarter of the boost's excess is added: an opacity of 1000, the ceiling for
// merged nodes, has a boost of about 4.45 and comes out near 1.86.
float tinyLodOutputOpacity(float opacity) {
  if (opacity <= 1.0f) return std::clamp(opacity, 0.0001f, 1.0f);
  return std::clamp(1.0f + 0.25f * (tinyLodOpacityBoost(opacity) - 1.0f), 1.0f, 2.0f);
}

// Rounds to the nearest half with ties away from zero, and turns NaN into infinity. The value 1 +
// 2^-11, midway between two halves, becomes 0x3C01 here but 0x3C00 in the nearest-even version.
std::uint16_t tinyLodFloatToHalf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude >= 0x477FF000u) return sign | 0x7C00u;  // 65520 and up, infinity, NaN
  if (magnitude < 0x33000000u) return sign;               // below 2^-25
  if (magnitude >= 0x38800000u) {                          // normal halves from 2^-14 up
    // 112 is the difference between the exponent biases 127 and 15. A rounding carry runs from the
    // mantissa into the exponent, which is the correct next half. For 1.0, 0x1FC00 - 0x1C000 =
    // 0x3C00.
    return sign | static_cast<std::uint16_t>(((magnitude + 0x1000u) >> 13) - (112u << 10));
  }
  const int exponent = static_cast<int>(magnitude >> 23) - 127;  // -25 .. -15
  const std::uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
  // Subnormal halves count in steps of 2^-24, so the shift turns the mantissa into that count:
  // 2^-24 has shift 23 and yields 1.
  const int shift = -1 - exponent;
  return sign | static_cast<std::uint16_t>((mantissa + (1u << (shift - 1))) >> shift);
}

// Same ranges as the conversion above, but a tie goes to the even neighbour, so 2^-25 becomes 0
// rather than the smallest subnormal, and NaN is kept.
std::uint16_t tinyLodFloatToHalfNearestEven(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return sign | 0x7E00u;       // NaN stays NaN
  if (magnitude >= 0x477FF000u) return sign | 0x7C00u;      // 65520 and up, infinity
  int shift;
  std::uint32_t mantissa;
  std::uint32_t base;
  if (magnitude >= 0x38800000u) {  // normal halves
    shift = 13;
    mantissa = magnitude;
    base = 112u << 10;
  } else {
    const int exponent = static_cast<int>(magnitude >> 23) - 127;
    // Must come before the shift is used: smaller exponents round to zero anyway, and the smallest
    // would give a shift wider than 32 bits.
    if (exponent < -25) return sign;
    shift = -1 - exponent;
    mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
    base = 0;
  }
  const std::uint32_t kept = mantissa >> shift;
  const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
  const std::uint32_t half = 1u << (shift - 1);
  // Rounds up above the midpoint, or exactly at it when the kept value is odd.
  const std::uint32_t rounded = kept + ((rest > half || (rest == half && (kept & 1u))) ? 1u : 0u);
  return sign | static_cast<std::uint16_t>(rounded - base);
}

// Exact, since every half has a float equivalent. Infinity and NaN keep their mantissa bits.
float tinyLodHalfToFloat(std::uint16_t h) {
  const std::uint32_t sign = (std::uint32_t{h} & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Normalises a subnormal by shifting until the implicit bit appears. The half 0x0001 needs ten
    // shifts, so e falls from 113 to 103, which is 2^-24. Zero is handled before this, as the loop
    // would not end for it.
    int e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (static_cast<std::uint32_t>(e) << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace nimbrel

namespace nimbrel {
namespace {

// Runs one build into `output` (zeroed first, filled only on success); allocation failures and
// other exceptions become their statuses.
std::int32_t buildInto(TinyLodOutput* output, const void* splats, std::uint32_t count, std::uint32_t stride,
                       const std::uint16_t* sh, std::uint32_t coefficients, float lodBase, float limit,
                       Variant variant) {
  try {
    // The base is raised to at least 1.1, so an accepted 1.05 builds the same tree as 1.1; a base
    // nearer 1 would grow the cells too little within the level limit.
    Builder builder(static_cast<const unsigned char*>(splats), count, stride, sh, coefficients,
                    std::max(lodBase, 1.1f), limit, variant);
    TinyLodOutput filled{};
    const std::int32_t status = builder.run(filled);
    if (status == TINY_LOD_OK) *output = filled;
    return status;
  } catch (const std::bad_alloc&) {
    return TINY_LOD_OUT_OF_MEMORY;
  } catch (...) {
    return TINY_LOD_EXCEPTION;
  }
}

}  // namespace

std::int32_t tinyLodBuildFallback(const void* splats, std::uint32_t count, const std::uint16_t* sh,
                                  std::uint32_t shCoefficients, TinyLodOutput* output, float lodBase) {
  if (!output) return TINY_LOD_NULL_OUTPUT;
  *output = TinyLodOutput{};
  // NaN has to be refused here because the std::max in buildInto would pass it through; low bases
  // are simply raised there.
  if (!splats || count < 2 || std::isnan(lodBase)) return TINY_LOD_INVALID_INPUT;
  // The NaN limit keeps every splat, whatever its covariance.
  return buildInto(output, splats, count, 32, sh, shCoefficients, lodBase, std::numeric_limits<float>::quiet_NaN(),
                   Variant{true, true, 12.566370f, tinyLodFloatToHalfNearestEven});
}

std::int32_t tinyLodBuildFallbackFromLeaves(const void* leaves, std::uint32_t count, const std::uint16_t* sh,
                                            std::uint32_t shCoefficients, TinyLodOutput* output, float lodBase) {
  if (!output) return TINY_LOD_NULL_OUTPUT;
  *output = TinyLodOutput{};
  if (!leaves || count < 2 || std::isnan(lodBase)) return TINY_LOD_INVALID_INPUT;
  return buildInto(output, leaves, count, NIMBREL_TINY_LOD_LEAF_BYTES, sh, shCoefficients, lodBase,
                   std::numeric_limits<float>::quiet_NaN(),
                   Variant{true, true, 12.566370f, tinyLodFloatToHalfNearestEven, true});
}

// Computes on the CPU the records that takeLeafRecords() reads, with the same floors on variance
// and opacity as buildLeaves(). Expects tightly packed 32-byte splats and writes one record per
// splat in input order; words not set here stay zero.
std::vector<std::byte> tinyLodLeafRecords(const void* splats, std::uint32_t count) {
  std::vector<std::byte> records(std::size_t{count} * NIMBREL_TINY_LOD_LEAF_BYTES);
  const auto* in = static_cast<const unsigned char*>(splats);
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* p = in + std::size_t{i} * 32;
    float words[NIMBREL_TINY_LOD_LEAF_WORDS] = {};
    float cov[6];
    for (int a = 0; a < 6; ++a) cov[a] = readHalf(p + 20 + 2 * a);
    for (int d : {0, 3, 5}) cov[d] = std::max(cov[d], 0.0f);
    Node n{};
    std::copy(cov, cov + 6, n.cov);
    n.opacity = std::max(readHalf(p + 18), 0.0001f);
    fillShape(n);
    for (unsigned a = 0; a < 3; ++a) {
      words[NIMBREL_TINY_LOD_LEAF_CENTER_WORD + a] = readFloat(p + 4 * a);
      words[NIMBREL_TINY_LOD_LEAF_COLOR_WORD + a] = readHalf(p + 12 + 2 * a);
      words[NIMBREL_TINY_LOD_LEAF_COV_A_WORD + a] = cov[a];
      words[NIMBREL_TINY_LOD_LEAF_COV_B_WORD + a] = cov[3 + a];
    }
    words[NIMBREL_TINY_LOD_LEAF_COLOR_WORD + 3] = n.opacity;
    words[NIMBREL_TINY_LOD_LEAF_FEATURE_SIZE_WORD] = n.featureSize;
    std::memcpy(records.data() + std::size_t{i} * NIMBREL_TINY_LOD_LEAF_BYTES, words, sizeof words);
  }
  return records;
}

}  // namespace nimbrel

extern "C" int32_t tiny_lod_build_cpu(const void* splats, uint32_t count, uint32_t stride,
                                      const uint16_t* sh, uint32_t sh_coefficients,
                                      TinyLodOutput* output, float lod_base, float covariance_limit) {
  // The output is cleared before the other checks, so a refused or failed call leaves an empty
  // result that can still be passed to tiny_lod_output_free.
  if (!output) return TINY_LOD_NULL_OUTPUT;
  *output = TinyLodOutput{};
  // The negated comparison rejects a NaN base along with those of 1 or less. The stride must cover
  // the 32 bytes read per splat.
  if (!splats || count < 2 || stride < 32 || !(lod_base > 1.0f)) return TINY_LOD_INVALID_INPUT;
  return nimbrel::buildInto(output, splats, count, stride, sh, sh_coefficients, lod_base, covariance_limit, {});
}

// Absent buffers are null, which std::free ignores. Resetting the struct afterwards makes a second
// call on it harmless.
extern "C" void tiny_lod_output_free(TinyLodOutput* output) {
  if (!output) return;
  std::free(output->splats);
  std::free(output->nodes);
  std::free(output->sh);
  *output = TinyLodOutput{};
}
