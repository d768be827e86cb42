// Fingerprints are stored in records and compared across versions, so every joined text below
// is written out by hand from the documented part order, not taken from the code.
#include "app/records/fingerprint.h"

#include <gtest/gtest.h>

#include "app/records/extraction_records.h"
#include "app/records/sfm_records.h"

namespace nimbrel::records {
namespace {

TEST(Fnv1a64Hex, KnownVectorsAndWidth) {
  // With no bytes to mix in, the result is the starting value of the hash itself.
  EXPECT_EQ(fnv1a64Hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64Hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64Hex("foobar"), "85944171f73967e8");
  // Leading zeros are kept (value from an independent implementation).
  EXPECT_EQ(fnv1a64Hex("n10900"), "001535f823da6ce3");
  // UTF-8 bytes, not code points.
  EXPECT_EQ(fnv1a64Hex("K\xc3\xbc" "che"), "fb9c3fa790b32481");
}

TEST(FingerprintParts, FormattingRules) {
  EXPECT_EQ(joinFingerprintParts({}), "");
  // An empty part keeps its place, so a missing value in the middle cannot make two different
  // lists read the same: "a||b" is not "a|b".
  EXPECT_EQ(joinFingerprintParts({"a", "", "b"}), "a||b");
  EXPECT_EQ(flagPart("yolo", true), "yolo=1");
  EXPECT_EQ(flagPart("yolo", false), "yolo=0");
  EXPECT_EQ(wholeSecondsText(90.9), "90");
  // Rounding goes down, not toward zero; a plain cast to an integer would give "0" here.
  EXPECT_EQ(wholeSecondsText(-0.5), "-1");
  EXPECT_EQ(wholeSecondsText(120.0), "120");
}

// Starting point for the cases below, which change a copy. The duration caps, the image folder cap
// and the sample limit stay unset, so their parts appear only where a case sets them or, for the
// sample limit, where a 360 input writes "none".
ExtractionSettingsSnapshot ordinaryVideo() {
  ExtractionSettingsSnapshot s;
  s.inputPath = "/in/video.mov";
  s.inputKind = InputKind::standardVideo;
  s.containsSphericalVideo = false;
  s.superUserModeEnabled = false;
  s.superUserVideoDurationLimitSeconds = 0;
  s.maskPeopleIn360 = true;
  s.maskBottomIn360 = true;
  s.maskBackgroundInFlatInput = false;
  s.sphericalSize = 1024;
  s.sphericalPoseCount = 12;
  s.sphericalFramesPerSecond = 3;
  s.sharpnessCandidateCount = 25;
  s.standardVideoFramesPerSecond = 4;
  s.videoInputMode = "auto";
  s.standardVideoFrameMaxDimension = 2048;
  return s;
}

// The name is printed when a case fails; `joined` is the full expected text, and the expected hash
// is computed from it.
struct SnapshotCase {
  const char* name;
  ExtractionSettingsSnapshot snapshot;
  const char* joined;
};

std::vector<SnapshotCase> snapshotCases() {
  std::vector<SnapshotCase> cases;
  // Unset duration caps leave no part behind, and without 360 input there are no maskBottom, size,
  // poses, fps or limit parts.
  cases.push_back({"ordinary video", ordinaryVideo(),
                   "/in/video.mov|standardVideo|standard|auto|yolo=0|yoloMaxSeconds=0|"
                   "maskPeople=1|sharpnessSelection=adaptiveSourceFps-v1-scoreMax720-fallback30|"
                   "sharpnessCandidates=25|standardVideoFps=4|standardVideoFrameMax=2048|"
                   "maskBackground=0"});

  auto capped = ordinaryVideo();
  // With super-user mode off this value must not reach the text, so yoloMaxSeconds stays 0. The
  // two caps below are floored: 90.9 gives 90 and -0.5 gives -1.
  capped.superUserVideoDurationLimitSeconds = 120;
  capped.standardVideoMaximumDurationSeconds = 90.9;
  capped.sphericalVideoMaximumDurationSeconds = -0.5;
  capped.maximumVideoDurationSeconds = 33.0;  // takes no part
  // Without a value the whole standardVideoFrameMax part disappears, in contrast to a missing
  // folder in the feature fingerprint, which leaves an empty part.
  capped.standardVideoFrameMaxDimension.reset();
  capped.standardVideoFramesPerSecond = 5;
  capped.sharpnessCandidateCount = 30;
  capped.maskBackgroundInFlatInput = true;
  cases.push_back({"super-user off keeps the cap out; duration caps floored", capped,
                   "/in/video.mov|standardVideo|standard|auto|yolo=0|yoloMaxSeconds=0|"
                   "maskPeople=1|sharpnessSelection=adaptiveSourceFps-v1-scoreMax720-fallback30|"
                   "sharpnessCandidates=30|standardVideoMax=90|standardVideoFps=5|"
                   "sphericalVideoMax=-1|maskBackground=1"});

  // A folder of images has no use for the video settings: the sharpness, frame rate and frame size
  // parts are gone although the copied base still sets them. Super-user mode is on here, so the
  // 120 seconds now count.
  auto folder = ordinaryVideo();
  folder.inputPath = "/in/photos";
  folder.inputKind = InputKind::imageFolder;
  folder.superUserModeEnabled = true;
  folder.superUserVideoDurationLimitSeconds = 120;
  folder.maskPeopleIn360 = false;
  cases.push_back({"image folder without cap", folder,
                   "/in/photos|imageFolder|standard|auto|yolo=1|yoloMaxSeconds=120|"
                   "maskPeople=0|maskBackground=0"});
  // The case added above holds its own copy, so changing `folder` here affects only the next one.
  folder.imageFolderMaxImageCount = 1000;
  cases.push_back({"image folder with cap", folder,
                   "/in/photos|imageFolder|standard|auto|yolo=1|yoloMaxSeconds=120|"
                   "maskPeople=0|imageFolderMax=1000|maskBackground=0"});

  // The third part still reads "standard" because it follows containsSphericalVideo, which is
  // false here. The input kind alone brings in the 360 parts, and maskBackground drops out.
  auto prepared = ordinaryVideo();
  prepared.inputPath = "/in/prepared";
  prepared.inputKind = InputKind::preparedSphericalFolder;
  prepared.imageFolderMaxImageCount = 1000;  // only image folders use it
  cases.push_back({"prepared 360 folder, no sample limit", prepared,
                   "/in/prepared|preparedSphericalFolder|standard|auto|yolo=0|"
                   "yoloMaxSeconds=0|maskPeople=1|maskBottom=1|size=1024|poses=12|fps=3|"
                   "limit=none"});
  // A limit of 0 must stay distinct from no limit: one writes "limit=0", the other "limit=none",
  // and so they hash differently.
  prepared.sfmSampleLimit = 0;
  cases.push_back({"prepared 360 folder, sample limit 0", prepared,
                   "/in/prepared|preparedSphericalFolder|standard|auto|yolo=0|"
                   "yoloMaxSeconds=0|maskPeople=1|maskBottom=1|size=1024|poses=12|fps=3|"
                   "limit=0"});

  auto pano = ordinaryVideo();
  // The space goes into the text as it is; paths are not percent-encoded for the fingerprint.
  pano.inputPath = "/in/pano 1.mp4";
  pano.inputKind = InputKind::sphericalVideo;
  pano.containsSphericalVideo = true;
  pano.videoInputMode = "spherical360";
  pano.maskBottomIn360 = false;
  pano.sphericalSize = 768;
  pano.sphericalPoseCount = 8;
  pano.sphericalFramesPerSecond = 2;
  pano.sfmSampleLimit = 7200;
  pano.sphericalVideoMaximumDurationSeconds = 300.0;
  // The frame size cap still counts for a 360 video, while the standard frame rate, left at 4 by
  // the base, does not.
  pano.standardVideoFrameMaxDimension = 1024;
  cases.push_back({"360 video: sharpness parts without standardVideoFps", pano,
                   "/in/pano 1.mp4|sphericalVideo|spherical|spherical360|yolo=0|"
                   "yoloMaxSeconds=0|maskPeople=1|"
                   "sharpnessSelection=adaptiveSourceFps-v1-scoreMax720-fallback30|"
                   "sharpnessCandidates=25|sphericalVideoMax=300|standardVideoFrameMax=1024|"
                   "maskBottom=0|size=768|poses=8|fps=2|limit=7200"});

  // A mixed folder can hold both sorts of video, so standardVideoFps stands beside the 360 parts.
  // As in the other 360 cases, maskBackground is left out.
  auto mixed = ordinaryVideo();
  mixed.inputPath = "/in/mixed";
  mixed.inputKind = InputKind::mixedFolder;
  mixed.containsSphericalVideo = true;
  mixed.standardVideoFrameMaxDimension.reset();
  mixed.standardVideoFramesPerSecond = 3;
  cases.push_back({"mixed folder with 360 video", mixed,
                   "/in/mixed|mixedFolder|spherical|auto|yolo=0|yoloMaxSeconds=0|maskPeople=1|"
                   "sharpnessSelection=adaptiveSourceFps-v1-scoreMax720-fallback30|"
                   "sharpnessCandidates=25|standardVideoFps=3|maskBottom=1|size=1024|poses=12|"
                   "fps=3|limit=none"});
  return cases;
}

TEST(ExtractionSettingsFingerprint, GoldenJoinedTexts) {
  for (const auto& c : snapshotCases()) {
    // Comparing the text before the hash makes a failure show which part differs; two unequal
    // hashes would say nothing about the cause.
    EXPECT_EQ(c.snapshot.fingerprintText(), c.joined) << c.name;
    EXPECT_EQ(c.snapshot.fingerprint(), fnv1a64Hex(c.joined)) << c.name;
  }
}

// The mask flag, the sensitivity flag and the rig path are left unset on purpose, so that the
// cases can show what the text contains without them.
SFMFeatureMetadata featuresRecord() {
  SFMFeatureMetadata m;
  m.exportedAt = "2024-05-01T10:20:30Z";
  m.featureConfigurationVersion = 2;
  m.extractionFingerprint = "abcdef0123456789";
  m.backend = "colmap";
  m.workFolder = "/w/SFM/colmap-work";
  m.databasePath = "/w/SFM/colmap-work/features.db";
  m.mapperOutputRoot = "/w/SFM/colmap-work/sparse";
  m.colmapLogPath = "/w/SFM/colmap-work/colmap.log";
  m.originalInputPath = "/in/photos";
  m.imageFolder = "/w/SFM/images";
  m.maskFolder = "/w/SFM/masks";
  m.imageCount = 10;
  m.useSequentialMatching = true;
  m.useSingleCamera = false;
  m.maskCount = 10;
  m.copiedImageCount = 10;
  m.extractedFrameCount = 0;
  m.videoInputMode = "auto";
  m.preparedWarnings = {"a warning"};
  return m;
}

TEST(SFMFeatureFingerprint, GoldenJoinedTexts) {
  struct Case {
    const char* name;
    SFMFeatureMetadata record;
    const char* joined;
  };
  std::vector<Case> cases;
  // maskInSfM=1 comes from the mask folder, as no explicit flag is set. The empty part before the
  // image count is the absent rig path. There are no extracted frames, and no sensitivity part
  // appears.
  cases.push_back({"images with masks: absent mask flag follows the mask folder", featuresRecord(),
                   "2024-05-01T10:20:30Z|featureConfig=2|abcdef0123456789|colmap|"
                   "/w/SFM/colmap-work|/w/SFM/colmap-work/features.db|/w/SFM/colmap-work/sparse|"
                   "/w/SFM/images|/w/SFM/masks||10|sequential=1|singleCamera=0|maskInSfM=1|"
                   "sphericalColmapMax=0"});

  auto frames = featuresRecord();
  // A record without a version counts as version 1. With the mask folder gone as well, two empty
  // parts stand in a row before the count, which gives "|||300".
  frames.featureConfigurationVersion.reset();
  frames.maskFolder.reset();
  frames.copiedImageCount = 0;
  frames.extractedFrameCount = 300;
  frames.imageCount = 300;
  frames.useSingleCamera = true;
  cases.push_back({"video frames without masks, rig or sensitivity flag", frames,
                   "2024-05-01T10:20:30Z|featureConfig=1|abcdef0123456789|colmap|"
                   "/w/SFM/colmap-work|/w/SFM/colmap-work/features.db|/w/SFM/colmap-work/sparse|"
                   "/w/SFM/images|||300|sequential=1|singleCamera=1|maskInSfM=0|"
                   "sphericalColmapMax=0|highFeatureSensitivity=missing"});

  // Built on the frames case, so the rig path is what removes the sensitivity part, even though
  // the flag is now set to true.
  auto rig = frames;
  rig.rigConfigPath = "/w/SFM/colmap_rig_config.json";
  rig.highFeatureSensitivityEnabled = true;
  rig.sphericalColmapMaxEnabled = true;
  rig.isSphericalVideo = true;
  cases.push_back({"rig input never has the sensitivity part", rig,
                   "2024-05-01T10:20:30Z|featureConfig=1|abcdef0123456789|colmap|"
                   "/w/SFM/colmap-work|/w/SFM/colmap-work/features.db|/w/SFM/colmap-work/sparse|"
                   "/w/SFM/images||/w/SFM/colmap_rig_config.json|300|sequential=1|"
                   "singleCamera=1|maskInSfM=0|sphericalColmapMax=1"});

  auto mixed = featuresRecord();
  mixed.extractedFrameCount = 5;
  // An explicit false overrides the mask folder, which is still set, so maskInSfM is 0. The
  // sensitivity flag set to false writes "=0", which differs from the "=missing" of an unset flag.
  mixed.maskInSfMEnabled = false;
  mixed.highFeatureSensitivityEnabled = false;
  mixed.backend = "apple";
  cases.push_back({"mixed input with explicit flags", mixed,
                   "2024-05-01T10:20:30Z|featureConfig=2|abcdef0123456789|apple|"
                   "/w/SFM/colmap-work|/w/SFM/colmap-work/features.db|/w/SFM/colmap-work/sparse|"
                   "/w/SFM/images|/w/SFM/masks||10|sequential=1|singleCamera=0|maskInSfM=0|"
                   "sphericalColmapMax=0|highFeatureSensitivity=0"});

  for (const auto& c : cases) {
    EXPECT_EQ(c.record.fingerprintText(), c.joined) << c.name;
    EXPECT_EQ(c.record.fingerprint(), fnv1a64Hex(c.joined)) << c.name;
  }
}

TEST(SFMFeatureFingerprint, IgnoresFieldsThatTakeNoPart) {
  auto a = featuresRecord();
  // The copy is changed in every field that should not matter, and the hashes must still agree.
  // Moving one of these fields into the text would change the fingerprints of records already
  // stored.
  auto b = a;
  b.colmapLogPath = "/elsewhere.log";
  b.originalInputPath = "/other";
  b.isSphericalVideo = true;
  b.virtualViewCount = 7;
  b.maskCount = 3;
  b.sourceVideoCount = 9;
  b.videoInputMode = "standard";
  b.preparedWarnings = {"x"};
  b.colmapWarnings = {"y"};
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  // One second's difference is enough, so exporting again with the same settings yields a new
  // fingerprint. It also shows that the equality above does not come from a constant result.
  b.exportedAt = "2024-05-01T10:20:31Z";
  EXPECT_NE(a.fingerprint(), b.fingerprint());
}

TEST(SFMFingerprint, GoldenJoinedTexts) {
  SFMMetadata m;
  m.exportedAt = "2024-05-02T08:00:00Z";
  m.extractionFingerprint = "abcdef0123456789";
  m.backend = "colmap";
  m.summary.sparseFolder = "/w/SFM/sparse/0";
  m.summary.imageFolder = "/w/SFM/colmap-work/undistorted/images";
  m.summary.globalMappingEnabled = true;
  m.summary.exhaustiveMatchingEnabled = false;
  // The summary has its own export time, which must stay out of the text; the first part is the
  // record's own time. The point count takes no part either.
  m.summary.exportedAt = "ignored";
  m.summary.pointCount = 12345;
  // The missing mask folder leaves an empty part between the image folder and the flags.
  const char* withoutMasks =
      "2024-05-02T08:00:00Z|abcdef0123456789|colmap|/w/SFM/sparse/0|"
      "/w/SFM/colmap-work/undistorted/images||global=1|exhaustive=0";
  EXPECT_EQ(m.fingerprintText(), withoutMasks);
  EXPECT_EQ(m.fingerprint(), fnv1a64Hex(withoutMasks));

  m.summary.maskFolder = "/w/SFM/colmap-work/undistorted-masks";
  // Both flags are flipped against the first text, so mixing up the two would fail in one of the
  // checks.
  m.summary.globalMappingEnabled = false;
  m.summary.exhaustiveMatchingEnabled = true;
  const char* withMasks =
      "2024-05-02T08:00:00Z|abcdef0123456789|colmap|/w/SFM/sparse/0|"
      "/w/SFM/colmap-work/undistorted/images|/w/SFM/colmap-work/undistorted-masks|global=0|"
      "exhaustive=1";
  EXPECT_EQ(m.fingerprintText(), withMasks);
  EXPECT_EQ(m.fingerprint(), fnv1a64Hex(withMasks));
}

}  // namespace
}  // namespace nimbrel::records
