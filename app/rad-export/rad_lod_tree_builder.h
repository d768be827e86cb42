// The export's own level-of-detail tree, built on the CPU for the fallback path when the native
// build or RADMaker gave up: input splats become leaves, merged splats interior nodes, the root
// comes first and every node's children lie side by side after it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "app/rad-export/rad_splat.h"

namespace nimbrel {

struct RADLodTreeBuilder {
  // A node that has no parent yet, with its cell at the current level.
  struct ActiveNode {
    std::int64_t index = 0;                 // into the node array
    std::array<std::uint64_t, 3> morton{};  // 192-bit cell key, least significant word first
    std::array<std::int64_t, 3> grid{};
  };

  // Eigenvalues in descending order and the matching unit eigenvectors as the columns of a
  // right-handed rotation matrix (vectors[row][column]).
  struct Eigen {
    std::array<float, 3> values{};
    std::array<std::array<float, 3>, 3> vectors{};
  };

  // A 16-bit child count names at most this many children, so larger groups merge in runs.
  static constexpr std::int64_t kMaxChildren = 65535;

  // Drops splats with a non-finite value, or whose footprint or merge weight overflows a float;
  // fewer than two left come back without a tree. Never fails. Every child count of the result
  // fits in 16 bits, and cells far beyond the 64-bit range saturate.
  static std::vector<RADSplat> build(std::span<const RADSplat> splats);

  // The moment-matched parent of at least two nodes, rounded to half precision.
  static RADSplat mergeSplats(std::span<const std::int64_t> children, std::span<const RADSplat> nodes);

  // Six values xx, yy, zz, xy, xz, yz of R diag(scale^2) R^T.
  static std::array<float, 6> covariance(const std::array<float, 3>& scale,
                                         const std::array<float, 4>& quat);

  // Jacobi rotations with the largest pivot; input as xx, yy, zz, xy, xz, yz.
  static Eigen symmetricEigen3(const std::array<float, 6>& m);

  // Bit j of the value's two's complement to bit 3j of a 192-bit key.
  static std::array<std::uint64_t, 3> spreadBits(std::int64_t value);
};

}  // namespace nimbrel
