/*
 * Checks the records a training run exchanges: the control token, the phase texts, the summary and
 * its JSON form, and the error descriptions. The summary tests start from one filled-in sample and
 * change a single thing at a time, so a failure points at that change. Reading errors and encoding
 * errors are expected as separate exception types.
 */
#include "app/trainer-runner/run_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/records/record_json.h"

namespace nimbrel::trainer {
namespace {

using Request = SplatConversionControlRequest;

TEST(ControlToken, RequestsOnlyMoveForwardAndCancelIsFinal) {
  SplatConversionControlToken token;
  EXPECT_EQ(token.request(), Request::continueRunning);
  token.requestStopAndExport();
  EXPECT_EQ(token.request(), Request::stopAndExport);
  token.requestCancel();
  EXPECT_EQ(token.request(), Request::cancel);
  // A stop that arrives after the cancel must not weaken it: the order continueRunning,
  // stopAndExport, cancel is climbed but not descended.
  token.requestStopAndExport();
  EXPECT_EQ(token.request(), Request::cancel);
}

TEST(Phase, TextsMatchExactly) {
  EXPECT_EQ(phaseFromText("training"), SplatConversionPhase::training);
  // Neither case nor surrounding blanks are forgiven, so a near match gives no phase instead of a
  // guessed one.
  EXPECT_EQ(phaseFromText("Training"), std::nullopt);
  EXPECT_EQ(phaseFromText("training "), std::nullopt);
  for (auto phase : {SplatConversionPhase::loading, SplatConversionPhase::initializing,
                     SplatConversionPhase::training, SplatConversionPhase::refining,
                     SplatConversionPhase::exporting, SplatConversionPhase::complete}) {
    EXPECT_EQ(phaseFromText(phaseText(phase)), phase);
  }
}

// Leaves spzFile and radFile unset, which the absent-file test depends on. The loss 0.0625 is 1/16
// and so exact in binary.
SplatConversionSummary sampleSummary() {
  SplatConversionSummary summary;
  summary.exportedAt = "2025-01-31T08:05:09Z";
  summary.sparseFolder = "/w/SFM/sparse/0";
  summary.imageFolder = "/w/SFM/images";
  summary.splatFolder = "/w/splats/0";
  summary.plyFile = "/w/splats/0/model.ply";
  summary.inputPointCount = 12;
  summary.outputSplatCount = 3400;
  summary.iterationsCompleted = 5000;
  summary.finalLoss = 0.0625;
  summary.warnings = {"few images"};
  return summary;
}

TEST(Summary, AbsentSceneFilesAreLeftOutAndReadBackEqual) {
  const auto summary = sampleSummary();
  const auto json = summaryToJson(summary);
  EXPECT_FALSE(json.contains("spzFile"));
  EXPECT_FALSE(json.contains("radFile"));
  // Goes through the encoded text, not just the JSON value, so number and string formatting are
  // covered by the equality too.
  EXPECT_EQ(summaryFromJson(records::parseRecordText(records::encodeRecordText(json))), summary);

  const auto withRad = summary.withSceneFiles(std::nullopt, "/w/splats/0/model.rad");
  EXPECT_EQ(summaryFromJson(summaryToJson(withRad)), withRad);
  // Adding a scene file yields a changed copy; the PLY path must come through untouched.
  EXPECT_EQ(withRad.plyFile, summary.plyFile);
}

TEST(Summary, NullSceneFilesReadAsAbsentAndMissingRequiredKeysFail) {
  auto json = summaryToJson(sampleSummary());
  json["spzFile"] = nullptr;
  EXPECT_EQ(summaryFromJson(json).spzFile, std::nullopt);
  for (const char* key : {"warnings", "exportedAt", "plyFile", "finalLoss", "iterationsCompleted"}) {
    // Built anew for each key, so exactly one key is missing per pass.
    auto broken = summaryToJson(sampleSummary());
    broken.erase(key);
    EXPECT_THROW(summaryFromJson(broken), records::RecordDecodeError) << key;
  }
  auto wrongType = summaryToJson(sampleSummary());
  wrongType["outputSplatCount"] = "many";
  EXPECT_THROW(summaryFromJson(wrongType), records::RecordDecodeError);
}

TEST(Summary, NonFiniteLossCannotBeEncoded) {
  auto summary = sampleSummary();
  // JSON has no form for NaN, so encoding has to fail; a silently written null would only be
  // noticed when reading.
  summary.finalLoss = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(records::encodeRecordText(summaryToJson(summary)), records::RecordEncodeError);
}

TEST(Error, DescriptionIsTheFixedTextFollowedByThePayload) {
  EXPECT_STREQ(SplatConversionError::trainerFailed("boom").what(),
               "Orvane splat training failed. boom");
  // An empty payload still leaves the blank after the fixed text.
  EXPECT_STREQ(SplatConversionError::datasetStagingFailed("").what(),
               "Could not prepare the Orvane training dataset. ");
  EXPECT_STREQ(SplatConversionError::runtimePreparationFailed("x").what(),
               "Could not prepare the Orvane runtime cache. x");
  EXPECT_STREQ(SplatConversionError::artifactGenerationFailed("y").what(),
               "Could not finish splat artifact export. y");
  EXPECT_STREQ(SplatConversionError::invalidSummary().what(),
               "The orvane returned an invalid summary.");
  EXPECT_EQ(SplatConversionError::trainerFailed("boom").kind(),
            SplatConversionError::Kind::trainerFailed);
}

}  // namespace
}  // namespace nimbrel::trainer
