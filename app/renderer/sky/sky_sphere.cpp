/*
 * Builds a latitude and longitude sphere in host memory, first the vertices row by row, then two
 * triangles per cell. The index loops assume the row length the vertex loops wrote, slices + 1
 * entries, so the two must change together.
 */
#include "app/renderer/sky/sky_sphere.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace nimbrel {

std::optional<SphereMesh> makeSphereMesh(int stacks, int slices, float radius) {
  if (stacks < 0 || slices < 0) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(stacks);
  const auto m = static_cast<std::uint64_t>(slices);
  const std::uint64_t vertexCount = (n + 1) * (m + 1);
  // The largest index is vertexCount - 1. Each factor is at most 2^31, so the product stays within
  // 2^62 and cannot wrap before this test.
  if (vertexCount - 1 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  SphereMesh mesh;
  mesh.vbuf.reserve(vertexCount * 4);
  for (std::uint64_t i = 0; i <= n; ++i) {
    // Divide before scaling by pi so the last row lands exactly on the pole.
    const double theta = n == 0 ? 0.0 : static_cast<double>(i) / static_cast<double>(n) * std::numbers::pi;
    for (std::uint64_t j = 0; j <= m; ++j) {
      const double phi =
          m == 0 ? 0.0 : static_cast<double>(j) / static_cast<double>(m) * 2.0 * std::numbers::pi;
      // At the poles sin(theta) is exactly 0 so the rows collapse to (0, +-R, 0).
      const double s = (i == 0 || i == n) ? 0.0 : std::sin(theta);
      const double c = i == 0 ? 1.0 : (i == n && n != 0 ? -1.0 : std::cos(theta));
      mesh.vbuf.push_back(static_cast<float>(std::cos(phi) * s * radius));
      mesh.vbuf.push_back(static_cast<float>(c * radius));
      mesh.vbuf.push_back(static_cast<float>(s * std::sin(phi) * radius));
      mesh.vbuf.push_back(0.0f);
    }
  }
  mesh.ibuf.reserve(n * m * 6);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < m; ++j) {
      // Stepping by m + 1 moves down one row: with 64 slices, cell (1, 2) has a = 67 and b = 132.
      const auto a = static_cast<std::uint32_t>(i * (m + 1) + j);
      const auto b = static_cast<std::uint32_t>(a + m + 1);
      mesh.ibuf.insert(mesh.ibuf.end(), {a, b + 1, b, a, a + 1, b + 1});
    }
  }
  mesh.indexCount = mesh.ibuf.size();
  return mesh;
}

}  // namespace nimbrel
