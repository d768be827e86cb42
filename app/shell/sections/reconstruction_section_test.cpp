/*
 * Checks the header, the mode cards and the sub-sections of the reconstruction section against the
 * model they draw from. The first test calls the header's state function directly; the others each
 * build a fresh harness, with a model, a workspace and the section already shown. They change the
 * model through its own commands or through ModelTestAccess, or click a widget, and then read back
 * what the widgets show. Where a change must reach the widgets first, settle() stands between the
 * two. Tests that start a task cancel it and drain the harness before it goes out of scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "app/shell/viewers/companion_viewer.h"
#include "app/shell/pickers/picker_card.h"
#include "app/shell/sections/reconstruction_section.h"
#include "app/shell/sections/reconstruction_test_harness.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {
namespace {

using records::WorkspaceSettings;

namespace fs = std::filesystem;
using records::InputKind;
using records::ReconstructionMode;
using records::WorkspaceStepState;
using model::SplatWorkflowState;
using testing::ReconstructionHarness;
using testing::settle;
using model::ModelTestAccess;

// Pins the order in which the three sources are asked. Cloud mode answers only when the input is
// also one the cloud can take; otherwise the splat answers if complete, and the SfM state has the
// last word.
TEST(ReconstructionState, CloudModeThenACompleteSplatThenTheSfMState) {
  struct Case {
    const char* name;
    ReconstructionMode mode;
    bool cloudInput;
    SplatWorkflowState splat;
    WorkspaceStepState sfm;
    const char* label;
    QColor color;
  };
  // Most rows set sources that disagree, so a swapped order shows up. The first has a complete
  // splat and a valid SfM and must still read "Cloud Mode". The second keeps cloud mode with an
  // unsuitable input, falls past the idle splat and ends at the missing SfM, "Not Done". The
  // "valid" row carries a failed splat, which must not reach the header: only a complete splat
  // counts, so the label is "Ready".
  const std::vector<Case> cases{
      {"cloud mode for a cloud input", ReconstructionMode::cloud, true, SplatWorkflowState::complete(),
       WorkspaceStepState::valid(), "Cloud Mode", systemBlue},
      {"cloud mode kept for an input the cloud cannot take", ReconstructionMode::cloud, false,
       SplatWorkflowState::idle(), WorkspaceStepState::missing(), "Not Done", systemGray},
      {"complete beats a stale SfM", ReconstructionMode::local, true, SplatWorkflowState::complete(),
       WorkspaceStepState::stale(), "Complete", systemGreen},
      {"complete beats a failed SfM", ReconstructionMode::local, false, SplatWorkflowState::complete(),
       WorkspaceStepState::failed("x"), "Complete", systemGreen},
      {"missing", ReconstructionMode::local, true, SplatWorkflowState::idle(), WorkspaceStepState::missing(),
       "Not Done", systemGray},
      {"valid", ReconstructionMode::local, true, SplatWorkflowState::failed("no"), WorkspaceStepState::valid(),
       "Ready", systemGreen},
      {"stale", ReconstructionMode::local, true, SplatWorkflowState::idle(), WorkspaceStepState::stale(),
       "Needs rebuild", systemOrange},
      {"running", ReconstructionMode::local, true, SplatWorkflowState::running(), WorkspaceStepState::running(),
       "Running", systemBlue},
      {"failed", ReconstructionMode::local, true, SplatWorkflowState::idle(), WorkspaceStepState::failed("x"),
       "Failed", systemRed},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same two expectations.
    SCOPED_TRACE(c.name);
    const StepStateStyle style = reconstructionStateStyle(c.mode, c.cloudInput, c.splat, c.sfm);
    EXPECT_EQ(style.text, c.label);
    EXPECT_EQ(style.color, c.color);
  }
}

TEST(ReconstructionSection, TheHeaderFollowsTheModel) {
  ReconstructionHarness h;
  // The input could go to the cloud, so the "Not Done" below shows that such an input alone does
  // not give "Cloud Mode"; the mode must be cloud as well.
  ASSERT_TRUE(h.model().isCloudReconstructionInput());
  EXPECT_EQ(h.section->header()->titleLabel()->text(), "2. Reconstruction");
  ASSERT_NE(h.section->header()->helpButton(), nullptr);
  EXPECT_EQ(h.section->header()->helpButton()->paragraphs(),
            QStringList{"The model will align itself to the first frame."});
  // isVisibleTo asks whether the widget would show along with the section, so the answer does not
  // hang on the section's own window being on screen.
  EXPECT_FALSE(h.section->header()->gearButton()->isVisibleTo(h.section.get()));
  EXPECT_EQ(h.headerState(), "Not Done");
  // The first check ties the button to the model's own rule; the second rules out both being
  // false, which would satisfy the first.
  EXPECT_EQ(h.section->header()->runButton()->isEnabled(), h.model().canRunLocalReconstruction());
  EXPECT_TRUE(h.section->header()->runButton()->isEnabled());

  h.sfm.completeSfM();
  settle();
  EXPECT_EQ(h.headerState(), "Ready");
  EXPECT_EQ(h.headerColor(), systemGreen);
  // The splat state wins once complete, even over an SfM gone stale.
  ModelTestAccess{h.model()}.setSplatState(SplatWorkflowState::complete());
  // Stale is set after complete and both are settled together, so the header has to rank the two
  // states and not just show the latest change.
  ModelTestAccess{h.model()}.setSfmState(WorkspaceStepState::stale());
  settle();
  EXPECT_EQ(h.headerState(), "Complete");
  EXPECT_EQ(h.headerColor(), systemGreen);
}

TEST(ReconstructionSection, AnOpenHelpStaysOpenWhileTheModelChanges) {
  ReconstructionHarness h;
  StepHeaderHelpButton* help = h.section->header()->helpButton();
  ASSERT_NE(help, nullptr);
  help->click();
  ASSERT_TRUE(help->isShowingHelp());
  // A log line and a state change stand for what a running step keeps sending while someone reads
  // the help.
  ModelTestAccess{h.model()}.setOperationLog("Processed file [1/3]\n");
  ModelTestAccess{h.model()}.setSfmState(WorkspaceStepState::running());
  settle();
  // The pointer must be the same one: a header that built a new help button on refresh would lose
  // the open help along with the old button.
  EXPECT_EQ(h.section->header()->helpButton(), help);
  EXPECT_TRUE(help->isShowingHelp());
}

TEST(ReconstructionSection, TheFinderButtonRevealsTheRadThenTheSparseFolder) {
  ReconstructionHarness h;
  FinderArrowButton* finder = h.section->header()->finderButton();
  // Both paths are cleared first, because either one is enough to show the button.
  ModelTestAccess{h.model()}.setSplatRadFile(std::nullopt);
  ModelTestAccess{h.model()}.setSparseFolder(std::nullopt);
  settle();
  EXPECT_FALSE(h.shown(finder));
  // These paths are only handed to the model; the test creates nothing at them.
  const fs::path sparse = h.sfm.workspace / "SFM/sparse/0";
  const fs::path rad = h.sfm.workspace / "splats/0/model.rad";
  ModelTestAccess{h.model()}.setSparseFolder(sparse);
  settle();
  EXPECT_TRUE(h.shown(finder));
  EXPECT_EQ(finder->path(), sparse);
  // The sparse folder stays set, so the change of path proves that the rad file takes precedence
  // and is not merely a fallback.
  ModelTestAccess{h.model()}.setSplatRadFile(rad);
  settle();
  EXPECT_EQ(finder->path(), rad);
}

TEST(ReconstructionSection, RunStartsTheLocalChainOrExplainsWhyNot) {
  {
    ReconstructionHarness h;
    ASSERT_TRUE(h.model().canRunLocalReconstruction());
    h.section->header()->runButton()->click();
    EXPECT_TRUE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::localReconstruction));
    EXPECT_FALSE(h.model().isShowingError());
    // The chain is really running at this point, so it is cancelled and drained before the block
    // ends and destroys the harness under it.
    h.model().cancelAllTasks();
    h.sfm.drain();
  }
  // Each reason the button is off, and a call anyway: the model's command answers it, with the
  // alert that names the reason (none while a step runs or when everything is done).
  struct Case {
    const char* why;
    std::function<void(ReconstructionHarness&)> setUp;
    // Empty means that the call must stay silent, not that the message is unchecked.
    std::optional<std::string> alert;
  };
  const std::vector<Case> cases = {
      {"images not prepared",
       [](ReconstructionHarness& h) {
         // Takes back the prepared images that the harness starts with.
         ModelTestAccess{h.model()}.setExtractionState(WorkspaceStepState::missing());
       },
       "Prepare images before running reconstruction."},
      {"cloud mode",
       [](ReconstructionHarness& h) {
         // Written straight to the model because the Cloud card refuses to be chosen. The
         // harness's input is one the cloud can take, so the model keeps the mode instead of going
         // back to local.
         h.model().setWorkspaceSetting(&WorkspaceSettings::reconstructionMode, ReconstructionMode::cloud);
       },
       "Switch to Local reconstruction to run SFM and splat generation."},
      {"no COLMAP",
       [](ReconstructionHarness& h) { ModelTestAccess{h.model()}.setColmapExecutablePath(std::nullopt); },
       "COLMAP not found."},
      {"a step running", [](ReconstructionHarness& h) { h.model().runSfM(); }, std::nullopt},
      {"everything done",
       [](ReconstructionHarness& h) {
         // Both halves are needed: with the SfM done but the splat not complete, the chain would
         // still have work left.
         h.sfm.completeSfM();
         ModelTestAccess{h.model()}.setSplatState(SplatWorkflowState::complete());
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ReconstructionHarness h;
    c.setUp(h);
    settle();
    // No alert may be up before the call, or the check after it could not tell which of the two
    // raised it.
    ASSERT_FALSE(h.model().isShowingError()) << h.model().errorMessage();
    EXPECT_FALSE(h.section->header()->runButton()->isEnabled());
    // True only for the row that has already started an SfM. Comparing with it afterwards shows
    // that the call neither started a task nor stopped the one under way.
    const bool wasRunning = h.model().isAnyWorkspaceTaskRunning();
    // Called directly, since a disabled button swallows clicks and the model's answer would never
    // be reached.
    h.section->runReconstruction();
    EXPECT_EQ(h.model().isShowingError(), c.alert.has_value());
    EXPECT_EQ(h.model().errorMessage(), c.alert.value_or(""));
    // Nothing new runs: a refused run starts no chain, and one that has nothing to do ends at once.
    EXPECT_FALSE(h.model().isWorkspaceTaskRunning(model::WorkspaceTask::localReconstruction));
    EXPECT_EQ(h.model().isAnyWorkspaceTaskRunning(), wasRunning);
    // Needed for the row with a running SfM; the other rows have nothing to cancel.
    h.model().cancelAllTasks();
    h.sfm.drain();
  }
}

TEST(ReconstructionSection, CardsOnlyForCloudInputsAndTheSubSectionsHideInCloudMode) {
  struct Case {
    const char* name;
    InputKind kind;
    bool spherical;
    // Whether the two mode cards are offered. The sub-sections are expected in every row, as no
    // row ends in cloud mode.
    bool chooser;
  };
  const std::vector<Case> cases{
      {"image folder", InputKind::imageFolder, false, true},
      {"ordinary video", InputKind::standardVideo, false, true},
      {"360 video", InputKind::sphericalVideo, true, true},
      {"mixed folder without 360", InputKind::mixedFolder, false, false},
      {"single image", InputKind::image, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReconstructionHarness h;
    h.model().chooseInput(h.sfm.world.input(std::string("in-") + c.name, c.kind, c.spherical));
    // The work that follows the choice of an input has to end before settle(), so that the widgets
    // are read in their final state.
    h.sfm.world.finishBackgroundWork();
    settle();
    EXPECT_EQ(h.shown(h.section->modeChooser()), c.chooser);
    EXPECT_TRUE(h.shown(h.section->subSections()));
    if (!c.chooser) {
      // Cloud asked for an input the cloud cannot take: the model goes back to local, the
      // sub-sections stay.
      h.model().setWorkspaceSetting(&WorkspaceSettings::reconstructionMode, ReconstructionMode::cloud);
      settle();
      EXPECT_EQ(h.model().workspaceSettings().reconstructionMode.value, ReconstructionMode::local);
      EXPECT_TRUE(h.shown(h.section->subSections()));
      // The card checks below apply only where the chooser is shown.
      continue;
    }
    // No cloud service exists for this build: the card says so, and neither a click nor a
    // direct call chooses it, so the sub-sections and the run stay.
    ReconstructionModeCard* cloud = h.section->cloudCard();
    EXPECT_FALSE(cloud->body()->isEnabled());
    EXPECT_EQ(cloud->detailLabel()->text(), cloudReconstructionUnavailableReason);
    cloud->body()->click();
    // The click above is stopped by the disabled body; this call goes round the widget and so
    // tests the refusal behind it.
    h.section->selectCloudReconstruction();
    settle();
    EXPECT_EQ(h.model().workspaceSettings().reconstructionMode.value, ReconstructionMode::local);
    EXPECT_TRUE(h.shown(h.section->subSections()));
    EXPECT_TRUE(h.section->localCard()->content().isSelected);
    EXPECT_FALSE(cloud->content().isSelected);
  }
}

TEST(ReconstructionSection, TheCardsTextsAndLook) {
  ReconstructionHarness h;
  const auto cards = h.section->reconstructionModeCards();
  // Same order as the array from reconstructionModeCards(), Local then Cloud. The loop uses one
  // index for this table, the made contents and the widgets, so the three must stay in step.
  const struct {
    ReconstructionMode mode;
    const char* title;
    const char* subtitle;
    const char* detail;
    const char* symbol;
    bool selected;
    bool logo;
    const char* accessible;
  } expected[] = {
      {ReconstructionMode::local, "Local", "Reconstruction on this machine", "COLMAP + Orvane", "laptopcomputer",
       true, false, "Local reconstruction"},
      {ReconstructionMode::cloud, "Cloud", "Reconstruction in the cloud",
       "No cloud service in this build", "icloud", false, true, "Cloud reconstruction"},
  };
  ReconstructionModeCard* widgets[] = {h.section->localCard(), h.section->cloudCard()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(cards[i].mode, expected[i].mode);
    EXPECT_EQ(cards[i].title, expected[i].title);
    EXPECT_EQ(cards[i].subtitle, expected[i].subtitle);
    EXPECT_EQ(cards[i].detail, expected[i].detail);
    EXPECT_EQ(cards[i].systemImage, expected[i].symbol);
    // A matching name alone would pass even if no symbol were registered under it.
    EXPECT_TRUE(hasSymbol(cards[i].systemImage));
    EXPECT_EQ(cards[i].isSelected, expected[i].selected);
    // Only the card of a mode this build can run can be chosen.
    const bool usable = expected[i].mode == ReconstructionMode::local;
    EXPECT_EQ(cards[i].isEnabled, usable);
    // The action is a callable that may be unset, and the conversion to bool tells which. The logo
    // button's visibility, checked below, must agree with it.
    EXPECT_EQ(bool(cards[i].trailingLogoAction), expected[i].logo);
    EXPECT_EQ(widgets[i]->titleLabel()->text(), expected[i].title);
    EXPECT_EQ(widgets[i]->detailLabel()->text(), expected[i].detail);
    EXPECT_EQ(widgets[i]->body()->accessibleName(), expected[i].accessible);
    EXPECT_EQ(widgets[i]->height(), 94);
    EXPECT_EQ(widgets[i]->logoButton()->isVisibleTo(widgets[i]), expected[i].logo);
    // A card that cannot be chosen is dimmed to 0.7 as well as disabled.
    EXPECT_DOUBLE_EQ(widgets[i]->cardOpacity(), usable ? 1.0 : 0.7);
    EXPECT_EQ(widgets[i]->body()->isEnabled(), usable);
  }
  // The logo (the companion viewer's, not the cloud's) stays usable.
  EXPECT_TRUE(h.section->cloudCard()->logoButton()->isEnabled());
  EXPECT_EQ(h.section->cloudCard()->logoButton()->toolTip(), "Nimbrel cloud action");
  EXPECT_EQ(reconstructionModeTint(ReconstructionMode::local), systemGreen);
  EXPECT_EQ(reconstructionModeTint(ReconstructionMode::cloud), systemBlue);
  testing::saveScreenshot(h.section.get(), "reconstruction-section-local");

  // Without the companion viewer the logo, which would lead to a page standing in for it, is gone.
  h.companionInstalled = false;
  // The flag is a plain field of the harness and sends no signal, so the section has to be told to
  // look again.
  h.section->refresh();
  EXPECT_FALSE(h.section->cloudCard()->content().trailingLogoAction);
  EXPECT_FALSE(h.section->cloudCard()->logoButton()->isVisibleTo(h.section->cloudCard()));
  EXPECT_EQ(h.section->cloudCard()->detailLabel()->text(), cloudReconstructionUnavailableReason);
  testing::saveScreenshot(h.section.get(), "reconstruction-section-cloud-unavailable");
}

TEST(ReconstructionSection, TheImageLimitDisablesTheCloudCard) {
  ReconstructionHarness h;
  // A copy of the harness's record is changed and put back whole, which leaves its other values as
  // they were.
  records::ExtractionMetadata record = *h.model().extractionMetadata();
  record.settings.superUserModeEnabled = true;
  record.copiedImageCount = 14401;
  ModelTestAccess{h.model()}.setExtractionMetadata(record);
  settle();
  // Proves that the limit is really in force with 14401 images. Without it the checks below would
  // pass anyway, because the missing service alone disables the card.
  ASSERT_TRUE(h.model().cloudImageLimitMessage());
  ReconstructionModeCard* cloud = h.section->cloudCard();
  // The missing service is the first reason the card cannot be used.
  EXPECT_EQ(cloud->detailLabel()->text(), cloudReconstructionUnavailableReason);
  EXPECT_FALSE(cloud->content().isEnabled);
  EXPECT_DOUBLE_EQ(cloud->cardOpacity(), 0.7);
  EXPECT_FALSE(cloud->body()->isEnabled());
  // Neither a click nor a direct call selects it.
  cloud->body()->click();
  h.section->selectCloudReconstruction();
  EXPECT_EQ(h.model().workspaceSettings().reconstructionMode.value, ReconstructionMode::local);
  testing::saveScreenshot(h.section.get(), "reconstruction-section-cloud-limit");
}

TEST(ReconstructionSection, CardsIgnoreClicksWhileAStepRuns) {
  ReconstructionHarness h;
  h.model().runSfM();
  ASSERT_TRUE(h.model().isAnyWorkspaceTaskRunning());
  settle();
  // The Local card is the telling one, as it can be used when nothing runs; the Cloud card is off
  // in either case.
  EXPECT_FALSE(h.section->localCard()->content().isEnabled);
  EXPECT_FALSE(h.section->cloudCard()->content().isEnabled);
  EXPECT_DOUBLE_EQ(h.section->localCard()->cardOpacity(), 0.7);
  // Unlike the missing service, which leaves the logo usable, a running step turns it off too.
  EXPECT_FALSE(h.section->cloudCard()->logoButton()->isEnabled());
  h.section->selectCloudReconstruction();
  EXPECT_EQ(h.model().workspaceSettings().reconstructionMode.value, ReconstructionMode::local);
  h.model().cancelAllTasks();
  h.sfm.drain();
}

TEST(ReconstructionSection, TheSelectedCardAgainChangesNothing) {
  ReconstructionHarness h;
  const fs::path record = h.sfm.workspace / "nimbrelstudio-workspace.json";
  ASSERT_TRUE(fs::exists(record));
  // The record is removed to serve as a probe: any save would write it again, even one with
  // unchanged contents.
  fs::remove(record);
  h.section->localCard()->body()->click();
  settle();
  EXPECT_EQ(h.model().workspaceSettings().reconstructionMode.value, ReconstructionMode::local);
  // No change, so no save of the workspace record.
  model::ModelTestAccess{h.model()}.waitUntilWorkspaceRecordWritten();
  // Looked for only after the wait, since a save still in progress would otherwise be missed.
  EXPECT_FALSE(fs::exists(record));
  // Nor does the Cloud card, which cannot be chosen.
  h.section->cloudCard()->body()->click();
  settle();
  model::ModelTestAccess{h.model()}.waitUntilWorkspaceRecordWritten();
  EXPECT_FALSE(fs::exists(record));
}

TEST(ReconstructionSection, TheLogoOpensTheWorkspaceInTheCompanionViewer) {
  ReconstructionHarness h;
  h.section->cloudCard()->logoButton()->click();
  // Asserted, not just expected, because the next line reads element 0. The harness's fake
  // launcher fills this list with the first argument of each launch, which must be the workspace
  // folder itself.
  ASSERT_EQ(h.companionRequests.size(), 1u);
  EXPECT_EQ(h.companionRequests[0], h.sfm.workspace);
}

}  // namespace
}  // namespace nimbrel::shell
