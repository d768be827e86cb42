/*
 * Tests the option popovers against a real workspace model built on a fake world. PopoverHarness
 * creates a workspace, sets the super-user mode and, when asked, chooses an input and finishes its
 * analysis, so a test starts from a settled model. The tests then check which rows each input
 * shows, that settings travel both ways between control and model, and that a running step locks
 * the controls. The later ones open popovers on screen to check size, position, help and deletion
 * on close. Tests that open windows or start steps call settle() before they look at the outcome.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/model/model_test_support.h"
#include "app/shell/controls/duration_limit_control.h"
#include "app/shell/controls/option_popovers.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/controls/splat_limit_controls.h"
#include "app/shell/controls/video_extraction_controls.h"
#include "app/base/test_support.h"

namespace nimbrel::shell {
namespace {

using model::testing::FakeWorld;
using records::InputKind;
using records::WorkspaceSettings;
using testing::settle;
using model::ModelTestAccess;

// A model with a workspace and, when asked, an analysed input of `kind`; videos last 120.5 s.
struct PopoverHarness {
  FakeWorld world;
  // The model is built on `world`, so `world` must stay declared first: it is then constructed
  // before the model and destroyed after it.
  std::unique_ptr<model::NimbrelStudioModel> model = model::testing::makeModel(world);

  explicit PopoverHarness(std::optional<InputKind> kind = InputKind::imageFolder, bool spherical = false,
                          bool superUser = false) {
    EXPECT_TRUE(model->createWorkspace("Garden"));
    // The super-user mode is a setting of the workspace.
    model->setWorkspaceSetting(&WorkspaceSettings::superUserModeEnabled, superUser);
    // Without a kind the harness stops here, which leaves a workspace with no input chosen.
    if (!kind) return;
    const bool isFile = *kind == InputKind::standardVideo || *kind == InputKind::sphericalVideo;
    const auto input = world.input(isFile ? "clip.mp4" : "inputs", *kind, spherical);
    // The duration is registered before the input is chosen, so it is in place when the analysis
    // runs. It is set for folders too, where a mixed folder can hold video.
    world.durations[input.string()] = 120.5;
    model->chooseInput(input);
    // Completes the work that choosing the input started, so the popovers see an analysed input
    // from their first refresh.
    world.finishBackgroundWork();
  }
  // A preparation that runs until the test lets its background work go.
  void startStep() {
    model->startExtraction();
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(model->isAnyWorkspaceTaskRunning());
    settle();
  }
  void finishStep() {
    world.finishBackgroundWork();
    settle();
  }
};

// The cases below fill this by position, so a new flag has to be inserted at the same place in
// every row.
struct VisibilityCase {
  const char* name;
  std::optional<InputKind> kind;
  bool spherical;
  bool superUser;
  bool max, highSensitivity, exhaustive, trainerImageSize, standardVideo, sphericalVideo, durationCap, estimate;
};

TEST(OptionPopovers, ShowTheOptionsThatApplyToTheInput) {
  // The rows encode a few rules. The trainer size follows super-user mode alone, even without
  // input. Max needs super-user mode and a 360 video, so a prepared 360 folder does not get it.
  // The duration cap needs super-user mode and a video of either sort. An estimate is expected for
  // every input and missing only when there is none.
  const std::vector<VisibilityCase> cases{
      // name, kind, 360, super-user: Max, High, Exhaustive, trainer size, standard, 360, cap, estimate
      {"no input", std::nullopt, false, true, false, false, false, true, false, false, false, false},
      {"image folder", InputKind::imageFolder, false, false, false, false, true, false, false, false, false, true},
      {"image folder, super-user", InputKind::imageFolder, false, true, false, false, true, true, false, false, false, true},
      {"standard video", InputKind::standardVideo, false, false, false, true, true, false, true, false, false, true},
      {"standard video, super-user", InputKind::standardVideo, false, true, false, true, true, true, true, false, true, true},
      {"360 video", InputKind::sphericalVideo, true, false, false, false, false, false, false, true, false, true},
      {"360 video, super-user", InputKind::sphericalVideo, true, true, true, false, false, true, false, true, true, true},
      {"prepared 360 folder, super-user", InputKind::preparedSphericalFolder, false, true, false, false, false, true, false, true, false, true},
      {"mixed folder with 360 video, super-user", InputKind::mixedFolder, true, true, true, false, false, true, true, true, true, true},
      {"mixed folder", InputKind::mixedFolder, false, false, false, true, true, false, true, false, false, true},
  };
  for (const VisibilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    PopoverHarness h(c.kind, c.spherical, c.superUser);
    SfMOptionsPopover sfm(*h.model);
    // These popovers are never shown, so the checks use isHidden(); isVisible() would be false for
    // every widget here.
    EXPECT_EQ(!sfm.maxRow()->isHidden(), c.max);
    EXPECT_FALSE(sfm.globalMappingToggle()->isHidden());
    EXPECT_FALSE(sfm.maskInSfMToggle()->isHidden());
    EXPECT_EQ(!sfm.highFeatureSensitivityToggle()->isHidden(), c.highSensitivity);
    EXPECT_EQ(!sfm.exhaustiveMatchingToggle()->isHidden(), c.exhaustive);

    SplatOptionsPopover splat(*h.model);
    EXPECT_EQ(splat.isRowShown(splat.imageSizeControl()), c.trainerImageSize);
    EXPECT_TRUE(splat.isRowShown(splat.maxSplatsControl()));
    EXPECT_FALSE(splat.memoryEstimateView()->isHidden());

    ExtractionOptionsPopover extraction(*h.model);
    EXPECT_EQ(extraction.isRowShown(extraction.standardResolutionControl()), c.standardVideo);
    EXPECT_EQ(extraction.isRowShown(extraction.standardFramesPerSecondControl()), c.standardVideo);
    EXPECT_EQ(extraction.isRowShown(extraction.sphericalResolutionControl()), c.sphericalVideo);
    EXPECT_EQ(extraction.isRowShown(extraction.sphericalFramesPerSecondControl()), c.sphericalVideo);
    EXPECT_EQ(extraction.isRowShown(extraction.durationLimitControl()), c.durationCap);
    EXPECT_EQ(!extraction.estimateLabel()->isHidden(), c.estimate);
    // value() throws on an empty optional, so the text is compared only where an estimate is
    // expected.
    if (c.estimate) {
      EXPECT_EQ(extraction.estimateLabel()->text().toStdString(), h.model->preparationTimeEstimateText().value());
    }
  }
}

TEST(OptionPopovers, TurningSuperUserModeOffHidesItsControlsAtOnce) {
  // A mixed folder with a 360 video in super-user mode is the input that shows Max, the trainer
  // size and the duration cap together with both sets of video rows.
  PopoverHarness h(InputKind::mixedFolder, true, true);
  SfMOptionsPopover sfm(*h.model);
  SplatOptionsPopover splat(*h.model);
  ExtractionOptionsPopover extraction(*h.model);
  ASSERT_FALSE(sfm.maxRow()->isHidden());
  ASSERT_TRUE(splat.isRowShown(splat.imageSizeControl()));
  ASSERT_TRUE(extraction.isRowShown(extraction.durationLimitControl()));
  // One change to the model has to reach all three popovers. The checks follow without settle(),
  // so the refresh must happen within this call, not later in the event loop.
  h.model->setWorkspaceSetting(&WorkspaceSettings::superUserModeEnabled, false);
  EXPECT_TRUE(sfm.maxRow()->isHidden());
  EXPECT_FALSE(splat.isRowShown(splat.imageSizeControl()));
  EXPECT_FALSE(extraction.isRowShown(extraction.durationLimitControl()));
  // The rest stays.
  EXPECT_TRUE(extraction.isRowShown(extraction.sphericalResolutionControl()));
  EXPECT_TRUE(extraction.isRowShown(extraction.standardResolutionControl()));
}

TEST(OptionPopovers, EveryControlWritesItsModelSettingAndFollowsIt) {
  PopoverHarness h(InputKind::mixedFolder, true, true);
  model::NimbrelStudioModel& m = *h.model;

  SfMOptionsPopover sfm(m);
  // Pairs a checkbox with a way to read and to write its setting, so one loop can test both
  // directions for each toggle.
  struct Toggle {
    QCheckBox* box;
    std::function<bool()> setting;
    std::function<void(bool)> setInModel;
  };
  const std::vector<Toggle> toggles{
      {sfm.maxToggle(), [&] { return m.workspaceSettings().sphericalColmapMaxEnabled; },
       [&](bool v) { m.setWorkspaceSetting(&WorkspaceSettings::sphericalColmapMaxEnabled, v); }},
      {sfm.globalMappingToggle(), [&] { return m.workspaceSettings().useGlobalMapping; },
       [&](bool v) { m.setWorkspaceSetting(&WorkspaceSettings::useGlobalMapping, v); }},
      {sfm.maskInSfMToggle(), [&] { return m.workspaceSettings().maskInSfM; },
       [&](bool v) { m.setWorkspaceSetting(&WorkspaceSettings::maskInSfM, v); }},
  };
  for (const Toggle& t : toggles) {
    SCOPED_TRACE(t.box->text().toStdString());
    const bool before = t.setting();
    EXPECT_EQ(t.box->isChecked(), before);
    // First the click must flip the setting; then writing the old value into the model must flip
    // the box back. This also restores the setting for the steps that follow.
    t.box->click();
    EXPECT_EQ(t.setting(), !before);
    t.setInModel(before);
    EXPECT_EQ(t.box->isChecked(), before);
  }
  {
    // The two toggles of flat video inputs.
    PopoverHarness flat(InputKind::standardVideo);
    // A second harness is needed because the 360 input of the outer one hides both of these rows.
    SfMOptionsPopover flatSfm(*flat.model);
    const bool high = flat.model->workspaceSettings().useHighFeatureSensitivity;
    flatSfm.highFeatureSensitivityToggle()->click();
    EXPECT_EQ(flat.model->workspaceSettings().useHighFeatureSensitivity, !high);
    const bool exhaustive = flat.model->workspaceSettings().useExhaustiveMatching;
    flatSfm.exhaustiveMatchingToggle()->click();
    EXPECT_EQ(flat.model->workspaceSettings().useExhaustiveMatching, !exhaustive);
  }

  SplatOptionsPopover splat(m);
  splat.imageSizeControl()->segmentButton(1)->click();
  EXPECT_EQ(m.workspaceSettings().orvaneImageResolutionLimit.value, trainer::OrvaneImageResolutionLimit::max);
  m.setWorkspaceSetting(&WorkspaceSettings::splatMaxSplats, 3'000'000);
  EXPECT_EQ(splat.maxSplatsControl()->field()->text(), "3000000");
  // The view must show the estimate for the limit of 3,000,000 that was just set, which it can
  // only do if refresh() ran again.
  EXPECT_EQ(splat.memoryEstimateView()->text(), memoryEstimateText(m.splatMemoryEstimate()));

  ExtractionOptionsPopover extraction(m);
  extraction.standardResolutionControl()->segmentButton(1)->click();
  EXPECT_EQ(m.workspaceSettings().standardVideoFrameResolutionLimit,
            records::StandardVideoFrameResolutionLimit::detail1024);
  // Segments count from zero, so index 2 is the third rate: 3, 4, then 5 FPS.
  extraction.standardFramesPerSecondControl()->segmentButton(2)->click();
  EXPECT_EQ(m.workspaceSettings().standardVideoFramesPerSecond, records::StandardVideoFramesPerSecond::five);
  // With 768 left out, the segments are 1024 and 1600, so index 1 is the full size.
  extraction.sphericalResolutionControl()->segmentButton(1)->click();
  EXPECT_EQ(m.workspaceSettings().preparedSphericalResolutionLimit,
            records::PreparedSphericalResolutionLimit::full1600);
  extraction.sphericalFramesPerSecondControl()->segmentButton(0)->click();
  EXPECT_EQ(m.workspaceSettings().sphericalFramesPerSecond, records::SphericalFramesPerSecond::two);
  // The 360 sizes offered here leave out 768.
  EXPECT_EQ(extraction.sphericalResolutionControl()->segments().size(), 2u);
  // The cap starts at the video's whole length (121 s) and steps down from it.
  SuperUserDurationLimitControl* cap = extraction.durationLimitControl();
  // The harness reports 120.5 s, which is rounded up to 121. The cap stands at that maximum, so
  // only the down button is enabled.
  EXPECT_EQ(cap->field()->textField()->text(), "121");
  EXPECT_FALSE(cap->upButton()->isEnabled());
  // One step down from 121 gives 120, which is written to the setting and leaves room to step up
  // again.
  cap->downButton()->click();
  EXPECT_EQ(m.workspaceSettings().superUserVideoDurationLimitSeconds, 120);
  EXPECT_EQ(cap->field()->textField()->text(), "120");
  EXPECT_TRUE(cap->upButton()->isEnabled());
  // The opposite direction: a value set in the model has to appear in the field.
  m.setWorkspaceSetting(&WorkspaceSettings::superUserVideoDurationLimitSeconds, 30);
  EXPECT_EQ(cap->field()->textField()->text(), "30");
}

TEST(OptionPopovers, WhileAStepRunsTheyShowTheirValuesButTakeNoChangeAndHelpStillOpens) {
  PopoverHarness h(InputKind::mixedFolder, true, true);
  model::NimbrelStudioModel& m = *h.model;
  QWidget anchor;
  anchor.resize(40, 20);
  anchor.show();
  SfMOptionsPopover sfm(m);
  SplatOptionsPopover splat(m);
  // This popover gets a visible parent, because its help popover is opened on screen further down;
  // the other two are only inspected.
  ExtractionOptionsPopover extraction(m, &anchor);
  extraction.move(0, 30);
  extraction.show();
  h.startStep();

  // The first two popovers are disabled as a whole, the third only in its controls, which keeps
  // its help button usable.
  EXPECT_FALSE(sfm.isEnabled());
  EXPECT_FALSE(splat.isEnabled());
  EXPECT_FALSE(extraction.controls()->isEnabled());
  const bool mapping = m.workspaceSettings().useGlobalMapping;
  // click() does nothing on a disabled button, so neither the setting nor the check mark may move.
  sfm.globalMappingToggle()->click();
  EXPECT_EQ(m.workspaceSettings().useGlobalMapping, mapping);
  EXPECT_EQ(sfm.globalMappingToggle()->isChecked(), mapping);
  const auto limit = m.workspaceSettings().orvaneImageResolutionLimit.value;
  // Clicks the segment that is not the current choice; a click on the current one would leave the
  // setting as it was and prove nothing.
  splat.imageSizeControl()->segmentButton(limit == trainer::OrvaneImageResolutionLimit::max ? 0 : 1)->click();
  EXPECT_EQ(m.workspaceSettings().orvaneImageResolutionLimit.value, limit);
  const auto fps = m.workspaceSettings().standardVideoFramesPerSecond;
  // The same precaution for the frame rate: index 1 when three FPS is set, otherwise index 0.
  extraction.standardFramesPerSecondControl()->segmentButton(fps == records::StandardVideoFramesPerSecond::three ? 1 : 0)->click();
  EXPECT_EQ(m.workspaceSettings().standardVideoFramesPerSecond, fps);
  const std::int64_t cap = m.workspaceSettings().superUserVideoDurationLimitSeconds;
  extraction.durationLimitControl()->downButton()->click();
  EXPECT_EQ(m.workspaceSettings().superUserVideoDurationLimitSeconds, cap);

  // The title's help opens all the same.
  ExtractionOptionsHelpButton* help = extraction.helpButton();
  EXPECT_TRUE(help->isEnabled());
  help->click();
  settle();
  EXPECT_TRUE(help->isShowingHelp());
  EXPECT_TRUE(help->popover()->isVisible());
  testing::saveScreenshot(help->popover(), "extraction-options-help");
  // Closes the help again before the step is allowed to finish.
  help->setShowingHelp(false);

  h.finishStep();
  EXPECT_FALSE(m.isAnyWorkspaceTaskRunning());
  EXPECT_TRUE(sfm.isEnabled());
  EXPECT_TRUE(splat.isEnabled());
  EXPECT_TRUE(extraction.controls()->isEnabled());
}

TEST(OptionPopovers, GlobalMappingSaysWhenTheFoundColmapCannotRunIt) {
  PopoverHarness h;
  model::NimbrelStudioModel& m = *h.model;
  QWidget window;
  auto* gear = new QToolButton(&window);
  window.resize(320, 60);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, base::testing::kWindowWaitMs));
  // The popover deletes itself after closing, so the test holds it in a QPointer.
  QPointer<AnchoredPopover> popover = showSfMOptionsPopover(gear, m);
  settle();
  auto* sfm = popover->findChild<SfMOptionsPopover*>();
  ASSERT_NE(sfm, nullptr);
  QCheckBox* toggle = sfm->globalMappingToggle();
  QLabel* note = sfm->globalMappingNote();
  // Global mapping has to be on at the start, or the later check that the setting kept its value
  // would mean nothing.
  ASSERT_TRUE(m.workspaceSettings().useGlobalMapping);

  struct Case {
    const char* name;
    std::optional<colmap::ColmapCapabilities> capabilities;
    QString note;  // empty: none shown, the toggle takes clicks
  };
  const Case cases[] = {
      {"not asked yet", std::nullopt, {}},
      {"COLMAP 4.1.1", colmap::ColmapCapabilities{colmap::ColmapVersion{4, 1, 1}, true}, {}},
      {"Debian's 3.8", colmap::ColmapCapabilities{colmap::ColmapVersion{3, 8, 0}, false},
       QStringLiteral("Needs COLMAP 4 (found 3.8)")},
  };
  // All cases run on the same open popover. The one with the note comes last on purpose: the
  // checks after the loop need the toggle to be disabled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the capabilities directly in the model, so no COLMAP has to be installed or run.
    ModelTestAccess{m}.setColmapCapabilities(c.capabilities);
    settle();
    // Here the popover is on screen, so isVisible() is the stricter and correct check.
    EXPECT_EQ(note->isVisible(), !c.note.isEmpty());
    EXPECT_EQ(note->text(), c.note);
    EXPECT_EQ(toggle->isEnabled(), c.note.isEmpty());
    // The open popover grew to hold the note: all of it, and the toggles under it, show.
    for (QWidget* row : {static_cast<QWidget*>(note), static_cast<QWidget*>(sfm->maskInSfMToggle())}) {
      // The note is hidden in the first two cases and has no geometry worth checking then; the
      // mask toggle is checked each time.
      if (row->isHidden()) continue;
      // Maps the row into the popover's coordinates, since its own position is relative to its
      // parent. The containment check fails if the popover kept its old height, and the height
      // check fails if the layout squeezed the row instead.
      const QRect inPopover(row->mapTo(popover.data(), QPoint(0, 0)), row->size());
      EXPECT_TRUE(popover->rect().contains(inPopover)) << row->objectName().toStdString();
      EXPECT_GE(row->height(), row->minimumSizeHint().height());
    }
  }
  // The setting keeps its value for a COLMAP that has the command, and takes no click meanwhile.
  toggle->click();
  EXPECT_TRUE(m.workspaceSettings().useGlobalMapping);
  EXPECT_TRUE(toggle->isChecked());
  testing::saveScreenshot(popover, "sfm-options-colmap-3.8");

  // A step that ran and ended does not enable the toggle again.
  h.startStep();
  h.finishStep();
  // The whole popover is enabled again, yet the toggle keeps its own disabled flag, because the
  // two are set separately.
  EXPECT_TRUE(sfm->isEnabled());
  EXPECT_FALSE(toggle->isEnabled());
  popover->close();
  settle();
}

TEST(OptionPopovers, HelpButtonsCarryTheirTexts) {
  SphericalColmapMaxHelpButton max;
  EXPECT_EQ(max.toolTip(), "About 360 COLMAP Max");
  EXPECT_EQ(max.paragraphs(), (QStringList{"Max removes the default 360 COLMAP caps.",
                                           "This can preserve more detail, but may run longer and use more memory."}));
  ExtractionOptionsHelpButton prepare;
  EXPECT_EQ(prepare.toolTip(), "About prepare image options");
  // An ASSERT, because the next line indexes the second paragraph and must not run on a shorter
  // list.
  ASSERT_EQ(prepare.paragraphs().size(), 4);
  EXPECT_EQ(prepare.paragraphs()[1], "Standard video budgets are 10,000 frames at 1024px or 5,000 frames at 2048px.");
  EXPECT_FALSE(prepare.isShowingHelp());
  prepare.show();
  prepare.click();
  settle();
  EXPECT_TRUE(prepare.isShowingHelp());
  // A second click closes it again.
  prepare.click();
  settle();
  EXPECT_FALSE(prepare.isShowingHelp());
}

TEST(OptionPopovers, OpenBelowAnAnchorAndGoAwayWhenClosed) {
  PopoverHarness h(InputKind::mixedFolder, true, true);
  QWidget window;
  auto* gear = new QToolButton(&window);
  gear->move(200, 10);
  window.resize(480, 320);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, base::testing::kWindowWaitMs));
  // Holds each show function as a pointer, so the three popovers go through the same steps;
  // `width` is the fixed content width each constructor asks for.
  struct Case {
    const char* name;
    AnchoredPopover* (*show)(QWidget*, model::NimbrelStudioModel&);
    int width;
  };
  const std::vector<Case> cases{
      {"sfm-options-popover", &showSfMOptionsPopover, 260},
      {"splat-options-popover", &showSplatOptionsPopover, 260},
      {"extraction-options-popover", &showExtractionOptionsPopover, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPointer<AnchoredPopover> popover = c.show(gear, *h.model);
    settle();
    ASSERT_TRUE(popover && popover->isVisible());
    // In screen coordinates, the popover's top edge must lie at or below the bottom edge of the
    // gear.
    EXPECT_GE(popover->y(), gear->mapToGlobal(QPoint(0, gear->height())).y());
    // Takes the first widget found under the popover, so this relies on the content coming before
    // any other child widget.
    auto* content = popover->findChild<QWidget*>();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->width(), c.width);
    testing::saveScreenshot(popover, c.name);
    popover->close();
    // Deletion is deferred with deleteLater(), so the QPointer becomes null only after the event
    // loop has handled it.
    settle();
    EXPECT_TRUE(popover.isNull());
  }
}

TEST(OptionPopovers, AGearShowsOneAsItsPopoverContent) {
  PopoverHarness h(InputKind::standardVideo);
  StepHeader header;
  // The open state lives in the test, not in the header: a gear click flips it through
  // `settingsAction`, and the header reads and writes it through the binding.
  bool isShowingOptions = false;
  StepHeader::Inputs inputs;
  inputs.title = QStringLiteral("Prepare Images");
  inputs.settingsAction = [&] { isShowingOptions = !isShowingOptions; };
  inputs.isShowingSettings = BoolBinding{[&] { return isShowingOptions; }, [&](bool v) { isShowingOptions = v; }};
  inputs.settingsHelp = QStringLiteral("Prepare image options");
  inputs.settingsPopover = extractionOptionsPopoverContent(*h.model);
  header.setInputs(inputs);
  header.resize(400, 40);
  header.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&header, base::testing::kWindowWaitMs));
  header.gearButton()->click();
  settle();
  ASSERT_TRUE(isShowingOptions);
  // No show function is called here; the gear button itself made the popover from the factory in
  // `settingsPopover`.
  AnchoredPopover* popover = header.gearButton()->popover();
  ASSERT_TRUE(popover && popover->isVisible());
  auto* options = popover->findChild<ExtractionOptionsPopover*>();
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->isRowShown(options->standardResolutionControl()));
  popover->close();
  settle();
  // Closing the popover directly, without the gear, must still write false back through the
  // binding, or the next gear click would start from the wrong state.
  EXPECT_FALSE(isShowingOptions);
}

}  // namespace
}  // namespace nimbrel::shell
