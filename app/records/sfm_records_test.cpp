/*
 * Pins how the structure-from-motion records survive a write and a read, what a decode tolerates,
 * and when the outputs they name count as present. A shared sample record is altered field by
 * field, written to a temporary folder or turned into JSON, damaged, and decoded again. Optional
 * or later-added keys may be absent, while a missing required key must throw. The remaining tests
 * rebuild the COLMAP input from a features record and create output files one at a time, so each
 * expectation depends on the files left by the steps before it.
 */
#include "app/records/sfm_records.h"

#include <gtest/gtest.h>

#include "app/records/record_json.h"
#include "app/records/record_outputs.h"
#include "app/records/test_support.h"

namespace nimbrel::records {
namespace {

using nlohmann::json;
using testing::readText;
using testing::TemporaryFolder;
using testing::writeText;

// Baseline with all six optional members unset; tests that need them set them on their own copy.
// The counts agree with each other: 120 copied images plus 300 extracted frames make the 420
// images.
SFMFeatureMetadata features() {
  SFMFeatureMetadata m;
  m.exportedAt = "2024-05-01T10:20:30Z";
  m.extractionFingerprint = "abcdef0123456789";
  m.backend = "colmap";
  m.workFolder = "/w/SFM/colmap-work";
  m.databasePath = "/w/SFM/colmap-work/features.db";
  m.mapperOutputRoot = "/w/SFM/colmap-work/sparse";
  m.colmapLogPath = "/w/SFM/colmap-work/colmap.log";
  m.originalInputPath = "/in/video.mov";
  m.imageFolder = "/w/SFM/images";
  m.imageCount = 420;
  m.useSequentialMatching = true;
  m.copiedImageCount = 120;
  m.extractedFrameCount = 300;
  m.sourceVideoCount = 1;
  m.videoInputMode = "auto";
  m.preparedWarnings = {"prepared warning"};
  m.colmapWarnings = {"staging warning"};
  return m;
}

TEST(SFMFeatureMetadata, AbsentOptionalsAreLeftOut) {
  TemporaryFolder folder;
  SFMFeatureMetadata m = features();
  writeSFMFeatureMetadata(m, folder.path());
  json written = readRecordFile(folder.path() / "nimbrelstudio-sfm-features.json");
  for (const char* key : {"maskFolder", "rigConfigPath", "featureConfigurationVersion",
                          "maskInSfMEnabled", "sphericalColmapMaxEnabled",
                          "highFeatureSensitivityEnabled"}) {
    // An unset optional must not appear even as null, so contains is checked rather than the
    // value.
    EXPECT_FALSE(written.contains(key)) << key;
  }
  // The round trip also shows that absent keys come back as unset, not as false or 0.
  EXPECT_EQ(readSFMFeatureMetadata(folder.path()), m);

  m.maskFolder = "/w/SFM/masks";
  m.rigConfigPath = "/w/SFM/colmap_rig_config.json";
  m.featureConfigurationVersion = 2;
  m.maskInSfMEnabled = true;
  // An explicit false has to be stored, since it differs from unset.
  m.sphericalColmapMaxEnabled = false;
  m.highFeatureSensitivityEnabled = true;
  writeSFMFeatureMetadata(m, folder.path());
  // The 21 members without an optional plus the six set above make 27 keys, so a member forgotten
  // by toJson shows up here.
  EXPECT_EQ(readRecordFile(folder.path() / "nimbrelstudio-sfm-features.json").size(), 27u);
  EXPECT_EQ(readSFMFeatureMetadata(folder.path()), m);

  json wrong = toJson(m);
  // Being optional excuses absence only: a text where a boolean belongs is still an error.
  wrong["highFeatureSensitivityEnabled"] = "1";
  EXPECT_THROW(sfmFeatureMetadataFromJson(wrong), RecordDecodeError);
  json missing = toJson(m);
  missing.erase("colmapWarnings");
  EXPECT_THROW(sfmFeatureMetadataFromJson(missing), RecordDecodeError);
}

TEST(SFMMatchingMetadata, DefaultsAndOverlap) {
  // Positional initialisation follows the declaration order of the struct, so reordering its
  // members changes what these values mean.
  SFMMatchingMetadata m{"2024-05-01T11:00:00Z", 3, features(), features().fingerprint(),
                        "/w/SFM/colmap-work/matched.db", false, 6};
  TemporaryFolder folder;
  writeSFMMatchingMetadata(m, folder.path());
  EXPECT_EQ(readSFMMatchingMetadata(folder.path()), m);

  json old = toJson(m);
  // These two keys may be missing, and then the member defaults 1 and 4 apply.
  old.erase("matchingConfigurationVersion");
  old.erase("sphericalSequentialMatchingOverlap");
  SFMMatchingMetadata read = sfmMatchingMetadataFromJson(old);
  EXPECT_EQ(read.matchingConfigurationVersion, 1);
  EXPECT_EQ(read.sphericalSequentialMatchingOverlap, 4);
  // An integer that is none of the offered overlaps falls back to 4 instead of throwing; 8 below
  // shows that an offered one is kept.
  old["sphericalSequentialMatchingOverlap"] = 7;
  EXPECT_EQ(sfmMatchingMetadataFromJson(old).sphericalSequentialMatchingOverlap, 4);
  old["sphericalSequentialMatchingOverlap"] = 8;
  EXPECT_EQ(sfmMatchingMetadataFromJson(old).sphericalSequentialMatchingOverlap, 8);
  json broken = toJson(m);
  // Damage inside the embedded features record must surface through the outer decode.
  broken["features"].erase("imageFolder");
  EXPECT_THROW(sfmMatchingMetadataFromJson(broken), RecordDecodeError);
  broken = toJson(m);
  broken.erase("exhaustiveMatchingEnabled");
  EXPECT_THROW(sfmMatchingMetadataFromJson(broken), RecordDecodeError);
}

TEST(SFMMetadata, MakeAndEmbeddedSummary) {
  ExportSummary summary;
  summary.imageFolder = "/w/img";
  summary.sparseFolder = "/w/SFM/sparse/0";
  summary.videoInputMode = "auto";
  SFMMetadata m = makeSFMMetadata(summary, "abcdef0123456789", SfMBackend::colmap);
  EXPECT_EQ(m.backend, "colmap");
  EXPECT_EQ(makeSFMMetadata(summary, "f", SfMBackend::apple).backend, "apple");
  EXPECT_EQ(m.extractionFingerprint, "abcdef0123456789");
  EXPECT_EQ(m.summary, summary);
  // The form 2024-05-01T10:20:30Z has 20 characters; the length is compared because the current
  // time itself can't be predicted.
  EXPECT_EQ(m.exportedAt.size(), 20u);
  json broken = toJson(m);
  // The embedded summary is decoded strictly as well, so one missing count rejects the whole
  // record.
  broken["summary"].erase("registeredImageCount");
  EXPECT_THROW(sfmMetadataFromJson(broken), RecordDecodeError);
}

TEST(ColmapPipelineInputRebuild, FromFeaturesRecord) {
  struct Case {
    std::int64_t copied;
    std::int64_t extracted;
    std::optional<ColmapFlatInputKind> kind;
  };
  // Only counts above zero contribute: 5 with -1 is plain images, and -3 with 0 has no kind at
  // all, just like 0 with 0.
  for (const Case& c : {Case{120, 300, ColmapFlatInputKind::mixed},
                        Case{120, 0, ColmapFlatInputKind::images},
                        Case{5, -1, ColmapFlatInputKind::images},
                        Case{0, 300, ColmapFlatInputKind::videoFrames},
                        Case{0, 0, std::nullopt}, Case{-3, 0, std::nullopt}}) {
    // A fresh sample for each case keeps one case's counts out of the next.
    SFMFeatureMetadata m = features();
    m.copiedImageCount = c.copied;
    m.extractedFrameCount = c.extracted;
    EXPECT_EQ(colmapPipelineInputFromFeatureMetadata(m).flatInputKind, c.kind)
        << c.copied << " " << c.extracted;
  }
  SFMFeatureMetadata m = features();
  m.maskFolder = "/w/SFM/masks";
  m.rigConfigPath = "/w/SFM/colmap_rig_config.json";
  m.useSingleCamera = true;
  m.isSphericalVideo = true;
  m.virtualViewCount = 8;
  m.maskCount = 17;
  ColmapPipelineInput input = colmapPipelineInputFromFeatureMetadata(m);
  EXPECT_EQ(input.imageFolder, "/w/SFM/images");
  EXPECT_EQ(input.maskFolder, std::filesystem::path("/w/SFM/masks"));
  EXPECT_EQ(input.rigConfigPath, std::filesystem::path("/w/SFM/colmap_rig_config.json"));
  EXPECT_EQ(input.imageCount, 420);
  EXPECT_TRUE(input.useSequentialMatching);
  EXPECT_TRUE(input.useSingleCamera);
  EXPECT_TRUE(input.isSphericalVideo);
  EXPECT_EQ(input.virtualViewCount, 8);
  EXPECT_EQ(input.maskCount, 17);
  // The staging warnings, never the preparation warnings.
  EXPECT_EQ(input.warnings, std::vector<std::string>{"staging warning"});
}

TEST(OutputChecks, SparseModelAndSfMRecords) {
  TemporaryFolder folder;
  auto sparse = folder.path() / "sparse";
  std::filesystem::create_directories(sparse);
  EXPECT_FALSE(sparseModelFilesExist(sparse));
  // One file for each of the three parts, but cameras is binary and the others are text. The files
  // are empty because presence is tested, not content.
  for (const char* name : {"cameras.bin", "images.txt", "points3D.txt"}) writeText(sparse / name, "");
  EXPECT_FALSE(sparseModelFilesExist(sparse)) << "mixed forms";
  writeText(sparse / "images.bin", "");
  EXPECT_FALSE(sparseModelFilesExist(sparse)) << "points3D missing in binary form";
  writeText(sparse / "points3D.bin", "");
  EXPECT_TRUE(sparseModelFilesExist(sparse));
  // Without cameras.bin the binary set is broken, but cameras.txt joins the images.txt and
  // points3D.txt from earlier, so the text set is now complete.
  std::filesystem::remove(sparse / "cameras.bin");
  writeText(sparse / "cameras.txt", "");
  EXPECT_TRUE(sparseModelFilesExist(sparse));

  SFMMetadata record;
  record.summary.imageFolder = (folder.path() / "images").string();
  record.summary.sparseFolder = sparse.string();
  // The sparse model is already complete here, so the missing image folder alone makes this false.
  EXPECT_FALSE(record.outputsExist());
  std::filesystem::create_directory(folder.path() / "images");
  EXPECT_TRUE(record.outputsExist());
  // The mask folder counts only once it is named; the same record passed a moment ago without it.
  record.summary.maskFolder = (folder.path() / "masks").string();
  EXPECT_FALSE(record.outputsExist());

  SFMFeatureMetadata f = features();
  f.workFolder = (folder.path() / "work").string();
  f.databasePath = (folder.path() / "work/features.db").string();
  f.imageFolder = (folder.path() / "images").string();
  // These two paths don't exist and stay that way, which proves that they have no say in the
  // result.
  f.mapperOutputRoot = "/nowhere";
  f.colmapLogPath = "/nowhere.log";
  // The image folder exists from the steps above, leaving the database as the missing piece.
  EXPECT_FALSE(f.outputsExist());
  writeText(folder.path() / "work/features.db", "");
  EXPECT_TRUE(f.outputsExist());
  // Naming a rig file makes it required, so a record that passed now fails until the file is
  // written.
  f.rigConfigPath = (folder.path() / "colmap_rig_config.json").string();
  EXPECT_FALSE(f.outputsExist());
  writeText(folder.path() / "colmap_rig_config.json", "[]");
  EXPECT_TRUE(f.outputsExist());
}

}  // namespace
}  // namespace nimbrel::records
