/*
 * Checks the RAM forecasts for heavy steps, the texts of live RAM figures and the monitors that
 * sample running work. The first cases call the estimate functions directly with fixed byte
 * counts. Later ones go through a model built on a fake world, whose `residentBytes` table stands
 * in for the memory of real processes, while `ModelTestAccess` plays the part of a runner
 * reporting its process id. A monitor needs its step running before the report arrives, so the
 * order of calls matters. Cases that compare grouped numbers switch the default number locale and
 * put it back to "C" at the end.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/base/number_text.h"
#include "app/model/memory_estimates.h"
#include "app/model/model_test_support.h"
#include "app/model/step_test_harness.h"

namespace nimbrel::model {
namespace {

using records::InputKind;
using testing::FakeWorld;
using testing::makeModel;
using testing::openWorkspaceWithInput;
namespace fs = std::filesystem;

// The 45% line of this machine lies at about 7.73 billion bytes, which the sums below are chosen
// around.
constexpr std::uint64_t sixteenGiB = 17179869184ull;

TEST(MemoryEstimates, TheWarningStartsAtFortyFivePercentOfTheMachine) {
  // Positional initialisation, so the values follow the struct's field order. 7.8 billion bytes is
  // just over the 7.73 billion line, and 7.7 billion further down is just under it.
  MemoryUsageEstimate estimate{"Orvane RAM", 7800000000ull, sixteenGiB, "d", "Close things."};
  std::optional<std::string> warning = estimate.warningMessage();
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning,
            "Estimated peak RAM is about 7.8 GB on this computer with 17.18 GB of memory. The "
            "system and other apps also need memory, so this may swap heavily or crash.\n\nClose "
            "things.");
  estimate.estimatedBytes = 7700000000ull;
  EXPECT_FALSE(estimate.warningMessage());
  // Far above what would warn on 16 GiB, so only the unknown machine size can be what keeps the
  // warning away.
  estimate.estimatedBytes = 900000000000ull;
  estimate.physicalMemoryBytes = 0;
  EXPECT_FALSE(estimate.warningMessage());
  EXPECT_EQ(decimalByteCountText(850000000ull), "850 MB");
  EXPECT_EQ(decimalByteCountText(8000000000ull), "8 GB");
}

TEST(MemoryEstimates, TrainerFormula) {
  // The expected details contain thousands separators, which the "C" locale does not write.
  base::setDefaultNumberLocale("en_US");
  struct Case {
    std::int64_t maxSplats;
    std::optional<std::int64_t> images;
    std::optional<std::int64_t> points;
    double imageBytes;
    std::int64_t splats;
    const char* detail;
  };
  // The second and third rows expect 500 MiB for 100 images, although the last row's rate of 2 MiB
  // an image would give only 200, so small sets are held at a floor. With 4,000 points, eight per
  // point gives 32,000 splats, which is lifted to 50,000; 100,000 points give 800,000, below the
  // 3,000,000 asked for.
  const Case cases[] = {
      // No summary: 1,000 MiB of images and no point cap.
      {3000000, std::nullopt, std::nullopt, 1048576000.0, 3000000, "3,000,000 splats"},
      // Few points cap the splats at 50,000; many at eight per point.
      {3000000, 100, 4000, 500.0 * 1048576, 50000, "50,000 estimated splats"},
      {3000000, 100, 100000, 500.0 * 1048576, 800000, "800,000 estimated splats"},
      // 2,000 images would be 4,000 MiB: capped at 1.5 GiB.
      {50000, 2000, 0, 1610612736.0, 50000, "50,000 estimated splats"},
  };
  for (const Case& c : cases) {
    MemoryUsageEstimate estimate =
        MemoryUsageEstimate::trainerEstimate(c.maxSplats, c.images, c.points, sixteenGiB);
    // The sum is formed in double and cast once; the first row gives 1,048,576,000 + 3,750,000,000
    // + 2,147,483,648 = 6,946,059,648 bytes.
    EXPECT_EQ(estimate.estimatedBytes,
              static_cast<std::uint64_t>(c.imageBytes + static_cast<double>(c.splats) * 1250.0 +
                                         2147483648.0))
        << c.detail;
    EXPECT_EQ(estimate.detail, c.detail);
    EXPECT_EQ(estimate.label, "Orvane RAM");
  }
  base::setDefaultNumberLocale("C");
}

TEST(MemoryEstimates, TheModelClampsTheSplatSettingAndReadsTheSummary) {
  FakeWorld world;
  auto model = makeModel(world);
  // A setting of 1,000 counts as 50,000 splats, or 62,500,000 bytes; with no summary yet, the
  // images take their 1,000 MiB default.
  model->setWorkspaceSetting(&WorkspaceSettings::splatMaxSplats, 1000);
  EXPECT_EQ(model->splatMemoryEstimate().estimatedBytes,
            static_cast<std::uint64_t>(1048576000.0 + 50000 * 1250.0 + 2147483648.0));
  records::ExportSummary summary;
  summary.registeredImageCount = 100;
  summary.pointCount = 4000;
  // Raised first, so that the 50,000 splats expected next come from the summary's 4,000 points and
  // not from the low setting.
  model->setWorkspaceSetting(&WorkspaceSettings::splatMaxSplats, 3000000);
  ModelTestAccess{*model}.setSummary(summary);
  EXPECT_EQ(model->splatMemoryEstimate().estimatedBytes,
            static_cast<std::uint64_t>(500.0 * 1048576 + 50000 * 1250.0 + 2147483648.0));
  EXPECT_EQ(model->splatMemoryEstimate().physicalMemoryBytes, sixteenGiB);
}

TEST(MemoryEstimates, SphericalSfMEstimate) {
  FakeWorld world;
  auto model = makeModel(world);
  fs::path pano = world.input("pano.mp4", InputKind::sphericalVideo, true);
  // The duration is one factor of the image count: 60 seconds at 2 frames a second and 8 poses a
  // frame make 960 images.
  world.durations[pano.string()] = 60;
  openWorkspaceWithInput(*model, world, pano);
  model->setWorkspaceSetting(&WorkspaceSettings::sphericalFramesPerSecond,
                             records::SphericalFramesPerSecond::two);
  model->setWorkspaceSetting(&WorkspaceSettings::sphericalPoseCount, records::SphericalPoseCount::eight);
  model->setWorkspaceSetting(&WorkspaceSettings::preparedSphericalResolutionLimit,
                             records::PreparedSphericalResolutionLimit::detail1024);
  MemoryUsageEstimate estimate = model->sphericalSfMMemoryEstimate();
  EXPECT_EQ(estimate.estimatedBytes, 8657043456ull);
  EXPECT_EQ(estimate.detail, "960 images at 1024px");
  EXPECT_EQ(estimate.label, "Estimated 360 SFM RAM");
  // Without a duration: one second of video.
  ModelTestAccess{*model}.setInputVideoDurationSeconds(std::nullopt);
  // One second at 2 frames and 8 poses leaves 16 images, so a missing duration does not bring the
  // estimate down to nothing.
  EXPECT_EQ(model->sphericalSfMMemoryEstimate().detail, "16 images at 1024px");
}

TEST(MemoryEstimates, ColmapEstimateIsTheLargerPeakOfItsPlan) {
  base::setDefaultNumberLocale("en_US");
  colmap::ColmapMemoryPlan plan;
  plan.maxNumFeatures = 16384;
  plan.extraction = colmap::colmapThreadChoice({8ull << 30, 8}, 300ull << 20);
  plan.matching = colmap::colmapThreadChoice({8ull << 30, 8}, 4ull << 30);
  // Matching needs 4.5 GiB with its single thread, more than the 3.6 GiB at which an 8 GiB machine
  // warns. Extraction stays below that even with eight threads of 300 MiB, so the detail speaks of
  // matching.
  MemoryUsageEstimate estimate = MemoryUsageEstimate::colmapEstimate(plan, 8ull << 30);
  EXPECT_EQ(estimate.label, "Estimated COLMAP RAM");
  EXPECT_EQ(estimate.estimatedBytes, (512ull << 20) + (4ull << 30));  // one matching thread
  EXPECT_EQ(estimate.detail, "1 matching thread at up to 16,384 features per image");
  std::optional<std::string> warning = estimate.warningMessage();
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("lower the image size, the feature count, or the clip's length."),
            std::string::npos);

  // On a larger machine the threads fill the budget and stay under the warning's line.
  plan.maxNumFeatures = 8192;
  // Six threads of 1 GiB plus 512 MiB make 6.5 GiB, under the 7.2 GiB line of this machine; a
  // seventh would pass it. The extraction choice is left as it was and is still the smaller peak.
  plan.matching = colmap::colmapThreadChoice({sixteenGiB, 8}, 1ull << 30);
  estimate = MemoryUsageEstimate::colmapEstimate(plan, sixteenGiB);
  EXPECT_EQ(estimate.detail, "6 matching threads at up to 8,192 features per image");
  EXPECT_EQ(estimate.estimatedBytes, (512ull << 20) + (6ull << 30));
  EXPECT_FALSE(estimate.warningMessage());
  base::setDefaultNumberLocale("C");
}

TEST(MemoryEstimates, RuntimeTexts) {
  // 419,430 bytes is about 0.4 MiB and would round to 0, so the text has a floor of 1 MB. The
  // fourth value rounds up to 1024 yet keeps the MB unit, because the unit follows the bytes,
  // which are still below 1 GiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1048575, "1 MB"},
      {419430, "1 MB"},
      {1073741824, "1.0 GB"},
      {1073217537, "1024 MB"},  // just above 1,023.5 MiB
      {1610612736, "1.5 GB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(memoryText(bytes), text) << bytes;
  // The second field counts: 300 pages of 4,096 bytes are 1,228,800 bytes. The two texts after it
  // fail because that field is absent or not a number.
  EXPECT_EQ(parseStatmResidentBytes("2000 300 100 1 0 50 0\n", 4096),
            std::optional<std::uint64_t>(300 * 4096));
  EXPECT_FALSE(parseStatmResidentBytes("2000", 4096));
  EXPECT_FALSE(parseStatmResidentBytes("2000 x1", 4096));
  // This process is running and holds memory.
  std::optional<std::uint64_t> own = processResidentBytes(static_cast<std::int64_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 0u);
  EXPECT_FALSE(processResidentBytes(0));
}

TEST(MemoryEstimates, ProcessMonitorsFollowTheRunnersReports) {
  FakeWorld world;
  auto model = makeModel(world);
  world.residentBytes[41] = 1610612736;
  world.residentBytes[42] = 1048576 * 300;

  // No SfM step running: the report stops the monitor.
  ModelTestAccess{*model}.handleSfMProcessIdentifier(41);
  EXPECT_FALSE(model->isMemoryMonitorRunning(MemoryMonitor::sfm));
  // With a step marked as running, the same report now starts the monitor, and the first sample is
  // taken at once: the text is there before any timer advances.
  ModelTestAccess{*model}.setRunningSfMStep(SfMStepKind::features);
  ModelTestAccess{*model}.handleSfMProcessIdentifier(41);
  EXPECT_EQ(model->sfmRuntimeMemoryText(), std::optional<std::string>("RAM 1.5 GB"));
  // A process that has ended yields no text, and the monitor keeps going.
  world.residentBytes.erase(41);
  world.advanceTimers(1000);
  EXPECT_FALSE(model->sfmRuntimeMemoryText());
  EXPECT_TRUE(model->isMemoryMonitorRunning(MemoryMonitor::sfm));
  // A new id while the monitor runs replaces the watched process, as when one step's tool follows
  // another's.
  ModelTestAccess{*model}.handleSfMProcessIdentifier(42);
  EXPECT_EQ(model->sfmRuntimeMemoryText(), std::optional<std::string>("RAM 300 MB"));
  ModelTestAccess{*model}.handleSfMProcessIdentifier(std::nullopt);
  EXPECT_FALSE(model->isMemoryMonitorRunning(MemoryMonitor::sfm));

  // Training has the same gate: the report is dropped until the splat state is running.
  ModelTestAccess{*model}.handleSplatProcessIdentifier(42);
  EXPECT_FALSE(model->isMemoryMonitorRunning(MemoryMonitor::splat));
  ModelTestAccess{*model}.setSplatState(SplatWorkflowState::running());
  ModelTestAccess{*model}.handleSplatProcessIdentifier(42);
  EXPECT_EQ(model->splatRuntimeMemoryText(), std::optional<std::string>("RAM 300 MB"));
  ModelTestAccess{*model}.handleSplatProcessIdentifier(std::nullopt);
  EXPECT_FALSE(model->splatRuntimeMemoryText());
  EXPECT_FALSE(model->isMemoryMonitorRunning(MemoryMonitor::splat));

  // Image preparation is measured by the app's own process id, so no runner has to report one.
  world.residentBytes[static_cast<std::int64_t>(::getpid())] = 1048576 * 64;
  ModelTestAccess{*model}.startExtractionMemoryMonitor();
  EXPECT_EQ(model->extractionRuntimeMemoryText(), std::optional<std::string>("RAM 64 MB"));
}

// A step's RAM text shows while its work still runs: cancelling the step, alone or with every
// other, leaves it until the run has ended, and the end stops the monitor.
TEST(MemoryEstimates, ACancelledStepsRamShowsUntilItsRunHasEnded) {
  using testing::SfMHarness;
  struct Step {
    const char* what;
    MemoryMonitor monitor;
    // Starts the step and has its work report the process it runs in.
    std::function<void(SfMHarness&)> start;
    std::function<void(NimbrelStudioModel&)> cancel;
    std::function<std::optional<std::string>(const NimbrelStudioModel&)> text;
  };
  // Static, so the captureless lambdas below can use it.
  static constexpr std::int64_t worker = 4242;
  const std::vector<Step> steps = {
      {"image preparation", MemoryMonitor::extraction,
       [](SfMHarness& h) { h.model->startExtraction(); },
       [](NimbrelStudioModel& m) { m.cancelExtraction(); },
       [](const NimbrelStudioModel& m) { return m.extractionRuntimeMemoryText(); }},
      {"SfM", MemoryMonitor::sfm,
       [](SfMHarness& h) {
         // The step has to be running before the id is reported, or the report would stop the
         // monitor.
         h.model->runSfM();
         ModelTestAccess{*h.model}.handleSfMProcessIdentifier(worker);
       },
       [](NimbrelStudioModel& m) { m.cancelSfMTask(); },
       [](const NimbrelStudioModel& m) { return m.sfmRuntimeMemoryText(); }},
      {"training", MemoryMonitor::splat,
       [](SfMHarness& h) {
         // Training builds on a finished reconstruction, so that is completed first.
         h.completeSfM();
         ModelTestAccess{*h.model}.startSplatConversion();
         ModelTestAccess{*h.model}.handleSplatProcessIdentifier(worker);
       },
       [](NimbrelStudioModel& m) { m.cancelSplatConversion(); },
       [](const NimbrelStudioModel& m) { return m.splatRuntimeMemoryText(); }},
  };
  for (const Step& step : steps) {
    for (const bool everything : {false, true}) {
      SCOPED_TRACE(std::string(step.what) + (everything ? ", everything cancelled" : ""));
      SfMHarness h;
      // Both ids get a size before the start, since the first sample is taken as soon as a monitor
      // begins.
      h.world.residentBytes[static_cast<std::int64_t>(::getpid())] = 1048576 * 64;
      h.world.residentBytes[worker] = 1048576 * 512;
      step.start(h);
      ASSERT_TRUE(h.model->isAnyWorkspaceTaskRunning()) << h.model->errorMessage();
      ASSERT_TRUE(step.text(*h.model));
      if (everything) {
        h.model->cancelAllTasks();
      } else {
        step.cancel(*h.model);
      }
      // Cancelling only asks the work to stop; its end has not reached the model yet, so text and
      // monitor must both remain.
      EXPECT_TRUE(step.text(*h.model));
      EXPECT_TRUE(h.model->isMemoryMonitorRunning(step.monitor));
      // Lets the cancelled run finish and its end reach the model, which is what clears the text
      // and stops the monitor.
      h.drain();
      EXPECT_FALSE(h.model->isAnyWorkspaceTaskRunning());
      EXPECT_FALSE(step.text(*h.model));
      EXPECT_FALSE(h.model->isMemoryMonitorRunning(step.monitor));
    }
  }
}

}  // namespace
}  // namespace nimbrel::model
