/*
 * Turns spherical samples into a rig of pinhole cameras, stages their images and masks, and
 * describes flat input, checking each result. Records in memory are enough for rotations, names
 * and flat input, while the staging case writes small real images to a scratch folder. That case
 * is a chain: the staged folder feeds the JSON checks, a second staging and the match pair list,
 * so its steps cannot be reordered freely.
 */
#include "app/colmap/colmap_pipeline_staging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_test_support.h"
#include "app/colmap/rig_match_pairs.h"
#include "app/input-prep/sfm_image_staging.h"
#include "app/records/record_json.h"

namespace nimbrel::colmap {
namespace {

using records::PreparedSampleRecord;

// sampleID is ten times the frame, so a file name built from the wrong one of the two shows up.
// The expected intrinsics come from the 1600 x 1200 size.
PreparedSampleRecord sample(std::int64_t frame, const std::string& label, std::int64_t yaw,
                            std::int64_t pitch, const std::filesystem::path& image) {
  PreparedSampleRecord record;
  record.sampleID = frame * 10;
  record.frameIndex = frame;
  record.viewLabel = label;
  record.yaw = yaw;
  record.pitch = pitch;
  record.imagePath = image;
  record.imageSize = {1600, 1200};
  record.isSpherical = true;
  return record;
}

// The ASSERT leaves only this helper, before an empty optional is dereferenced; the calling test
// goes on. Signs count: q and -q are the same turn, but only the expected one passes.
void expectRotation(const ColmapRigConfigCamera& camera, std::array<double, 4> expected) {
  ASSERT_TRUE(camera.camFromRigRotation) << camera.imagePrefix;
  for (int i = 0; i < 4; ++i) EXPECT_NEAR((*camera.camFromRigRotation)[i], expected[i], 1e-12) << camera.imagePrefix;
}

TEST(RigConfiguration, RotationsAreRelativeToTheReferenceView) {
  const double h = std::sqrt(0.5);
  const std::vector<PreparedSampleRecord> straight{sample(1, "A", 0, 0, "/p/a.jpg"), sample(1, "B", 90, 0, "/p/b.jpg"),
                                                   sample(1, "C", 0, 60, "/p/c.jpg"), sample(1, "D", 180, 0, "/p/d.jpg")};
  const auto cameras = rigCameras({"A", "B", "C", "D"}, straight, "A");
  EXPECT_EQ(cameras[0].refSensor, true);
  EXPECT_FALSE(cameras[0].camFromRigRotation);
  // The principal point is the middle of 1600 x 1200. A focal length of 800, half the width, gives
  // a 90 degree horizontal field of view.
  EXPECT_EQ(cameras[0].cameraParams, (std::array<double, 4>{800, 800, 800, 600}));
  expectRotation(cameras[1], {h, 0, -h, 0});
  // A quaternion holds half the angle: a pitch of 60 gives w = cos 30 = 0.866 and x = -sin 30 =
  // -0.5. Yaw turns about y instead, so B has h = cos 45 = sin 45 there.
  expectRotation(cameras[2], {std::sqrt(3.0) / 2, -0.5, 0, 0});
  expectRotation(cameras[3], {0, 0, -1, 0});

  // No straight-ahead view: the first label is the reference and the others turn relative to it.
  records::SphericalVideoManifest manifest;
  // 135 - 45 = 90, so the second camera must get the same quaternion as B above.
  manifest.views = {{"Y45", 45, 0}, {"Y135", 135, 0}};
  const auto rigs = makeRigConfigs(manifest, {sample(1, "Y45", 45, 0, "/p/1.jpg"), sample(1, "Y135", 135, 0, "/p/2.jpg")});
  ASSERT_EQ(rigs.size(), 1u);
  EXPECT_EQ(rigs[0].cameras[0].imagePrefix, "Y45/");
  EXPECT_EQ(rigs[0].cameras[0].refSensor, true);
  expectRotation(rigs[0].cameras[1], {h, 0, -h, 0});
}

TEST(RigStaging, StagesViewFoldersTheRigFileAndThePipeline) {
  testing::ScratchFolder scratch;
  const auto prepared = scratch.path() / "Extracted" / "images";
  std::filesystem::create_directories(prepared);
  std::vector<PreparedSampleRecord> records;
  // Frames and views go in backwards, 2 before 1 and B before A, so input order alone cannot give
  // the order expected below.
  for (std::int64_t frame : {2, 1}) {
    for (const auto& [label, yaw] : std::vector<std::pair<std::string, std::int64_t>>{{"B", 90}, {"A", 0}}) {
      char name[64];
      std::snprintf(name, sizeof name, "%s__frame-%06lld.jpg", label.c_str(), static_cast<long long>(frame));
      // Each image a shade of its own, so a staged one shows which it is.
      cv::imwrite((prepared / name).string(), cv::Mat(3, 4, CV_8UC1, cv::Scalar(40 * frame + yaw)));
      auto record = sample(frame, label, yaw, 0, prepared / name);
      // Only A has masks, one per frame, hence the maskCount of 2 and no masks/B. A mask is 4 x 3
      // like its image file, not 1600 x 1200 like the record.
      if (label == "A") {
        record.maskPath = prepared / (std::string(name) + ".png");
        cv::imwrite(record.maskPath->string(), cv::Mat(3, 4, CV_8UC1, cv::Scalar(255)));
      }
      records.push_back(record);
    }
  }
  records::PreparedInput input;
  input.imageFolder = prepared;
  input.sphericalManifest = records::SphericalVideoManifest{{}, {{"A", 0, 0}, {"B", 90, 0}}, records};
  const auto folder = scratch.path() / "SFM";
  const auto pipeline = stageColmapPipelineInput(input, folder, false);
  EXPECT_EQ(pipeline.imageCount, 4);
  EXPECT_EQ(pipeline.virtualViewCount, 2);
  EXPECT_EQ(pipeline.maskCount, 2);
  EXPECT_EQ(pipeline.maskFolder, folder / "masks");
  EXPECT_EQ(pipeline.rigConfigPath, folder / "colmap_rig_config.json");
  EXPECT_EQ(pipeline.warnings, std::vector<std::string>{colmapWithoutRigsWarning});
  EXPECT_EQ(testing::readText(folder / "images" / "A" / "frame-000001.jpg"),
            testing::readText(prepared / "A__frame-000001.jpg"));
  EXPECT_TRUE(std::filesystem::exists(folder / "masks" / "A" / "frame-000002.jpg.png"));
  EXPECT_FALSE(std::filesystem::exists(folder / "masks" / "B"));
  const auto json = records::readRecordFile(folder / "colmap_rig_config.json");
  EXPECT_EQ(rigConfigsFromJson(json)[0].cameras.size(), 2u);
  EXPECT_EQ(json[0]["cameras"][0]["image_prefix"], "A/");
  // A camera that is not the reference leaves the key out rather than storing false.
  EXPECT_EQ(json[0]["cameras"][1].count("ref_sensor"), 0u);
  EXPECT_EQ(countDirectRegularFiles(folder / "images" / "A"), 2);
  // Staging again into the same folder must cope with the files already there.
  EXPECT_EQ(stageColmapPipelineInput(input, folder).warnings, std::vector<std::string>{});
  // A cancelled step places no view's files: it is looked at before each.
  tasks::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(stageColmapPipelineInput(input, scratch.path() / "cancelled", true, cancel),
               tasks::CancellationError);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "cancelled" / "images" / "A"));
  records::PreparedInput flat;
  flat.imageFolder = prepared;
  EXPECT_THROW(inputprep::stageSfMInput(flat, scratch.path() / "flat", cancel), tasks::CancellationError);
  EXPECT_EQ(countDirectRegularFiles(scratch.path() / "flat" / "images"), 0);

  // 3.8's pairs: both views within a frame; the next frame's same view and views 90 degrees away.
  const auto pairsFile = scratch.path() / "pairs.txt";
  writeRigMatchPairs(folder / "images", folder / "colmap_rig_config.json", 4, pairsFile);
  // Four images make 4 x 3 / 2 = 6 pairs, and all are expected because A and B are 90 degrees
  // apart. Each pair appears once, the earlier frame first.
  EXPECT_EQ(testing::readText(pairsFile),
            "A/frame-000001.jpg B/frame-000001.jpg\n"
            "A/frame-000001.jpg A/frame-000002.jpg\n"
            "A/frame-000001.jpg B/frame-000002.jpg\n"
            "B/frame-000001.jpg A/frame-000002.jpg\n"
            "B/frame-000001.jpg B/frame-000002.jpg\n"
            "A/frame-000002.jpg B/frame-000002.jpg\n");
}

TEST(RigStaging, NamesOrderAndMissingManifests) {
  auto record = sample(12, "yaw+000", 0, 0, "/p/yaw_000__frame-000012.jpg");
  // The part after the double underscore is kept. The prefix yaw_000 is not spelled like the label
  // yaw+000, and the name must still be found.
  EXPECT_EQ(stagedRigFrameName(record), "frame-000012.jpg");
  record.imagePath = "/p/other.JPEG";
  record.frameIndex = 7;
  // Without a double underscore the name is built from frameIndex, padded to six digits, and the
  // extension is put in lower case.
  EXPECT_EQ(stagedRigFrameName(record), "frame-000007.jpeg");
  EXPECT_TRUE(precedesInRigOrder(sample(1, "B", 0, 0, "/x"), sample(2, "A", 0, 0, "/x")));
  EXPECT_TRUE(precedesInRigOrder(sample(1, "A", 0, 0, "/x"), sample(1, "B", 0, 0, "/x")));

  records::PreparedInput input;
  EXPECT_THROW(stageColmapPipelineInput(input, "/tmp/unused"), ColmapSfMError);
  input.sphericalManifest = records::SphericalVideoManifest{};
  auto flat = sample(1, "A", 0, 0, "/x");
  // A manifest alone is not enough: without a spherical record staging must fail too.
  flat.isSpherical = false;
  input.sphericalManifest->records = {flat};
  EXPECT_THROW(stageColmapPipelineInput(input, "/tmp/unused"), ColmapSfMError);
}

TEST(FlatPipeline, KindsAndCameras) {
  records::PreparedInput staged;
  staged.copiedImageCount = 10;
  auto pipeline = flatColmapPipelineInput(staged, 0);
  EXPECT_EQ(pipeline.flatInputKind, records::ColmapFlatInputKind::images);
  EXPECT_TRUE(pipeline.useSequentialMatching);
  EXPECT_FALSE(pipeline.useSingleCamera);
  staged = {};
  staged.extractedFrameCount = 300;
  staged.sourceVideoCount = 1;
  pipeline = flatColmapPipelineInput(staged, 3);
  EXPECT_EQ(pipeline.flatInputKind, records::ColmapFlatInputKind::videoFrames);
  EXPECT_TRUE(pipeline.useSingleCamera);
  EXPECT_EQ(pipeline.imageCount, 300);
  EXPECT_EQ(pipeline.maskCount, 3);
  // Frames of one video can share a camera; with a second video that no longer holds.
  staged.sourceVideoCount = 2;
  EXPECT_FALSE(flatColmapPipelineInput(staged, 0).useSingleCamera);
}

}  // namespace
}  // namespace nimbrel::colmap
