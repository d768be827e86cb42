#include "orvane/train/trainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "orvane/data/ply.h"
#include "orvane/engine/fake_engine.h"
#include "orvane/train/test_support.h"

namespace orvane {
namespace {

using testing::CapturedRun;
using testing::captureRun;
using testing::TempDir;

// The base setup of the tests: 10 iterations with an export at 5 and 10. Only the path of dir is
// stored, so the TempDir has to outlive the run.
ProgramOptions optionsIn(const TempDir& dir) {
  ProgramOptions o;
  o.datasetPath = testing::smallDataset();
  o.train.totalTrainIters = 10;
  o.process.exportEvery = 5;
  o.process.exportPath = (dir / "exports").string();
  return o;
}

// Keeps the order of printing. Callers that use .at(0) on the result get an exception, not an
// out-of-bounds read, when no line matches.
std::vector<std::string> linesStartingWith(const CapturedRun& run, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : run.out) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

std::vector<std::string> exportedNames(const CapturedRun& run) {
  std::vector<std::string> names;
  for (const std::string& line : linesStartingWith(run, "Exported \"")) {
    // The prefix with its opening quote is 10 characters and the closing quote is one more, hence
    // size - 11. For Exported "a/b.ply", 18 characters long, this takes the 7 characters a/b.ply
    // and keeps b.ply.
    names.push_back(std::filesystem::path(line.substr(10, line.size() - 11)).filename().string());
  }
  return names;
}

std::size_t countOf(const CapturedRun& run, const std::string& prefix) { return linesStartingWith(run, prefix).size(); }

std::size_t splatCount(const CapturedRun& run) {
  const std::string line = linesStartingWith(run, "Initialized ").at(0);
  // "Initialized " is 12 characters long, and stoul stops at the first non-digit, so the text
  // after the count is ignored.
  return std::stoul(line.substr(12));
}

// Refinements that prune: every sync makes splat 0 transparent.
class PruningEngine : public FakeEngine {
 public:
  void syncTrainingState(SplatData& splats) override {
    FakeEngine::syncTrainingState(splats);
    // An empty model has no splat 0 to change. The base call above still records "sync", which the
    // tests look for.
    if (splats.count() != 0) splats.opacity[0] = -20.0f;
  }
};

// Records what each step was handed, answers with scripted losses, and can write the control file
// during a step (between the two checks of that iteration).
class ScriptedEngine : public FakeEngine {
 public:
  std::vector<float> losses;  // per call; the fake's answer after the end
  std::vector<uint32_t> yields;
  std::vector<std::array<float, 3>> backgrounds;
  std::vector<std::pair<uint32_t, uint32_t>> targetSizes;
  std::optional<uint32_t> writeAtIteration;
  std::filesystem::path controlFile;
  std::string controlWord;

  TrainStepResult trainStep(SplatData& splats, const Image& target, const Camera& camera, const TrainConfig& train,
                            const ModelConfig& model, uint32_t iteration) override {
    TrainStepResult result = FakeEngine::trainStep(splats, target, camera, train, model, iteration);
    // The size of yields is the index of the current call only until the push below, so the
    // scripted loss has to be looked up first.
    if (yields.size() < losses.size()) result.loss = losses[yields.size()];
    yields.push_back(train.gpuYieldMs);
    backgrounds.push_back({train.backgroundColor[0], train.backgroundColor[1], train.backgroundColor[2]});
    targetSizes.emplace_back(target.width, target.height);
    // The iteration compared here counts from 0: a value of 6 writes the file during the step that
    // is reported as iteration 7.
    if (writeAtIteration && *writeAtIteration == iteration) testing::writeFile(controlFile, controlWord);
    return result;
  }
};

// Pins the exact order of engine calls when refinement, evaluation and export fall in the same
// iteration: refinement comes first, so evaluation and export both see the refined model.
TEST(Trainer, CallSequenceOfAShortRun) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  // With 4, refinement follows steps 4 and 8, the nonzero multiples of 4 counted from 0; step 0
  // triggers none.
  o.train.refineEvery = 4;
  o.load.evalSplitEvery = 3;
  o.process.evalEvery = 5;
  FakeEngine engine;
  const CapturedRun run = captureRun(o, engine);
  ASSERT_EQ(run.status, 0);
  const std::string loaded = linesStartingWith(run, "Loaded dataset with ").at(0);
  // " and " is 5 characters long, so parsing starts at the eval count: "5 training views and 2
  // eval views" gives 2.
  const std::size_t evalViews = std::stoul(loaded.substr(loaded.find(" and ") + 5));
  ASSERT_GT(evalViews, 0u);

  // One evaluation syncs the model once, however many views there are, then asks for the
  // statistics right after each render.
  std::vector<std::string> evaluation{"sync"};
  for (std::size_t k = 0; k < evalViews; ++k) evaluation.insert(evaluation.end(), {"render", "lastRenderStats"});
  std::vector<std::string> expected{"available"};
  auto add = [&expected](const std::vector<std::string>& calls) {
    expected.insert(expected.end(), calls.begin(), calls.end());
  };
  add({"trainStep 0", "trainStep 1", "trainStep 2", "trainStep 3", "trainStep 4"});
  add({"sync", "uploadKeepingMoments"});  // refinement after step 4 kept the shape
  add(evaluation);                        // iteration 5
  add({"sync"});                          // export 5
  add({"trainStep 5", "trainStep 6", "trainStep 7", "trainStep 8", "sync", "uploadKeepingMoments", "trainStep 9"});
  add(evaluation);  // iteration 10
  // Iteration 10 is both a scheduled export and the end of the run, yet the model is synced and
  // written once.
  add({"sync"});    // final export
  EXPECT_EQ(engine.calls, expected);
  EXPECT_EQ(countOf(run, "Eval render "), 2 * evalViews);
  EXPECT_EQ(countOf(run, "Eval iter 5: PSNR "), 1u);
  EXPECT_EQ(countOf(run, "Eval iter 10: PSNR "), 1u);
}

// When pruning changes the number of splats, the engine must get a remap in place of
// uploadKeepingMoments, since its per-splat state no longer lines up with the model.
TEST(Trainer, RemapOnlyAfterAReshapingRefinement) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  o.train.refineEvery = 4;
  o.verbose = true;
  PruningEngine engine;
  const CapturedRun run = captureRun(o, engine);
  ASSERT_EQ(run.status, 0);
  const std::string countBefore = std::to_string(splatCount(run));
  const auto at = std::find(engine.calls.begin(), engine.calls.end(), "trainStep 4");
  ASSERT_NE(at, engine.calls.end());
  // Guards the reads of at[1] and at[2] below against running past the recorded calls.
  ASSERT_GE(engine.calls.end() - at, 3);
  EXPECT_EQ(at[1], "sync");
  // The remap call ends with the splat count from before the refinement. The leading space keeps a
  // count of 12 from matching a call that ends in 112.
  EXPECT_TRUE(at[2].starts_with("remap ") && at[2].ends_with(" " + countBefore)) << at[2];
  EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "uploadKeepingMoments"), 0);
  EXPECT_EQ(countOf(run, "Refine iter 5: pruned 1, added "), 1u);
  EXPECT_EQ(countOf(run, "Refine iter 9: pruned 1, added "), 1u);
  // Two refinements ran, but the probe line appears once.
  EXPECT_EQ(countOf(run, "Projection probe frame_0001.png: visible "), 1u);  // no evaluation views
}

// Compares the complete output, so an added, missing or reordered line fails. Desktop mode raises
// the requested yield of 2 ms to 5 ms, which shows both in the printed line and in what the steps
// receive.
TEST(Trainer, OutputLinesOfARun) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  o.process.alignToFirstCamera = true;
  o.process.desktopFriendly = true;
  o.train.gpuYieldMs = 2;
  ScriptedEngine engine;
  const CapturedRun run = captureRun(o, engine);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string n = std::to_string(splatCount(run));
  const std::filesystem::path exports = dir / "exports";
  const std::vector<std::string> expected{
      "Loading dataset \"" + o.datasetPath.string() + "\"",
      "Using COLMAP points for initialization (" + n + " points)",
      "Loaded dataset with 5 training views and 0 eval views",
      "Initialized " + n + " splats, SH degree 3",
      "Export alignment: first training camera frame_0001.png",
      "Desktop friendly mode enabled: lower CPU priority, Metal yield 5ms",
      "Iter 5: loss 0.5, visible 1, splats " + n + ", elapsed Ns",
      "Exported \"" + (exports / "export_05.ply").string() + "\"",
      "Iter 10: loss 0.5, visible 1, splats " + n + ", elapsed Ns",
      "Exported \"" + (exports / "export_10.ply").string() + "\"",
      "Done training",
  };
  // Whole seconds since the loop began: 0 here unless the machine is very busy.
  std::vector<std::string> lines;
  // The elapsed time depends on the machine, so it is replaced by a fixed text before the lines
  // are compared as a whole.
  for (const std::string& line : run.out) {
    lines.push_back(std::regex_replace(line, std::regex("elapsed [0-9]+s$"), "elapsed Ns"));
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(engine.yields, std::vector<uint32_t>(10, 5u));
  // The export is written in the first camera's frame.
  EXPECT_EQ(loadSplatFromPly(exports / "export_10.ply").count(), splatCount(run));
}

TEST(Trainer, BackgroundClampedAndNoiseSeeded) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  o.train.backgroundColor[0] = 2, o.train.backgroundColor[1] = -1, o.train.backgroundColor[2] = 0.5f;
  o.train.backgroundNoiseStrength = 0;
  ScriptedEngine quiet;
  captureRun(o, quiet);
  // With no noise the steps get the configured colour clamped to [0, 1]: 2 becomes 1, -1 becomes
  // 0, and 0.5 is unchanged.
  for (const auto& c : quiet.backgrounds) EXPECT_EQ(c, (std::array<float, 3>{1, 0, 0.5f}));

  o.train.backgroundNoiseStrength = 0.1f;
  ScriptedEngine first, second;
  captureRun(o, first);
  captureRun(o, second);
  // Two runs with the same options draw the same noise, while the first two steps of one run
  // differ, so the generator moves on from step to step.
  EXPECT_EQ(first.backgrounds, second.backgrounds);
  EXPECT_NE(first.backgrounds[0], first.backgrounds[1]);
  for (const auto& c : first.backgrounds) {
    // Red is exactly 1 in every step because noise goes onto the configured 2, giving 1.9 to 2.1,
    // before the clamp. Clamping first would let it drop to 0.9.
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_GE(c[1], 0.0f);
    // Blue starts at 0.5, so a strength of 0.1 keeps it within 0.4 to 0.6; the 1e-6 allows for
    // float rounding.
    EXPECT_GE(c[2], 0.4f - 1e-6f);
    EXPECT_LE(c[2], 0.6f + 1e-6f);
  }
}

// The evaluation renders over the run's background as the steps see it before their noise.
TEST(Trainer, EvaluationRendersOverTheClampedBackgroundWithoutNoise) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  o.train.backgroundColor[0] = 2, o.train.backgroundColor[1] = 0.25f, o.train.backgroundColor[2] = -1;
  o.train.backgroundNoiseStrength = 0.1f;
  o.load.evalSplitEvery = 3;
  o.process.evalEvery = 5;
  // Notes the background of each render and passes the call on, so the run goes on as with the
  // plain fake.
  struct BackgroundEngine : FakeEngine {
    std::vector<Vec3> backgrounds;
    std::vector<uint32_t> render(const SplatData& s, const Camera& c, uint32_t w, uint32_t h,
                                 Vec3 background) override {
      backgrounds.push_back(background);
      return FakeEngine::render(s, c, w, h, background);
    }
  } engine;
  ASSERT_EQ(captureRun(o, engine).status, 0);
  // Without this check the loop below would pass trivially if no evaluation had rendered anything.
  ASSERT_FALSE(engine.backgrounds.empty());
  for (const Vec3& b : engine.backgrounds) {
    EXPECT_EQ(b.x, 1.0f);
    // 0.25 lies inside the range, so clamping leaves it alone and added noise would show up here.
    EXPECT_EQ(b.y, 0.25f);
    EXPECT_EQ(b.z, 0.0f);
  }
}

TEST(Trainer, ExportSchedules) {
  // File numbers are padded to the width of the total, two digits for 10. A final export is added
  // when the end is off the schedule, as with every 4 of 10: 04, 08, then 10. A stage's model
  // written when the next stage begins carries the running iteration (10 + 5 = 15), while the last
  // stage's model carries the stage's own step count (5, or 3).
  const struct {
    uint32_t total, exportEvery, lodLevels, lodSteps;
    std::vector<std::string> names;
  } cases[] = {
      {10, 5, 0, 5000, {"export_05.ply", "export_10.ply"}},
      {10, 4, 0, 5000, {"export_04.ply", "export_08.ply", "export_10.ply"}},
      {10, 0, 0, 5000, {"export_10.ply"}},
      // The base model when stage 1 begins (again, same file), each stage's model when the next
      // begins, the last stage's model at the end.
      {10, 5, 2, 5, {"export_05.ply", "export_10.ply", "export_10.ply", "export_15_lod1.ply", "export_5_lod2.ply"}},
      {10, 0, 1, 3, {"export_10.ply", "export_3_lod1.ply"}},
      // LOD stages of no steps are off: the final model is still written.
      {10, 0, 2, 0, {"export_10.ply"}},
      {10, 3, 2, 0, {"export_03.ply", "export_06.ply", "export_09.ply", "export_10.ply"}},
  };
  // Each case gets its own directory, so a file left by an earlier case can't satisfy the
  // existence check.
  for (const auto& c : cases) {
    TempDir dir;
    ProgramOptions o = optionsIn(dir);
    o.train.totalTrainIters = c.total;
    o.process.exportEvery = c.exportEvery;
    o.train.lodLevels = c.lodLevels;
    o.train.lodRefineSteps = c.lodSteps;
    FakeEngine engine;
    const CapturedRun run = captureRun(o, engine);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(exportedNames(run), c.names) << c.total << " " << c.exportEvery << " " << c.lodLevels << " " << c.lodSteps;
    EXPECT_EQ(run.out.back(), "Done training");
    for (const std::string& name : c.names) EXPECT_TRUE(std::filesystem::exists(dir / "exports" / name)) << name;
  }
}

TEST(Trainer, LodStagesDecimateAndScaleImages) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  o.process.exportEvery = 0;
  o.load.evalSplitEvery = 3;
  o.process.evalEvery = 5;
  o.train.lodLevels = 2;
  o.train.lodRefineSteps = 5;
  ScriptedEngine engine;
  const CapturedRun run = captureRun(o, engine);
  ASSERT_EQ(run.status, 0);
  const std::size_t n = splatCount(run);
  // Each stage keeps half of the previous stage's splats, rounded down: 101 splats become 50, then
  // 25.
  const std::size_t half = n * 50 / 100, quarter = half * 50 / 100;
  const std::vector<std::string> lod{
      "LOD 1/2: decimating keep 50%",
      "LOD 1: " + std::to_string(half) + " splats, image scale 50%",
      "LOD 2/2: decimating keep 50%",
      "LOD 2: " + std::to_string(quarter) + " splats, image scale 25%",
  };
  EXPECT_EQ(linesStartingWith(run, "LOD "), lod);
  const std::vector<std::string> iters = linesStartingWith(run, "Iter ");
  // Progress lines come every 5 iterations and the count runs on through the stages: 5 and 10 in
  // the base stage, 15 in stage 1 and 20 in stage 2.
  ASSERT_EQ(iters.size(), 4u);
  EXPECT_TRUE(iters[2].starts_with("Iter 15 (LOD 1/2): loss 0.5, visible 1, splats " + std::to_string(half) + ", "));
  EXPECT_TRUE(iters[3].starts_with("Iter 20 (LOD 2/2): loss ")) << iters[3];
  // Evaluation only in the base stage.
  EXPECT_EQ(linesStartingWith(run, "Eval iter ").size(), 2u);
  EXPECT_EQ(loadSplatFromPly(dir / "exports" / "export_5_lod2.ply").count(), quarter);
  // The stage's images are decoded at the stage's scale (48 x 36 -> 24 x 18 -> 12 x 9).
  EXPECT_EQ(engine.targetSizes[9], (std::pair<uint32_t, uint32_t>{48, 36}));
  // Targets are indexed by step: 0 to 9 are the base stage, 10 to 14 stage 1 and 15 to 19 stage 2.
  // Index 10 is thus the first step at half size and 19 the last at quarter size.
  EXPECT_EQ(engine.targetSizes[10], (std::pair<uint32_t, uint32_t>{24, 18}));
  EXPECT_EQ(engine.targetSizes[19], (std::pair<uint32_t, uint32_t>{12, 9}));
}

// A start equal to the total leaves no step to run. The run still ends normally, but nothing is
// synced or exported and the export directory isn't even created.
TEST(Trainer, StartBeyondTheEndFinishesAtOnce) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  o.process.startIter = 10;
  FakeEngine engine;
  const CapturedRun run = captureRun(o, engine);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.back(), "Done training");
  EXPECT_EQ(engine.calls, std::vector<std::string>{"available"});
  EXPECT_FALSE(std::filesystem::exists(dir / "exports"));
}

TEST(Trainer, ControlFileBeforeTheRun) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  o.process.controlFile = dir / "control";

  // A cancel found before the first step ends the run with status 2, with no step taken and no
  // export.
  testing::writeFile(dir / "control", "cancel\n");
  FakeEngine cancelled;
  CapturedRun run = captureRun(o, cancelled);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(cancelled.calls, std::vector<std::string>{"available"});
  EXPECT_TRUE(run.out.back().starts_with("Initialized ")) << run.out.back();
  EXPECT_FALSE(std::filesystem::exists(dir / "exports"));

  // A stop request already present still lets one step run, so there is a result to export.
  // Starting at 3, that is step 3, reported and exported as iteration 4 although progress lines
  // are otherwise due every 5.
  testing::writeFile(dir / "control", "stopAndExport\n");
  o.process.startIter = 3;
  FakeEngine stopped;
  run = captureRun(o, stopped);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(stopped.calls, (std::vector<std::string>{"available", "trainStep 3", "sync"}));
  const std::size_t size = run.out.size();
  // The lines below are read backwards from the end, which needs at least four of them.
  ASSERT_GE(size, 4u);
  EXPECT_TRUE(run.out[size - 4].starts_with("Iter 4: loss ")) << run.out[size - 4];
  EXPECT_EQ(run.out[size - 3], "Exported \"" + (dir / "exports" / "export_04.ply").string() + "\"");
  EXPECT_EQ(run.out[size - 2], "Stop-and-export requested");
  EXPECT_EQ(run.out[size - 1], "Done training");
}

TEST(Trainer, ControlFileDuringTheRun) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  // A total of 100 leaves ample room to stop early and makes the export number three digits wide,
  // as in export_007.ply.
  o.train.totalTrainIters = 100;
  o.process.exportEvery = 0;
  o.process.controlFile = dir / "control";

  ScriptedEngine cancelled;
  cancelled.writeAtIteration = 6;
  cancelled.controlFile = dir / "control";
  cancelled.controlWord = "cancel";
  CapturedRun run = captureRun(o, cancelled);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(cancelled.calls.back(), "trainStep 6");
  // The cancel is seen right after step 6, before anything about iteration 7 is printed, so the
  // line for iteration 5 stays the last one.
  EXPECT_TRUE(run.out.back().starts_with("Iter 5: ")) << run.out.back();
  EXPECT_FALSE(std::filesystem::exists(dir / "exports"));

  // Stop and export at an iteration off the 5-step cadence, with evaluation not due.
  std::filesystem::remove(dir / "control");
  o.load.evalSplitEvery = 3;
  o.process.evalEvery = 5;
  ScriptedEngine stopped;
  stopped.writeAtIteration = 6;
  stopped.controlFile = dir / "control";
  // The space and newline around the word must not keep it from being recognised.
  stopped.controlWord = " stopAndExport\n";
  run = captureRun(o, stopped);
  EXPECT_EQ(run.status, 0);
  const std::size_t size = run.out.size();
  // The stop forces a progress line at iteration 7, between the regular ones at 5 and 10.
  EXPECT_TRUE(run.out[size - 4].starts_with("Iter 7: loss 0.5")) << run.out[size - 4];
  EXPECT_EQ(run.out[size - 3], "Exported \"" + (dir / "exports" / "export_007.ply").string() + "\"");
  EXPECT_EQ(run.out[size - 2], "Stop-and-export requested");
  EXPECT_EQ(run.out[size - 1], "Done training");
  EXPECT_EQ(countOf(run, "Eval iter "), 1u);  // only at 5
}

TEST(Trainer, NonFiniteLossesEndTheRun) {
  const float nan = std::nanf(""), inf = INFINITY;
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  o.process.exportEvery = 0;

  ScriptedEngine diverging;
  // The finite loss at index 3 ends the first streak at two. Indexes 4, 5 and 6 are then three
  // non-finite losses in a row, so the run fails at step 6, reported as iteration 7. NaN and both
  // infinities count alike.
  diverging.losses = {0.5f, nan, inf, 0.5f, nan, nan, -inf};
  try {
    captureRun(o, diverging);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Training diverged: loss is not finite at iteration 7");
  }
  EXPECT_EQ(diverging.calls.back(), "trainStep 6");

  // Two in a row, again and again, is not yet divergence.
  ScriptedEngine recovering;
  // One entry for each of the 10 iterations, with no streak longer than two: every 0.5 starts the
  // count afresh.
  recovering.losses = {nan, nan, 0.5f, nan, nan, 0.5f, inf, nan, 0.5f, 0.5f};
  EXPECT_EQ(captureRun(o, recovering).status, 0);
}

// Without a device the run must fail with the fixed message, which has to name a package that
// supplies a CPU implementation of OpenCL.
TEST(Trainer, NoDevice) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  FakeEngine engine;
  engine.isAvailable = false;
  try {
    captureRun(o, engine);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kNoDeviceMessage);
    EXPECT_NE(std::string(e.what()).find("pocl-opencl-icd"), std::string::npos);
  }

  // With the fallback the CPU step trains and the engine is never asked for anything else.
  o.allowCpuFallback = true;
  o.load.evalSplitEvery = 3;
  o.process.evalEvery = 5;
  const CapturedRun run = captureRun(o, engine);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "warning: no OpenCL device available; using approximate CPU fallback\n");
  // The engine is shared by both runs, so there is one "available" from the failed run and one
  // from this one.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"available", "available"}));
  // Evaluation still reports at iterations 5 and 10, but no per-view render lines appear, as the
  // engine renders nothing.
  EXPECT_EQ(countOf(run, "Eval render "), 0u);
  EXPECT_EQ(countOf(run, "Eval iter "), 2u);
  // The loss and visible count come from real CPU work here, so only their form is checked; the
  // class for the loss also admits exponents such as 1.5e-3.
  const std::regex iter(R"(Iter 10: loss [0-9.e-]+, visible [0-9]+, splats [0-9]+, elapsed [0-9]+s)");
  EXPECT_TRUE(std::regex_match(linesStartingWith(run, "Iter 10").at(0), iter));
  EXPECT_EQ(exportedNames(run), (std::vector<std::string>{"export_05.ply", "export_10.ply"}));
}

TEST(Trainer, ImageCacheAndPrefetchFeedEveryStep) {
  TempDir dir;
  ProgramOptions o = optionsIn(dir);
  // The dataset has 5 training views, so 23 steps make four full passes and part of a fifth, and
  // views come round again after their first load.
  o.train.totalTrainIters = 23;
  o.process.exportEvery = 0;
  ScriptedEngine engine;
  ASSERT_EQ(captureRun(o, engine).status, 0);
  ASSERT_EQ(engine.targetSizes.size(), 23u);
  // An empty or wrongly scaled image handed to any step would show up as a different size.
  for (const auto& size : engine.targetSizes) EXPECT_EQ(size, (std::pair<uint32_t, uint32_t>{48, 36}));
}

}  // namespace
}  // namespace orvane
