/*
 * Tests the record operations on small hand-made inputs: camera transforms, changes of SH degree,
 * refinement statistics, image scales and dataset names. The coefficient tests share one builder
 * whose values encode their own positions, so a misplaced float shows where it came from. Only the
 * dataset name test touches the disk.
 */
#include "orvane/core/types.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace orvane {
namespace {

// The tolerance is absolute and applies to each axis separately, which suits the small coordinates
// used here.
void expectNear(Vec3 a, Vec3 b, float tol = 1e-6f) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

// One quaternion has zero length, one a NaN length and one an infinite length. All must act as the
// identity, so only the camera position is subtracted: (2, 4, 6) - (1, 2, 3) = (1, 2, 3).
TEST(WorldToCamera, DegenerateQuaternionLeavesOffsetUnrotated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (auto q : {std::array<float, 4>{0, 0, 0, 0}, std::array<float, 4>{nan, 0, 0, 1},
                 std::array<float, 4>{inf, 0, 0, 0}}) {
    Camera cam;
    std::copy(q.begin(), q.end(), cam.rotation);
    cam.position = {1, 2, 3};
    expectNear(cam.worldToCamera({2, 4, 6}), {1, 2, 3});
  }
}

TEST(WorldToCamera, OwnPositionAndPointAhead) {
  Camera cam;
  cam.position = {5, -1, 2};
  // An arbitrary rotation, not of unit length: the camera's own position must map to the origin
  // whatever the rotation is.
  cam.rotation[0] = 0.3f, cam.rotation[1] = 0.1f, cam.rotation[2] = -0.7f, cam.rotation[3] = 0.2f;
  expectNear(cam.worldToCamera({5, -1, 2}), {0, 0, 0});
  Camera identity;
  expectNear(identity.worldToCamera({0, 0, 1}), {0, 0, 1});
}

TEST(WorldToCamera, MatchesRotationMatrixOfCameraToWorldInverse) {
  // 90 degrees about +y (camera-to-world): the camera's +z looks along world +x.
  Camera cam;
  // The cosine and the sine of 45 degrees, half the turning angle, as a quaternion needs.
  const float h = std::sqrt(0.5f);
  cam.rotation[0] = h, cam.rotation[1] = 0, cam.rotation[2] = h, cam.rotation[3] = 0;
  expectNear(cam.worldToCamera({1, 0, 0}), {0, 0, 1});
  // A quaternion that is not of unit length gives the same answer.
  cam.rotation[0] = 2 * h, cam.rotation[2] = 2 * h;
  expectNear(cam.worldToCamera({1, 0, 0}), {0, 0, 1});
}

// Two splats whose coefficients count up from 1 in storage order, so the float at index k holds k
// + 1. The other per-splat arrays stay empty, as the degree change reads only opacity for the
// count.
SplatData twoSplatsAtDegree(uint32_t degree) {
  SplatData s;
  s.shDegree = degree;
  s.opacity = {0, 0};
  const size_t coeffs = shCoefficientCount(degree);
  for (size_t i = 0; i < 2 * coeffs * 3; ++i) s.sh.push_back(static_cast<float>(i + 1));
  return s;
}

TEST(SetShDegree, SameDegreeLeavesCoefficients) {
  SplatData s = twoSplatsAtDegree(2);
  const auto before = s.sh;
  setShDegree(s, 2);
  EXPECT_EQ(s.sh, before);
  EXPECT_EQ(s.shDegree, 2u);
}

// At degree 3 a splat takes 16 * 3 = 48 floats, so the second one starts at index 48. Its DC
// triple was 4, 5, 6 at the old stride of 3; a copy that ignored the stride would leave it at
// index 3.
TEST(SetShDegree, RaiseKeepsDcAndZeroFills) {
  SplatData s = twoSplatsAtDegree(0);
  setShDegree(s, 3);
  ASSERT_EQ(s.sh.size(), 2u * 16 * 3);
  EXPECT_EQ(s.sh[0], 1);
  EXPECT_EQ(s.sh[2], 3);
  for (size_t k = 3; k < 48; ++k) EXPECT_EQ(s.sh[k], 0) << k;
  EXPECT_EQ(s.sh[48], 4);
  EXPECT_EQ(s.sh[50], 6);
  EXPECT_EQ(s.shDegree, 3u);
}

TEST(SetShDegree, LowerKeepsLeadingTriples) {
  SplatData s = twoSplatsAtDegree(3);
  setShDegree(s, 1);
  ASSERT_EQ(s.sh.size(), 2u * 4 * 3);
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(s.sh[k], static_cast<float>(k + 1));
  // The second splat began at index 48 with the value 49; after lowering to 4 * 3 = 12 floats per
  // splat it begins at index 12.
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(s.sh[12 + k], static_cast<float>(48 + k + 1));
}

// Without splats there is nothing to copy, yet the degree must still change.
TEST(SetShDegree, EmptyModel) {
  SplatData s;
  s.shDegree = 3;
  setShDegree(s, 0);
  EXPECT_TRUE(s.sh.empty());
  EXPECT_EQ(s.shDegree, 0u);
}

// Covers the three cases at once for three splats: a full array keeps its values, an empty one is
// filled, and one of length 2 is reset as a whole, so its 7 and 8 do not survive.
TEST(EnsureRefineStats, JudgesEachArrayOnItsOwn) {
  SplatData s;
  s.opacity = {0, 0, 0};
  s.refineGrad = {1, 2, 3};
  s.refineVisible = {};
  s.refineScreenSize = {7, 8};
  s.ensureRefineStats();
  EXPECT_EQ(s.refineGrad, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(s.refineVisible, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(s.refineScreenSize, (std::vector<float>{0, 0, 0}));
}

// Exact comparison is fine because 0.5 and 0.25 have exact float forms. The last loop checks that
// the source scene is left alone.
TEST(Scene, WithImageScaleCompounds) {
  Scene scene;
  scene.views.resize(3);
  const Scene quarter = scene.withImageScale(0.5f).withImageScale(0.5f);
  for (const auto& v : quarter.views) EXPECT_EQ(v.image.scale, 0.25f);
  for (const auto& v : scene.views) EXPECT_EQ(v.image.scale, 1.0f);
}

TEST(LoadImageRef, NameKeepsCase) {
  LoadImageRef ref;
  ref.image = "/data/images/frame_0001.JPG";
  EXPECT_EQ(ref.name(), "frame_0001.JPG");
}

// A moved-from vector is empty after move construction, so the source also reports a count of
// zero. A user-declared copy constructor or destructor in the record would suppress the implicit
// move and break this.
TEST(SplatData, MoveLeavesSourceEmpty) {
  SplatData a = twoSplatsAtDegree(1);
  SplatData b = std::move(a);
  EXPECT_EQ(b.count(), 2u);
  EXPECT_TRUE(a.sh.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(a.opacity.empty());
}

TEST(DatasetName, FolderFileAndFallback) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-types-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  std::filesystem::create_directories(dir / "garden");
  // Only the path matters here; the file's content is never read.
  std::ofstream(dir / "garden/transforms.json") << "{}";
  EXPECT_EQ(datasetNameFromSource(dir / "garden"), "garden");
  EXPECT_EQ(datasetNameFromSource(dir / "garden/transforms.json"), "garden");
  // This path need not exist: anything that is not a folder on disk is named after the folder
  // above it. The bare "x" below has no such folder, which gives the fallback.
  EXPECT_EQ(datasetNameFromSource("/data/garden/transforms.json"), "garden");
  EXPECT_EQ(datasetNameFromSource("x"), "dataset");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane
