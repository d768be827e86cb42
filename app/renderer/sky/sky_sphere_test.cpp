// The sky sphere: counts, poles, radius, index range and winding.
#include <gtest/gtest.h>

#include <cmath>

#include "app/renderer/sky/sky_sphere.h"

namespace nimbrel {
namespace {

struct V {
  double x, y, z;
};
// Steps over the padding float of each vertex, and widens to double so that the checks add no
// single-precision rounding of their own.
V vertex(const SphereMesh& mesh, std::uint32_t i) {
  return {mesh.vbuf[4 * i], mesh.vbuf[4 * i + 1], mesh.vbuf[4 * i + 2]};
}

TEST(SkySphere, CountsPolesRadiusAndIndexRange) {
  struct Case {
    int stacks, slices;
    float radius;
  };
  // Besides the size in use, these cover 1 x 1, where both rows are poles, an odd size, and 0 x 0,
  // which is still a mesh: one vertex and no indices.
  for (const Case c : {Case{32, 64, 2000.0f}, Case{1, 1, 1.0f}, Case{3, 5, 7.5f}, Case{0, 0, 1.0f}}) {
    SCOPED_TRACE(::testing::Message() << c.stacks << "x" << c.slices);
    const auto mesh = makeSphereMesh(c.stacks, c.slices, c.radius);
    ASSERT_TRUE(mesh);
    const std::size_t rowLength = static_cast<std::size_t>(c.slices) + 1;
    const std::size_t vertices = (static_cast<std::size_t>(c.stacks) + 1) * rowLength;
    EXPECT_EQ(mesh->vbuf.size(), vertices * 4);
    EXPECT_EQ(mesh->indexCount, static_cast<std::size_t>(c.stacks) * c.slices * 6);
    EXPECT_EQ(mesh->ibuf.size(), mesh->indexCount);
    for (std::uint32_t index : mesh->ibuf) EXPECT_LT(index, vertices);
    for (std::uint32_t i = 0; i < vertices; ++i) {
      const V v = vertex(*mesh, i);
      // The tolerance grows with the radius, because float rounding does: 0.002 at radius 2000.
      EXPECT_NEAR(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), c.radius, c.radius * 1e-6);
      EXPECT_EQ(mesh->vbuf[4 * i + 3], 0.0f);
    }
    // The first row is the +y pole, the last the -y pole, each repeated slices + 1 times.
    for (std::size_t j = 0; j < rowLength; ++j) {
      const V top = vertex(*mesh, static_cast<std::uint32_t>(j));
      EXPECT_EQ(top.x, 0.0);
      EXPECT_EQ(top.y, c.radius);
      EXPECT_EQ(top.z, 0.0);
      // With zero stacks the first row is also the last, and it is the +y pole, so there is no
      // bottom row to look at.
      if (c.stacks == 0) continue;
      const V bottom = vertex(*mesh, static_cast<std::uint32_t>(c.stacks * rowLength + j));
      EXPECT_EQ(bottom.x, 0.0);
      EXPECT_EQ(bottom.y, -c.radius);
      EXPECT_EQ(bottom.z, 0.0);
    }
  }
}

// 33 rows of 65 vertices make 2145, and 32 x 64 cells of 6 indices make 12288.
TEST(SkySphere, TheDefaultMeshHasTheDocumentedSizes) {
  const auto mesh = makeSphereMesh(kSphereStacks, kSphereSlices, 2000.0f);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->vbuf.size() / 4, 2145u);
  EXPECT_EQ(mesh->indexCount, 12288u);
  // The first cell: a = 0, b = 65.
  EXPECT_EQ((std::vector<std::uint32_t>(mesh->ibuf.begin(), mesh->ibuf.begin() + 6)),
            (std::vector<std::uint32_t>{0, 66, 65, 0, 1, 66}));
}

// Triangles wind counter-clockwise seen from outside, so culling front faces keeps the inside
// that a camera within the sphere sees.
TEST(SkySphere, TrianglesFaceOutwards) {
  const auto mesh = makeSphereMesh(8, 12, 10.0f);
  ASSERT_TRUE(mesh);
  int outward = 0;
  for (std::size_t t = 0; t < mesh->indexCount; t += 3) {
    const V a = vertex(*mesh, mesh->ibuf[t]), b = vertex(*mesh, mesh->ibuf[t + 1]),
            c = vertex(*mesh, mesh->ibuf[t + 2]);
    const V u{b.x - a.x, b.y - a.y, b.z - a.z}, w{c.x - a.x, c.y - a.y, c.z - a.z};
    // The cross product of two edges. Its direction follows the winding, so swapping two indices
    // of a triangle would flip its sign.
    const V n{u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
    const double area = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    // A cell touching a pole has two corners at the same point in one of its triangles, which
    // leaves no normal to test.
    if (area < 1e-9) continue;  // the collapsed triangles at the poles
    // The sphere is centred on the origin, so the sum of the corners points outwards from the
    // triangle, and a positive dot product means the normal does too.
    const double facing = n.x * (a.x + b.x + c.x) + n.y * (a.y + b.y + c.y) + n.z * (a.z + b.z + c.z);
    EXPECT_GT(facing, 0.0) << "triangle " << t / 3;
    ++outward;
  }
  // Guards against the loop skipping too much: 192 triangles less 12 collapsed ones at each pole
  // leaves 168.
  EXPECT_EQ(outward, 8 * 12 * 2 - 2 * 12);
}

TEST(SkySphere, NegativeCountsGiveNoMesh) {
  // One count is negative at a time, so each half of the check is exercised alone.
  EXPECT_FALSE(makeSphereMesh(-1, 64, 1.0f));
  EXPECT_FALSE(makeSphereMesh(32, -1, 1.0f));
}

}  // namespace
}  // namespace nimbrel
