/*
 * Pins the on-disk form of the records and the strictness with which they are read back. Most
 * tests start from one sample summary, change a single thing in it or in its JSON, and pass it
 * through encoding, parsing or a real file in a temporary folder. Expected text, sizes and key
 * counts are literals, so a change to a record's keys or formatting has to be made here too.
 * Failed reads come in two kinds that the tests keep apart: filesystem_error when no regular file
 * can be read, RecordDecodeError when its size or content is at fault.
 */
#include "app/records/record_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <sys/stat.h>

#include "app/records/export_summary.h"
#include "app/records/record_files.h"
#include "app/records/sfm_records.h"
#include "app/records/test_support.h"

namespace nimbrel::records {
namespace {

using nlohmann::json;
using testing::readText;
using testing::TemporaryFolder;
using testing::writeText;

// Leaves maskFolder and mappingFallback unset, so the golden text can show the first left out and
// the second written as null. The golden text repeats these values one by one, and the two must
// change together.
ExportSummary sampleSummary() {
  ExportSummary s;
  s.exportedAt = "2024-05-01T10:20:30Z";
  s.inputPath = "/in/photos";
  s.imageFolder = "/w/SFM/colmap-work/undistorted/images";
  s.sparseFolder = "/w/SFM/sparse/0";
  s.registeredImageCount = 40;
  s.cameraCount = 1;
  s.pointCount = 12345;
  s.copiedImageCount = 42;
  s.extractedFrameCount = 0;
  s.sourceVideoCount = 0;
  s.isSphericalVideo = false;
  s.virtualViewCount = 0;
  s.maskCount = 0;
  s.videoInputMode = "auto";
  s.pinholeCameraCount = 1;
  s.fallbackCameraCount = 0;
  s.globalMappingEnabled = true;
  s.exhaustiveMatchingEnabled = false;
  s.warnings = {"Only 40 of 42 images were registered."};
  return s;
}

// The file as written: keys sorted at every level, "/" escaped, the absent mask folder left out.
TEST(RecordFiles, SfMRecordGoldenText) {
  TemporaryFolder folder;
  // The record's own exportedAt is a day later than the summary's, so swapping the two levels
  // would show in the text.
  SFMMetadata record{"2024-05-02T08:00:00Z", "abcdef0123456789", "colmap", sampleSummary()};
  writeSFMMetadata(record, folder.path());
  // In a raw string "\/" is two characters, just as on disk. The closing brace is the last byte:
  // no newline follows it.
  const char* expected = R"({
  "backend": "colmap",
  "exportedAt": "2024-05-02T08:00:00Z",
  "extractionFingerprint": "abcdef0123456789",
  "summary": {
    "cameraCount": 1,
    "copiedImageCount": 42,
    "exhaustiveMatchingEnabled": false,
    "exportedAt": "2024-05-01T10:20:30Z",
    "extractedFrameCount": 0,
    "fallbackCameraCount": 0,
    "globalMappingEnabled": true,
    "imageFolder": "\/w\/SFM\/colmap-work\/undistorted\/images",
    "inputPath": "\/in\/photos",
    "isSphericalVideo": false,
    "mappingFallback": null,
    "maskCount": 0,
    "pinholeCameraCount": 1,
    "pointCount": 12345,
    "registeredImageCount": 40,
    "sourceVideoCount": 0,
    "sparseFolder": "\/w\/SFM\/sparse\/0",
    "videoInputMode": "auto",
    "virtualViewCount": 0,
    "warnings": [
      "Only 40 of 42 images were registered."
    ]
  }
})";
  EXPECT_EQ(readText(folder.path() / "nimbrelstudio-sfm.json"), expected);
  EXPECT_EQ(readSFMMetadata(folder.path()), record);
}

TEST(RecordJson, EncodingFailuresAreReported) {
  // The JSON library writes a NaN as null without complaint, so the encoder has to look for it
  // before writing.
  EXPECT_THROW(encodeRecordText(json{{"x", std::nan("")}}), RecordEncodeError);
  // The infinity sits inside an array, so the check must go down into nested values.
  EXPECT_THROW(encodeRecordText(json{{"x", json::array({1.0 / 0.0})}}), RecordEncodeError);
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text.
  EXPECT_THROW(encodeRecordText(json{{"x", std::string("\xff\xfe")}}), RecordEncodeError);
  // "/" is escaped in keys too, and text containing a backslash stays unambiguous.
  EXPECT_EQ(encodeRecordText(json{{"a/b", "c\\/d"}}), "{\n  \"a\\/b\": \"c\\\\\\/d\"\n}");
  // The value is c, backslash, slash, d. On disk the backslash doubles and the slash gains one,
  // giving three backslashes before the slash, and parsing brings back the same four characters.
  EXPECT_EQ(parseRecordText(encodeRecordText(json{{"a/b", "c\\/d"}})), (json{{"a/b", "c\\/d"}}));
}

TEST(RecordFiles, WriteIsAtomicAndFailuresKeepTheOldFile) {
  TemporaryFolder folder;
  SFMMetadata record{"t1", "f", "colmap", sampleSummary()};
  writeSFMMetadata(record, folder.path());
  std::string first = readText(folder.path() / "nimbrelstudio-sfm.json");

  // A record that cannot be encoded touches nothing.
  SFMFeatureMetadata broken;
  // A record with default values can be encoded, so this write succeeds. It leaves the second file
  // that the count below expects.
  EXPECT_NO_THROW(writeSFMFeatureMetadata(broken, folder.path()));
  // Building the JSON value with a NaN is no error; the failure comes when it is turned into text.
  auto bad = json{{"value", std::nan("")}};
  EXPECT_THROW((void)writeRecordFile(bad, folder.path(), "nimbrelstudio-sfm.json"),
               RecordEncodeError);
  // The failed write used the name of the good record, so opening the target before encoding would
  // have emptied it.
  EXPECT_EQ(readText(folder.path() / "nimbrelstudio-sfm.json"), first);

  // A rewrite replaces the file whole and leaves no temporary file behind.
  record.exportedAt = "t2";
  writeSFMMetadata(record, folder.path());
  EXPECT_EQ(readSFMMetadata(folder.path()).exportedAt, "t2");
  int entries = 0;
  // The iterator also lists names that begin with a dot, so a leftover temporary file would raise
  // the count to 3 even if hidden.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // the sfm record and the features record

  // The write does not create the folder: the caller must have made it.
  EXPECT_THROW(writeSFMMetadata(record, folder.path() / "missing-folder"),
               std::filesystem::filesystem_error);
  EXPECT_FALSE(markFileHidden(folder.path() / "nimbrelstudio-sfm.json"));
}

TEST(RecordFiles, ReadingMissingOrBrokenFilesFails) {
  TemporaryFolder folder;
  // No file yet: the file system's error comes through. Once a file exists, broken text gives the
  // decode error instead.
  EXPECT_THROW(readSFMMetadata(folder.path()), std::filesystem::filesystem_error);
  writeText(folder.path() / "nimbrelstudio-sfm.json", "{ not json");
  EXPECT_THROW(readSFMMetadata(folder.path()), RecordDecodeError);
}

// Whatever stands where a record should be ends in an error naming what is wrong, without
// waiting on it or reading it whole.
TEST(RecordFiles, ReadingRefusesWhatIsNoRecordFile) {
  TemporaryFolder folder;
  const auto file = folder.path() / "nimbrelstudio-sfm.json";
  // Gives an empty text when the read succeeds, so the message checks below fail in that case
  // rather than pass by accident.
  const auto errorOf = [&]() -> std::string {
    try {
      readRecordFile(file);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  };
  // remove_all serves for the FIFO, the link and the folder alike, and removes a link without
  // touching its target.
  const auto reset = [&] { std::filesystem::remove_all(file); };

  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // no writer: an open that waits never returns
  EXPECT_THROW(readRecordFile(file), std::filesystem::filesystem_error);
  EXPECT_NE(errorOf().find("not a regular file"), std::string::npos) << errorOf();
  reset();

  // /dev/zero never reaches an end, so reading it like a file would go on until memory ran out.
  std::filesystem::create_symlink("/dev/zero", file);
  EXPECT_NE(errorOf().find("not a regular file"), std::string::npos) << errorOf();
  reset();

  std::filesystem::create_directory(file);
  EXPECT_THROW(readRecordFile(file), std::filesystem::filesystem_error);
  reset();

  // Sparse: the size is what is refused, before a byte is read.
  { std::ofstream(file) << "{}"; }
  // Grows the two-byte file to 314572800 bytes without writing the data, which keeps the test
  // quick.
  std::filesystem::resize_file(file, std::uint64_t{300} << 20);
  EXPECT_THROW(readRecordFile(file), RecordDecodeError);
  // MB means 2^20 bytes here: 314572800 / 1048576 = 300. The message carries the file name alone,
  // not its folder.
  EXPECT_EQ(errorOf(), "nimbrelstudio-sfm.json is 300 MB, more than the 4 MB a record may hold");
  // One byte over, 4194305, is already refused.
  std::filesystem::resize_file(file, recordFileByteLimit + 1);
  EXPECT_THROW(readRecordFile(file), RecordDecodeError);

  // At the limit it is read.
  writeText(file, "{\"a\": \"" + std::string(recordFileByteLimit - 9, 'x') + "\"}");
  // The text around the x's takes 9 bytes, 7 before them and 2 after, so 4194295 x's make exactly
  // 4194304.
  EXPECT_EQ(std::filesystem::file_size(file), recordFileByteLimit);
  EXPECT_EQ(readRecordFile(file)["a"].get<std::string>().size(), recordFileByteLimit - 9);
  // A caller with a larger limit (the 360 manifest) reads past the records' one.
  writeText(file, "[" + std::string(recordFileByteLimit, ' ') + "]");
  // Spaces between brackets are valid JSON, so only the size, 4194306 bytes, can be the reason for
  // refusing it.
  EXPECT_THROW(readRecordFile(file), RecordDecodeError);
  EXPECT_TRUE(readRecordFile(file, recordFileByteLimit * 2).is_array());
}

// Builds a new value on each call, so an edit made by one case never reaches the next.
json summaryJson() { return toJson(sampleSummary()); }

TEST(ExportSummaryJson, RoundTripWithoutMaskFolder) {
  json value = summaryJson();
  EXPECT_FALSE(value.contains("maskFolder"));
  // The null mappingFallback is one of the 20 keys; a set mask folder would make 21.
  EXPECT_EQ(value.size(), 20u);
  EXPECT_EQ(exportSummaryFromJson(parseRecordText(encodeRecordText(value))), sampleSummary());
  auto withMasks = sampleSummary();
  withMasks.maskFolder = "/w/masks";
  EXPECT_EQ(exportSummaryFromJson(toJson(withMasks)), withMasks);
}

// The incremental fallback is a value of its own: a summary says it by its key, and only one
// written before the key existed is read from the words its warnings used then.
TEST(ExportSummaryJson, TheFallbackIsItsOwnKeyAndOnlyOlderSummariesReadItFromTheirWarnings) {
  const std::string failedGlobal =
      "COLMAP global mapper failed, so Nimbrel Studio retried with the incremental mapper.";
  const std::string fewPoints =
      "COLMAP's global mapper registered 46 images but made only 7 3D points, so Nimbrel Studio "
      "made the model with the incremental mapper.";
  const std::string unavailable =
      "COLMAP global_mapper was not available, so Nimbrel Studio used the incremental mapper.";
  // `written` holds three situations: no value removes the key, an empty string writes null, and
  // other text is written as it is.
  struct Case {
    const char* name;
    std::optional<std::string> written;  // none: a summary from before the key
    std::vector<std::string> warnings;
    std::optional<std::string> read;
  };
  // The old wording is found both after and before another warning, so its place in the list does
  // not matter. An unavailable global mapper is no fallback, since no global attempt was made, and
  // a null key wins over warnings that would otherwise match.
  const std::vector<Case> cases = {
      {"its own key", "Why, in any words.", {"prepared warning"}, "Why, in any words."},
      {"a null key, whatever the warnings say", std::string(), {failedGlobal}, std::nullopt},
      {"older: a failed global attempt", std::nullopt, {"prepared warning", failedGlobal}, failedGlobal},
      {"older: too few points", std::nullopt, {fewPoints, "later warning"}, fewPoints},
      {"older: global mapping not tried", std::nullopt, {unavailable}, std::nullopt},
      {"older: no warning", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportSummary summary = sampleSummary();
    summary.warnings = c.warnings;
    json value = toJson(summary);
    // toJson writes the key even when the fallback is unset, so an older summary has to be made by
    // erasing it.
    if (!c.written) {
      value.erase("mappingFallback");
    } else if (c.written->empty()) {
      value["mappingFallback"] = nullptr;
    } else {
      value["mappingFallback"] = *c.written;
    }
    EXPECT_EQ(exportSummaryFromJson(parseRecordText(encodeRecordText(value))).mappingFallback, c.read);
  }
  // The sample's only warning is about unregistered images, so the fallback read back here can
  // come from the key alone.
  ExportSummary fellBack = sampleSummary();
  fellBack.mappingFallback = failedGlobal;
  EXPECT_EQ(exportSummaryFromJson(toJson(fellBack)), fellBack);
}

TEST(ExportSummaryJson, ReadingRules) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    bool readable;
  };
  // Each case makes one kind of edit to a summary that reads well, so the result follows from that
  // edit. 1.0 is refused although it is whole, because it is stored as a real number.
  // 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but not the signed one
  // that the records use.
  std::vector<Case> cases = {
      {"older file without mapping keys",
       [](json& j) { j.erase("globalMappingEnabled"); j.erase("exhaustiveMatchingEnabled"); }, true},
      {"null mapping keys", [](json& j) {
         j["globalMappingEnabled"] = nullptr; j["exhaustiveMatchingEnabled"] = nullptr; }, true},
      {"unknown keys are ignored", [](json& j) { j["somethingNew"] = 3; }, true},
      {"null mask folder", [](json& j) { j["maskFolder"] = nullptr; }, true},
      {"unknown video mode text", [](json& j) { j["videoInputMode"] = "sideways"; }, true},
      {"empty warnings", [](json& j) { j["warnings"] = json::array(); }, true},
      {"missing pointCount", [](json& j) { j.erase("pointCount"); }, false},
      {"null pointCount", [](json& j) { j["pointCount"] = nullptr; }, false},
      {"boolean as string", [](json& j) { j["isSphericalVideo"] = "true"; }, false},
      {"integer as real", [](json& j) { j["cameraCount"] = 1.0; }, false},
      {"integer as boolean", [](json& j) { j["cameraCount"] = true; }, false},
      {"integer beyond 64 bits", [](json& j) { j["pointCount"] = 18446744073709551615ULL; }, false},
      {"mask folder of wrong type", [](json& j) { j["maskFolder"] = 5; }, false},
      {"mapping flag of wrong type", [](json& j) { j["globalMappingEnabled"] = 1; }, false},
      {"missing warnings", [](json& j) { j.erase("warnings"); }, false},
      {"warning that is not text", [](json& j) { j["warnings"] = json::array({1}); }, false},
      {"not an object", [](json& j) { j = json::array(); }, false},
  };
  for (const auto& c : cases) {
    json value = summaryJson();
    c.edit(value);
    if (c.readable) {
      EXPECT_NO_THROW(exportSummaryFromJson(value)) << c.name;
    } else {
      EXPECT_THROW(exportSummaryFromJson(value), RecordDecodeError) << c.name;
    }
  }
  json old = summaryJson();
  old.erase("globalMappingEnabled");
  old.erase("exhaustiveMatchingEnabled");
  // One flag is now missing and the other null, so both forms of an absent key are covered.
  old["exhaustiveMatchingEnabled"] = nullptr;
  ExportSummary read = exportSummaryFromJson(old);
  // The sample has the same two values, but its keys are gone, so true and false here are the
  // reader's own defaults.
  EXPECT_TRUE(read.globalMappingEnabled);
  EXPECT_FALSE(read.exhaustiveMatchingEnabled);
  json odd = summaryJson();
  odd["videoInputMode"] = "sideways";
  // An unknown mode is kept as text, not replaced by a default, so writing the summary again does
  // not lose it.
  EXPECT_EQ(exportSummaryFromJson(odd).videoInputMode, "sideways");
}

TEST(RecordJson, TimesAreIso8601Utc) {
  EXPECT_EQ(iso8601UTC(0), "1970-01-01T00:00:00Z");
  // 1741108171 is 20151 days and 61771 seconds; the seconds are 17 h 9 min 31 s.
  EXPECT_EQ(iso8601UTC(1741108171), "2025-03-04T17:09:31Z");
  // The current time varies, so just its shape is checked. The whole text must match, which rules
  // out fractions of a second and numeric offsets.
  EXPECT_TRUE(std::regex_match(iso8601Now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

}  // namespace
}  // namespace nimbrel::records
