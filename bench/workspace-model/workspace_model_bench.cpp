// The workspace model's costs that grow with a workspace: `refreshWorkspaceState` over 0, 10, 100
// and 1,000 splat run folders, opening a workspace of 100 runs in a fresh model, and the operation
// log's flush with its trim when the log already holds 24,000 grapheme clusters. The model runs
// on the test services (a temporary Documents folder, background work run on request), so the
// figures are the model's own work on the records, without threads or the user's settings.
#include <gtest/gtest.h>  // the model's test helpers check their own steps
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <QCoreApplication>

#include "app/base/test_support.h"
#include "app/model/completed_records_fixture.h"
#include "app/model/model_test_support.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {
namespace {

using namespace testing;

// A workspace whose records make every step valid for the model's current input and settings,
// with `runs` splat run folders that all match them (the refresh reads each and keeps the newest).
struct RunsWorkspace {
  FakeWorld world;
  std::unique_ptr<NimbrelStudioModel> model = makeModel(world);
  fs::path input = world.input("photos", records::InputKind::imageFolder);
  fs::path workspace;

  explicit RunsWorkspace(int runs) {
    workspace = openWorkspaceWithInput(*model, world, input);
    model->setColmapExecutablePath(Path("/usr/bin/colmap"));
    CompletedRecords done = completedRecords(*model, workspace);
    done.write(workspace);
    for (int index = 0; index < runs; ++index) {
      const fs::path runFolder = workspace / "splats" / std::to_string(index);
      const std::string exportedAt = "2026-01-02T04:" + std::to_string(10 + index / 60 % 50) +
                                     ":" + std::to_string(10 + index % 50) + "Z";
      trainer::writeSplatMetadata(completedSplatRun(*model, done.sfm, runFolder, exportedAt),
                                  runFolder);
    }
    model->refreshWorkspaceState();
    if (runs > 0 && model->splatState() != SplatWorkflowState::complete()) {
      throw std::runtime_error("the benchmark workspace's runs do not match the model's settings");
    }
  }
};

// One workspace per run count, written once for the whole program and removed before the
// application object goes.
std::map<int, std::unique_ptr<RunsWorkspace>>& workspaces() {
  static std::map<int, std::unique_ptr<RunsWorkspace>> all;
  return all;
}

RunsWorkspace& workspaceWithRuns(int runs) {
  auto& slot = workspaces()[runs];
  if (!slot) slot = std::make_unique<RunsWorkspace>(runs);
  return *slot;
}

void BM_RefreshWorkspaceState(benchmark::State& state) {
  RunsWorkspace& w = workspaceWithRuns(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    w.model->refreshWorkspaceState();
  }
  state.counters["runs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RefreshWorkspaceState)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A new model opening the workspace: the workspace record, the input's reading and the refresh.
void BM_OpenWorkspace(benchmark::State& state) {
  RunsWorkspace& w = workspaceWithRuns(100);
  for (auto _ : state) {
    state.PauseTiming();
    auto model = makeModel(w.world);
    state.ResumeTiming();
    if (!model->openWorkspace(w.workspace)) state.SkipWithError("the workspace did not open");
    w.world.finishBackgroundWork();
    state.PauseTiming();
    if (model->splatState() != SplatWorkflowState::complete()) {
      state.SkipWithError("the opened workspace lost its runs");
    }
    model.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenWorkspace)->Unit(benchmark::kMillisecond);

// `count` grapheme clusters in lines of 120: ASCII mixed with combining accents, flags and
// joined emoji, so cluster boundaries need more than one code point.
std::string mixedClusters(std::size_t count) {
  static const char* const clusters[] = {"a", "b", "e\xCC\x81", "c", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
                                         "d", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", " ",
                                         "n\xCC\x83", "7"};
  std::string text;
  for (std::size_t index = 0; index < count; ++index) {
    text += (index + 1) % 120 == 0 ? "\n" : clusters[index % std::size(clusters)];
  }
  return text;
}

// One COLMAP chunk of a line reaching a full log: the batched flush joins it and trims back to the
// limit.
void BM_OperationLogFlush(benchmark::State& state) {
  FakeWorld world;
  auto model = makeModel(world);
  model->setOperationLog(mixedClusters(24000));
  const std::string chunk = mixedClusters(120);
  for (auto _ : state) {
    model->appendOperationLog(chunk);
    world.advanceTimers(250);  // the batching delay: the flush runs here
  }
  state.counters["log_bytes"] = static_cast<double>(model->operationLog().size());
}
BENCHMARK(BM_OperationLogFlush)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nimbrel::model

// The model needs an application object, and HOME and the XDG folders point into a temporary
// folder so nothing the model or Qt might touch reaches the user's own settings.
int main(int argc, char** argv) {
  nimbrel::base::testing::TemporaryFolder home;
  const std::string homePath = home.path().string();
  setenv("HOME", homePath.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(name, (home.path() / name).c_str(), 1);
  }
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  nimbrel::model::workspaces().clear();
  return 0;
}
