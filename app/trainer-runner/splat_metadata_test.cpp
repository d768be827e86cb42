/*
 * Tests the record's JSON form and the search for an earlier run on real folders in a scratch
 * workspace. addRun lays down the scene files and a record that fits what find asks for by
 * default, so a test can alter one thing and see whether it counts. Both use the fixture's SfM
 * record: addRun copies its stamp and fingerprint when called, while find compares against its
 * state at the time of the search.
 */
#include "app/trainer-runner/splat_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/records/record_json.h"
#include "app/trainer-runner/runner_test_support.h"

namespace nimbrel::trainer {
namespace {

using testing::writeText;

// The members are public because the table of cases below holds functions that reach scratch and
// sfm through an EarlierRuns reference, which protected access would refuse.
class EarlierRuns : public ::testing::Test {
 public:
  void SetUp() override {
    sfm.exportedAt = "2025-02-01T10:00:00Z";
    sfm.extractionFingerprint = "0123456789abcdef";
    sfm.backend = "colmap";
    sfm.summary.sparseFolder = "/w/SFM/sparse/0";
    sfm.summary.imageFolder = "/w/SFM/images";
  }

  // A finished run in splats/<name> with its files on disk and its record written.
  SplatMetadata addRun(const std::string& name, const std::string& exportedAt = "2025-02-02T10:00:00Z",
                       const std::function<void(SplatMetadata&)>& change = {}) {
    const auto folder = scratch.path() / "splats" / name;
    writeText(folder / "model.ply", "ply");
    writeText(folder / "model.rad", "rad");
    SplatMetadata m;
    m.exportedAt = exportedAt;
    m.trainingSteps = 5000;
    m.maxSplats = 2000000;
    m.maxImageResolution = 1920;
    m.alignToFirstImage = true;
    m.sfmExportedAt = sfm.exportedAt;
    m.sfmFingerprint = sfm.fingerprint();
    m.summary.exportedAt = exportedAt;
    m.summary.splatFolder = folder.string();
    m.summary.plyFile = (folder / "model.ply").string();
    m.summary.radFile = (folder / "model.rad").string();
    // Applied after the defaults and before the write, so a change reaches the file on disk.
    if (change) change(m);
    writeSplatMetadata(m, folder);
    // This is the record as it was handed to the writer; for a loss that is not finite it differs
    // from what the file holds.
    return m;
  }

  std::optional<SplatMetadata> find(std::int64_t steps = 5000, std::int64_t maxSplats = 2000000) {
    // The fixed 1920 and true equal the values addRun stores, so only the step count and the splat
    // cap vary here.
    return findLatestSplatRun(scratch.path(), sfm, steps, maxSplats, 1920, true);
  }

  testing::ScratchFolder scratch;
  records::SFMMetadata sfm;
};

TEST_F(EarlierRuns, TheRecordReadsBackWithAllEightKeysSorted) {
  const auto written = addRun("0");
  const auto text = testing::readText(scratch.path() / "splats" / "0" / splatMetadataFileName);
  const auto json = records::parseRecordText(text);
  // Counts top-level keys only; the nested summary is one of the eight.
  EXPECT_EQ(json.size(), 8u);
  // find is case-sensitive, so this search for "exportedAt" cannot stop at "sfmExportedAt".
  EXPECT_LT(text.find("alignToFirstImage"), text.find("exportedAt"));
  EXPECT_LT(text.find("sfmFingerprint"), text.find("trainingSteps"));
  EXPECT_EQ(splatMetadataFromJson(json), written);
}

TEST_F(EarlierRuns, MissingOptionalKeysTakeTheirDefaultsAndWrongTypesFail) {
  auto json = splatMetadataToJson(addRun("0"));
  json.erase("maxSplats");
  json.erase("alignToFirstImage");
  json["maxImageResolution"] = nullptr;
  const auto read = splatMetadataFromJson(json);
  EXPECT_EQ(read.maxSplats, 2000000);
  EXPECT_FALSE(read.alignToFirstImage);
  EXPECT_EQ(read.maxImageResolution, 1920);
  // A default stands in for an absent or null key, not for a value of the wrong type.
  json["maxSplats"] = "many";
  EXPECT_THROW(splatMetadataFromJson(json), records::RecordDecodeError);
  // Starts from a new record because the old one still holds the bad maxSplats, which would throw
  // by itself and hide the missing fingerprint.
  json = splatMetadataToJson(addRun("1"));
  json.erase("sfmFingerprint");
  EXPECT_THROW(splatMetadataFromJson(json), records::RecordDecodeError);
}

TEST_F(EarlierRuns, ANonFiniteLossIsWrittenAsZeroWithANote) {
  addRun("0", "2025-02-02T10:00:00Z", [](auto& m) {
    m.summary.finalLoss = std::nan("");
  });
  const auto found = find();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->summary.finalLoss, 0);
  ASSERT_EQ(found->summary.warnings.size(), 1u);
  EXPECT_EQ(found->summary.warnings[0], "The trainer's last loss was not a number; it is recorded as 0.");
}

TEST_F(EarlierRuns, MatchingFollowsSettingsSfmAndFiles) {
  // In a row, change edits the record before it is written, and after alters the disk or the SfM
  // record once it has been. The "no rad named" row deletes model.rad as well and is still found,
  // since its record does not ask for that file.
  const struct {
    const char* name;
    std::function<void(SplatMetadata&)> change;
    std::function<void(EarlierRuns&)> after;
    bool found;
  } cases[] = {
      {"same settings", {}, {}, true},
      {"other steps", [](auto& m) { m.trainingSteps = 6000; }, {}, false},
      {"other cap", [](auto& m) { m.maxSplats = 3000000; }, {}, false},
      {"not aligned", [](auto& m) { m.alignToFirstImage = false; }, {}, false},
      {"sfm redone", {}, [](auto& self) { self.sfm.exportedAt = "2025-03-01T00:00:00Z"; }, false},
      {"other fingerprint", [](auto& m) { m.sfmFingerprint = "ffffffffffffffff"; }, {}, false},
      {"rad deleted", {},
       [](auto& self) { std::filesystem::remove(self.scratch.path() / "splats" / "0" / "model.rad"); },
       false},
      {"no rad named", [](auto& m) { m.summary.radFile.reset(); },
       [](auto& self) { std::filesystem::remove(self.scratch.path() / "splats" / "0" / "model.rad"); },
       true},
      {"ply deleted", {},
       [](auto& self) { std::filesystem::remove(self.scratch.path() / "splats" / "0" / "model.ply"); },
       false},
      {"spz missing", [](auto& m) { m.summary.spzFile = m.summary.splatFolder + "/model.spz"; }, {},
       false},
      {"record broken", {},
       [](auto& self) { writeText(self.scratch.path() / "splats" / "0" / splatMetadataFileName, "{"); },
       false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(scratch.path() / "splats");
    // Called again by hand because the "sfm redone" row alters sfm; the rows after it start from
    // the original stamp.
    SetUp();
    addRun("0", "2025-02-02T10:00:00Z", c.change);
    if (c.after) c.after(*this);
    EXPECT_EQ(find().has_value(), c.found) << c.name;
  }
  // Now "splats" itself is missing, which must give no result rather than an error.
  std::filesystem::remove_all(scratch.path() / "splats");
  EXPECT_FALSE(find());
}

TEST_F(EarlierRuns, SettingsReturningToAnEarlierRunFindItAgain) {
  addRun("0");
  EXPECT_FALSE(find(6000));
  EXPECT_TRUE(find(5000));
}

TEST_F(EarlierRuns, NewestStampWinsAndEqualStampsCompareRunNumbersAsNumbers) {
  addRun("3", "2025-02-03T10:00:00Z");
  addRun("9", "2025-02-02T10:00:00Z");
  // Run "3" carries the later stamp, so it wins although 9 is the higher number.
  EXPECT_EQ(find()->summary.splatFolder, (scratch.path() / "splats" / "3").string());
  std::filesystem::remove_all(scratch.path() / "splats");
  // These three share the default stamp, so the number decides: 10 beats 9 and 2, where a text
  // comparison would pick "9".
  addRun("9");
  addRun("10");
  addRun("2");
  EXPECT_EQ(find()->summary.splatFolder, (scratch.path() / "splats" / "10").string());
}

TEST_F(EarlierRuns, HiddenFoldersAreNeverConsidered) {
  // The record and files are complete and match, so the leading dot alone keeps this run out.
  addRun(".5");
  EXPECT_FALSE(find());
}

}  // namespace
}  // namespace nimbrel::trainer
