/*
 * Tests the camera alignment, the dropping of non-finite splats and the export to disk. A
 * two-splat model and a camera turned about z serve as fixtures, with expected rotations worked
 * out by hand. The export tests work in a temporary folder, load the written PLY back to compare
 * values, and match the printed messages word for word.
 */
#include "orvane/train/checkpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "orvane/data/ply.h"
#include "orvane/data/test_support.h"

namespace orvane {
namespace {

using testing::TempDir;

// Both quaternions already have unit length, so normalising leaves them as they are. The opacities
// differ, which lets a test tell which splat survived.
SplatData twoSplats() {
  SplatData s;
  s.shDegree = 0;
  s.transforms = {1, 2, 3, 1, 0, 0, 0, -1, -2, -3,  //
                  -4, 5, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0.1f, 0.2f};
  s.sh = {0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f};
  s.opacity = {0.5f, -1.5f};
  return s;
}

// A camera at (1, 2, 3), turned a quarter about z (camera-to-world).
Camera turnedCamera() {
  Camera camera;
  camera.position = {1, 2, 3};
  // A quaternion holds the half angle: for 90 degrees, cos 45 and sin 45 are both sqrt(0.5), about
  // 0.7071, so w and z are equal.
  const float h = std::sqrt(0.5f);
  camera.rotation[0] = h, camera.rotation[1] = 0, camera.rotation[2] = 0, camera.rotation[3] = h;
  return camera;
}

TEST(Alignment, SplatAtTheCameraBecomesTheOrigin) {
  const Camera camera = turnedCamera();
  SplatData s;
  // The splat takes the camera's own pose, so its rotation becomes conj(c) x c, the identity: w =
  // h*h + h*h = 1.
  s.transforms = {1, 2, 3, camera.rotation[0], camera.rotation[1], camera.rotation[2], camera.rotation[3], 0, 0, 0};
  s.sh = {0, 0, 0};
  s.opacity = {0};
  const SplatData aligned = alignedToCamera(s, camera);
  const float expected[7] = {0, 0, 0, 1, 0, 0, 0};
  for (int k = 0; k < 7; ++k) EXPECT_NEAR(aligned.transforms[k], expected[k], 1e-6) << k;
}

TEST(Alignment, PositionsRotationsAndTheRestUnchanged) {
  const Camera camera = turnedCamera();
  const SplatData s = twoSplats();
  const SplatData aligned = alignedToCamera(s, camera);
  for (std::size_t i = 0; i < 2; ++i) {
    const Vec3 p = camera.worldToCamera({s.transforms[10 * i], s.transforms[10 * i + 1], s.transforms[10 * i + 2]});
    // Exact equality holds because alignedToCamera makes the same worldToCamera call on the same
    // floats.
    EXPECT_EQ(aligned.transforms[10 * i], p.x);
    EXPECT_EQ(aligned.transforms[10 * i + 1], p.y);
    EXPECT_EQ(aligned.transforms[10 * i + 2], p.z);
    // Moving into the camera's frame is rigid, so the scales at 7 to 9 must stay bit for bit.
    for (int k = 7; k < 10; ++k) EXPECT_EQ(aligned.transforms[10 * i + k], s.transforms[10 * i + k]);
  }
  // The identity splat rotation becomes the inverse camera rotation: a quarter turn back about z.
  const float h = std::sqrt(0.5f);
  EXPECT_NEAR(aligned.transforms[3], h, 1e-6);
  EXPECT_NEAR(aligned.transforms[6], -h, 1e-6);
  // The second splat's quaternion (0.5, 0.5, 0.5, 0.5) after conj(c) x q, normalised.
  const float expected[4] = {h, h, 0, 0};
  // With conj(c) = (h, 0, 0, -h): w = 0.5h + 0.5h = h, x = 0.5h + 0.5h = h, y = 0.5h - 0.5h = 0
  // and z = 0.5h - 0.5h = 0. Index 13 is the second splat's w.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(aligned.transforms[13 + k], expected[k], 1e-6) << k;
  EXPECT_EQ(aligned.sh, s.sh);
  EXPECT_EQ(aligned.opacity, s.opacity);
}

TEST(Alignment, IdentityCameraChangesNothingAndDegenerateQuaternions) {
  const SplatData s = twoSplats();
  const SplatData same = alignedToCamera(s, Camera{});
  for (std::size_t k = 0; k < s.transforms.size(); ++k) EXPECT_NEAR(same.transforms[k], s.transforms[k], 1e-6);

  Camera zero;
  zero.rotation[0] = 0;  // all zero: the identity
  SplatData bad = twoSplats();
  // One NaN part makes the length NaN, so the whole quaternion is replaced, not just w.
  bad.transforms[3] = std::nanf("");
  const SplatData aligned = alignedToCamera(bad, zero);
  // Splat and camera both fall back to the identity, and so does their product.
  EXPECT_EQ(aligned.transforms[3], 1.0f);
  EXPECT_EQ(aligned.transforms[4], 0.0f);
  // The position goes through worldToCamera instead of the quaternion helpers, so this checks that
  // an all-zero rotation leaves it in place too.
  EXPECT_EQ(aligned.transforms[0], 1.0f);
}

TEST(Checkpoint, WritesNamedFileAndPrintsItsPath) {
  TempDir dir;
  // Neither level exists yet, so the export has to create both.
  const std::filesystem::path folder = dir / "deep" / "exports";
  std::ostringstream out;
  // Both streams are the same object, so a stray warning would break the exact comparison of the
  // output below.
  const std::filesystem::path file = exportCheckpoint(twoSplats(), folder, "export_{iter}.ply", 7, 30000, nullptr, out, out);
  EXPECT_EQ(file, folder / "export_00007.ply");
  EXPECT_EQ(out.str(), "Exported \"" + file.string() + "\"\n");
  const SplatData read = loadSplatFromPly(file);
  EXPECT_EQ(read.transforms, twoSplats().transforms);

  // Same name again: replaced.
  const Camera camera = turnedCamera();
  // The camera changes the transforms, so a file left over from the first export would fail the
  // comparison.
  exportCheckpoint(twoSplats(), folder, "export_{iter}.ply", 7, 30000, &camera, out, out);
  EXPECT_EQ(loadSplatFromPly(file).transforms, alignedToCamera(twoSplats(), camera).transforms);
}

TEST(Checkpoint, NonFiniteSplatsNeverReachTheFile) {
  TempDir dir;
  const struct {
    const char* what;
    // Each case spoils a single value of the first splat, so exactly one splat must go and the
    // second must remain.
    std::function<void(SplatData&)> spoil;
  } cases[] = {
      {"position", [](SplatData& s) { s.transforms[0] = NAN; }},
      {"scale", [](SplatData& s) { s.transforms[8] = INFINITY; }},
      {"opacity", [](SplatData& s) { s.opacity[0] = -INFINITY; }},
      {"colour", [](SplatData& s) { s.sh[1] = NAN; }},
  };
  for (const auto& c : cases) {
    SplatData spoilt = twoSplats();
    c.spoil(spoilt);
    std::ostringstream out, err;
    const std::filesystem::path file = exportCheckpoint(spoilt, dir.path(), "a.ply", 1, 1, nullptr, out, err);
    EXPECT_EQ(err.str(), "warning: Export " + file.string() + " leaves out 1 splats whose values are not finite\n")
        << c.what;
    const SplatData read = loadSplatFromPly(file);
    ASSERT_EQ(read.count(), 1u) << c.what;
    EXPECT_EQ(read.opacity[0], -1.5f) << c.what;  // the second splat, whole
  }
  // A rotation the writer cannot normalise becomes the identity; the splat stays.
  SplatData turned = twoSplats();
  // Index 3 is the first splat's quaternion w, which the finite check leaves out.
  turned.transforms[3] = NAN;
  std::ostringstream out, err;
  EXPECT_EQ(loadSplatFromPly(exportCheckpoint(turned, dir.path(), "b.ply", 1, 1, nullptr, out, err)).count(), 2u);
  EXPECT_EQ(err.str(), "");
  // Nothing finite left: no file, a message.
  SplatData lost = twoSplats();
  // Indices 0 and 10 are the x positions of the two splats.
  lost.transforms[0] = lost.transforms[10] = NAN;
  EXPECT_EQ(testing::errorOf([&] { exportCheckpoint(lost, dir.path(), "c.ply", 1, 1, nullptr, out, err); }),
            "Export " + (dir / "c.ply").string() + " refused: none of the 2 splats has finite values");
  // The refusal comes before the writer is called, so not even an empty file appears.
  EXPECT_FALSE(std::filesystem::exists(dir / "c.ply"));
}

TEST(Checkpoint, FolderThatCannotBeMadeFails) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folders fails before
  // anything is printed.
  testing::writeFile(dir / "file", "x");
  std::ostringstream out;
  EXPECT_ANY_THROW(exportCheckpoint(twoSplats(), dir / "file" / "sub", "a.ply", 1, 1, nullptr, out, out));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace orvane
