// Every program the project ships changes its environment only before its first thread: each is
// started as a user starts it, on a small real input, with the environment guard preloaded (a
// change of the environment while a second thread runs ends the program with the guard's
// message). The app is quit the way a user's quit reaches it, by SIGTERM once it listens for
// later launches, so its whole start (the OpenCL driver's set-up included) has run by then.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/base/test_support.h"
#include "app/platform/process/child_process.h"
#include "orvane/testing/synthetic_dataset.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::process::ChildProcess;
using nimbrel::process::ChildProcessExit;
using nimbrel::process::ChildProcessSpec;
using nimbrel::process::OutputStream;

struct GuardedRun {
  ChildProcessExit exit;
  std::string output;
  bool hung = false;
};

// Runs `spec` to its end with the guard preloaded. With `quitWhen`, the program is sent SIGTERM
// once it holds. The hang guard only ends a program that never ends by itself.
GuardedRun runGuarded(ChildProcessSpec spec, const std::function<bool()>& quitWhen = {}) {
  spec.environmentOverrides.emplace_back("LD_PRELOAD", ENVIRONMENT_GUARD_LIBRARY);
  // The kernels compiled once per build, also for the app, whose HOME is a new folder here.
  const char* cache = std::getenv("POCL_CACHE_DIR");
  spec.environmentOverrides.emplace_back(
      "POCL_CACHE_DIR", cache ? cache : std::string(NIMBREL_BINARY_DIR) + "/pocl-cache");
  // A program asked to quit is given a minute before it is killed: its quit on a busy machine may
  // take longer than the usual stop deadline, and how long it takes is not what is checked here.
  if (quitWhen) spec.stopDeadline = std::chrono::minutes(1);
  GuardedRun run;
  const std::unique_ptr<ChildProcess> child = ChildProcess::launch(spec);
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::thread watcher([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool quitSent = false;
    std::unique_lock lock(mutex);
    while (!ended) {
      if (!quitSent && quitWhen && quitWhen()) {
        child->terminate();
        quitSent = true;
      }
      if (std::chrono::steady_clock::now() >= giveUp) {
        run.hung = true;
        child->terminate();
        break;
      }
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  });
  const ChildProcessExit exit = child->waitForExit(
      [&run](OutputStream, std::string_view chunk) { run.output.append(chunk); });
  {
    const std::lock_guard lock(mutex);
    ended = true;
  }
  changed.notify_all();
  watcher.join();
  run.exit = exit;
  return run;
}

// A COLMAP that answers its help as COLMAP 4 does and fails every command: sfm-run starts, reads
// the help, prepares its input and runs its first command.
fs::path writeFakeColmap(const fs::path& folder) {
  const fs::path script = folder / "colmap";
  const std::string help = std::string(NIMBREL_SOURCE_DIR) + "/app/colmap/testdata/colmap-4";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "if [ \"$1\" = -h ]; then cat '" << help << "/colmap.txt'; exit 0; fi\n"
                        << "if [ \"$2\" = -h ]; then cat '" << help << "/'\"$1\".txt; exit 0; fi\n"
                        << "echo \"$1 does not run here\"; exit 1\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(ShippedPrograms, EachChangesItsEnvironmentOnlyBeforeItsFirstThread) {
  const nimbrel::base::testing::TemporaryFolder folder;
  const fs::path home = folder.path() / "home";
  const fs::path runtime = folder.path() / "runtime";
  for (const fs::path& made : {home / "tmp", runtime, folder.path() / "work"}) {
    fs::create_directories(made);
  }
  fs::permissions(runtime, fs::perms::owner_all);

  // The synthetic scene as a COLMAP dataset: the trainer's input, and its images sfm-run's.
  synthetic::Options scene;
  scene.views = 4;
  scene.width = 64;
  scene.height = 48;
  scene.focal = 60;
  scene.points = 100;
  const fs::path dataset = folder.path() / "scene";
  synthetic::writeColmapBinary(synthetic::makeScene(scene), dataset);

  const std::string formats = std::string(NIMBREL_SOURCE_DIR) + "/testdata/formats/";
  const std::vector<std::pair<std::string, std::string>> desktop = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"TMPDIR", (home / "tmp").string()},
      {"QT_QPA_PLATFORM", "xcb"}};
  // The app listens for later launches once its window is up and its quit handler in place.
  const auto appListens = [&runtime] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtime, error)) {
      if (entry.path().filename().string().starts_with("nimbrel-studio-")) return true;
    }
    return false;
  };
  const struct {
    const char* name;
    ChildProcessSpec spec;
    int status;
    std::function<bool()> quitWhen;
    // What the output must hold to show the program got as far as it should.
    std::string says;
  } cases[] = {
      {"splat-dump",
       {fs::path(NIMBREL_BIN_DIR) / "splat-dump", {formats + "scene.ply"}, {}},
       0,
       {},
       "kind: ply"},
      {"rad-convert",
       {fs::path(NIMBREL_BIN_DIR) / "rad-convert",
        {formats + "scene.ply", (folder.path() / "scene.rad").string()},
        {}},
       0,
       {},
       "progress 1.00"},
      {"splat-shot",
       {fs::path(NIMBREL_BIN_DIR) / "splat-shot",
        {formats + "view.ply", (folder.path() / "shot.png").string(), "--size", "64x48"},
        desktop},
       0,
       {},
       "Wrote "},
      {"orvane",
       {fs::path(NIMBREL_BIN_DIR) / "orvane",
        {dataset.string(), "--export-path", (folder.path() / "trained").string(),
         "--total-train-iters", "3", "--export-every", "0"},
        {}},
       0,
       {},
       "Done training"},
      // Its fake COLMAP runs no command, so it ends as failed at its first.
      {"sfm-run",
       {fs::path(NIMBREL_BIN_DIR) / "sfm-run",
        {"--colmap", writeFakeColmap(folder.path()).string(), (dataset / "images").string(),
         (folder.path() / "work").string()},
        {}},
       1,
       {},
       "feature_extractor does not run here"},
      {"nimbrel-studio",
       {fs::path(NIMBREL_BIN_DIR) / "nimbrel-studio", {}, desktop},
       0,
       appListens,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GuardedRun run = runGuarded(c.spec, c.quitWhen);
    EXPECT_FALSE(run.hung) << run.output;
    EXPECT_EQ(run.output.find("must come before the first thread"), std::string::npos) << run.output;
    EXPECT_FALSE(run.exit.endedBySignal) << "ended by signal " << run.exit.terminationStatus << "\n"
                                         << run.output;
    EXPECT_EQ(run.exit.terminationStatus, c.status) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

}  // namespace
