#include "app/shell/application/nimbrel_studio_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QMessageBox>

#include "app/model/model_test_support.h"
#include "app/shell/application/window_manager.h"
#include "app/shell/main-window/alert_queue.h"
#include "app/shell/shell_test_support.h"
#include "app/tasks/work_owner.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using testing::Gate;

// Ends the test program with a message if the app's end has not returned by the give-up: a
// wait on a worker that waits for the UI thread would otherwise hang the whole test program.
class HangGuard {
 public:
  explicit HangGuard(const char* what) : what_(what), thread_([this] { watch(); }) {}
  ~HangGuard() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::minutes(2), [this] { return done_; })) return;
    std::fprintf(stderr, "Failure: %s did not return; it waits for a worker that waits for it.\n", what_);
    std::fflush(stderr);
    std::_Exit(1);
  }

  const char* what_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

// The quit of the window while a preparation works on without looking at its cancel: the
// window stops waiting at its bound and closes; the preparation then reports, which means a hop
// to the UI thread. The app's end must still return, with the preparation ended: the model and
// its mailbox go before the wait for the app's workers, so the report is let go of unrun.
TEST(NimbrelStudioAppEnd, ReturnsWhenAWorkerReportsAfterTheWindowHasClosed) {
  model::testing::FakeWorld world;
  world.backgroundOnThreads = true;  // the app's own worker threads, as in the app
  Gate started;
  Gate latch;
  std::atomic<bool> preparationEnded{false};
  world.preparation = [&](const inputprep::InputPreparationRequest& request,
                          const tasks::ProgressHandler& progress, const tasks::CancelToken&) {
    started.open();
    // Works on without looking at its cancel until the test lets it go on.
    static_cast<void>(latch.wait());
    progress("Copying images", 0.5);
    records::PreparedInput prepared;
    prepared.imageFolder = request.outputFolder / "images";
    preparationEnded = true;
    return prepared;
  };
  model::NimbrelStudioModel* appModel = nullptr;
  NimbrelStudioApp app(
      [&](const model::NimbrelStudioConfiguration& configuration) {
        auto made = std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
        appModel = made.get();
        return made;
      },
      {}, {}, nullptr, [] { return false; });
  app.launch();
  ASSERT_NE(appModel, nullptr);
  MainWindow* window = app.windows().mainWindow();
  NimbrelStudioView* view = window->studioView();

  ASSERT_TRUE(appModel->createWorkspace("Garden"));
  appModel->chooseInput(world.input("photos", records::InputKind::imageFolder));
  ASSERT_TRUE(model::testing::processEventsUntil([&] { return appModel->canExtractImages(); },
                                                 std::chrono::minutes(1)));
  appModel->startExtraction();
  ASSERT_TRUE(appModel->isAnyWorkspaceTaskRunning());
  ASSERT_TRUE(started.wait());

  bool closed = false;
  QObject::connect(window, &MainWindow::closeAccepted, [&] { closed = true; });
  window->close();
  testing::settle();
  testing::answer(view->alerts().current(), QStringLiteral("Quit"));
  // The window's bound passes with the step still running.
  world.advanceTimers(11'000);
  testing::settle();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(appModel->isAnyWorkspaceTaskRunning());

  // From here on the UI thread runs nothing but the end: the report waits for it.
  latch.open();
  {
    HangGuard guard("NimbrelStudioApp::end");
    EXPECT_TRUE(app.end(std::chrono::steady_clock::now() + std::chrono::minutes(1)).empty());
  }
  EXPECT_TRUE(preparationEnded.load());
  tasks::appWork().reopen();
}

// A preparation that blocks where no cancel reaches (a read of a stalled file): the end cancels
// it, waits only to its deadline (passed already here), names it on standard error and answers
// it, so that the process can end without it.
TEST(NimbrelStudioAppEnd, EndsAtItsDeadlineAndNamesTheJobThatStillBlocks) {
  model::testing::FakeWorld world;
  world.backgroundOnThreads = true;
  Gate started;
  Gate latch;
  std::atomic<bool> sawCancel{false};
  world.preparation = [&](const inputprep::InputPreparationRequest&, const tasks::ProgressHandler&,
                          const tasks::CancelToken& cancel) -> records::PreparedInput {
    started.open();
    static_cast<void>(latch.wait());
    sawCancel = cancel.isCancelled();
    throw tasks::CancellationError();
  };
  model::NimbrelStudioModel* appModel = nullptr;
  NimbrelStudioApp app(
      [&](const model::NimbrelStudioConfiguration& configuration) {
        auto made = std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
        appModel = made.get();
        return made;
      },
      {}, {}, nullptr, [] { return false; });
  app.launch();
  ASSERT_TRUE(appModel->createWorkspace("Garden"));
  appModel->chooseInput(world.input("photos", records::InputKind::imageFolder));
  ASSERT_TRUE(model::testing::processEventsUntil([&] { return appModel->canExtractImages(); },
                                                 std::chrono::minutes(1)));
  appModel->startExtraction();
  ASSERT_TRUE(started.wait());

  ::testing::internal::CaptureStderr();
  std::vector<std::string> stillRunning;
  {
    HangGuard guard("NimbrelStudioApp::end");
    stillRunning = app.end(std::chrono::steady_clock::now());
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::find(stillRunning.begin(), stillRunning.end(), "Prepare Images"), stillRunning.end());
  EXPECT_NE(said.find("\"Prepare Images\""), std::string::npos) << said;

  latch.open();
  EXPECT_TRUE(tasks::appWork().waitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1)).empty());
  EXPECT_TRUE(sawCancel.load());
  tasks::appWork().reopen();
}

}  // namespace
}  // namespace nimbrel::shell
