/*
 * Checks the wording of the status texts by filling a ModelState by hand, calling the free
 * functions and comparing whole strings; no model object is built. Most tests run a table of cases
 * or change one state step by step, so later checks depend on values set earlier in the same test.
 * Two tests switch the default number locale, which is shared by the process, and put it back at
 * their end. The expected estimates are worked out from per-frame costs, so a change to those
 * costs changes the texts here too.
 */
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/base/number_text.h"
#include "app/model/status_texts.h"

namespace nimbrel::model {
namespace {

using records::InputKind;
using records::SfMStepKind;
using records::WorkspaceStepState;
using trainer::SplatConversionPhase;
namespace fs = std::filesystem;

// Spelled out here instead of using statusSeparator, so a change to the separator shows up as
// failures. It is a std::string so that joining it to the literals around it compiles.
const std::string dot = " \u00b7 ";

// The rows sit on the edges where the unit changes. The same input can differ between the two
// formatters: 61 is "1m 1s" as a duration and "2m" as a remaining time, and -3 is raised to "1s"
// while -5 becomes "0s".
TEST(StatusTexts, DurationsAndRemainingTimes) {
  const std::pair<double, const char*> durations[] = {
      {0.2, "1s"},     {59.4, "59s"},  {59.5, "1m"},      {61, "1m 1s"},
      {3599.6, "1h"},  {3725, "1h 2m"}, {7260, "2h 1m"},   {-3, "1s"}};
  for (auto [seconds, text] : durations) EXPECT_EQ(formatDuration(seconds), text) << seconds;
  const std::pair<double, const char*> remaining[] = {
      {-5, "0s"}, {0, "0s"},     {59, "59s"},      {59.2, "1m"},     {61, "2m"},
      {90, "2m"}, {3600, "1h"},  {3601, "1h 1m"},  {5400, "1h 30m"}};
  for (auto [seconds, text] : remaining) EXPECT_EQ(formatRemainingTime(seconds), text) << seconds;
  EXPECT_EQ(appendRuntimeMemoryText("RAM 2 GB", "Working", true), "Working" + dot + "RAM 2 GB");
  EXPECT_EQ(appendRuntimeMemoryText("RAM 2 GB", "Working", false), "Working");
  // This makes an optional that holds an empty text, a different case from the nullopt on the next
  // line; both must leave the status without a separator.
  EXPECT_EQ(appendRuntimeMemoryText(std::string(), "Working", true), "Working");
  EXPECT_EQ(appendRuntimeMemoryText(std::nullopt, "Working", true), "Working");
}

// The state is filled in the order the prompt asks for things, so each check sees one more value
// set than the one before it.
TEST(StatusTexts, PromptAndInputLine) {
  ModelState s;
  EXPECT_EQ(workspacePromptText(s), "Choose a workspace to begin.");
  s.outputFolder = fs::path("/work/Garden_NimbrelStudio");
  EXPECT_EQ(workspacePromptText(s), "Choose an input for this workspace.");
  s.inputPath = fs::path("/clips/clip.mp4");
  // The two flags are, in order, whether the input contains 360 video and whether it is supported.
  s.inputAnalysis = {InputKind::standardVideo, false, true, "Input ok"};
  s.inputVideoDurationSeconds = 125;
  EXPECT_EQ(workspacePromptText(s), "Input ok");
  EXPECT_EQ(inputVideoDurationText(s), "Input ok" + dot + "2m 5s");

  // A folder of photos has no duration to show, whatever is left from an earlier input.
  s.inputPath = fs::path("/photos");
  // The 125 seconds set above stay in the state on purpose; the changed kind alone must drop "2m
  // 5s" from the line.
  s.inputAnalysis = {InputKind::imageFolder, false, true, "Input ok"};
  EXPECT_EQ(inputVideoDurationText(s), "Input ok");
  // No processed duration is set, yet the note appears: image folders are answered before the
  // duration is looked at.
  EXPECT_EQ(preparationTimeEstimateText(s),
            std::optional<std::string>("Image folders are capped by resolution and converted to JPEG"));
}

// The estimate before a run, at the costs the preparation's bar gives each part of the work.
TEST(StatusTexts, PreparationEstimates) {
  using records::PreparedSphericalResolutionLimit;
  using records::SphericalFramesPerSecond;
  using records::SphericalPoseCount;
  using records::StandardVideoFramesPerSecond;
  const records::InputAnalysis flat{InputKind::standardVideo, false, true, "Input ok"};
  const records::InputAnalysis pano{InputKind::sphericalVideo, true, true, "Input ok"};
  // One row of the table: an input, its length and the settings that change between rows. The
  // length is used for both the full and the processed duration.
  struct Case {
    const char* name;
    records::InputAnalysis input;
    double seconds;
    StandardVideoFramesPerSecond flatRate;
    std::int64_t candidates;
    bool maskPeople, maskBackground;
    const char* text;
  };
  const auto four = StandardVideoFramesPerSecond::four;
  // Large enough that frames times candidates passes the 64-bit integer range, while the seconds
  // that result still fit below the formatter's limit of 9e18.
  const double absurd = 1e18;
  // Texts follow from rounding the seconds up to whole minutes: 58 + 160 = 218 s gives 277 / 60 =
  // 4, and 458 s gives 517 / 60 = 8. With both masks it is 618 s, so 11 minutes.
  const Case cases[] = {
      // 400 frames of 10 candidates: 0.025 s a frame and 0.012 s a candidate, 58 s.
      {"flat", flat, 100, four, 10, false, false, "Estimated prepare time: ~58s"},
      // People masks add 0.4 s a frame: 58 + 160 s.
      {"flat, people masks", flat, 100, four, 10, true, false, "Estimated prepare time: ~4m"},
      // Background masks add 1.0 s a frame: 58 + 400 s.
      {"flat, background masks", flat, 100, four, 10, false, true, "Estimated prepare time: ~8m"},
      {"flat, both masks", flat, 100, four, 10, true, true, "Estimated prepare time: ~11m"},
      // 2 frames of 5 candidates: 0.17 s, shown as the least there is.
      {"a tiny video", flat, 0.5, StandardVideoFramesPerSecond::three, 5, false, false,
       "Estimated prepare time: ~1s"},
      // 180 frames of 16 views at 1024 pixels and 10 candidates: 34.56 + 21.6 + 288 s.
      {"360", pano, 60, four, 10, false, false, "Estimated prepare time: ~6m"},
      {"360, people masks", pano, 60, four, 10, true, false, "Estimated prepare time: ~11m"},
      // A 360 video's views get no background mask.
      {"360, background masks set", pano, 60, four, 10, false, true, "Estimated prepare time: ~6m"},
      // 4e18 frames: a count no integer of frames times candidates holds; 5.8e17 s.
      {"flat, absurd duration", flat, absurd, four, 10, false, false,
       "Estimated prepare time: ~161111111111111h 7m"},
      // 3e18 frames of 16 views: 5.76e17 + 3.6e17 + 4.8e18 s.
      {"360, absurd duration", pano, absurd, four, 10, false, false,
       "Estimated prepare time: ~1593333333333333h 20m"},
      // No end: the longest time the text counts, 9e18 s.
      {"flat, endless", flat, std::numeric_limits<double>::infinity(), four, 10, true, true,
       "Estimated prepare time: ~2500000000000000h"},
      // Without masks too: endless frames take no mask seconds, not a number of them.
      {"flat, endless, no masks", flat, std::numeric_limits<double>::infinity(), four, 10, false,
       false, "Estimated prepare time: ~2500000000000000h"},
      {"360, endless", pano, std::numeric_limits<double>::infinity(), four, 10, false, false,
       "Estimated prepare time: ~2500000000000000h"},
  };
  // A fresh state for each row, so no mask or count carries over from the row before.
  for (const Case& c : cases) {
    ModelState s;
    s.inputPath = fs::path("/clips/clip.mp4");
    s.inputAnalysis = c.input;
    s.inputVideoDurationSeconds = c.seconds;
    s.processedVideoDurationSeconds = c.seconds;
    s.settings.standardVideoFramesPerSecond = c.flatRate;
    // The 360 settings are the same for every row, and flat rows ignore them. In turn the 360 rows
    // ignore their flat rate of four: 60 s at three a second gives the 180 frames their texts rest
    // on.
    s.settings.sphericalFramesPerSecond = SphericalFramesPerSecond::three;
    s.settings.sphericalPoseCount = SphericalPoseCount::sixteen;
    s.settings.preparedSphericalResolutionLimit = PreparedSphericalResolutionLimit::detail1024;
    s.settings.sharpnessCandidateCount = c.candidates;
    s.settings.maskPeopleIn360 = c.maskPeople;
    s.settings.maskBackgroundInFlatInput = c.maskBackground;
    EXPECT_EQ(preparationTimeEstimateText(s), std::optional<std::string>(c.text)) << c.name;
  }

  // Candidate counts outside 5 ... 30 count as the nearest end.
  ModelState s;
  // The frame rate is left at its default here, so the two texts are compared with each other and
  // not with a fixed one.
  s.inputPath = fs::path("/clips/clip.mp4");
  s.inputAnalysis = flat;
  s.processedVideoDurationSeconds = 100;
  s.settings.sharpnessCandidateCount = 31;
  const std::optional<std::string> at31 = preparationTimeEstimateText(s);
  s.settings.sharpnessCandidateCount = 30;
  EXPECT_EQ(preparationTimeEstimateText(s), at31);
}

// Covers the answers that need no calculation. The mixed folder has a duration and still gets its
// note, and a single image gets nothing although it is supported.
TEST(StatusTexts, EstimateNotesByInputKind) {
  const struct {
    records::InputAnalysis input;
    std::optional<double> processedSeconds;
    std::optional<std::string> text;
  } cases[] = {
      {{InputKind::mixedFolder, true, true, "Input ok"}, 100,
       "Estimated prepare time appears while folder videos are prepared"},
      {{InputKind::preparedSphericalFolder, false, true, "Input ok"}, std::nullopt,
       "Prepared 360 folders use existing prepared frames"},
      {{InputKind::standardVideo, false, true, "Input ok"}, std::nullopt,
       "Estimated prepare time: reading input duration"},
      {{InputKind::unsupported, false, false, "odd.txt is not a supported input."}, std::nullopt,
       std::nullopt},
      {{InputKind::image, false, true, "Input ok"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ModelState s;
    s.inputPath = fs::path("/inputs/in");
    s.inputAnalysis = c.input;
    s.processedVideoDurationSeconds = c.processedSeconds;
    // The input's message serves as the label of a failed row, though several rows share the same
    // one.
    EXPECT_EQ(preparationTimeEstimateText(s), c.text) << c.input.message;
  }
}

// One state is carried through a run: started without progress, progressing without an estimate,
// estimated, then finished.
TEST(StatusTexts, ExtractionLineAndButton) {
  ModelState s;
  s.extractionStatusMessage = "Extracting frames";
  s.extractionRuntimeMemoryText = "RAM 1 GB";
  s.extractionState = WorkspaceStepState::running();
  s.extractionProgress = 0;
  EXPECT_EQ(extractionStatusText(s), "Extracting frames" + dot + "RAM 1 GB");
  s.extractionProgress = 0.1;
  EXPECT_EQ(extractionStatusText(s),
            "Extracting frames" + dot + "Estimating time remaining" + dot + "RAM 1 GB");
  // 61 seconds round up to 2 minutes. The progress of 0.1 is still set, so this also checks that
  // an estimate replaces the "Estimating" words.
  s.extractionEstimatedRemainingSeconds = 61;
  EXPECT_EQ(extractionStatusText(s),
            "Extracting frames" + dot + "About 2m remaining" + dot + "RAM 1 GB");
  // The estimate and the RAM text are still in the state; the step no longer running is enough to
  // hide both.
  s.extractionState = WorkspaceStepState::valid();
  EXPECT_EQ(extractionStatusText(s), "Extracting frames");

  // The text given to a failed state must not appear in the title.
  const std::pair<WorkspaceStepState, const char*> titles[] = {
      {WorkspaceStepState::missing(), "Extract Images"},
      {WorkspaceStepState::running(), "Extract Images"},
      {WorkspaceStepState::valid(), "Extracted Ready"},
      {WorkspaceStepState::stale(), "Rebuild Extracted"},
      {WorkspaceStepState::failed("x"), "Retry Extraction"}};
  for (const auto& [state, title] : titles) {
    s.extractionState = state;
    EXPECT_EQ(extractionButtonTitle(s), title);
  }
}

TEST(StatusTexts, SfMStepRows) {
  ModelState s;
  // One step has finished, one is running and a third has neither a time nor a run, which covers
  // the three outcomes of the detail line. The RAM text is set for the whole test, yet the
  // finished step must not show it.
  s.sfmStepElapsedSeconds[SfMStepKind::features] = 75;
  s.runningSfMStep = SfMStepKind::matching;
  s.sfmRuntimeMemoryText = "RAM 3 GB";
  EXPECT_EQ(sfmStepDetailText(s, SfMStepKind::features), std::optional<std::string>("Elapsed: 1m 15s"));
  EXPECT_EQ(sfmStepDetailText(s, SfMStepKind::matching),
            std::optional<std::string>("Elapsed: --" + dot + "RAM 3 GB"));
  EXPECT_FALSE(sfmStepDetailText(s, SfMStepKind::sparseModel));

  const std::pair<WorkspaceStepState, const char*> titles[] = {
      {WorkspaceStepState::missing(), "Run"},      {WorkspaceStepState::valid(), "Rebuild"},
      {WorkspaceStepState::stale(), "Rebuild"},    {WorkspaceStepState::running(), "Running"},
      {WorkspaceStepState::failed("x"), "Retry"}};
  for (const auto& [state, title] : titles) {
    // The whole map is replaced, so one step has an entry at a time. The check after the loop
    // relies on this: matching has none and falls back to "Run".
    s.sfmStepStates = {{SfMStepKind::features, state}};
    EXPECT_EQ(sfmStepButtonTitle(s, SfMStepKind::features), title);
  }
  EXPECT_EQ(sfmStepButtonTitle(s, SfMStepKind::matching), "Run");
}

// Follows one run from loading to completion, keeping earlier values in place so that the priority
// between them is tested.
TEST(StatusTexts, SplatLine) {
  // The expected numbers have comma grouping, which depends on this locale.
  base::setDefaultNumberLocale("en_US");
  ModelState s;
  s.conversionStatusMessage = "Loading dataset";
  s.splatState = SplatWorkflowState::running();
  s.splatRuntimeMemoryText = "RAM 5 GB";
  // No phase has been set yet, so the line is the conversion message.
  EXPECT_EQ(splatStatusText(s), "Loading dataset" + dot + "RAM 5 GB");
  s.splatConversionPhase = SplatConversionPhase::training;
  s.splatCurrentIteration = 1500;
  // The total is set below the current step on purpose; the line must then show 1,500 on both
  // sides.
  s.splatTotalIterations = 1000;
  EXPECT_EQ(splatStatusText(s), "Training splats 1,500 / 1,500" + dot +
                                    "Estimating time remaining" + dot + "RAM 5 GB");
  s.splatLiveCount = 1234567;
  s.splatEstimatedRemainingSeconds = 3601;
  s.splatConversionPhase = SplatConversionPhase::refining;
  EXPECT_EQ(splatStatusText(s), "Refining splats 1,500 / 1,500" + dot + "Splat Count 1,234,567" +
                                    dot + "About 1h 1m remaining" + dot + "RAM 5 GB");
  // The estimate of 3601 seconds is still set and has to give way to the stop words, while the
  // splat count stays.
  s.isStopAndExportRequested = true;
  EXPECT_EQ(splatStatusText(s), "Refining splats 1,500 / 1,500" + dot + "Splat Count 1,234,567" +
                                    dot + "Stopping after current step" + dot + "RAM 5 GB");
  // With the stop still requested, the export gets its own words in place of "Loading dataset".
  s.splatConversionPhase = SplatConversionPhase::exporting;
  EXPECT_EQ(splatStatusText(s), "Exporting latest splats" + dot + "RAM 5 GB");
  // Phase, stop request and RAM text all keep their values; once the run is not running, the plain
  // message is what remains.
  s.splatState = SplatWorkflowState::complete();
  EXPECT_EQ(splatStatusText(s), "Loading dataset");
  // Puts the locale back for tests that run later in the same process. A failed EXPECT does not
  // leave the test, so this line is still reached; a failed ASSERT above would skip it.
  base::setDefaultNumberLocale("C");
}


// ---- The same texts over snapshots --------------------------------------------------------------

TEST(StatusTextsOfASnapshot, ThePreparationEstimateCountsOnlyTheSecondsThatAreProcessed) {
  using records::PreparedSphericalResolutionLimit;
  using records::SphericalFramesPerSecond;
  using records::SphericalPoseCount;
  using records::StandardVideoFramesPerSecond;
  struct Case {
    const char* name;
    records::InputAnalysis input;
    std::optional<double> processedSeconds;
    bool maskPeople;
    std::optional<std::string> text;
  };
  const records::InputAnalysis flat{InputKind::standardVideo, false, true, "Input ok"};
  const records::InputAnalysis pano{InputKind::sphericalVideo, true, true, "Input ok"};
  const Case cases[] = {
      // 400 frames of 10 candidates: 0.025 s a frame and 0.012 s a candidate.
      {"flat, cut to 100 of 1,000 s", flat, 100, false, "Estimated prepare time: ~58s"},
      // People masks add 0.4 s a frame, even outside 360 input.
      {"flat with people masks", flat, 100, true, "Estimated prepare time: ~4m"},
      // 180 frames of 16 views at 1024 pixels.
      {"360, cut to 60 of 1,000 s", pano, 60, false, "Estimated prepare time: ~6m"},
      {"duration not read yet", flat, std::nullopt, false,
       "Estimated prepare time: reading input duration"},
      {"unsupported video", {InputKind::standardVideo, false, false, "No"}, 100, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    ModelState s;
    s.inputPath = fs::path("/clips/clip.mp4");
    s.inputAnalysis = c.input;
    // The full length is the same in every row and longer than the processed one. Were it used by
    // mistake, the flat row would count 4,000 frames, 580 s, and read "~10m" instead of "~58s".
    s.inputVideoDurationSeconds = 1000;
    s.processedVideoDurationSeconds = c.processedSeconds;
    s.settings.standardVideoFramesPerSecond = StandardVideoFramesPerSecond::four;
    s.settings.sphericalFramesPerSecond = SphericalFramesPerSecond::three;
    s.settings.sphericalPoseCount = SphericalPoseCount::sixteen;
    s.settings.preparedSphericalResolutionLimit = PreparedSphericalResolutionLimit::detail1024;
    s.settings.sharpnessCandidateCount = 10;
    s.settings.maskPeopleIn360 = c.maskPeople;
    EXPECT_EQ(preparationTimeEstimateText(s), c.text) << c.name;
  }
  // Kind and duration would allow an estimate, but without an input path there is nothing to
  // prepare, so no text is expected.
  ModelState noInput;
  noInput.inputAnalysis = flat;
  noInput.processedVideoDurationSeconds = 100;
  EXPECT_FALSE(preparationTimeEstimateText(noInput));
}

TEST(StatusTextsOfASnapshot, TheCapNoteAllowsAMillisecondOverTheLimit) {
  struct Case {
    std::optional<double> duration, limit;
    std::optional<std::string> text;
  };
  // Rows on both sides of the slack: 100.0009 is below 100.001 and gives no note, 100.002 is above
  // it and does. The note names the limit, not the video's length, so 3599.6 reads "1h".
  const Case cases[] = {
      {100, 100, std::nullopt},
      {100.0009, 100, std::nullopt},
      // Five frames per second at the full frame size: a budget of 1,000 s.
      {1000, 1000, std::nullopt},
      {1000.5, 1000, "Video will be capped at 16m 40s"},
      {100.002, 100, "Video will be capped at 1m 40s"},
      {4000, 3599.6, "Video will be capped at 1h"},
      {100, std::nullopt, std::nullopt},
      {std::nullopt, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    ModelState s;
    s.inputVideoDurationSeconds = c.duration;
    s.videoProcessingDurationLimitSeconds = c.limit;
    // The -1 is a label for a row without a duration and takes no part in the check.
    EXPECT_EQ(videoDurationCapText(s), c.text) << c.duration.value_or(-1);
  }
}

TEST(StatusTextsOfASnapshot, ACompletedRunSaysWhereStopAndExportEndedIt) {
  base::setDefaultNumberLocale("en_US");
  struct Case {
    SplatWorkflowState state;
    std::int64_t current, total;
    const char* text;
  };
  // The suffix appears for a completed run short of its total. A current step of 0 is not taken
  // for an early stop, and a running state gets the plain word even at 1,500 of 30,000.
  const Case cases[] = {
      {SplatWorkflowState::complete(), 1500, 30000, "Completed (stopped at step 1,500 of 30,000)"},
      {SplatWorkflowState::complete(), 30000, 30000, "Completed"},
      {SplatWorkflowState::complete(), 0, 30000, "Completed"},
      {SplatWorkflowState::running(), 1500, 30000, "Completed"},
  };
  for (const Case& c : cases) {
    ModelState s;
    s.splatState = c.state;
    s.splatCurrentIteration = c.current;
    s.splatTotalIterations = c.total;
    EXPECT_EQ(splatCompletedText(s), c.text) << c.current;
  }
  base::setDefaultNumberLocale("C");
}

}  // namespace
}  // namespace nimbrel::model
