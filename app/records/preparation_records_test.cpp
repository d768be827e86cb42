/*
 * Checks the conversions of the record layer: raw values to enumeration cases, image geometry and
 * samples to JSON, paths to file URLs, and the 360 manifest with its counts. Round trips compare
 * the decoded record with the encoded one by operator==. Refused input shows up as an empty
 * optional from the raw-value makers and the URL parser, and as a RecordDecodeError from the JSON
 * readers. ordinaryImage supplies the minimal sample that the record and manifest tests extend.
 */
#include "app/records/preparation_records.h"

#include <gtest/gtest.h>

#include "app/records/file_paths.h"
#include "app/records/image_geometry.h"
#include "app/records/record_json.h"
#include "app/records/sfm_settings.h"

namespace nimbrel::records {
namespace {

using nlohmann::json;

TEST(PreparationSettings, MadeFromRawValues) {
  EXPECT_EQ(sphericalPoseCountFromRaw(12), SphericalPoseCount::twelve);
  EXPECT_FALSE(sphericalPoseCountFromRaw(10));
  EXPECT_FALSE(sphericalFramesPerSecondFromRaw(1));
  // 5 is refused here but accepted for standard video below, which pins that the two sets of rates
  // stay separate.
  EXPECT_FALSE(sphericalFramesPerSecondFromRaw(5));
  EXPECT_EQ(preparedSphericalResolutionLimitFromRaw(1024),
            PreparedSphericalResolutionLimit::detail1024);
  EXPECT_EQ(standardVideoFramesPerSecondFromRaw(5), StandardVideoFramesPerSecond::five);
  EXPECT_EQ(standardVideoFrameResolutionLimitFromRaw(2048),
            StandardVideoFrameResolutionLimit::full2048);
  EXPECT_EQ(videoInputModeFromRaw("spherical360"), VideoInputMode::spherical360);
  // Raw texts match by exact case.
  EXPECT_FALSE(videoInputModeFromRaw("Spherical360"));
  EXPECT_EQ(rawValue(VideoInputMode::auto_), "auto");
  EXPECT_EQ(sphericalSequentialMatchingOverlapFromRaw(8), SphericalSequentialMatchingOverlap::eight);
  EXPECT_FALSE(sphericalSequentialMatchingOverlapFromRaw(5));
  EXPECT_EQ(sfmBackendFromRaw("colmap"), SfMBackend::colmap);
  EXPECT_EQ(rawValue(SfMBackend::apple), "apple");
  EXPECT_FALSE(sfmBackendFromRaw("Colmap"));
}

TEST(ImageGeometryJson, SizeAndIntrinsics) {
  EXPECT_EQ(toJson(ImageSize{1024, 768}), (json{{"width", 1024}, {"height", 768}}));
  // nlohmann compares 1024 and 1024.0 as equal, so the line above would let a real number through;
  // this one pins the integer type.
  EXPECT_TRUE(toJson(ImageSize{1024, 768})["width"].is_number_integer());
  EXPECT_THROW(imageSizeFromJson(json{{"width", 1024}}), RecordDecodeError);
  CameraIntrinsics k{500.25, 501.5, 320.0, 240.125};
  EXPECT_EQ(cameraIntrinsicsFromJson(toJson(k)), k);
  // Whole JSON numbers must be accepted for fields that hold reals.
  EXPECT_EQ(cameraIntrinsicsFromJson(json{{"fx", 1}, {"fy", 2}, {"cx", 3}, {"cy", 4}}),
            (CameraIntrinsics{1, 2, 3, 4}));
  EXPECT_THROW(cameraIntrinsicsFromJson(json{{"fx", 1}, {"fy", 2}, {"cx", 3}}), RecordDecodeError);
}

TEST(RelativePathForFile, Table) {
  EXPECT_EQ(relativePathForFile("/w/images/yaw000/f1.jpg", "/w/images"), "yaw000/f1.jpg");
  EXPECT_EQ(relativePathForFile("/w/images/yaw000/f1.jpg", "/w/images/"), "yaw000/f1.jpg");
  // /w/images2 begins with the text /w/images but is another folder, so the bare file name is
  // expected, as on the next line, where ".." leads out of the root.
  EXPECT_EQ(relativePathForFile("/w/images2/f1.jpg", "/w/images"), "f1.jpg");
  EXPECT_EQ(relativePathForFile("/w/images/../other/f1.jpg", "/w/images"), "f1.jpg");
  // Both arguments are normalised: the root becomes /w/images and the file /w/images/a/b.jpg.
  EXPECT_EQ(relativePathForFile("/w/./images/a/./b.jpg", "/w/images/x/.."), "a/b.jpg");
}

TEST(FileURLs, EncodedAndDecoded) {
  EXPECT_EQ(fileURLText("/w/Extracted/sfm-images/f1.jpg"), "file:///w/Extracted/sfm-images/f1.jpg");
  // The two UTF-8 bytes C3 BC each get their own escape. The literal is split after \xbc because a
  // hex escape would otherwise swallow the "c" that follows.
  EXPECT_EQ(fileURLText("/w/my photos/K\xc3\xbc" "che #1?.jpg"),
            "file:///w/my%20photos/K%C3%BCche%20%231%3F.jpg");
  // "/a%b/c" holds a bare percent sign, which comes back only if encoding escapes it too.
  for (const char* path : {"/w/my photos/K\xc3\xbc" "che #1?.jpg", "/a%b/c", "/"}) {
    EXPECT_EQ(pathFromFileURLText(fileURLText(path)), std::filesystem::path(path)) << path;
  }
  EXPECT_EQ(pathFromFileURLText("file://localhost/a/b.jpg"), std::filesystem::path("/a/b.jpg"));
  // Among the refused texts are a path without a scheme, another scheme, a host other than
  // localhost, a cut or non-hex escape, an encoded NUL, a raw space and a fragment.
  for (const char* text : {"", "/a/b.jpg", "http://host/a.jpg", "file://host/a.jpg",
                           "file:///a%2", "file:///a%zz", "file:///a%00b", "file:///a b",
                           "file:///a.jpg#frag"}) {
    EXPECT_FALSE(pathFromFileURLText(text)) << text;
  }
}

// A flat image with no optional set. The space in its file name brings percent-encoding into the
// tests that use it.
PreparedSampleRecord ordinaryImage() {
  PreparedSampleRecord r;
  r.sampleID = 3;
  r.imagePath = "/w/Extracted/images/IMG 1.jpg";
  r.imageSize = {4000, 3000};
  return r;
}

TEST(PreparedSampleRecordJson, OptionalKeysOnlyWhenPresent) {
  json plain = toJson(ordinaryImage());
  // sampleID, imageURL, imageSize and isSpherical; a key written for an empty optional would raise
  // the count.
  EXPECT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain["imageURL"], "file:///w/Extracted/images/IMG%201.jpg");
  EXPECT_EQ(preparedSampleRecordFromJson(plain), ordinaryImage());

  PreparedSampleRecord view = ordinaryImage();
  view.maskPath = "/w/Extracted/masks/IMG 1.jpg.png";
  view.intrinsics = CameraIntrinsics{384, 384, 384, 384};
  view.frameIndex = 7;
  view.frameTime = 3.25;
  view.viewLabel = "yaw+045_pitch-060";
  view.yaw = 45;
  view.pitch = -60;
  view.isSpherical = true;
  EXPECT_EQ(toJson(view).size(), 11u);
  // Goes through text as well as JSON values, so the escaping of "/" is covered by the round trip.
  EXPECT_EQ(preparedSampleRecordFromJson(parseRecordText(encodeRecordText(toJson(view)))), view);

  json notURL = plain;
  notURL["imageURL"] = "/w/Extracted/images/IMG 1.jpg";
  EXPECT_THROW(preparedSampleRecordFromJson(notURL), RecordDecodeError);
  json missing = plain;
  // isSpherical defaults to false in the struct, yet its absence from the JSON must be an error.
  missing.erase("isSpherical");
  EXPECT_THROW(preparedSampleRecordFromJson(missing), RecordDecodeError);
}

TEST(SphericalVideoManifestJson, RoundTripCountsAndRequiredKeys) {
  SphericalVideoManifest manifest;
  manifest.settings = {3, 25, 1024, 16, std::nullopt, 90, 90, 0.9, 0.5, true, std::nullopt};
  manifest.views = {{"yaw+000_pitch+000", 0, 0}, {"yaw+090_pitch+000", 90, 0}};
  for (const char* label : {"yaw+000_pitch+000", "yaw+000_pitch+000", "yaw+090_pitch+000"}) {
    PreparedSampleRecord r = ordinaryImage();
    r.viewLabel = label;
    r.isSpherical = true;
    manifest.records.push_back(r);
  }
  PreparedSampleRecord flat = ordinaryImage();
  flat.viewLabel = "yaw+180_pitch+000";  // not spherical: not counted
  flat.maskPath = "/m.png";
  manifest.records.push_back(flat);
  manifest.records.push_back(ordinaryImage());
  // Of the five records, three are spherical and share two labels; the labelled flat one carries
  // the only mask.
  EXPECT_EQ(manifest.virtualViewCount(), 2);
  EXPECT_EQ(manifest.maskCount(), 1);

  json value = toJson(manifest);
  EXPECT_FALSE(value["settings"].contains("maximumSampleCount"));
  EXPECT_FALSE(value["settings"].contains("maximumDurationSeconds"));
  EXPECT_EQ(sphericalVideoManifestFromJson(parseRecordText(encodeRecordText(value))), manifest);
  manifest.settings.maximumSampleCount = 7200;
  manifest.settings.maximumDurationSeconds = 90;
  EXPECT_EQ(sphericalVideoManifestFromJson(toJson(manifest)), manifest);

  for (const char* key : {"views", "records", "settings"}) {
    // A fresh copy each time, so that the throw comes from the one erased key.
    json broken = toJson(manifest);
    broken.erase(key);
    EXPECT_THROW(sphericalVideoManifestFromJson(broken), RecordDecodeError) << key;
  }
}

}  // namespace
}  // namespace nimbrel::records
