/*
 * Drives the section through its own buttons against a model that runs on faked services, and
 * checks what its widgets then show. Each test builds a SplatHarness, which owns the model, the
 * two flags the section is bound to and the section itself. A click or a model call is followed by
 * settle(), so that announced changes reach the widgets, and run() then carries the faked work to
 * its end. Tests that need an exact progress value or end state put it into the model through
 * ModelTestAccess instead of waiting for a run to produce it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "app/base/number_text.h"
#include "app/model/step_test_harness.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/sections/splat_generation_section.h"
#include "app/trainer-runner/trainer_output.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/application/window_manager.h"

namespace nimbrel::shell {
namespace {

using records::WorkspaceSettings;

namespace fs = std::filesystem;
using model::MemoryWarningAction;
using model::SplatWorkflowState;
using testing::settle;
using model::ModelTestAccess;

// The sub-section on a workspace whose images are prepared, with the fake COLMAP and trainer.
struct SplatHarness {
  // The order of the members matters: `model` binds to the object that `steps` owns, and members
  // are destroyed in reverse, so `steps` has to come before everything that reads the model.
  model::testing::SfMHarness steps;
  model::NimbrelStudioModel& model = *steps.model;
  bool showingDetails = false;
  bool showingOptions = false;
  // Held by pointer because it is built in the constructor body, once the workspace is prepared
  // and the step count set.
  std::unique_ptr<SplatGenerationSection> section;

    // `readsQueued`: the model's reads of the step records wait in the queue, as in the app.
  explicit SplatHarness(bool completeSfM = true, bool readsQueued = false) : steps(readsQueued) {
    // Without this the workspace has no structure-from-motion result, and the header's run button
    // stays disabled.
    if (completeSfM) steps.completeSfM();
    // The progress bar also counts to 1000, so with this total a step number and the bar's value
    // are the same figure: step 250 shows as 250.
    model.setWorkspaceSetting(&WorkspaceSettings::splatTrainingSteps, 1000);
    // The bindings capture `this` and read and write the two flags in place, so a harness must
    // stay at its address while its section lives.
    section = std::make_unique<SplatGenerationSection>(
        model, BoolBinding{[this] { return showingDetails; }, [this](bool on) { showingDetails = on; }},
        BoolBinding{[this] { return showingOptions; }, [this](bool on) { showingOptions = on; }});
    section->resize(620, 200);
    // Some tests ask isVisible(), which is true only once the top-level widget itself has been
    // shown.
    section->show();
    settle();
  }
  // The section goes first, while the flags and the model it refers to still exist.
  ~SplatHarness() { section.reset(); }
  // Finishes the work that is still queued, then lets the widgets catch up. Whatever a test wants
  // to see in mid-run has to be checked before this call.
  void run() {
    steps.drain();
    settle();
  }
  // The chevron toggles, so it is clicked only while the details are hidden; a click on an
  // expanded section would collapse it.
  void expand() {
    if (!showingDetails) section->header()->chevronButton()->click();
    settle();
  }
  // The same button starts and cancels, depending on whether a run is in flight, so a second call
  // during a run cancels it.
  void pressRun() {
    section->header()->runOrCancelButton()->click();
    settle();
  }
  // The dot draws only a colour; StateDot::setState puts the state's label in the tool tip, which
  // is where it can be read back.
  QString headerState() const { return section->header()->stateDot()->toolTip(); }
  QColor headerColor() const { return section->header()->stateDot()->color(); }
  // Asks whether the widget would show inside the section: one that is not hidden itself still
  // counts as not shown when the details around it are collapsed.
  bool shown(QWidget* widget) const { return widget->isVisibleTo(section.get()); }
};

// The label a button draws: "&&" is a literal "&", a single "&" marks the shortcut and is not drawn.
QString drawnLabel(const QPushButton* button) {
  QString drawn;
  const QString text = button->text();
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Steps over the ampersand and keeps the character after it, so "A && B" becomes "A & B" and
    // "&Run" becomes "Run". An ampersand at the very end has nothing after it and is kept.
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    drawn += text[i];
  }
  return drawn;
}

// The run's start (loading, initialising) has no count: the bar stays empty under the phase's
// text rather than hold a share; from the first step it shows step / total. The run's elapsed
// time shows while it runs and stays with its result.
TEST(SplatGenerationSection, TheStartShowsWorkGoingOnAndTheRunItsElapsedTime) {
  SplatHarness h;
  h.expand();
  // Starts the conversion on the model directly, without the header's button and the memory check
  // behind it.
  model::ModelTestAccess{h.model}.startSplatConversion();
  settle();
  QProgressBar* bar = h.section->progressBar();
  EXPECT_EQ(bar->value(), 0);
  for (trainer::SplatConversionPhase phase : {trainer::SplatConversionPhase::loading,
                                              trainer::SplatConversionPhase::initializing}) {
    trainer::SplatConversionProgress start;
    start.phase = phase;
    start.message = trainer::defaultPhaseMessage(phase, 0);
    ModelTestAccess{h.model}.handleSplatConversionProgress(start, 1000);
    settle();
    EXPECT_EQ(bar->value(), 0);
    // rfind with position 0 matches only at the beginning, so this is a "starts with" check: the
    // status line may go on after the phase's message.
    EXPECT_EQ(h.section->statusLabel()->text().toStdString().rfind(start.message, 0), 0u);
  }
  EXPECT_TRUE(h.section->elapsedLabel()->isVisible());
  testing::saveScreenshot(h.section.get(), "splat-start-phase");
  trainer::SplatConversionProgress step;
  step.phase = trainer::SplatConversionPhase::training;
  // Step 250 of 1000 is the fraction 0.25, which the bar shows as 250 thousandths.
  step.iteration = 250;
  step.fraction = 0.25;
  step.elapsedSeconds = 1;
  // 83,000 ms are 1 min 23 s, while the report above claims one second: the label expected below
  // therefore follows the timers and not the report.
  h.steps.world.advanceTimers(83000);
  ModelTestAccess{h.model}.handleSplatConversionProgress(step, 1000);
  settle();
  EXPECT_EQ(bar->value(), 250);
  EXPECT_EQ(h.section->elapsedLabel()->text(), QStringLiteral("Elapsed: 1m 23s"));
  testing::saveScreenshot(h.section.get(), "splat-training-elapsed");
  // Finishing one piece of work can queue the next, so the loop goes on until nothing is left,
  // moving the timers 15 s ahead each round.
  while (!h.steps.world.background.empty()) {
    h.steps.world.advanceTimers(15000);
    h.steps.world.finishBackgroundWork();
  }
  settle();
  ASSERT_EQ(h.model.splatState().state, SplatWorkflowState::Case::complete) << h.model.errorMessage();
  EXPECT_EQ(bar->value(), 1000);
  EXPECT_TRUE(h.section->elapsedLabel()->isVisible());
  // Only the prefix is compared, since the time shown depends on how many rounds the loop above
  // took.
  EXPECT_EQ(h.section->elapsedLabel()->text().left(9), QStringLiteral("Elapsed: "));
  testing::saveScreenshot(h.section.get(), "splat-complete-elapsed");
}

TEST(SplatGenerationSection, StartsCollapsedAndItsHeaderButtonsShowTheDetailsFirst) {
  SplatHarness h;
  EXPECT_EQ(h.section->header()->titleLabel()->text(), "Splat Generation");
  EXPECT_EQ(h.headerState(), "Not Done");
  EXPECT_EQ(h.headerColor(), systemGray);
  EXPECT_FALSE(h.shown(h.section->details()));
  EXPECT_EQ(h.section->header()->runOrCancelButton()->toolTip(), "Generate splat");
  EXPECT_TRUE(h.section->header()->runOrCancelButton()->isEnabled());
  EXPECT_EQ(h.section->header()->gearButton()->toolTip(), "Splat options");

  // The gear opens the splat options below it and shows the details.
  SettingsGearButton* gear = h.section->header()->gearButton();
  // The click passes through the header's expandThen: the details open first, then the options
  // flag is set, and then the popover follows the flag.
  gear->click();
  settle();
  EXPECT_TRUE(h.showingOptions);
  EXPECT_TRUE(h.showingDetails);
  ASSERT_NE(gear->popover(), nullptr);
  EXPECT_TRUE(gear->popover()->isVisible());
  EXPECT_NE(gear->popover()->findChild<SplatMaxSplatsControl*>(), nullptr);
  // Hiding fires the popover's close callback at once, and that clears the flag, so the next check
  // needs no settle().
  gear->popover()->hide();
  EXPECT_FALSE(h.showingOptions);
  EXPECT_TRUE(h.shown(h.section->details()));
  EXPECT_TRUE(h.shown(h.section->stepsControl()));
  EXPECT_TRUE(h.shown(h.section->statusLabel()));
  EXPECT_EQ(h.section->statusLabel()->text(), QString::fromStdString(h.model.splatStatusText()));
  EXPECT_FALSE(h.shown(h.section->cancelButton()));
  EXPECT_FALSE(h.shown(h.section->resultsRow()));
  EXPECT_FALSE(h.shown(h.section->statisticsRow()));
  // The details are open by now, so this click collapses them.
  h.section->header()->chevronButton()->click();
  settle();
  EXPECT_FALSE(h.shown(h.section->details()));

  // The steps control edits the model's training steps.
  h.expand();
  // Segments count from 0, so this is the second preset. Its 10,000 differs from the harness's
  // 1000, which proves that the click reached the model.
  h.section->stepsControl()->presetPicker()->segmentButton(1)->click();
  EXPECT_EQ(h.model.workspaceSettings().splatTrainingSteps, 10'000);
}

TEST(SplatGenerationSection, TheProgressBarShowsTheModelsFractionClamped) {
  // The fraction is set directly, so no structure-from-motion result is needed.
  SplatHarness h(false);
  h.expand();
  // Pairs of a fraction and the bar value expected for it: 1.5 is held at the full 1000, while
  // -0.5 and NaN both give an empty bar.
  const std::pair<double, int> cases[] = {
      {0.0, 0}, {0.25, 250}, {1.0, 1000}, {1.5, 1000}, {-0.5, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (auto [fraction, shown] : cases) {
    ModelTestAccess{h.model}.setConversionProgress(fraction);
    settle();
    EXPECT_EQ(h.section->progressBar()->value(), shown) << fraction;
  }
}

TEST(SplatGenerationSection, WithoutAStructureFromMotionResultTheRunIsDisabled) {
  SplatHarness h(false);
  EXPECT_FALSE(h.section->header()->runOrCancelButton()->isEnabled());
}

// Runs the same press under three memory sizes. With 3 GiB the warning already appears although
// the estimate is below that, so it does not wait until the estimate exceeds the whole memory. A
// size of 0 stands for unknown and must not hold the run back.
TEST(SplatGenerationSection, TheMemoryWarningGatesTheRun) {
  constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
  struct Case {
    const char* name;
    std::uint64_t physicalMemory;
    bool warns;
  };
  // The estimate of this small run is a little over 2 GiB.
  const std::vector<Case> cases{
      {"plenty of memory", 64 * gib, false},
      {"little memory", 3 * gib, true},
      {"memory unknown", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplatHarness h;
    // Set before the run is pressed, because the estimate is compared with this figure at that
    // moment.
    h.steps.world.physicalMemory = c.physicalMemory;
    // Checks the estimate on its own first, so a wrong estimate is told apart from a header that
    // ignores a right one.
    ASSERT_EQ(h.model.splatMemoryEstimate().warningMessage().has_value(), c.warns);
    h.pressRun();
    EXPECT_TRUE(h.showingDetails);  // the run shows the details first
    EXPECT_EQ(h.model.isShowingMemoryWarning(), c.warns);
    if (c.warns) {
      EXPECT_EQ(h.model.memoryWarningMessage(), *h.model.splatMemoryEstimate().warningMessage());
      // The pending action is what continueAfterMemoryWarning() goes on with, so it has to name
      // the conversion.
      EXPECT_EQ(h.model.pendingMemoryWarningAction(), std::optional(MemoryWarningAction::splatConversion));
      EXPECT_FALSE(h.model.isWorkspaceTaskRunning(model::WorkspaceTask::conversion)) << "no run starts while the warning shows";
      // Continuing starts it.
      h.model.continueAfterMemoryWarning();
      settle();
    }
    // Both routes meet here: without a warning the press alone started the run, with one it took
    // the call to continue.
    EXPECT_TRUE(h.model.isWorkspaceTaskRunning(model::WorkspaceTask::conversion));
    EXPECT_EQ(h.headerState(), "Running");
    h.run();
    EXPECT_EQ(h.model.splatState().state, SplatWorkflowState::Case::complete) << h.model.errorMessage();
  }
}

// A cancelled run says "Cancelled" on its status line, run alone or in the reconstruction chain,
// whose end reads the records again (queued, as in the app) and finds no result.
TEST(SplatGenerationSection, ACancelledRunSaysCancelledAloneAndInTheReconstruction) {
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "in the reconstruction" : "alone");
    // The second argument queues the reads of the records, so they happen after the cancel and
    // would expose a read that overwrites "Cancelled".
    SplatHarness h(true, true);
    h.expand();
    if (chain) {
      // Structure from motion is already complete, so the chain is expected to have reached the
      // conversion after one settle().
      h.model.runLocalReconstruction();
      settle();
    } else {
      h.pressRun();
    }
    ASSERT_TRUE(h.model.isWorkspaceTaskRunning(model::WorkspaceTask::conversion))
        << h.model.errorMessage();
    // Cancelled before run() drains the queue, so the training is still in flight.
    h.section->cancelButton()->click();
    h.run();
    EXPECT_FALSE(h.model.isAnyWorkspaceTaskRunning());
    // A cancel is the user's choice and must not raise the error message.
    EXPECT_FALSE(h.model.isShowingError()) << h.model.errorMessage();
    EXPECT_TRUE(h.shown(h.section->statusLabel()));
    EXPECT_EQ(h.section->statusLabel()->text(), "Cancelled");
    EXPECT_EQ(h.headerState(), "Not Done");
    testing::saveScreenshot(h.section.get(),
                            chain ? "splat-cancelled-in-reconstruction" : "splat-cancelled");
  }
}

TEST(SplatGenerationSection, StopAndExportFinishesTheRunAndViewOpensItsRadFile) {
  SplatHarness h;
  // Gives this test real window bookkeeping; a model made for a window shares the harness's
  // services.
  WindowManager windows(studioConfiguration(),
                        [&](const model::NimbrelStudioConfiguration& configuration) {
                          return std::make_unique<model::NimbrelStudioModel>(configuration, h.steps.services());
                        },
                        nullptr);
  std::vector<std::pair<QString, QUrl>> asked;
  std::vector<QUrl> made;
  // Replaces the real viewer by a plain widget and records which file it was made for.
  windows.setViewerFactory(QString::fromLatin1(splatViewerIdentifier), [&](const QUrl& url) {
    made.push_back(url);
    return new QWidget;
  });
  // Records the request and also passes it on, so the test can check both what the section asked
  // for and which window came of it.
  h.section->setWindowOpener([&](const QString& identifier, const QUrl& url) {
    asked.emplace_back(identifier, url);
    windows.openWindow(identifier, url);
  });
  std::vector<QStringList> launches;
  // The first callback says where the viewer is installed, which is what makes Publish appear; the
  // second stands in for launching it and records the arguments.
  h.section->setCompanionViewerServices(
      {[] { return std::optional<QString>(QStringLiteral("/opt/viewer/nimbrel-viewer")); },
       [&](const QString&, const QStringList& arguments) {
         launches.push_back(arguments);
         return true;
       },
       [](const QUrl&) { return true; },
       std::nullopt});

  h.expand();
  h.pressRun();
  ASSERT_TRUE(h.model.isWorkspaceTaskRunning(model::WorkspaceTask::conversion));
  EXPECT_EQ(h.headerState(), "Running");
  EXPECT_EQ(h.headerColor(), systemBlue);
  // While it trains: Cancel and Stop & Export only; the steps cannot change.
  EXPECT_TRUE(h.shown(h.section->cancelButton()));
  ASSERT_TRUE(h.shown(h.section->stopAndExportButton()));
  EXPECT_EQ(drawnLabel(h.section->stopAndExportButton()), "Stop & Export");
  EXPECT_TRUE(h.section->stopAndExportButton()->isEnabled());
  EXPECT_FALSE(h.shown(h.section->resultsRow()));
  EXPECT_FALSE(h.section->stepsControl()->isEnabled());
  EXPECT_TRUE(h.shown(h.section->statusLabel()));
  testing::saveScreenshot(h.section.get(), "splat-generation-running");

  h.section->stopAndExportButton()->click();
  settle();
  // The click only places a request. The run stays in flight until it is drained below, so the
  // button is disabled against a second request while Cancel remains usable.
  EXPECT_TRUE(h.model.isStopAndExportRequested());
  EXPECT_EQ(drawnLabel(h.section->stopAndExportButton()), "Stopping");
  EXPECT_FALSE(h.section->stopAndExportButton()->isEnabled());
  EXPECT_TRUE(h.section->cancelButton()->isEnabled());
  EXPECT_EQ(h.section->statusLabel()->text(), QString::fromStdString(h.model.splatStatusText()));
  testing::saveScreenshot(h.section.get(), "splat-generation-stopping");

  h.run();
  ASSERT_EQ(h.model.splatState().state, SplatWorkflowState::Case::complete) << h.model.errorMessage();
  ASSERT_TRUE(h.model.splatRadFile());
  EXPECT_EQ(h.headerState(), "Complete");
  EXPECT_EQ(h.headerColor(), systemGreen);
  EXPECT_FALSE(h.section->header()->runOrCancelButton()->isEnabled());
  // The status line gives way to the results row once the run is complete.
  EXPECT_FALSE(h.shown(h.section->statusLabel()));
  EXPECT_FALSE(h.shown(h.section->cancelButton()));
  EXPECT_FALSE(h.shown(h.section->stopAndExportButton()));
  EXPECT_TRUE(h.shown(h.section->statisticsRow()));
  // A run stopped early still fills the bar, although its last step is below the total.
  EXPECT_EQ(h.section->progressBar()->value(), h.section->progressBar()->maximum());
  ASSERT_TRUE(h.shown(h.section->resultsRow()));
  // Stopped early: the label says where.
  ASSERT_LT(h.model.splatCurrentIteration(), 1000);
  // The expected text uses the same grouping helper for both numbers, so it does not depend on the
  // separator of the current locale.
  EXPECT_EQ(h.section->completedLabel()->text(),
            QStringLiteral("Completed (stopped at step %1 of %2)")
                .arg(QString::fromStdString(base::groupedInteger(h.model.splatCurrentIteration())),
                     QString::fromStdString(base::groupedInteger(1000))));
  ASSERT_TRUE(h.shown(h.section->viewButton()));
  ASSERT_TRUE(h.shown(h.section->publishButton()));
  EXPECT_EQ(h.section->viewButton()->toolTip(), "View");
  EXPECT_EQ(h.section->publishButton()->toolTip(), "Publish in Nimbrel");
  testing::saveScreenshot(h.section.get(), "splat-generation-complete");

  // View: a splat viewer window with the run's RAD file, never its PLY.
  h.section->viewButton()->click();
  settle();
  // The path is made canonical before comparing, because a temporary folder reached through a
  // symbolic link would otherwise give a different URL for the same file.
  const QUrl rad = QUrl::fromLocalFile(QString::fromStdString(fs::weakly_canonical(*h.model.splatRadFile()).string()));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "splat-viewer");
  EXPECT_EQ(asked[0].second, rad);
  EXPECT_TRUE(asked[0].second.toLocalFile().endsWith(".rad"));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0], rad);
  // Viewer windows are looked up by identifier and URL together.
  EXPECT_NE(windows.viewerWindow(QStringLiteral("splat-viewer"), rad), nullptr);

  // Publish hands the same file to the companion viewer.
  h.section->publishButton()->click();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], QStringList{rad.toLocalFile()});

  // Without the companion viewer Publish would only open a page standing in for it: it is gone,
  // View stays.
  std::vector<QUrl> pages;
  // The setter refreshes the section itself, so the checks below need no settle().
  h.section->setCompanionViewerServices({[] { return std::optional<QString>(); },
                                         [&](const QString&, const QStringList& arguments) {
                                           launches.push_back(arguments);
                                           return true;
                                         },
                                         [&](const QUrl& url) {
                                           pages.push_back(url);
                                           return true;
                                         },
                                         std::nullopt});
  EXPECT_FALSE(h.shown(h.section->publishButton()));
  EXPECT_TRUE(h.shown(h.section->viewButton()));
  // Still the one launch from before: changing the services must neither launch nor open anything
  // by itself.
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_TRUE(pages.empty());
}

// Both requests are made before the queue is drained, so the run's end finds a stop and a cancel
// together. It must end idle and without a result, not complete with an export.
TEST(SplatGenerationSection, CancelWinsOverAStopRequest) {
  SplatHarness h;
  h.expand();
  h.pressRun();
  h.section->stopAndExportButton()->click();
  h.section->cancelButton()->click();
  h.run();
  EXPECT_EQ(h.model.splatState().state, SplatWorkflowState::Case::idle);
  EXPECT_EQ(h.headerState(), "Not Done");
  EXPECT_FALSE(h.shown(h.section->cancelButton()));
  EXPECT_FALSE(h.shown(h.section->resultsRow()));
  EXPECT_FALSE(h.model.isShowingError());
  EXPECT_TRUE(h.section->stepsControl()->isEnabled());
}

TEST(SplatGenerationSection, TheHeaderCancelsARunningTraining) {
  SplatHarness h;
  h.pressRun();
  ASSERT_TRUE(h.model.isWorkspaceTaskRunning(model::WorkspaceTask::conversion));
  EXPECT_EQ(h.section->header()->runOrCancelButton()->toolTip(), "Cancel");

  // Collapsed while it trains, the header says what runs and how far it is: by the step, since a
  // long run moves a whole percent only every hundredth of its steps; the start, which has no
  // steps, by its percentage.
  h.showingDetails = false;
  // Fixes the thousands separator, since the expected texts below contain "2,832" and "10,000".
  base::setDefaultNumberLocale("en_US");
  using trainer::SplatConversionPhase;
  // The last case reports step 12,000 of 10,000 and must read "10,000 / 10,000": the step shown is
  // capped at the total.
  const struct {
    SplatConversionPhase phase;
    std::int64_t step;
    const char* text;
  } cases[] = {
      {SplatConversionPhase::loading, 0, "Loading \u00B7 0%"},
      {SplatConversionPhase::training, 40, "Training \u00B7 40 / 10,000"},
      {SplatConversionPhase::training, 2832, "Training \u00B7 2,832 / 10,000"},
      {SplatConversionPhase::refining, 12000, "Refining \u00B7 10,000 / 10,000"},
  };
  CollapsibleWorkflowHeader* header = h.section->header();
  for (const auto& c : cases) {
    trainer::SplatConversionProgress report;
    report.phase = c.phase;
    report.fraction = static_cast<double>(c.step) / 10000.0;
    report.iteration = c.step;
    ModelTestAccess{h.model}.handleSplatConversionProgress(report, 10000);
    // The details flag was cleared directly and not by a click, so the section is told to read its
    // bindings again.
    h.section->refresh();
    settle();
    ASSERT_TRUE(h.shown(header->collapsedStatusLabel()));
    EXPECT_EQ(header->collapsedStatusLabel()->text(), QString::fromUtf8(c.text));
    if (c.step == 2832) {
      // 2832 of 10,000 is 0.2832, or 283.2 thousandths, which rounds to 283.
      EXPECT_EQ(header->collapsedProgressBar()->value(), 283);
      testing::saveScreenshot(h.section.get(), "splat-generation-collapsed-running");
    }
  }

  // The button is in its cancel role now. As the header is collapsed, the press also opens the
  // details before it cancels.
  h.pressRun();
  h.run();
  EXPECT_EQ(h.model.splatState().state, SplatWorkflowState::Case::idle);
  EXPECT_FALSE(h.shown(header->collapsedStatusLabel()));
}

TEST(SplatGenerationSection, AFailedRunShowsFailedAndNoResults) {
  SplatHarness h;
  // This file makes the faked run fail. It goes into the folder named by the summary, which exists
  // only after structure from motion, and has to be there before the run starts.
  base::testing::writeText(fs::path(h.model.summary()->sparseFolder) / "fake-mode", "fail\n");
  h.expand();
  h.pressRun();
  h.run();
  ASSERT_EQ(h.model.splatState().state, SplatWorkflowState::Case::failed);
  EXPECT_EQ(h.headerState(), "Failed");
  EXPECT_EQ(h.headerColor(), systemRed);
  EXPECT_TRUE(h.shown(h.section->statusLabel()));
  EXPECT_EQ(h.section->statusLabel()->text(), QString::fromStdString(h.model.splatStatusText()));
  EXPECT_FALSE(h.shown(h.section->resultsRow()));
  testing::saveScreenshot(h.section.get(), "splat-generation-failed");
}

TEST(SplatGenerationSection, ACompleteRunWithoutARadFileShowsOnlyCompleted) {
  SplatHarness h;
  h.expand();
  h.pressRun();
  h.run();
  ASSERT_EQ(h.model.splatState().state, SplatWorkflowState::Case::complete);
  // The completed run left a RAD file; taking it away leaves a complete state with nothing to view
  // or publish.
  ModelTestAccess{h.model}.setSplatRadFile(std::nullopt);
  settle();
  ASSERT_TRUE(h.shown(h.section->resultsRow()));
  EXPECT_TRUE(h.shown(h.section->completedLabel()));
  // A run that trained all its steps says only "Completed".
  ModelTestAccess{h.model}.setSplatCurrentIteration(1000);
  // Refreshed by hand, so the check does not rest on the setter announcing a change.
  h.section->refresh();
  EXPECT_EQ(h.section->completedLabel()->text(), "Completed");
  EXPECT_FALSE(h.shown(h.section->viewButton()));
  EXPECT_FALSE(h.shown(h.section->publishButton()));
}

}  // namespace
}  // namespace nimbrel::shell
