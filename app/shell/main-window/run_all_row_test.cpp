/*
 * Tests the row against a real model on fake services, checking which text shows, when the button
 * is enabled and how it follows a run. Background work waits until a test finishes it, so the
 * usual order is to choose an input, call finishBackgroundWork, call settle, and only then read
 * the widgets. Most expectations are compared with the model's own answers as well as with literal
 * values, so the row and the model cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>

#include "app/model/completed_records_fixture.h"
#include "app/model/model_test_support.h"
#include "app/trainer-runner/splat_metadata.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/main-window/run_all_row.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

using model::testing::FakeWorld;
using records::InputKind;
namespace fs = std::filesystem;
using records::WorkspaceSettings;
using testing::settle;

// Written as numbers and not taken from the style header, so a changed systemOrange fails here.
const QColor orange(255, 149, 0);

// Holds the world, the model and the row in that order, because each refers to the one before it
// and members are destroyed in reverse. The row is built before the workspace is created, so the
// tests also depend on the row hearing about later changes.
struct RowHarness {
  FakeWorld world;
  std::unique_ptr<model::NimbrelStudioModel> model;
  std::unique_ptr<RunAllRow> row;

  explicit RowHarness(bool colmapFound = true) {
    // Set before the model looks for the executable below; left unset, the model finds none and
    // Run All stays off.
    if (colmapFound) world.locatedColmap = world.temp.path() / "colmap";
    model = std::make_unique<model::NimbrelStudioModel>(studioConfiguration(), world.services());
    model->refreshColmapExecutableIfIdle();
    world.finishBackgroundWork();
    row = std::make_unique<RunAllRow>(*model);
    row->show();
    EXPECT_TRUE(model->createWorkspace("Garden"));
  }
  ~RowHarness() { row.reset(); }
  void chooseInput(InputKind kind, bool supported = true) {
    model->chooseInput(world.input("input", kind, false, supported));
    world.finishBackgroundWork();
    settle();
  }
  // A hidden label counts as no text. isVisible also needs the row itself to be shown, which the
  // constructor takes care of.
  QString text() const { return row->textLabel()->isVisible() ? row->textLabel()->text() : QString(); }
};

// A second copy of the wording, so that a change of the row's text has to be made on purpose in
// both places.
const QString advice = QStringLiteral(
    "For now, multi camera input is not supported in local processing, so ensure all images are from the same "
    "single camera.\nEnsure at least 80% overlap between images for best results.");

TEST(InputKindAdvice, OnlyAnImageFolderGetsTheTwoLineAdvice) {
  // Pins the copy above as well; the line break counts as one character.
  EXPECT_EQ(advice.size(), 180);
  // Walks the whole list of kinds, so a kind added to it is expected to have no advice.
  for (InputKind kind : records::allInputKinds) {
    const auto text = inputKindAdvice(kind);
    if (kind == InputKind::imageFolder) {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, advice);
    } else {
      EXPECT_FALSE(text.has_value()) << static_cast<int>(kind);
    }
  }
}

// Each case starts from a new harness, so no text or setting carries over from the one before.
// When showsAdvice and showsPrompt are both false, the row's text has to be hidden.
TEST(RunAllRow, TextPrecedenceAndEnablingFollowTheInput) {
  struct Case {
    const char* name;
    InputKind kind;
    bool supported;
    bool colmap;
    bool cloud;
    bool showsAdvice;
    bool showsPrompt;  // the model's prompt, in orange
    bool enabled;
  };
  // The second case shows that the kind alone brings the advice, while the lack of support only
  // turns the button off. The mixed folder is unsupported without being of the kind
  // InputKind::unsupported, so inputStatusLabel gives none and the prompt appears.
  const std::vector<Case> cases{
      {"image folder", InputKind::imageFolder, true, true, false, true, false, true},
      {"unsupported image folder keeps the advice", InputKind::imageFolder, false, true, false, true, false, false},
      {"supported video", InputKind::standardVideo, true, true, false, false, false, true},
      {"unsupported input", InputKind::mixedFolder, false, true, false, false, true, false},
      {"no COLMAP", InputKind::standardVideo, true, false, false, false, false, false},
      {"cloud mode", InputKind::standardVideo, true, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowHarness h(c.colmap);
    h.chooseInput(c.kind, c.supported);
    // Switched after the input is in place, so a row that listened only to input changes would
    // still be enabled.
    if (c.cloud) {
      h.model->setWorkspaceSetting(&WorkspaceSettings::reconstructionMode,
                                   records::ReconstructionMode::cloud);
      settle();
    }
    if (c.showsAdvice) {
      EXPECT_EQ(h.text(), advice);
    } else if (c.showsPrompt) {
      EXPECT_EQ(h.text(), QString::fromStdString(h.model->workspacePromptText()));
      EXPECT_FALSE(h.text().isEmpty());
      // The prompt's colour is checked through the function that refresh itself uses, with the
      // row's own palette.
      EXPECT_EQ(inputStatusColor(*h.model, h.row->palette()), orange);
      EXPECT_FALSE(inputStatusLabel(*h.model).has_value());
    } else {
      EXPECT_EQ(h.text(), QString());
      // The label must hold a value here, even when the duration text is empty, because an empty
      // optional equals no string.
      EXPECT_EQ(inputStatusLabel(*h.model), QString::fromStdString(h.model->inputVideoDurationText()));
    }
    EXPECT_EQ(h.row->runAllButton()->isEnabled(), c.enabled);
    // The table gives the expected value and the model has to agree with it, so a wrong button is
    // told apart from a wrong model.
    EXPECT_EQ(h.row->runAllButton()->isEnabled(), h.model->canRunAllSteps());
  }
}

// What the analysis found wrong with the files (an image no reader opens, a video that does not
// open) is named on the input card, in the warning colour, and Run All stays off.
TEST(RunAllRow, AnInputTheAnalysisRefusedIsNamedOnTheCardAndRunAllIsOff) {
  // Both messages have a dot inside a file name, so a cut at the first dot would give "x." or
  // "Could not open cut2k.". The right cuts end at "as an image." and at "processing input).".
  const std::string messages[] = {
      "x.jpg cannot be opened as an image. Remove it from the input folder or replace it with a "
      "readable photo, then choose the folder again.",
      "Could not open cut2k.mp4 (Invalid data found when processing input). Choose another video."};
  for (const std::string& message : messages) {
    RowHarness h;
    const fs::path input = h.world.input("input", InputKind::imageFolder);
    // Filed under the path that world.input returned, so the choice below gets this refusal as its
    // analysis.
    h.world.analyses[input.string()] = records::InputAnalysis{InputKind::unsupported, false, false, message};
    h.model->chooseInput(input);
    h.world.finishBackgroundWork();
    settle();
    // The first sentence, which names the file; the section below gives the whole advice.
    EXPECT_EQ(inputStatusLabel(*h.model), QString::fromStdString(message.substr(0, message.find(". ") + 1)));
    EXPECT_EQ(inputStatusColor(*h.model, h.row->palette()), orange);
    EXPECT_FALSE(h.row->runAllButton()->isEnabled());
    EXPECT_FALSE(h.model->canExtractImages());
  }
}

TEST(RunAllRow, TheButtonRunsEveryStepAndReadsRunningAllUntilTheChainEnds) {
  RowHarness h;
  h.chooseInput(InputKind::standardVideo);
  ASSERT_TRUE(h.row->runAllButton()->isEnabled());
  EXPECT_EQ(h.row->runAllButton()->text(), QStringLiteral("Run All"));
  h.row->runAllButton()->click();
  settle();
  ASSERT_TRUE(h.model->isWorkspaceTaskRunning(model::WorkspaceTask::runAll));
  EXPECT_EQ(h.row->runAllButton()->text(), QStringLiteral("Running All"));
  EXPECT_FALSE(h.row->runAllButton()->isEnabled());
  // A press while disabled (or a direct call) starts nothing more and raises no refusal.
  startRunAll(*h.model);
  // startRunAll asks canRunAllSteps first, so the request that could raise an error is not made.
  EXPECT_FALSE(h.model->isShowingError());

  h.model->cancelAllTasks();
  // Cancelling takes effect only as background work and timers move on. Five rounds of 200 bound
  // the wait, so a chain that does not end fails at the assertion below and does not hang the
  // test.
  for (int i = 0; i < 5 && h.model->isAnyWorkspaceTaskRunning(); ++i) {
    h.world.finishBackgroundWork();
    h.world.advanceTimers(200);
    settle();
  }
  ASSERT_FALSE(h.model->isWorkspaceTaskRunning(model::WorkspaceTask::runAll));
  EXPECT_EQ(h.row->runAllButton()->text(), QStringLiteral("Run All"));
}

TEST(RunAllRow, NothingLeftToRunWhenEveryStepIsDone) {
  RowHarness h;
  h.chooseInput(InputKind::imageFolder);
  // Enabled first, so the disabled button at the end is the effect of the finished records.
  ASSERT_TRUE(h.row->runAllButton()->isEnabled());
  const std::filesystem::path workspace = *h.model->outputFolder();
  model::testing::CompletedRecords done = model::testing::completedRecords(*h.model, workspace);
  done.write(workspace);
  // Built from the same reconstruction record that was just written, so the splat run belongs to
  // the state the model will read.
  const trainer::SplatMetadata run =
      model::testing::completedSplatRun(*h.model, done.sfm, workspace / "splats/0", "2026-01-02T04:00:00Z");
  trainer::writeSplatMetadata(run, run.summary.splatFolder);
  // The records were written straight to the folder without going through the model, so it has to
  // be told to read them.
  model::ModelTestAccess{*h.model}.refreshWorkspaceState();
  settle();
  // Checked before the button, which could also be disabled for other reasons.
  ASSERT_EQ(h.model->splatState().state, model::SplatWorkflowState::Case::complete);
  EXPECT_FALSE(h.model->canRunAllSteps());
  EXPECT_FALSE(h.row->runAllButton()->isEnabled());
  EXPECT_EQ(h.row->runAllButton()->text(), QStringLiteral("Run All"));
}


// In the app the records are read on a worker: the read that the input's analysis asks for comes
// back after it, with the states the window already shows. Run All follows the read's end all
// the same.
TEST(RunAllRow, RunAllFollowsTheEndOfTheWorkspacesRead) {
  // Set up by hand and not with RowHarness, so that workspace reads are queued before the model
  // takes its services.
  FakeWorld world;
  world.workspaceReadsQueued = true;
  world.locatedColmap = world.temp.path() / "colmap";
  auto model = std::make_unique<model::NimbrelStudioModel>(studioConfiguration(), world.services());
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  RunAllRow row(*model);
  row.show();
  ASSERT_TRUE(model->createWorkspace("Garden"));
  model->chooseInput(world.input("photos", InputKind::imageFolder));
  // The analysis comes back; the read it asks for is on its way.
  world.finishBackgroundWork();
  settle();
  ASSERT_TRUE(model->inputAnalysis().isSupported);
  ASSERT_TRUE(model->state().isReadingWorkspace);
  // The remaining read is still in the queue. The loop further down repeats until the queue is
  // empty, because finishing one job can queue another, as the analysis did here.
  ASSERT_FALSE(world.background.empty());
  // The input is already supported at this point, so the unfinished read is what keeps the button
  // off.
  EXPECT_FALSE(row.runAllButton()->isEnabled());
  while (!world.background.empty()) world.finishBackgroundWork();
  settle();
  ASSERT_FALSE(model->state().isReadingWorkspace);
  ASSERT_TRUE(model->canRunAllSteps());
  EXPECT_TRUE(row.runAllButton()->isEnabled());
}

}  // namespace
}  // namespace nimbrel::shell
