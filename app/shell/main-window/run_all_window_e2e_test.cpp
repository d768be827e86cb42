// The main window driven as a user would, through the real model, the installed COLMAP and the
// trainer built in this tree: a folder of the generated scene's views chosen in the input card,
// "Run All" pressed, and the sections followed through their states to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QToolButton>
#include <QPushButton>

#include "app/base/test_support.h"
#include "app/model/model_services.h"
#include "app/model/model_test_support.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/shell/updater/app_update_controller.h"
#include "app/shell/pickers/input_picker_card.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/sheets/about_sheet.h"
#include "app/shell/main-window/nimbrel_studio_view.h"
#include "app/shell/sections/prepare_images_section.h"
#include "app/shell/sections/splat_generation_section.h"
#include "app/shell/sections/reconstruction_section.h"
#include "app/shell/main-window/run_all_row.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/sections/step_header.h"
#include "app/shell/application/window_manager.h"
#include "orvane/testing/synthetic_dataset.h"

namespace nimbrel::shell {
namespace {

using records::WorkspaceSettings;

namespace fs = std::filesystem;
using model::testing::processEventsUntil;
using Case = records::WorkspaceStepState::Case;
using testing::PickerLog;
using testing::settle;

// The scene's views, 6 degrees apart, as images in `root`/images; answers that folder.
fs::path writeViews(const fs::path& root, std::uint32_t views, std::uint32_t width, std::uint32_t height) {
  synthetic::Options options;
  options.views = views;
  options.width = width;
  options.height = height;
  options.focal = synthetic::Options{}.focal * width / synthetic::Options{}.width;
  options.arcDegrees = 6.0 * (views - 1);
  synthetic::writeColmapBinary(synthetic::makeScene(options), root);
  return root / "images";
}

class RunAllWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(documents);
    if (!services().locateColmap({})) GTEST_SKIP() << "COLMAP is not installed";
    windows = std::make_unique<WindowManager>(
        studioConfiguration(),
        [this](const model::NimbrelStudioConfiguration& configuration) {
          auto made = std::make_unique<model::NimbrelStudioModel>(configuration, services());
          model = made.get();
          return made;
        },
        &updates);
    windows->setFilePicker(pickers.picker());
    windows->openWindow(QStringLiteral("main"));
    main = windows->mainWindow();
    view = main->studioView();
    main->resize(1000, 820);
    settle();
  }

  // The app's own services with the user's folders in the test's temporary folder and the
  // trainer of this build.
  model::ModelServices services() {
    model::ModelServices s = model::productionModelServices();
    s.documentsFolder = [this] { return documents; };
    s.loadRecentWorkspacesData = [this] { return storedRecent; };
    s.saveRecentWorkspacesData = [this](const std::string& bytes) { storedRecent = bytes; };
    s.orvaneExecutable = fs::path(NIMBREL_BIN_DIR) / "orvane";
    return s;
  }

  QString prepareState() const { return view->prepareImagesSection()->header()->stateDot()->toolTip(); }

  base::testing::TemporaryFolder temp;
  fs::path documents = temp.path() / "Documents";
  std::optional<std::string> storedRecent;
  AppUpdateController updates{makeNullUpdater()};
  PickerLog pickers;
  std::unique_ptr<WindowManager> windows;
  model::NimbrelStudioModel* model = nullptr;
  MainWindow* main = nullptr;
  NimbrelStudioView* view = nullptr;
};

TEST_F(RunAllWindow, RunAllWalksEverySectionToTheEnd) {
  constexpr std::uint32_t views = 25;  // the fewest an image folder may hold
  const fs::path photos = writeViews(temp.path() / "scene", views, 320, 240);
  ASSERT_TRUE(model->createWorkspace("Garden"));
  settle();
  ASSERT_TRUE(view->inputCard()->isVisible());

  // The input, chosen in the input card's panel.
  view->inputCard()->tapLayer()->target()->click();
  ASSERT_EQ(pickers.requests.size(), 1u);
  EXPECT_TRUE(pickers.requests[0].chooseFilesOrFolders);
  pickers.answer(QUrl::fromLocalFile(QString::fromStdString(photos.string())));
  ASSERT_EQ(model->inputPath(), photos);
  // The analysis comes back, then the read of the workspace's records it asks for.
  ASSERT_TRUE(processEventsUntil(
                  [&] {
                    return model->inputAnalysis().isSupported && model->colmapExecutablePath() &&
                           !model->state().isReadingWorkspace;
                  },
                  std::chrono::seconds(30)))
      << model->inputAnalysis().message;
  settle();
  EXPECT_EQ(view->inputCard()->cardContent()->content().title, "images");
  QPushButton* runAll = view->runAllRow()->runAllButton();
  ASSERT_TRUE(view->runAllRow()->isVisible());
  ASSERT_TRUE(runAll->isEnabled());
  EXPECT_EQ(prepareState(), "Not Done");
  testing::saveScreenshot(main, "run-all-window-start");

  // The fewest training steps the model allows; the test stops training early, as the
  // section's "stop and export" does.
  model->setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
  // Every state each section shows on the way, in order, without repeats.
  std::vector<QString> prepareStates, sfmStates, splatStates;
  auto note = [](std::vector<QString>& states, const QString& state) {
    if (states.empty() || states.back() != state) states.push_back(state);
  };
  auto sample = [&] {
    note(prepareStates, prepareState());
    note(sfmStates, view->reconstructionSection()->sfmSection()->header()->stateDot()->toolTip());
    note(splatStates, view->splatGenerationSection()->header()->stateDot()->toolTip());
  };
  sample();
  runAll->click();
  settle();
  ASSERT_TRUE(model->isWorkspaceTaskRunning(model::WorkspaceTask::runAll)) << model->errorMessage();
  EXPECT_EQ(runAll->text(), "Running All");
  EXPECT_FALSE(runAll->isEnabled());
  // The settings sheet, opened while the chain runs, stays open to its end.
  main->findChild<QToolButton*>(QStringLiteral("settingsButton"))->click();
  settle();
  ASSERT_NE(view->aboutSheet(), nullptr);
  QCheckBox* superUser = view->aboutSheet()->superUserSwitch();
  EXPECT_FALSE(superUser->isEnabled());
  // The input cannot be cleared silently while the chain runs.
  EXPECT_TRUE(view->inputCard()->clearButton()->isVisible());

  constexpr std::int64_t trainedSteps = 20;
  bool screenshotWhileTraining = false;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        sample();
        if (!screenshotWhileTraining && model->splatCurrentIteration() > 0) {
          screenshotWhileTraining = true;
          testing::saveScreenshot(main, "run-all-window-training");
        }
        return !model->isWorkspaceTaskRunning(model::WorkspaceTask::runAll) || model->splatCurrentIteration() >= trainedSteps;
      },
      std::chrono::minutes(4)));
  ASSERT_TRUE(model->isWorkspaceTaskRunning(model::WorkspaceTask::conversion)) << model->errorMessage();
  // "Stop & Export" in the Splat Generation sub-section ends training early with a result.
  SplatGenerationSection* splats = view->splatGenerationSection();
  view->setShowingSplatDetails(true);
  settle();
  QPushButton* stop = splats->stopAndExportButton();
  ASSERT_TRUE(stop->isVisible());
  ASSERT_TRUE(stop->isEnabled());
  stop->click();
  settle();
  if (model->isWorkspaceTaskRunning(model::WorkspaceTask::runAll)) {
    EXPECT_EQ(stop->text(), "Stopping");
    EXPECT_FALSE(stop->isEnabled());
  }
  ASSERT_TRUE(processEventsUntil(
      [&] {
        sample();
        return !model->isWorkspaceTaskRunning(model::WorkspaceTask::runAll);
      },
      std::chrono::minutes(2)));
  settle();
  sample();

  EXPECT_FALSE(model->isShowingError()) << model->errorMessage();
  // Each section went from not done through running to its end.
  EXPECT_EQ(prepareStates, (std::vector<QString>{"Not Done", "Running", "Ready"}));
  EXPECT_EQ(sfmStates.front(), "Not Done");
  EXPECT_NE(std::find(sfmStates.begin(), sfmStates.end(), "Running"), sfmStates.end());
  EXPECT_EQ(sfmStates.back(), "Ready");
  EXPECT_EQ(splatStates, (std::vector<QString>{"Not Done", "Running", "Complete"}));

  // The end: the images counted, every step done, nothing left for Run All.
  PrepareImagesSection* prepare = view->prepareImagesSection();
  EXPECT_TRUE(prepare->countLabel()->isVisible());
  EXPECT_EQ(prepare->countLabel()->text(), QString::number(views) + " images");
  EXPECT_FALSE(prepare->extractButton()->isVisible());
  EXPECT_EQ(model->extractionState().state, Case::valid);
  EXPECT_EQ(model->sfmState().state, Case::valid);
  EXPECT_EQ(model->splatState().state, model::SplatWorkflowState::Case::complete);
  EXPECT_EQ(runAll->text(), "Run All");
  EXPECT_FALSE(runAll->isEnabled());
  // The sheet's switch may be used again once the chain has ended.
  ASSERT_NE(view->aboutSheet(), nullptr);
  EXPECT_TRUE(superUser->isEnabled());
  testing::saveScreenshot(view->aboutSheet(), "run-all-window-end-settings-sheet");
  view->aboutSheet()->findChild<QToolButton*>(QStringLiteral("closeSettings"))->click();
  settle();
  const fs::path end = testing::saveScreenshot(main, "run-all-window-end");
  EXPECT_TRUE(fs::exists(end));

  // The result's View opens its RAD file in a splat viewer window.
  const std::optional<fs::path> rad = model->splatRadFile();
  ASSERT_TRUE(rad);
  EXPECT_TRUE(fs::exists(*rad));
  std::vector<QUrl> viewers;
  windows->setViewerFactory(QString::fromLatin1(splatViewerIdentifier), [&](const QUrl& url) {
    viewers.push_back(url);
    return new QWidget;
  });
  ASSERT_TRUE(splats->viewButton()->isVisible());
  splats->viewButton()->click();
  settle();
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(fs::path(viewers[0].toLocalFile().toStdString()), fs::weakly_canonical(*rad));
}

}  // namespace
}  // namespace nimbrel::shell
