// A workspace for the step tests: images prepared by a fake preparation, the fake COLMAP as its
// executable (with COLMAP 4's help texts) and the fake trainer.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/colmap/fake_colmap.h"
#include "app/model/model_test_support.h"

namespace nimbrel::model::testing {

// A workspace with prepared images and the fake COLMAP as its executable.
struct SfMHarness {
  FakeWorld world;
  colmap::testing::ScratchFolder scratch;
  colmap::testing::FakeColmap fake{scratch};
  std::unique_ptr<NimbrelStudioModel> model;
  // The same model, also once a window's test has taken `model` over.
  NimbrelStudioModel* liveModel = nullptr;
  fs::path workspace;
  tasks::LogHandler lastLogHandler;

  // `readsQueued`: the reads of the step records wait in the queue as in the app, where they run
  // off the UI thread; otherwise the model reads in place.
  explicit SfMHarness(bool readsQueued = false) {
    world.workspaceReadsQueued = readsQueued;
    world.preparation = [](const inputprep::InputPreparationRequest& request,
                           const tasks::ProgressHandler&, const tasks::CancelToken&) {
      records::PreparedInput prepared;
      prepared.originalInputPath = request.inputPath;
      prepared.imageFolder = request.outputFolder / "images";
      fs::create_directories(prepared.imageFolder);
      for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        cv::imwrite((prepared.imageFolder / name).string(),
                    cv::Mat(16, 16, CV_8UC3, cv::Scalar(90, 120, 150)));
      }
      prepared.copiedImageCount = 3;
      return prepared;
    };
    fake.registered({"a.jpg", "b.jpg", "c.jpg"});
    model = std::make_unique<NimbrelStudioModel>(NimbrelStudioConfiguration{}, services());
    liveModel = model.get();
    fs::path folder = world.input("photos", records::InputKind::imageFolder);
    workspace = openWorkspaceWithInput(*model, world, folder);
    ModelTestAccess{*model}.setColmapExecutablePath(fake.executable());
    // Queued reads of the records come back first: nothing starts while a workspace is read.
    drain();
    model->startExtraction();
    drain();
  }

  ModelServices services() {
    ModelServices s = world.services();
    s.orvaneExecutable = fs::path(FAKE_ORVANE_PATH);
    s.makeColmapRunner = [this](colmap::ColmapSfMRunnerSettings settings, tasks::LogHandler log,
                                tasks::ProcessIdentifierHandler pid, tasks::CancelToken cancel) {
      lastLogHandler = log;
      return std::make_shared<colmap::ColmapSfMRunner>(std::move(settings), std::move(log),
                                                       std::move(pid), std::move(cancel),
                                                       colmap::testing::fixtureCatalog("4"));
    };
    return s;
  }

  // Work is queued, or a chain's next step waits behind what was posted to the UI thread.
  bool busy() const {
    return !world.background.empty() || ModelTestAccess{*liveModel}.isChainHandingOn();
  }
  // Runs queued work and delivers its results until nothing more is queued, a chain's next step
  // included.
  void drain() {
    while (busy()) world.finishBackgroundWork();
  }
  // Prepared images and all three SfM steps done.
  void completeSfM() {
    model->runSfM();
    drain();
  }
  // Runs queued work until the given step is the one running and its COLMAP work is queued.
  void runUntil(SfMStepKind step) {
    while (model->runningSfMStep() != step && busy()) {
      world.finishBackgroundWork();
    }
  }
  bool ran(const std::string& command) const {
    auto commands = fake.commands();
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }
};


}  // namespace nimbrel::model::testing
