#include "app/colmap/colmap_memory_budget.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>
#include <thread>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_sfm_runner.h"
#include "app/colmap/colmap_test_support.h"

namespace nimbrel::colmap {
namespace {

using records::ColmapFlatInputKind;
using records::ColmapPipelineInput;
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

void writeImage(const std::filesystem::path& file, int width, int height) {
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(cv::imwrite(file.string(), cv::Mat(height, width, CV_8UC3, cv::Scalar(40, 80, 120))));
}

TEST(ColmapMemoryBudget, PerThreadBytes) {
  struct Case {
    std::int64_t width, height, features;
    std::uint64_t bytes;
  };
  for (const auto& c : {
           Case{1024, 768, 16384, 352ull * 1024 * 768 + 2048ull * 16384},
           Case{768, 1024, 8192, 352ull * 1024 * 768 + 2048ull * 8192},
           // Scaled to COLMAP's 3200 pixels on the longer side first.
           Case{6000, 4000, 8192, 352ull * 3200 * 2133 + 2048ull * 8192},
           Case{4000, 10, 8192, 352ull * 3200 * 8 + 2048ull * 8192},
           Case{0, 0, 0, 0},
       }) {
    EXPECT_EQ(colmapExtractionBytesPerThread(c.width, c.height, c.features), c.bytes)
        << c.width << "x" << c.height;
  }
  // A cap of F keypoints gives up to 2 F descriptors (two orientations each): COLMAP 4.1.1 with
  // its default cap of 8,192 wrote 11,520 to 14,745 descriptors for 900 x 1200 photographs, and
  // two threads matching them peaked at 5.2 GB, twice what a per-keypoint estimate allows.
  EXPECT_EQ(colmapMatchingBytesPerThread(16384, true), 16 * GiB);
  EXPECT_EQ(colmapMatchingBytesPerThread(8192, true), 4 * GiB);
  EXPECT_GT(colmapMatchingBytesPerThread(8192, true), 16ull * 14745 * 14745);
  EXPECT_EQ(colmapMatchingBytesPerThread(13000, true), 16ull * 26000 * 26000);
  EXPECT_EQ(colmapMatchingBytesPerThread(4096, false), 256 * MiB);
  // The patched COLMAP's guided pass holds arrays per descriptor of the pair, not per pair of
  // descriptors: linear in both images' counts, guided or not.
  constexpr auto perDescriptor = colmapSparseMatchingBytesPerDescriptor;
  EXPECT_EQ(colmapMatchingBytesPerThread(8192, true, ColmapMatcherMemory::sparse),
            perDescriptor * 2 * 16384);
  EXPECT_EQ(colmapMatchingBytesPerThread(8192, false, ColmapMatcherMemory::sparse),
            perDescriptor * 2 * 16384);
  EXPECT_EQ(colmapMatchingBytesPerThread(ColmapDescriptorCounts{15013, 14990}, true,
                                         ColmapMatcherMemory::sparse),
            perDescriptor * (15013 + 14990));
  EXPECT_EQ(colmapMatchingBytesPerThread(ColmapDescriptorCounts{15013, 14990}, true),
            16ull * 15013 * 14990);
  EXPECT_EQ(colmapMatchingBytesPerThread(0, true, ColmapMatcherMemory::sparse), 0u);
}

// The program's own stamp says whether it carries the patch: the stamp scripts/build-colmap writes
// beside the installed program, with a line per applied patch.
TEST(ColmapMemoryBudget, MatcherMemoryFromTheStampBesideTheProgram) {
  testing::ScratchFolder scratch;
  const auto prefix = scratch.path() / "prefix";
  const auto program = prefix / "bin" / "colmap";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  const auto stamp = prefix / "share" / "nimbrel" / "colmap.stamp";
  EXPECT_EQ(colmapMatcherMemory(program), ColmapMatcherMemory::dense);  // no stamp: as released

  std::filesystem::create_directories(stamp.parent_path());
  std::ofstream(stamp) << "colmap 4.1.1\ncolmap 5b21\noptions -DGUI_ENABLED=ON\n";
  EXPECT_EQ(colmapMatcherMemory(program), ColmapMatcherMemory::dense);  // built before the patch

  std::ofstream(stamp) << "colmap 4.1.1\ncolmap 5b21\npatch sparse-guided-matching.patch 0a1b\n"
                          "options -DGUI_ENABLED=ON\n";
  EXPECT_EQ(colmapMatcherMemory(program), ColmapMatcherMemory::sparse);
  // Reached through a link, as /usr/bin/colmap might be: the stamp is the real program's.
  const auto link = scratch.path() / "elsewhere" / "colmap";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(program, link);
  EXPECT_EQ(colmapMatcherMemory(link), ColmapMatcherMemory::sparse);
  EXPECT_EQ(colmapMatcherMemory(scratch.path() / "missing" / "colmap"), ColmapMatcherMemory::dense);
  EXPECT_EQ(colmapMatcherMemory({}), ColmapMatcherMemory::dense);
}

TEST(ColmapMemoryBudget, ThreadCounts) {
  struct Case {
    std::uint64_t memory;
    int processors;
    std::uint64_t perThread;
    int threads;
  };
  for (const auto& c : {
           Case{8 * GiB, 8, GiB, 3},       // 3.6 GiB budget, 512 MiB base: 3.1 threads
           Case{8 * GiB, 2, GiB, 2},       // never more than the processors
           Case{64 * GiB, 8, GiB, 8},
           Case{23 * GiB, 8, 4 * GiB, 2},  // 16,384 guided features on the machine
           Case{8 * GiB, 8, 4 * GiB, 1},   // one thread even when it does not fit
           Case{GiB, 8, 1, 1},             // the budget is all base
           Case{0, 6, GiB, 6},             // unknown memory: COLMAP's own choice, every core
           Case{8 * GiB, 0, GiB, 1},
       }) {
    EXPECT_EQ(colmapThreadCount({c.memory, c.processors}, c.perThread), c.threads)
        << c.memory / MiB << " MiB, " << c.processors << " processors, " << c.perThread << " B";
  }
}

// Whatever the machine and the frames, the chosen threads keep the peak within 45 % of the
// memory (the warning's line, under half), unless a single thread alone does not fit.
TEST(ColmapMemoryBudget, PeakStaysUnderHalfOfMemory) {
  for (const std::uint64_t memory : {2 * GiB, 4 * GiB, 8 * GiB, 16 * GiB, 23 * GiB, 64 * GiB}) {
    for (const int processors : {1, 4, 8, 32}) {
      for (const std::int64_t features : {1024, 4096, 8192, 13000, 16384}) {
        for (const auto& [guided, matcher] :
             {std::pair{false, ColmapMatcherMemory::dense}, std::pair{true, ColmapMatcherMemory::dense},
              std::pair{true, ColmapMatcherMemory::sparse}}) {
          const auto choice = colmapThreadChoice(
              {memory, processors}, colmapMatchingBytesPerThread(features, guided, matcher));
          EXPECT_EQ(choice.peakBytes, colmapBaseBytes + choice.threads * choice.bytesPerThread);
          const auto budget = colmapMemoryBudget(memory);
          EXPECT_EQ(budget, static_cast<std::uint64_t>(0.45 * static_cast<double>(memory)));
          EXPECT_TRUE(choice.threads == 1 || choice.peakBytes <= budget)
              << memory / MiB << " MiB, " << processors << " processors, " << features;
          // One more thread would have gone over, or there were no more processors.
          EXPECT_TRUE(choice.threads == processors ||
                      choice.peakBytes + choice.bytesPerThread > budget);
        }
      }
    }
  }
}

TEST(ColmapMemoryBudget, FeatureCapFollowsTheExtractionList) {
  ColmapSfMRunnerSettings settings;
  ColmapPipelineInput images;
  images.flatInputKind = ColmapFlatInputKind::images;
  ColmapPipelineInput video;
  video.flatInputKind = ColmapFlatInputKind::videoFrames;
  ColmapPipelineInput rig;
  rig.rigConfigPath = "/nowhere/colmap_rig_config.json";
  EXPECT_EQ(colmapMaxNumFeatures(images, settings), 8192);
  EXPECT_EQ(colmapMaxNumFeatures(video, settings), 8192);
  EXPECT_EQ(colmapMaxNumFeatures(rig, settings), 4096);
  settings.useHighFeatureSensitivity = true;
  settings.sphericalColmapMaxEnabled = true;
  EXPECT_EQ(colmapMaxNumFeatures(images, settings), 8192);
  EXPECT_EQ(colmapMaxNumFeatures(video, settings), 16384);
  EXPECT_EQ(colmapMaxNumFeatures(rig, settings), 8192);  // the cap dropped: COLMAP's default
}

TEST(ColmapMemoryBudget, LargestImageOfAFolderAsColmapExtractsIt) {
  testing::ScratchFolder scratch;
  const auto folder = scratch.path() / "images";
  writeImage(folder / "a.png", 40, 30);
  writeImage(folder / "views" / "b.PNG", 64, 48);
  writeImage(folder / "c.jpg", 20, 60);
  std::ofstream(folder / "broken.jpg") << "not an image";
  std::ofstream(folder / "notes.txt") << "ignored";
  auto largest = largestColmapImage(folder);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->width, 64);
  EXPECT_EQ(largest->height, 48);

  writeImage(folder / "wide.png", 4000, 10);  // taken as COLMAP scales it: 3200 x 8
  largest = largestColmapImage(folder);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->width, 3200);
  EXPECT_EQ(largest->height, 8);

  EXPECT_FALSE(largestColmapImage(scratch.path() / "missing"));
}

// A 16,384-feature video on an 8 GiB machine: extraction may use every core, matching only one
// thread, and that thread alone is more than half of the memory.
TEST(ColmapMemoryBudget, PlanForAStagedInput) {
  testing::ScratchFolder scratch;
  ColmapPipelineInput input;
  input.imageFolder = scratch.path() / "images";
  input.flatInputKind = ColmapFlatInputKind::videoFrames;
  writeImage(input.imageFolder / "f1.png", 1024, 768);
  writeImage(input.imageFolder / "f2.png", 800, 600);
  ColmapSfMRunnerSettings settings;
  settings.useHighFeatureSensitivity = true;
  settings.machine = ColmapMachine{8 * GiB, 8};
  auto plan = colmapMemoryPlan(input, settings);
  EXPECT_EQ(plan.maxNumFeatures, 16384);
  ASSERT_TRUE(plan.largestImage);
  EXPECT_EQ(plan.largestImage->width, 1024);
  EXPECT_EQ(plan.extraction.threads, 8);
  EXPECT_EQ(plan.matching.threads, 1);
  EXPECT_EQ(plan.peakBytes(), colmapBaseBytes + 16 * GiB);

  settings.useHighFeatureSensitivity = false;  // 8,192 features: 4 GiB per thread
  settings.machine = ColmapMachine{23 * GiB, 8};
  plan = colmapMemoryPlan(input, settings);
  EXPECT_EQ(plan.matching.threads, 2);  // (10.35 - 0.5) GiB fit 2
  settings.machine = ColmapMachine{8 * GiB, 8};
  EXPECT_EQ(colmapMemoryPlan(input, settings).matching.threads, 1);
  settings.machine = ColmapMachine{64 * GiB, 8};
  EXPECT_EQ(colmapMemoryPlan(input, settings).matching.threads, 7);  // (28.8 - 0.5) GiB fit 7

  // The patched COLMAP: every core matches the 16,384-feature video, on 8 GiB as on 23 GiB.
  const auto prefix = scratch.path() / "prefix";
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "share" / "nimbrel");
  std::ofstream(prefix / "bin" / "colmap") << "#!/bin/sh\n";
  std::ofstream(prefix / "share" / "nimbrel" / "colmap.stamp")
      << "colmap 4.1.1\npatch sparse-guided-matching.patch 0a1b\n";
  settings.colmapPath = prefix / "bin" / "colmap";
  settings.useHighFeatureSensitivity = true;
  for (const std::uint64_t memory : {8 * GiB, 23 * GiB}) {
    settings.machine = ColmapMachine{memory, 8};
    plan = colmapMemoryPlan(input, settings);
    EXPECT_EQ(plan.matching.threads, 8) << memory / GiB << " GiB";
    EXPECT_LE(plan.matching.peakBytes, colmapMemoryBudget(memory));
  }
  settings.colmapPath.clear();
  settings.useHighFeatureSensitivity = false;

  // No readable image: taken at COLMAP's largest extracted size.
  ColmapPipelineInput empty = input;
  empty.imageFolder = scratch.path() / "nothing";
  plan = colmapMemoryPlan(empty, settings);
  EXPECT_FALSE(plan.largestImage);
  EXPECT_EQ(plan.extraction.bytesPerThread, colmapExtractionBytesPerThread(3200, 3200, 8192));
}

TEST(ColmapMemoryBudget, TheMachineCountsTheProcessorsThisProcessMayUse) {
  const auto machine = ColmapMachine::current();
  EXPECT_GT(machine.physicalMemoryBytes, 0u);
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(machine.processorCount, CPU_COUNT(&allowed));
  // Restricted to one processor (in a thread of its own, so the rest of the tests keep theirs).
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t current;
    ASSERT_EQ(sched_getaffinity(0, sizeof current, &current), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &current)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(ColmapMachine::current().processorCount, 1);
  }).join();
}

}  // namespace
}  // namespace nimbrel::colmap
