// The sparse guided matching pass of the patched COLMAP against its dense reference: the same
// inlier matches, in the same order, for every geometry kind MatchGuided uses, on features of real
// rendered frames and on random fixtures made to hit the cases where the dense matrix's filler
// distance decides (rows with one candidate, a filtered entry as the best or second best,
// keypoints that cannot be normalized).
#include <colmap/estimators/two_view_geometry.h>
#include <colmap/feature/extractor.h>
#include <colmap/feature/matcher.h>
#include <colmap/feature/sift.h>
#include <colmap/geometry/essential_matrix.h>
#include <colmap/scene/camera.h>
#include <colmap/scene/two_view_geometry.h>
#include <colmap/sensor/bitmap.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvane/testing/synthetic_dataset.h"

namespace {

using colmap::FeatureMatcher;
using colmap::TwoViewGeometry;

struct Frame {
  colmap::Camera camera;
  std::shared_ptr<colmap::FeatureKeypoints> keypoints;
  std::shared_ptr<colmap::FeatureDescriptors> descriptors;
};

FeatureMatcher::Image matcherImage(const Frame& frame, colmap::image_t id) {
  FeatureMatcher::Image image;
  image.image_id = id;
  image.camera = &frame.camera;
  image.keypoints = frame.keypoints;
  image.descriptors = frame.descriptors;
  return image;
}

struct MatchSettings {
  double maxRatio = 0.8;
  double maxDistance = 0.7;
  bool crossCheck = true;
};

std::string describe(const MatchSettings& s) {
  return "max_ratio " + std::to_string(s.maxRatio) + ", max_distance " +
         std::to_string(s.maxDistance) + ", cross_check " + (s.crossCheck ? "on" : "off");
}

colmap::FeatureMatches guidedMatches(const Frame& frame1, const Frame& frame2,
                                     const TwoViewGeometry& geometry, double maxError,
                                     const MatchSettings& settings, bool dense) {
  colmap::FeatureMatchingOptions options(colmap::FeatureMatcherType::SIFT_BRUTEFORCE);
  options.use_gpu = false;
  options.sift->cpu_brute_force_matcher = true;
  options.sift->max_ratio = settings.maxRatio;
  options.sift->max_distance = settings.maxDistance;
  options.sift->cross_check = settings.crossCheck;
  options.sift->cpu_dense_guided_matcher = dense;
  const auto matcher = colmap::FeatureMatcher::Create(options);
  TwoViewGeometry result = geometry;
  matcher->MatchGuided(maxError, matcherImage(frame1, 1), matcherImage(frame2, 2), &result);
  return result.inlier_matches;
}

// The geometry MatchGuided is handed, one per kind it tells apart.
std::vector<std::pair<std::string, TwoViewGeometry>> geometryKinds(const Eigen::Matrix3d& E,
                                                                    const Eigen::Matrix3d& F,
                                                                    const Eigen::Matrix3d& H) {
  TwoViewGeometry essential;
  essential.config = TwoViewGeometry::CALIBRATED;
  essential.E = E;
  TwoViewGeometry fundamental;
  fundamental.config = TwoViewGeometry::UNCALIBRATED;
  fundamental.F = F;
  TwoViewGeometry homography;
  homography.config = TwoViewGeometry::PLANAR_OR_PANORAMIC;
  homography.H = H;
  return {{"essential", essential}, {"fundamental", fundamental}, {"homography", homography}};
}

// Checks both passes agree and returns how many matches they found.
size_t expectSameMatches(const Frame& frame1, const Frame& frame2,
                         const TwoViewGeometry& geometry, double maxError,
                         const MatchSettings& settings, const std::string& what) {
  const colmap::FeatureMatches dense =
      guidedMatches(frame1, frame2, geometry, maxError, settings, /*dense=*/true);
  const colmap::FeatureMatches sparse =
      guidedMatches(frame1, frame2, geometry, maxError, settings, /*dense=*/false);
  EXPECT_EQ(sparse.size(), dense.size()) << what << ", " << describe(settings);
  size_t firstDifference = 0;
  while (firstDifference < std::min(sparse.size(), dense.size()) &&
         sparse[firstDifference] == dense[firstDifference]) {
    ++firstDifference;
  }
  EXPECT_EQ(firstDifference, dense.size())
      << what << ", " << describe(settings) << ": first difference at match " << firstDifference;
  return dense.size();
}

const std::vector<MatchSettings> kSettings = {
    {0.8, 0.7, true},   // COLMAP's defaults
    {0.8, 0.7, false},  // no cross check
    {0.95, 1.0, true},  // a filtered entry can be the best: its distance passes max_distance
    {1.0, 2.0, false},
};

// --- Real frames --------------------------------------------------------------------------------

Frame extractFrame(const synthetic::Scene& scene, size_t view) {
  const int width = static_cast<int>(scene.options.width);
  const int height = static_cast<int>(scene.options.height);
  const std::vector<uint8_t> rgb = synthetic::renderView(scene, view);
  colmap::Bitmap bitmap(width, height, /*as_rgb=*/true);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      bitmap.SetPixel(x, y, colmap::BitmapColor<uint8_t>(p[0], p[1], p[2]));
    }
  }
  colmap::FeatureExtractionOptions options(colmap::FeatureExtractorType::SIFT);
  options.use_gpu = false;
  options.num_threads = 1;
  const auto extractor = colmap::FeatureExtractor::Create(options);
  Frame frame;
  // The scene's own focal length, with a little radial distortion so that the essential
  // matrix's normalization is not the identity up to scale.
  frame.camera = colmap::Camera::CreateFromModelName(1, "SIMPLE_RADIAL", scene.options.focal,
                                                     width, height);
  frame.keypoints = std::make_shared<colmap::FeatureKeypoints>();
  frame.descriptors = std::make_shared<colmap::FeatureDescriptors>();
  EXPECT_TRUE(extractor->Extract(bitmap.CloneAsGrey(), frame.keypoints.get(),
                                 frame.descriptors.get()));
  return frame;
}

std::vector<Eigen::Vector2d> points(const Frame& frame) {
  std::vector<Eigen::Vector2d> out;
  for (const colmap::FeatureKeypoint& k : *frame.keypoints) {
    out.emplace_back(k.x, k.y);
  }
  return out;
}

TEST(GuidedMatchingTest, SparsePassMatchesDensePassOnRenderedFrames) {
  synthetic::Options sceneOptions;
  sceneOptions.views = 6;
  sceneOptions.width = 640;
  sceneOptions.height = 480;
  sceneOptions.focal = 600;
  sceneOptions.arcDegrees = 50;
  const synthetic::Scene scene = synthetic::makeScene(sceneOptions);
  std::vector<Frame> frames;
  for (size_t i = 0; i < scene.views.size(); ++i) {
    frames.push_back(extractFrame(scene, i));
    ASSERT_GT(frames.back().keypoints->size(), 200u) << "view " << i;
  }

  colmap::TwoViewGeometryOptions geometryOptions;
  const double maxError = geometryOptions.ransac_options.max_error;
  size_t pairsTested = 0;
  size_t matchesCompared = 0;
  for (const auto& [i, j] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 2}, {0, 2}, {2, 4}, {3, 5}}) {
    colmap::FeatureMatchingOptions options(colmap::FeatureMatcherType::SIFT_BRUTEFORCE);
    options.use_gpu = false;
    options.sift->cpu_brute_force_matcher = true;
    const auto matcher = colmap::FeatureMatcher::Create(options);
    colmap::FeatureMatches putative;
    matcher->Match(matcherImage(frames[i], 1), matcherImage(frames[j], 2), &putative);
    const TwoViewGeometry estimated = colmap::EstimateCalibratedTwoViewGeometry(
        frames[i].camera, points(frames[i]), frames[j].camera, points(frames[j]), putative,
        geometryOptions);
    if (!estimated.E || !estimated.F || !estimated.H) {
      continue;
    }
    ++pairsTested;
    for (const auto& [kind, geometry] : geometryKinds(*estimated.E, *estimated.F, *estimated.H)) {
      for (const MatchSettings& settings : kSettings) {
        matchesCompared += expectSameMatches(
            frames[i], frames[j], geometry, maxError, settings,
            "views " + std::to_string(i) + " and " + std::to_string(j) + ", " + kind);
      }
    }
  }
  // A comparison of empty results would prove nothing.
  EXPECT_GE(pairsTested, 4u);
  EXPECT_GT(matchesCompared, 5000u);
}

// --- Random fixtures ----------------------------------------------------------------------------

// Keypoints spread over (and a little beyond) a 640 x 480 image, a few far outside it, and
// descriptors from a small pool of values so that distances fall on both sides of the dense
// matrix's filler distance and repeat.
Frame randomFrame(std::mt19937& rng, int count, int descriptorMax) {
  std::uniform_real_distribution<float> x(-40, 680);
  std::uniform_real_distribution<float> y(-40, 520);
  std::uniform_int_distribution<int> value(0, descriptorMax);
  std::uniform_int_distribution<int> oneIn(0, 29);
  Frame frame;
  frame.camera = colmap::Camera::CreateFromModelName(1, "SIMPLE_RADIAL", 500, 640, 480);
  frame.camera.params[3] = 0.3;  // strong enough that far keypoints cannot be undistorted
  frame.keypoints = std::make_shared<colmap::FeatureKeypoints>();
  frame.descriptors = std::make_shared<colmap::FeatureDescriptors>(
      colmap::FeatureExtractorType::SIFT, colmap::FeatureDescriptorsData(count, 128));
  for (int i = 0; i < count; ++i) {
    const bool far = oneIn(rng) == 0;
    frame.keypoints->emplace_back(far ? x(rng) * 1e4f : x(rng), far ? y(rng) * 1e4f : y(rng));
    for (int k = 0; k < 128; ++k) {
      frame.descriptors->data(i, k) = static_cast<uint8_t>(value(rng));
    }
  }
  return frame;
}

TEST(GuidedMatchingTest, SparsePassMatchesDensePassOnRandomFixtures) {
  std::mt19937 rng(58);
  Eigen::Matrix3d K;
  K << 500, 0, 320, 0, 500, 240, 0, 0, 1;
  size_t matchesCompared = 0;
  // Sizes of the second image down to one keypoint, where a row's second best is the filler.
  for (const auto& [count1, count2] :
       std::vector<std::pair<int, int>>{{150, 1}, {150, 2}, {150, 3}, {60, 150}, {300, 300}}) {
    for (const int descriptorMax : {40, 70, 255}) {
      const Frame frame1 = randomFrame(rng, count1, descriptorMax);
      const Frame frame2 = randomFrame(rng, count2, descriptorMax);
      const colmap::Rigid3d cam2FromCam1(
          Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.2, 1, 0.1).normalized())),
          Eigen::Vector3d(1, 0.1, 0.2));
      const Eigen::Matrix3d E = colmap::EssentialMatrixFromPose(cam2FromCam1);
      const Eigen::Matrix3d F = K.transpose().inverse() * E * K.inverse();
      Eigen::Matrix3d H;
      H << 1.02, 0.01, 12, -0.02, 0.98, -7, 1e-5, -2e-5, 1;
      // A tolerance wide enough that many keypoints pass, so that rows have several candidates.
      const double maxError = 25;
      for (const auto& [kind, geometry] : geometryKinds(E, F, H)) {
        for (const MatchSettings& settings : kSettings) {
          matchesCompared += expectSameMatches(
              frame1, frame2, geometry, maxError, settings,
              std::to_string(count1) + " x " + std::to_string(count2) + " keypoints, " +
                  "descriptor values up to " + std::to_string(descriptorMax) + ", " + kind);
        }
      }
    }
  }
  EXPECT_GT(matchesCompared, 500u);
}

}  // namespace
