/*
 * Drives the section through a harness that supplies the model, the window's flags and an SfM run
 * the tests advance by hand. A typical test starts a run, halts it at a step with runUntil or lets
 * it finish with drain, calls settle so that pending redraws happen, and then reads the widgets.
 * Where a state is awkward to reach by running, ModelTestAccess writes it into the model directly.
 * Changing a window flag is no change of the model, so those tests call refresh() themselves.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "app/shell/sections/colmap_log_panel.h"
#include "app/shell/sections/reconstruction_test_harness.h"
#include "app/shell/sections/result_statistics.h"
#include "app/shell/sections/sfm_section.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {
namespace {

using records::SfMStepKind;
using records::WorkspaceStepState;
using testing::ReconstructionHarness;
using testing::settle;
using model::ModelTestAccess;

// The table covers the absent state and each state the symbol switch names, so a change of one
// mapping fails on its own line.
TEST(SfMStepRows, TitlesAndActionSymbolsByState) {
  EXPECT_EQ(sfmStepTitle(SfMStepKind::features), "Feature Extraction");
  EXPECT_EQ(sfmStepTitle(SfMStepKind::matching), "Feature Matching");
  EXPECT_EQ(sfmStepTitle(SfMStepKind::sparseModel), "Sparse Model");
  const struct {
    std::optional<WorkspaceStepState> state;
    const char* symbol;
  } cases[] = {{std::nullopt, "play.fill"},
               {WorkspaceStepState::missing(), "play.fill"},
               {WorkspaceStepState::valid(), "arrow.clockwise"},
               {WorkspaceStepState::stale(), "arrow.clockwise"},
               {WorkspaceStepState::running(), "circle.dotted"},
               {WorkspaceStepState::failed("x"), "arrow.triangle.2.circlepath"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sfmStepActionSymbol(c.state), c.symbol);
    // Comparing the strings alone would pass a name that is wrong in both the table and the code;
    // this lookup shows that the symbol can be drawn.
    EXPECT_TRUE(hasSymbol(c.symbol)) << c.symbol;
  }
}

// One harness passes through four stages whose order matters: collapsed, expanded with nothing
// made, run to the end, and collapsed again. The last two need the log and the summary that the
// run leaves behind.
TEST(SfMSection, CollapsedShowsOnlyTheHeaderExpandedShowsWhatExists) {
  ReconstructionHarness h;
  SfMSection* sfm = h.sfmSection();
  CollapsibleWorkflowHeader* header = sfm->header();
  EXPECT_EQ(header->titleLabel()->text(), "Structure-from-Motion");
  EXPECT_EQ(header->metadataBadge()->text(), "COLMAP");
  EXPECT_FALSE(h.shown(header->warningBadge()));
  EXPECT_EQ(header->stateDot()->toolTip(), "Not Done");
  EXPECT_TRUE(header->runOrCancelButton()->isEnabled());
  EXPECT_EQ(header->runOrCancelButton()->toolTip(), "Run SFM");
  EXPECT_FALSE(h.shown(sfm->details()));

  // Expanded, with an empty log and no summary: only the three rows.
  h.expandSfM();
  EXPECT_TRUE(h.shown(sfm->details()));
  for (SfMStepKind kind : records::allSfMStepKinds) EXPECT_TRUE(h.shown(sfm->stepRow(kind)));
  EXPECT_FALSE(h.shown(sfm->logPanel()));
  EXPECT_FALSE(h.shown(sfm->summaryStats()));

  // The run button shows the details first.
  h.showingDetails = false;
  // Without this call the section would still be drawn expanded when the button is clicked.
  sfm->refresh();
  header->runOrCancelButton()->click();
  // Checked before the run is drained, which shows that the click itself opens the details and not
  // the run's end.
  EXPECT_TRUE(h.showingDetails);
  h.sfm.drain();
  settle();
  EXPECT_EQ(header->stateDot()->toolTip(), "Ready");
  // Valid: the header's run is off, the rows still rebuild.
  EXPECT_FALSE(header->runOrCancelButton()->isEnabled());
  for (SfMStepKind kind : records::allSfMStepKinds) {
    SfMStepRow* row = sfm->stepRow(kind);
    EXPECT_EQ(row->stateDot()->toolTip(), "Ready");
    EXPECT_EQ(row->actionButton()->text(), "Rebuild");
    EXPECT_TRUE(row->actionButton()->isEnabled());
    // The bar counts in thousandths, so 1000 is a finished step and a fraction of 0.4 would read
    // 400.
    EXPECT_EQ(row->progressBar()->value(), 1000);
  }
  EXPECT_TRUE(h.shown(sfm->logPanel()));
  EXPECT_TRUE(h.shown(sfm->summaryStats()));
  testing::saveScreenshot(h.section.get(), "reconstruction-section-sfm-ready");

  // Collapsed again: only the header, whatever the log and summary hold.
  h.showingDetails = false;
  // The log and the summary exist by now, so what hides them here can only be the collapsed
  // details widget around them.
  sfm->refresh();
  EXPECT_FALSE(h.shown(sfm->details()));
}

// Collapsed while a step runs, the header names the step and how far it is, the percentage read
// from the same value as its bar; expanded, the rows show it instead.
TEST(SfMSection, CollapsedWhileRunningShowsTheRunningStepAndItsProgress) {
  // The run is started through the model and not with the header's button, because that click
  // would expand the details and hide the very labels under test.
  ReconstructionHarness h;
  SfMSection* sfm = h.sfmSection();
  CollapsibleWorkflowHeader* header = sfm->header();
  EXPECT_FALSE(h.shown(header->collapsedStatusLabel()));
  h.model().runSfM();
  h.sfm.runUntil(SfMStepKind::matching);
  // The reports below are for the matching step; if another step were running, the header would
  // name that one and each later check would fail for the wrong reason.
  ASSERT_EQ(h.model().runningSfMStep(), std::optional(SfMStepKind::matching));
  // The fractions are picked so that rounding twice would show. 0.9549 gives a bar of 955 and 95%;
  // a percentage worked out from the rounded bar would be 95.5 and could read 96%. In the same way
  // 0.4246 gives 425 on the bar but 42% in the text.
  const struct {
    double fraction;
    const char* text;
    int bar;
  } reports[] = {{0.1, "Feature Matching \u00B7 10%", 100},
                 {0.4246, "Feature Matching \u00B7 42%", 425},
                 {0.9549, "Feature Matching \u00B7 95%", 955}};
  for (const auto& r : reports) {
    ModelTestAccess{h.model()}.applySfMStepProgress(SfMStepKind::matching, r.fraction, "COLMAP matching 3 images", 0);
    sfm->refresh();
    settle();
    // Asserted, since the text and bar checks below mean little for a label that is not on screen.
    ASSERT_TRUE(h.shown(header->collapsedStatusLabel()));
    EXPECT_TRUE(h.shown(header->collapsedProgressBar()));
    EXPECT_EQ(header->collapsedStatusLabel()->text(), QString::fromUtf8(r.text));
    EXPECT_EQ(header->collapsedProgressBar()->value(), r.bar);
  }
  h.section->resize(560, h.section->sizeHint().height());
  h.section->show();
  settle();
  testing::saveScreenshot(h.section.get(), "reconstruction-section-sfm-collapsed-running");

  h.expandSfM();
  EXPECT_FALSE(h.shown(header->collapsedStatusLabel()));
  EXPECT_FALSE(h.shown(header->collapsedProgressBar()));
  // The row has the last reported value, 0.9549 as 955, so expanding moves the display without
  // losing progress.
  EXPECT_EQ(sfm->stepRow(SfMStepKind::matching)->progressBar()->value(), 955);

  // Collapsed before the run ends, so that the missing label at the end is owed to the finished
  // run and not to expanded details.
  h.showingDetails = false;
  h.sfm.drain();
  settle();
  sfm->refresh();
  EXPECT_FALSE(h.model().runningSfMStep());
  EXPECT_FALSE(h.shown(header->collapsedStatusLabel()));
}

// The sparse model's row while the global mapper's model is set aside and the incremental mapper
// works, and after: the row itself says why, not only the log and the summary record.
TEST(SfMSection, TheSparseModelRowNamesItsPhaseAndTheIncrementalFallback) {
  ReconstructionHarness h;
  // The fake is set before the run starts, since the note checked at the end comes from what that
  // run records in its summary.
  h.sfm.fake.set("nopoints-global_mapper");
  SfMSection* sfm = h.sfmSection();
  h.expandSfM();
  h.section->resize(560, 900);
  h.section->show();
  SfMStepRow* row = sfm->stepRow(SfMStepKind::sparseModel);
  // Before any run there is neither a running phase nor a summary note, so the line stays hidden.
  EXPECT_FALSE(h.shown(row->statusLabel()));
  h.model().runSfM();
  h.sfm.runUntil(SfMStepKind::sparseModel);
  ASSERT_EQ(h.model().runningSfMStep(), std::optional(SfMStepKind::sparseModel));
  const char* phases[] = {
      "COLMAP global mapping sparse model",
      "Global mapper made no 3D points; incremental mapper reconstructing sparse model"};
  // The two reports carry 0.1 and then 0.5, so progress goes forward while the phase text changes
  // and the row has to follow the newer text.
  double fraction = 0.1;
  for (const char* phase : phases) {
    ModelTestAccess{h.model()}.applySfMStepProgress(SfMStepKind::sparseModel, fraction, phase, 0);
    fraction += 0.4;
    sfm->refresh();
    settle();
    EXPECT_TRUE(h.shown(row->statusLabel()));
    EXPECT_EQ(row->statusLabel()->text(), QString::fromUtf8(phase));
  }
  testing::saveScreenshot(h.section.get(), "reconstruction-section-sfm-fallback-running");

  h.sfm.drain();
  settle();
  sfm->refresh();
  settle();
  // The note is shown only for a valid sparse model. Asserting the state first keeps a failed run
  // from looking like a missing note.
  ASSERT_EQ(h.model().sfmStepStates().at(SfMStepKind::sparseModel).state, WorkspaceStepState::Case::valid);
  EXPECT_TRUE(h.shown(row->statusLabel()));
  // With the step over, the text comes from the summary's fallback note and no longer from the
  // status messages that the loop above supplied.
  EXPECT_EQ(row->statusLabel()->text(),
            "COLMAP's global mapper registered 3 images but made no 3D points, so Nimbrel Studio made "
            "the model with the incremental mapper.");
  // The other rows say nothing more than their state once done.
  EXPECT_FALSE(h.shown(sfm->stepRow(SfMStepKind::matching)->statusLabel()));
  testing::saveScreenshot(h.section.get(), "reconstruction-section-sfm-fallback-done");
}

// Only the features step gets an entry in both maps, so the matching row has to be built wholly
// from the fallbacks: missing for the state and 0.0 for the progress.
TEST(SfMSection, ARowWithoutAnEntryReadsNotDone) {
  ReconstructionHarness h;
  ModelTestAccess{h.model()}.setSfmStepStates({{SfMStepKind::features, WorkspaceStepState::failed("broken")}});
  ModelTestAccess{h.model()}.setSfmStepProgress({{SfMStepKind::features, 0.4}});
  h.expandSfM();
  SfMStepRow* features = h.sfmSection()->stepRow(SfMStepKind::features);
  EXPECT_EQ(features->stateDot()->toolTip(), "Failed");
  EXPECT_EQ(features->stateDot()->color(), systemRed);
  EXPECT_EQ(features->actionButton()->text(), "Retry");
  // A failed step keeps how far it came: 0.4 reads 400 and is not reset to zero.
  EXPECT_EQ(features->progressBar()->value(), 400);
  SfMStepRow* matching = h.sfmSection()->stepRow(SfMStepKind::matching);
  EXPECT_EQ(matching->titleLabel()->text(), "Feature Matching");
  EXPECT_EQ(matching->stateDot()->toolTip(), "Not Done");
  EXPECT_EQ(matching->stateDot()->color(), systemGray);
  EXPECT_EQ(matching->actionButton()->text(), "Run");
  EXPECT_EQ(matching->progressBar()->value(), 0);
  // The label and the enabled state have separate sources. The button says "Run" for the missing
  // state, yet stays off because canRunSfMStep refuses the step.
  EXPECT_FALSE(matching->actionButton()->isEnabled());
}

// Taking the executable path away has to reach three places: the badge appears, the header's run
// goes off, and so does the action of each row.
TEST(SfMSection, WithoutColmapTheBadgeOpensTheInstallHelpAndNothingRuns) {
  ReconstructionHarness h;
  ModelTestAccess{h.model()}.setColmapExecutablePath(std::nullopt);
  // The path was changed in the model, so the redraw arrives through its signal once pending
  // events are handled; no refresh() is needed.
  settle();
  CollapsibleWorkflowHeader* header = h.sfmSection()->header();
  ASSERT_TRUE(h.shown(header->warningBadge()));
  EXPECT_EQ(header->warningBadge()->text(), "COLMAP not found");
  EXPECT_FALSE(header->runOrCancelButton()->isEnabled());
  h.expandSfM();
  for (SfMStepKind kind : records::allSfMStepKinds)
    EXPECT_FALSE(h.sfmSection()->stepRow(kind)->actionButton()->isEnabled());
  header->warningBadge()->click();
  // Comparing the whole list checks the argument and also that one click asked exactly once.
  EXPECT_EQ(h.installHelpRequests, std::vector<bool>{true});
  testing::saveScreenshot(h.section.get(), "reconstruction-section-colmap-missing");
}

// One button is used in both roles: the first click on the features row starts the step, the
// second cancels it.
TEST(SfMSection, ARowRunsItsOwnStepAndItsCancelEndsTheWholeRun) {
  ReconstructionHarness h;
  h.expandSfM();
  h.sfmSection()->stepRow(SfMStepKind::features)->actionButton()->click();
  ASSERT_TRUE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::sfm));
  // COLMAP's process reports itself, and its memory shows.
  h.sfm.world.residentBytes[4242] = 512ull << 20;
  // The memory figure for this process number, 512 shifted by 20 bits or 512 MiB, is in place
  // before the model learns the number, so its first reading finds a value.
  model::ModelTestAccess{h.model()}.handleSfMProcessIdentifier(4242);
  ASSERT_TRUE(h.model().sfmRuntimeMemoryText());
  // The row's button turns into "Cancel" only with the redraw, so the second click needs this to
  // have happened.
  settle();
  EXPECT_EQ(h.sfmSection()->header()->runOrCancelButton()->toolTip(), "Cancel");
  SfMStepRow* features = h.sfmSection()->stepRow(SfMStepKind::features);
  EXPECT_EQ(features->actionButton()->text(), "Cancel");
  testing::saveScreenshot(h.section.get(), "reconstruction-section-sfm-running");
  features->actionButton()->click();
  // COLMAP has not ended yet: what it holds still shows, until the step's end stops the monitor.
  EXPECT_TRUE(h.model().sfmRuntimeMemoryText());
  EXPECT_TRUE(h.model().isMemoryMonitorRunning(model::MemoryMonitor::sfm));
  // Lets the cancelled process come to its end; the checks after it are about what is left once
  // the step is over.
  h.sfm.drain();
  settle();
  EXPECT_FALSE(h.model().sfmRuntimeMemoryText());
  EXPECT_FALSE(h.model().isMemoryMonitorRunning(model::MemoryMonitor::sfm));
  EXPECT_FALSE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::sfm));
  // A cancellation is the user's choice, so it must not raise the error display as a failed
  // command would.
  EXPECT_FALSE(h.model().isShowingError()) << h.model().errorMessage();
  // Only "not valid" is required: a cancelled step must not pass for a finished one.
  EXPECT_NE(h.model().sfmStepStates().at(SfMStepKind::features).state, WorkspaceStepState::Case::valid);
  EXPECT_EQ(h.sfmSection()->header()->runOrCancelButton()->toolTip(), "Run SFM");
}

// A cancelled step keeps the time it ran in its row, also once the read of the records its end
// asked for is back (queued, as in the app); the row's status line shows only what a running step
// does, so the cancel reads as the step's "Not Done" dot, its time and "Run".
TEST(SfMSection, ACancelledStepKeepsItsTimeInItsRowAfterTheRead) {
  ReconstructionHarness h(true);
  h.expandSfM();
  SfMStepRow* features = h.sfmSection()->stepRow(SfMStepKind::features);
  features->actionButton()->click();
  ASSERT_EQ(h.model().runningSfMStep(), std::optional(SfMStepKind::features));
  // The fake clock counts milliseconds while the progress report takes its start time in seconds.
  // The start is read before the clock moves, so adding 12000 ms makes the elapsed time 12 s.
  const double startedAt = static_cast<double>(h.sfm.world.clockMs) / 1000.0;
  h.sfm.world.clockMs += 12000;
  ModelTestAccess{h.model()}.applySfMStepProgress(SfMStepKind::features, 0.4, "Extracting features",
                                                  startedAt);
  // Brings the row up to date with the running step, so that the next click cancels it instead of
  // asking for another run.
  settle();
  features->actionButton()->click();
  h.sfm.drain();
  settle();
  EXPECT_FALSE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::sfm));
  EXPECT_FALSE(h.model().isShowingError()) << h.model().errorMessage();
  // The model does keep the word "Cancelled", but sfmStepRowStatusText reads these messages only
  // for a running step, so it never reaches the row.
  EXPECT_EQ(h.model().sfmStepStatusMessages().at(SfMStepKind::features), "Cancelled");
  EXPECT_EQ(features->elapsedLabel()->text(), "Elapsed: 12s");
  EXPECT_EQ(features->stateDot()->toolTip(), "Not Done");
  EXPECT_EQ(features->actionButton()->text(), "Run");
  testing::saveScreenshot(h.section.get(), "reconstruction-section-sfm-cancelled");
}

// The run is halted at matching, after the features and before the sparse model, so the test can
// tell whether anything later in the chain still starts after the cancel.
TEST(SfMSection, CancellingDuringRunAllStopsTheChainBeforeTraining) {
  ReconstructionHarness h;
  model::ModelTestAccess{h.model()}.runAllSteps();
  ASSERT_TRUE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::runAll));
  h.sfm.runUntil(SfMStepKind::matching);
  settle();
  // The chain's SfM run is the section's: its header can end it.
  ASSERT_TRUE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::sfm));
  CollapsibleWorkflowHeader* header = h.sfmSection()->header();
  EXPECT_EQ(header->stateDot()->toolTip(), "Running");
  EXPECT_EQ(header->runOrCancelButton()->toolTip(), "Cancel");
  // The click goes to the SfM header, not to a control of the whole chain, and still has to end
  // both tasks.
  header->runOrCancelButton()->click();
  h.sfm.drain();
  settle();
  EXPECT_FALSE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::sfm));
  EXPECT_FALSE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::runAll));
  EXPECT_FALSE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::conversion));
  EXPECT_NE(h.model().sfmState().state, WorkspaceStepState::Case::valid);
  // Idle, and not failed or cancelled: training was never begun.
  EXPECT_EQ(h.model().splatState().state, model::SplatWorkflowState::Case::idle);
  EXPECT_FALSE(h.model().isMemoryMonitorRunning(model::MemoryMonitor::sfm));
  EXPECT_FALSE(h.model().isShowingError()) << h.model().errorMessage();
  // Either command would mean that the sparse model step had started in spite of the cancel.
  EXPECT_FALSE(h.sfm.ran("mapper") || h.sfm.ran("global_mapper"));
}

// The gear belongs to the header, so it is visible while the details are still collapsed; its
// click then has to change two separate flags.
TEST(SfMSection, TheGearOpensTheSfMOptions) {
  ReconstructionHarness h;
  SettingsGearButton* gear = h.sfmSection()->header()->gearButton();
  ASSERT_TRUE(h.shown(gear));
  EXPECT_EQ(gear->toolTip(), "SFM options");
  // Checked before the click, so it shows that the popover's content arrived with the ordinary
  // refresh and is not made on demand.
  EXPECT_TRUE(gear->hasPopover());
  gear->click();
  // Shows the details and flips the window's flag.
  EXPECT_TRUE(h.showingDetails);
  EXPECT_TRUE(h.showingOptions);
}

}  // namespace
}  // namespace nimbrel::shell
