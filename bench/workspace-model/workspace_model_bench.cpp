// The workspace model's costs that grow with a workspace: `refreshWorkspaceState` over 0, 10, 100
// and 1,000 splat run folders, opening a workspace of 100 runs in a fresh model, switching between
// two such workspaces, changing one setting in one (alone, and ten times in a row with the reads
// queued), and the operation log's flush with its trim
// when the log already holds 24,000 grapheme clusters. The model runs on the test services (a
// temporary Documents folder, background work run on request), so the figures are the model's
// own work on the records, without threads or the user's settings. The refresh case reads the
// records in place: its time is the read's (in the app, on the read's own thread). Opening and
// switching queue the read, as the app does, and leave it out of the time, so theirs is the UI
// thread's. Each case also counts, per iteration, the model's refresh calls, its reads of the
// records, its derivations of the step states, its scans of the splat runs, and the change
// notices each section of the window refreshes on.
#include <gtest/gtest.h>  // the model's test helpers check their own steps
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QObject>

#include "app/base/test_support.h"
#include "app/model/completed_records_fixture.h"
#include "app/model/model_test_support.h"
#include "app/trainer-runner/splat_metadata.h"

namespace nimbrel::model {
namespace {

using namespace testing;

// Writes every step's records, valid for the model's current input and settings, into
// `workspace`, with `runs` splat run folders that all match them (the refresh reads each and
// keeps the newest).
void writeCompletedWorkspace(NimbrelStudioModel& model, const fs::path& workspace, int runs) {
  CompletedRecords done = completedRecords(model, workspace);
  done.write(workspace);
  for (int index = 0; index < runs; ++index) {
    const fs::path runFolder = workspace / "splats" / std::to_string(index);
    const std::string exportedAt = "2026-01-02T04:" + std::to_string(10 + index / 60 % 50) + ":" +
                                   std::to_string(10 + index % 50) + "Z";
    trainer::writeSplatMetadata(completedSplatRun(model, done.sfm, runFolder, exportedAt),
                                runFolder);
  }
}

// A workspace whose records make every step valid for the model's current input and settings,
// with `runs` matching splat run folders.
struct RunsWorkspace {
  FakeWorld world;
  std::unique_ptr<NimbrelStudioModel> model = makeModel(world);
  fs::path input = world.input("photos", records::InputKind::imageFolder);
  fs::path workspace;

  explicit RunsWorkspace(int runs) {
    workspace = openWorkspaceWithInput(*model, world, input);
    ModelTestAccess{*model}.setColmapExecutablePath(Path("/usr/bin/colmap"));
    writeCompletedWorkspace(*model, workspace, runs);
    ModelTestAccess{*model}.refreshWorkspaceState();
    if (runs > 0 && model->splatState() != SplatWorkflowState::complete()) {
      throw std::runtime_error("the benchmark workspace's runs do not match the model's settings");
    }
  }
};

// Counts the model's change notices: each section of the window redraws once for every one, so
// the count is the redraws of each section.
struct NoticeCounter {
  explicit NoticeCounter(NimbrelStudioModel& model)
      : connection(QObject::connect(&model, &NimbrelStudioModel::stateChanged,
                                    [this](StateSlices) { ++count; })) {}
  ~NoticeCounter() { QObject::disconnect(connection); }
  NoticeCounter(const NoticeCounter&) = delete;
  NoticeCounter& operator=(const NoticeCounter&) = delete;
  std::int64_t count = 0;
  QMetaObject::Connection connection;
};

// The model's work over the iterations of one benchmark, reported per iteration.
struct WorkCounts {
  StateRefreshCounts total;
  std::int64_t notices = 0;

  void add(const StateRefreshCounts& before, const StateRefreshCounts& after) {
    total.refreshRequests += after.refreshRequests - before.refreshRequests;
    total.recordReads += after.recordReads - before.recordReads;
    total.stepStateDerivations += after.stepStateDerivations - before.stepStateDerivations;
    total.splatRunScans += after.splatRunScans - before.splatRunScans;
  }
  void report(benchmark::State& state) const {
    const double iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["derivations"] = static_cast<double>(total.stepStateDerivations) / iterations;
    state.counters["record_reads"] = static_cast<double>(total.recordReads) / iterations;
    state.counters["splat_scans"] = static_cast<double>(total.splatRunScans) / iterations;
    state.counters["refresh_calls"] = static_cast<double>(total.refreshRequests) / iterations;
    state.counters["section_refreshes"] = static_cast<double>(notices) / iterations;
  }
};

// Runs the queued work as the app would: the fake input readings and every result's delivery on
// this thread, timed; the reads of the step records, which the app runs on a thread of their own,
// untimed.
void finishAsTheUiThread(FakeWorld& world, benchmark::State& state) {
  world.finishBackgroundWork();
  while (!world.background.empty()) {
    state.PauseTiming();
    std::deque<std::function<void()>> reads = std::move(world.background);
    world.background.clear();
    for (auto& read : reads) read();
    state.ResumeTiming();
    QCoreApplication::processEvents();
  }
}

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
  NoticeCounter notices(*w.model);
  WorkCounts counts;
  const StateRefreshCounts before = w.model->stateRefreshCounts();
  for (auto _ : state) {
    ModelTestAccess{*w.model}.refreshWorkspaceState();
  }
  counts.add(before, w.model->stateRefreshCounts());
  counts.notices = notices.count;
  counts.report(state);
  state.counters["runs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RefreshWorkspaceState)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A new model opening the workspace: the workspace record, the input's reading and the refresh.
void BM_OpenWorkspace(benchmark::State& state) {
  RunsWorkspace& w = workspaceWithRuns(100);
  WorkCounts counts;
  w.world.workspaceReadsQueued = true;
  for (auto _ : state) {
    state.PauseTiming();
    auto model = makeModel(w.world);
    const StateRefreshCounts before = model->stateRefreshCounts();
    auto notices = std::make_unique<NoticeCounter>(*model);
    state.ResumeTiming();
    if (!model->openWorkspace(w.workspace)) state.SkipWithError("the workspace did not open");
    finishAsTheUiThread(w.world, state);
    state.PauseTiming();
    if (model->splatState() != SplatWorkflowState::complete()) {
      state.SkipWithError("the opened workspace lost its runs");
    }
    counts.add(before, model->stateRefreshCounts());
    counts.notices += notices->count;
    notices.reset();
    model.reset();
    state.ResumeTiming();
  }
  w.world.workspaceReadsQueued = false;
  counts.report(state);
}
BENCHMARK(BM_OpenWorkspace)->Unit(benchmark::kMillisecond);

// One model going back and forth between two complete workspaces of 100 runs each (one switch
// per iteration): the old workspace's input goes, the new one's record, input and refresh come.
void BM_SwitchWorkspace(benchmark::State& state) {
  FakeWorld world;
  world.workspaceReadsQueued = true;
  auto model = makeModel(world);
  const fs::path input = world.input("photos", records::InputKind::imageFolder);
  ModelTestAccess{*model}.setColmapExecutablePath(Path("/usr/bin/colmap"));
  const fs::path garden = openWorkspaceWithInput(*model, world, input, "Garden");
  writeCompletedWorkspace(*model, garden, 100);
  const fs::path orchard = openWorkspaceWithInput(*model, world, input, "Orchard");
  writeCompletedWorkspace(*model, orchard, 100);
  while (!world.background.empty()) world.finishBackgroundWork();
  NoticeCounter notices(*model);
  WorkCounts counts;
  const StateRefreshCounts before = model->stateRefreshCounts();
  bool toGarden = true;
  for (auto _ : state) {
    if (!model->openWorkspace(toGarden ? garden : orchard)) {
      state.SkipWithError("the workspace did not open");
    }
    finishAsTheUiThread(world, state);
    toGarden = !toGarden;
  }
  if (model->splatState() != SplatWorkflowState::complete()) {
    state.SkipWithError("the switched-to workspace lost its runs");
  }
  counts.add(before, model->stateRefreshCounts());
  counts.notices = notices.count;
  counts.report(state);
}
BENCHMARK(BM_SwitchWorkspace)->Unit(benchmark::kMillisecond);

// One setting changed in a complete workspace of 100 runs (a switch the input does not use, so
// every step stays valid): its refresh and the record's save.
void BM_ChangeOneSetting(benchmark::State& state) {
  RunsWorkspace& w = workspaceWithRuns(100);
  NoticeCounter notices(*w.model);
  WorkCounts counts;
  const StateRefreshCounts before = w.model->stateRefreshCounts();
  for (auto _ : state) {
    w.model->setWorkspaceSetting(&records::WorkspaceSettings::maskPeopleIn360,
                                 !w.model->workspaceSettings().maskPeopleIn360);
  }
  ModelTestAccess{*w.model}.waitUntilWorkspaceRecordWritten();
  counts.add(before, w.model->stateRefreshCounts());
  counts.notices = notices.count;
  counts.report(state);
}
BENCHMARK(BM_ChangeOneSetting)->Unit(benchmark::kMillisecond);

// Ten changes of one setting in a row in a complete workspace of 100 runs, the reads of the
// records queued as the app does (each change asks for one; those made while one is on its way
// share the next), then the reads coming back: the UI thread's part, per burst.
void BM_ChangeSettingsInARow(benchmark::State& state) {
  RunsWorkspace& w = workspaceWithRuns(100);
  w.world.workspaceReadsQueued = true;
  auto model = makeModel(w.world);
  if (!model->openWorkspace(w.workspace)) state.SkipWithError("the workspace did not open");
  while (!w.world.background.empty()) w.world.finishBackgroundWork();
  NoticeCounter notices(*model);
  WorkCounts counts;
  const StateRefreshCounts before = model->stateRefreshCounts();
  for (auto _ : state) {
    for (int change = 0; change < 10; ++change) {
      model->setWorkspaceSetting(&records::WorkspaceSettings::maskPeopleIn360,
                                 !model->workspaceSettings().maskPeopleIn360);
    }
    finishAsTheUiThread(w.world, state);
  }
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  counts.add(before, model->stateRefreshCounts());
  counts.notices = notices.count;
  counts.report(state);
  w.world.workspaceReadsQueued = false;
}
BENCHMARK(BM_ChangeSettingsInARow)->Unit(benchmark::kMillisecond);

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
  ModelTestAccess{*model}.setOperationLog(mixedClusters(24000));
  const std::string chunk = mixedClusters(120);
  for (auto _ : state) {
    ModelTestAccess{*model}.appendOperationLog(chunk);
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
