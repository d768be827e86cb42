// Test helpers of the model: injected services whose answers each test chooses, background work
// that runs only when a test says so, and small record fixtures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "app/base/test_support.h"
#include "app/colmap/colmap_log_folder.h"
#include "app/model/model_test_access.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/platform/process/child_process.h"
#include "app/tasks/work_owner.h"

namespace nimbrel::model::testing {

namespace fs = std::filesystem;

// A timer of the fake clock: it fires when `advanceTimers` passes its due time.
struct FakeTimer {
  std::int64_t dueMs = 0;
  std::int64_t intervalMs = 0;
  bool repeating = false;
  bool active = true;
  std::function<void()> tick;
};

struct FakeWorld {
  base::testing::TemporaryFolder temp;
  fs::path documents = temp.path() / "Documents";
  std::optional<std::string> storedRecent;
  std::map<std::string, records::InputAnalysis> analyses;
  std::map<std::string, double> durations;
  std::optional<std::int64_t> imageFolderMaximum = 4000;
  // The cancels the input's readings were handed, in the order they ran.
  std::vector<tasks::CancelToken> readingCancels;
  std::deque<std::function<void()>> background;
  // Set: background work runs on the app's worker threads, as in the app (for tests whose steps wait
  // for real child processes); unset: it waits in `background` until the test runs it.
  bool backgroundOnThreads = false;
  // Set: the reads of a workspace's step records wait in `background` too, as in the app they
  // run off the UI thread; unset: the model reads in place.
  bool workspaceReadsQueued = false;
  std::int64_t now = 1700000000;
  int sleepHolds = 0;
  std::int64_t clockMs = 0;
  // What the fake preparation does; by default it writes two images and reports half way.
  std::function<records::PreparedInput(const inputprep::InputPreparationRequest&,
                                       const tasks::ProgressHandler&, const tasks::CancelToken&)>
      preparation = [](const inputprep::InputPreparationRequest& request,
                       const tasks::ProgressHandler& progress, const tasks::CancelToken& cancel) {
        progress("Copying images", 0.5);
        cancel.throwIfCancelled();
        records::PreparedInput prepared;
        prepared.imageFolder = request.outputFolder / "images";
        fs::create_directories(prepared.imageFolder);
        base::testing::writeText(prepared.imageFolder / "a.jpg", "jpeg");
        base::testing::writeText(prepared.imageFolder / "b.jpg", "jpeg");
        prepared.copiedImageCount = 2;
        return prepared;
      };
  std::optional<fs::path> locatedColmap;
  // What each found COLMAP answers when asked what it offers (absent: cannot be asked).
  std::map<fs::path, colmap::ColmapCapabilities> colmapCapabilitiesAt;
  std::uint64_t physicalMemory = 17179869184ull;
  std::map<std::int64_t, std::uint64_t> residentBytes;
  std::vector<std::shared_ptr<FakeTimer>> timers;

  FakeWorld() { fs::create_directories(documents); }

  fs::path root() const { return documents / "Nimbrel"; }

  ModelServices services() {
    ModelServices s;
    s.nowSeconds = [this] { return now; };
    s.documentsFolder = [this] { return documents; };
    s.loadRecentWorkspacesData = [this] { return storedRecent; };
    s.saveRecentWorkspacesData = [this](const std::string& bytes) { storedRecent = bytes; };
    s.analyzeInput = [this](const fs::path& input, const tasks::CancelToken& cancel) {
      readingCancels.push_back(cancel);
      auto found = analyses.find(input.string());
      if (found != analyses.end()) {
        const bool folder = found->second.kind == records::InputKind::imageFolder;
        return inputprep::CheckedInput{found->second, folder ? imageFolderMaximum : std::nullopt};
      }
      return inputprep::CheckedInput{records::InputAnalysis{records::InputKind::unsupported, false, false,
                                                            input.filename().string() + " is not a supported input."},
                                     std::nullopt};
    };
    s.loadVideoDurationSeconds = [this](const fs::path& input, const tasks::CancelToken& cancel) -> std::optional<double> {
      readingCancels.push_back(cancel);
      auto found = durations.find(input.string());
      if (found == durations.end()) return std::nullopt;
      return found->second;
    };
    s.runInBackground = [this](tasks::Job job) {
      if (backgroundOnThreads) {
        tasks::appWork().start(std::move(job));
      } else {
        background.push_back(std::move(job.work));
      }
    };
    if (workspaceReadsQueued) {
      s.runWorkspaceRead = [this](tasks::Job job) { background.push_back(std::move(job.work)); };
    }
    s.sleepInhibitor = [this](const std::string&) {
      ++sleepHolds;
      return std::shared_ptr<void>(nullptr, [this](void*) { --sleepHolds; });
    };
    s.steadySeconds = [this] { return static_cast<double>(clockMs) / 1000.0; };
    s.prepareInput = [this](const inputprep::InputPreparationRequest& request,
                            const tasks::ProgressHandler& progress,
                            const tasks::CancelToken& cancel) {
      return preparation(request, progress, cancel);
    };
    s.runTraining = s.runInBackground;
    // The viewer runs to its end here, so a fake one's log is complete when the call returns.
    s.launchColmapViewer = [](const fs::path& executable, const std::vector<std::string>& arguments,
                              const fs::path& logFolder) -> std::optional<std::string> {
      try {
        auto child =
            process::ChildProcess::launch({executable, arguments, colmap::colmapLogEnvironment(logFolder)});
        child->waitForExit([](process::OutputStream, std::string_view) {});
      } catch (const std::exception& error) {
        return std::string(error.what());
      }
      return std::nullopt;
    };
    s.locateColmap = [this](const tasks::CancelToken&) { return locatedColmap; };
    s.probeColmapCapabilities = [this](const fs::path& executable, const tasks::CancelToken&)
        -> std::optional<colmap::ColmapCapabilities> {
      const auto found = colmapCapabilitiesAt.find(executable);
      if (found == colmapCapabilitiesAt.end()) return std::nullopt;
      return found->second;
    };
    s.physicalMemoryBytes = [this] { return physicalMemory; };
    s.processResidentBytes = [this](std::int64_t pid) -> std::optional<std::uint64_t> {
      auto found = residentBytes.find(pid);
      if (found == residentBytes.end()) return std::nullopt;
      return found->second;
    };
    s.startTimer = [this](std::chrono::milliseconds interval, bool repeating,
                          std::function<void()> tick) {
      auto timer = std::make_shared<FakeTimer>();
      timer->intervalMs = std::max<std::int64_t>(interval.count(), 1);
      timer->dueMs = clockMs + timer->intervalMs;
      timer->repeating = repeating;
      timer->tick = std::move(tick);
      timers.push_back(timer);
      return std::shared_ptr<void>(timer.get(), [timer](void*) { timer->active = false; });
    };
    return s;
  }

  // Moves the fake clock on by `ms`, firing every timer that falls due on the way, in order.
  void advanceTimers(std::int64_t ms) {
    std::int64_t end = clockMs + ms;
    for (;;) {
      std::shared_ptr<FakeTimer> next;
      for (const auto& timer : timers) {
        if (timer->active && timer->dueMs <= end && (!next || timer->dueMs < next->dueMs)) {
          next = timer;
        }
      }
      if (!next) break;
      clockMs = next->dueMs;
      if (next->repeating) {
        next->dueMs += next->intervalMs;
      } else {
        next->active = false;
      }
      auto tick = next->tick;
      tick();
    }
    clockMs = end;
    std::erase_if(timers, [](const auto& timer) { return !timer->active; });
  }
  std::size_t activeTimerCount() const {
    return static_cast<std::size_t>(
        std::count_if(timers.begin(), timers.end(), [](const auto& timer) { return timer->active; }));
  }

  // Runs the queued background readings in order, then delivers their results.
  void finishBackgroundWork() {
    runBackgroundWorkOnly();
    QCoreApplication::processEvents();
  }
  // Runs the queued background work to its end, as the worker threads would, but leaves what it
  // posts to the UI thread undelivered.
  void runBackgroundWorkOnly() {
    while (!background.empty()) {
      auto work = std::move(background.front());
      background.pop_front();
      work();
    }
  }
  // Runs only the reading queued at `index` (0 the oldest) and delivers its result.
  void finishBackgroundWorkAt(std::size_t index) {
    auto work = std::move(background.at(index));
    background.erase(background.begin() + static_cast<std::ptrdiff_t>(index));
    work();
    QCoreApplication::processEvents();
  }

  // An input the fake analysis knows, created on disk (a folder or a file).
  fs::path input(const std::string& name, records::InputKind kind, bool spherical = false,
                 bool supported = true) {
    fs::path path = temp.path() / "inputs" / name;
    fs::create_directories(path.parent_path());
    if (kind == records::InputKind::imageFolder || kind == records::InputKind::mixedFolder ||
        kind == records::InputKind::preparedSphericalFolder) {
      fs::create_directories(path);
    } else {
      base::testing::writeText(path, "video");
    }
    analyses[path.string()] = records::InputAnalysis{kind, spherical, supported, "Input ok"};
    return path;
  }
};

// Runs this thread's events until `done()` holds or `timeout` has passed; whether it holds.
// For work on real threads and processes, whose results reach the test only as events.
inline bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(10), &loop, [&loop] { loop.quit(); });
    loop.exec();
  }
  return true;
}

inline std::unique_ptr<NimbrelStudioModel> makeModel(FakeWorld& world) {
  return std::make_unique<NimbrelStudioModel>(NimbrelStudioConfiguration{}, world.services());
}

// A model with a created workspace and a chosen, analysed input.
inline fs::path openWorkspaceWithInput(NimbrelStudioModel& model, FakeWorld& world,
                                       const fs::path& input, const std::string& name = "Garden") {
  EXPECT_TRUE(model.createWorkspace(name));
  model.chooseInput(input);
  world.finishBackgroundWork();
  return *model.outputFolder();
}

}  // namespace nimbrel::model::testing
