/*
 * Checks how extraction records are decoded, normalised, written, read back and turned into
 * prepared input, and how they are derived from such input. One complete settings object feeds the
 * sample record and the snapshots, and the tests then change, add or erase single keys to show
 * which are optional and which make decoding throw. Tests that touch the disk work in a temporary
 * folder, while paths under "/in" and "/w" serve only as text to store and compare.
 */
#include "app/records/extraction_records.h"

#include <gtest/gtest.h>

#include "app/records/extraction_builder.h"
#include "app/records/record_files.h"
#include "app/records/record_json.h"
#include "app/records/record_outputs.h"
#include "app/records/test_support.h"

namespace nimbrel::records {
namespace {

using nlohmann::json;
using testing::readText;
using testing::TemporaryFolder;
using testing::writeText;

// Leaves out the keys that have a default or may be absent. DefaultsOfOlderRecords relies on those
// gaps, so adding a key such as "sharpnessCandidateCount" here would make that test read a given
// value instead of the default.
json snapshotJson() {
  return json{{"inputPath", "/in/video.mov"},  {"inputKind", "standardVideo"},
              {"containsSphericalVideo", false}, {"maskPeopleIn360", true},
              {"maskBottomIn360", false},       {"sphericalSize", 1024},
              {"sphericalPoseCount", 12},       {"sphericalFramesPerSecond", 3},
              {"videoInputMode", "auto"}};
}

TEST(ExtractionSettingsSnapshot, DefaultsOfOlderRecords) {
  auto s = extractionSettingsSnapshotFromJson(snapshotJson());
  EXPECT_FALSE(s.superUserModeEnabled);
  EXPECT_EQ(s.superUserVideoDurationLimitSeconds, 0);
  EXPECT_FALSE(s.maskBackgroundInFlatInput);
  EXPECT_EQ(s.sharpnessCandidateCount, 25);
  EXPECT_EQ(s.standardVideoFramesPerSecond, 4);
  EXPECT_FALSE(s.sfmSampleLimit);
  EXPECT_FALSE(s.standardVideoFrameMaxDimension);
}

TEST(ExtractionSettingsSnapshot, Normalisations) {
  struct Case {
    json extra;
    const char* key;
    std::int64_t expected;
  };
  // Seconds win over minutes unless they are null, minutes are multiplied by 60 (3 gives 180), and
  // negative limits become 0. The two ranges behave differently: a candidate count is clamped, so
  // 40 gives 30 and 2 gives 5, whereas a frame rate of 6 falls back to the default 4 and not to
  // the nearest accepted value, 5.
  const std::vector<Case> cases = {
      {{{"yoloVideoDurationLimitMinutes", 3}}, "yoloVideoDurationLimitSeconds", 180},
      {{{"yoloVideoDurationLimitMinutes", 0}}, "yoloVideoDurationLimitSeconds", 0},
      {{{"yoloVideoDurationLimitMinutes", -2}}, "yoloVideoDurationLimitSeconds", 0},
      {{{"yoloVideoDurationLimitMinutes", nullptr}}, "yoloVideoDurationLimitSeconds", 0},
      {{{"yoloVideoDurationLimitSeconds", 45}, {"yoloVideoDurationLimitMinutes", 3}},
       "yoloVideoDurationLimitSeconds", 45},
      {{{"yoloVideoDurationLimitSeconds", -5}}, "yoloVideoDurationLimitSeconds", 0},
      {{{"yoloVideoDurationLimitSeconds", nullptr}, {"yoloVideoDurationLimitMinutes", 2}},
       "yoloVideoDurationLimitSeconds", 120},
      {{{"sharpnessCandidateCount", 40}}, "sharpnessCandidateCount", 30},
      {{{"sharpnessCandidateCount", 2}}, "sharpnessCandidateCount", 5},
      {{{"sharpnessCandidateCount", 17}}, "sharpnessCandidateCount", 17},
      {{{"standardVideoFramesPerSecond", 6}}, "standardVideoFramesPerSecond", 4},
      {{{"standardVideoFramesPerSecond", 3}}, "standardVideoFramesPerSecond", 3},
      {{{"standardVideoFramesPerSecond", 5}}, "standardVideoFramesPerSecond", 5},
  };
  for (const auto& c : cases) {
    json value = snapshotJson();
    // Keys already in the base are replaced and new ones added. The base is built afresh for each
    // case, so no case sees the keys of an earlier one.
    value.update(c.extra);
    // Going back to JSON checks the value that would be stored, and shows that the minutes key is
    // accepted on reading but not written again.
    json written = toJson(extractionSettingsSnapshotFromJson(value));
    EXPECT_EQ(written.at(c.key), c.expected) << c.extra.dump();
    EXPECT_FALSE(written.contains("yoloVideoDurationLimitMinutes"));
  }
  json huge = snapshotJson();
  // This number fits in 64 bits, but 60 times it is about twice the maximum. The conversion has to
  // notice the overflow and throw, since a wrapped result could pass for a valid limit.
  huge["yoloVideoDurationLimitMinutes"] = std::numeric_limits<std::int64_t>::max() / 30;
  EXPECT_THROW(extractionSettingsSnapshotFromJson(huge), RecordDecodeError);
  json wrongType = snapshotJson();
  // An optional key may be missing, but once present it must have the right type: the text "100"
  // is refused, not converted or treated as absent.
  wrongType["sfmSampleLimit"] = "100";
  EXPECT_THROW(extractionSettingsSnapshotFromJson(wrongType), RecordDecodeError);
  json unknownKind = snapshotJson();
  unknownKind["inputKind"] = "panorama";
  EXPECT_THROW(extractionSettingsSnapshotFromJson(unknownKind), RecordDecodeError);
}

// The fingerprint is computed from the settings, so they have to be assigned first. The mask
// folder and manifest path stay unset, which the tests for absent keys and for rebuilding without
// a manifest depend on.
ExtractionMetadata sampleRecord() {
  ExtractionMetadata m;
  m.exportedAt = "2025-03-04T17:09:31Z";
  m.inputPath = "/in/photos";
  m.inputKind = InputKind::imageFolder;
  m.settings = extractionSettingsSnapshotFromJson(snapshotJson());
  m.settingsFingerprint = m.settings.fingerprint();
  m.imageFolder = "/w/Extracted/images";
  m.videoInputMode = "auto";
  m.copiedImageCount = 12;
  m.warnings = {"Some images were skipped."};
  return m;
}

TEST(ExtractionMetadata, WrittenWithoutAbsentKeysAndReadBack) {
  TemporaryFolder folder;
  ExtractionMetadata m = sampleRecord();
  writeExtractionMetadata(m, folder.path());
  std::string text = readText(folder.path() / "nimbrelstudio-extraction.json");
  // Optional fields without a value are left out of the file altogether, not written as null.
  EXPECT_EQ(text.find("maskFolder"), std::string::npos);
  EXPECT_EQ(text.find("sphericalManifestPath"), std::string::npos);
  // Looks at the raw text because parsing would hide the format: slashes are stored as "\/" and a
  // space follows the colon.
  EXPECT_NE(text.find("\"imageFolder\": \"\\/w\\/Extracted\\/images\""), std::string::npos);
  EXPECT_EQ(readExtractionMetadata(folder.path()), m);

  // The second write replaces the record in the same folder, this time with the optional fields
  // filled. The stored fingerprint is not recomputed after the settings change, and reading still
  // accepts the record. 90.5 has an exact binary form, so comparing it after the trip through text
  // is reliable.
  m.maskFolder = "/w/Extracted/masks";
  m.sphericalManifestPath = "/w/Extracted/spherical_manifest.json";
  m.settings.sfmSampleLimit = 7200;
  m.settings.standardVideoMaximumDurationSeconds = 90.5;
  writeExtractionMetadata(m, folder.path());
  EXPECT_EQ(readExtractionMetadata(folder.path()), m);
}

TEST(ExtractionMetadata, UnreadableRecords) {
  // These keys are required even where an empty value would be natural: a missing "maskCount" is
  // an error, not a zero.
  for (const char* key : {"warnings", "settings", "settingsFingerprint", "maskCount"}) {
    json value = toJson(sampleRecord());
    value.erase(key);
    EXPECT_THROW(extractionMetadataFromJson(value), RecordDecodeError) << key;
  }
  json panorama = toJson(sampleRecord());
  panorama["inputKind"] = "panorama";
  EXPECT_THROW(extractionMetadataFromJson(panorama), RecordDecodeError);
  json nested = toJson(sampleRecord());
  // A fault inside the nested settings surfaces as the same exception type as one at the top
  // level, so callers need to catch only one.
  nested["settings"]["maskPeopleIn360"] = "yes";
  EXPECT_THROW(extractionMetadataFromJson(nested), RecordDecodeError);
}

// Only the first `masks` records get a mask path, and labels repeat every `labels` records, so
// `labels` must not be 0. For example, (10, 5, 2) gives view0 to view4 twice each, with masks on
// f0 and f1 only.
SphericalVideoManifest manifestWith(int records, int labels, int masks) {
  SphericalVideoManifest manifest;
  manifest.settings.framesPerSecond = 2;
  manifest.settings.viewSize = 768;
  manifest.settings.selectedViewCount = 8;
  manifest.views = {{"yaw+000_pitch+000", 0, 0}};
  for (int i = 0; i < records; ++i) {
    PreparedSampleRecord r;
    r.sampleID = i;
    r.imagePath = "/w/Extracted/sfm-images/f" + std::to_string(i) + ".jpg";
    if (i < masks) r.maskPath = "/w/Extracted/sfm-masks/f" + std::to_string(i) + ".jpg.png";
    r.imageSize = {768, 768};
    r.viewLabel = "view" + std::to_string(i % labels);
    r.isSpherical = true;
    manifest.records.push_back(r);
  }
  return manifest;
}

TEST(PreparedInputRebuild, FromRecordWithAndWithoutManifest) {
  TemporaryFolder folder;
  ExtractionMetadata m = sampleRecord();
  m.maskFolder = "/w/Extracted/masks";
  m.extractedFrameCount = 3;
  m.sourceVideoCount = 1;
  // Mode names are matched exactly, including case. An unknown one such as "Spherical360" falls
  // back to auto without throwing, unlike an unknown input kind, which makes decoding fail.
  for (auto [raw, mode] : {std::pair{"auto", VideoInputMode::auto_},
                           std::pair{"standard", VideoInputMode::standard},
                           std::pair{"spherical360", VideoInputMode::spherical360},
                           std::pair{"Spherical360", VideoInputMode::auto_},
                           std::pair{"panorama", VideoInputMode::auto_}}) {
    m.videoInputMode = raw;
    EXPECT_EQ(preparedInputFromExtractionMetadata(m).videoInputMode, mode) << raw;
  }
  PreparedInput input = preparedInputFromExtractionMetadata(m);
  EXPECT_EQ(input.originalInputPath, "/in/photos");
  EXPECT_EQ(input.imageFolder, "/w/Extracted/images");
  EXPECT_EQ(input.maskFolder, std::filesystem::path("/w/Extracted/masks"));
  EXPECT_FALSE(input.sphericalManifest);
  EXPECT_EQ(input.copiedImageCount, 12);
  EXPECT_EQ(input.extractedFrameCount, 3);
  EXPECT_EQ(input.sourceVideoCount, 1);
  EXPECT_EQ(input.warnings, m.warnings);

  auto manifest = manifestWith(4, 2, 1);
  auto manifestFile = folder.path() / "spherical_manifest.json";
  writeText(manifestFile, toJson(manifest).dump());
  m.sphericalManifestPath = manifestFile.string();
  // The record holds only the manifest's path; the manifest itself is loaded from that file during
  // the rebuild.
  EXPECT_EQ(preparedInputFromExtractionMetadata(m).sphericalManifest, manifest);

  // A missing manifest and an undecodable one give different exceptions, so a caller can tell them
  // apart. Neither is quietly treated as having no manifest.
  std::filesystem::remove(manifestFile);
  EXPECT_THROW(preparedInputFromExtractionMetadata(m), std::filesystem::filesystem_error);
  writeText(manifestFile, R"({"settings": {}, "records": []})");
  EXPECT_THROW(preparedInputFromExtractionMetadata(m), RecordDecodeError);
}

ExtractionSettingsSnapshot snapshot() { return extractionSettingsSnapshotFromJson(snapshotJson()); }

TEST(MakeExtractionMetadata, CountsFromTheManifest) {
  PreparedInput input;
  input.originalInputPath = "/in/pano.mp4";
  // The trailing slash is deliberate input: the record must store the folder without it, as
  // checked below.
  input.imageFolder = "/w/Extracted/sfm-images/";
  input.maskFolder = "/w/Extracted/sfm-masks";
  input.sphericalManifest = manifestWith(10, 5, 2);
  input.videoInputMode = VideoInputMode::auto_;
  input.extractedFrameCount = 10;
  input.sourceVideoCount = 1;
  input.warnings = {"w"};
  auto s = snapshot();
  ExtractionMetadata m =
      makeExtractionMetadata(input, InputKind::sphericalVideo, true, s, "/w/Extracted");
  EXPECT_TRUE(m.isSphericalVideo);
  // Distinct labels are counted, not records: ten records share five labels. The mask count
  // likewise comes from the two records that carry a mask path.
  EXPECT_EQ(m.virtualViewCount, 5);
  EXPECT_EQ(m.maskCount, 2);
  // The path is formed from the output folder passed in, and no such file has to exist at this
  // point.
  EXPECT_EQ(m.sphericalManifestPath, "/w/Extracted/spherical_manifest.json");
  EXPECT_EQ(m.inputPath, "/in/pano.mp4");
  EXPECT_EQ(m.imageFolder, "/w/Extracted/sfm-images");
  EXPECT_EQ(m.maskFolder, "/w/Extracted/sfm-masks");
  EXPECT_EQ(m.videoInputMode, "auto");
  EXPECT_EQ(m.inputKind, InputKind::sphericalVideo);
  EXPECT_TRUE(m.containsSphericalVideo);
  EXPECT_EQ(m.settings, s);
  EXPECT_EQ(m.settingsFingerprint, s.fingerprint());
  EXPECT_EQ(m.extractedFrameCount, 10);
  EXPECT_EQ(m.warnings, input.warnings);

  // Records cut from ordinary frames or without labels add no views.
  input.sphericalManifest->records[0].isSpherical = false;
  input.sphericalManifest->records[1].viewLabel.reset();
  for (auto& r : input.sphericalManifest->records) r.isSpherical = false;
  m = makeExtractionMetadata(input, InputKind::sphericalVideo, true, s, "/w/Extracted");
  // The flag follows the records: it turns false although the input kind still says spherical and
  // a manifest is still present.
  EXPECT_FALSE(m.isSphericalVideo);
  EXPECT_EQ(m.virtualViewCount, 0);
}

TEST(MakeExtractionMetadata, CountsMaskFilesWithoutManifest) {
  TemporaryFolder folder;
  auto masks = folder.path() / "masks";
  for (int i = 0; i < 30; ++i) writeText(masks / ("m" + std::to_string(i) + ".png"), "x");
  writeText(masks / ".hidden.png", "x");
  writeText(masks / ".hidden-folder" / "inside.png", "x");
  for (int i = 0; i < 4; ++i) writeText(masks / "sub" / ("s" + std::to_string(i) + ".png"), "x");
  // Following the link would count m0.png twice. The expected 34 is the 30 plain files plus the 4
  // in "sub"; the hidden file, the file inside the hidden folder and this link are left out.
  std::filesystem::create_symlink(masks / "m0.png", masks / "link.png");
  PreparedInput input;
  input.originalInputPath = "/in/photos";
  input.imageFolder = folder.path() / "images";
  input.maskFolder = masks;
  ExtractionMetadata m =
      makeExtractionMetadata(input, InputKind::imageFolder, false, snapshot(), folder.path());
  EXPECT_EQ(m.maskCount, 34);
  EXPECT_FALSE(m.sphericalManifestPath);
  EXPECT_FALSE(m.isSphericalVideo);
  EXPECT_EQ(m.virtualViewCount, 0);
  input.maskFolder.reset();
  EXPECT_EQ(makeExtractionMetadata(input, InputKind::imageFolder, false, snapshot(), folder.path())
                .maskCount,
            0);
  // A folder that does not exist counts as empty and does not throw.
  EXPECT_EQ(countRegularFiles(folder.path() / "missing"), 0);
}

TEST(OutputChecks, ExtractionRecord) {
  TemporaryFolder folder;
  ExtractionMetadata m = sampleRecord();
  m.imageFolder = (folder.path() / "images").string();
  // Each step adds one named output and expects false until it exists in the right form. Outputs
  // the record does not name are not asked for.
  EXPECT_FALSE(m.outputsExist());
  std::filesystem::create_directory(folder.path() / "images");
  EXPECT_TRUE(m.outputsExist());
  m.maskFolder = (folder.path() / "masks").string();
  // Something existing at the path is not enough, because a mask folder must really be a folder.
  writeText(folder.path() / "masks", "a file, not a folder");
  EXPECT_FALSE(m.outputsExist());
  std::filesystem::remove(folder.path() / "masks");
  std::filesystem::create_directory(folder.path() / "masks");
  m.sphericalManifestPath = (folder.path() / "spherical_manifest.json").string();
  EXPECT_FALSE(m.outputsExist());
  // The content is not examined here: "{}" is enough for the manifest to count as present.
  writeText(folder.path() / "spherical_manifest.json", "{}");
  EXPECT_TRUE(m.outputsExist());
}

TEST(CloudUploadMetadata, AllKeysRequired) {
  // The byte size is above the 32-bit range, so the round trip fails if it is narrowed anywhere.
  // The values are given by position and must follow the order of the struct's members.
  CloudUploadMetadata m{"2025-03-04T17:09:31Z", "abcdef0123456789", "/w/Extracted/images",
                        "/w/CloudUpload/upload.zip", 120, 5000000000};
  TemporaryFolder folder;
  writeText(folder.path() / "nimbrelstudio-cloud-upload.json", toJson(m).dump());
  EXPECT_EQ(readCloudUploadMetadata(folder.path()), m);
  for (const char* key : {"exportedAt", "extractionFingerprint", "imageFolder", "zipFile",
                          "imageCount", "byteSize"}) {
    json value = toJson(m);
    value.erase(key);
    EXPECT_THROW(cloudUploadMetadataFromJson(value), RecordDecodeError) << key;
  }
}

}  // namespace
}  // namespace nimbrel::records
