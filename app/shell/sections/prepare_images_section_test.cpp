/*
 * Drives the images section through a real NimbrelStudioModel whose services come from a
 * FakeWorld, then reads the widgets back. SectionHarness ties the three together and stands in for
 * the window by holding the options flag. A test acts on the model or clicks a widget, calls
 * finishBackgroundWork() where a task has to end, and calls settle() before it looks at what the
 * section redraws. Leaving finishBackgroundWork() out is how a test keeps a run going while it
 * checks the running state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/model/model_test_support.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/sections/prepare_images_section.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/sections/step_header.h"
#include "app/shell/sections/step_state_style.h"

namespace nimbrel::shell {
namespace {

using records::WorkspaceSettings;

namespace fs = std::filesystem;
using model::ModelTestAccess;
using model::testing::FakeWorld;
using records::InputKind;
using testing::settle;

// The singular follows the sum, not either part: 1 + 0 and 0 + 1 both give "1 image". A record
// with 0 + 0 gives "0 images", which stays distinct from the bare "Images" of a missing record,
// and 1234 + 5 must come out as "1239", without a thousands separator.
TEST(PreparedImageCountText, CountsCopiedAndExtractedImagesWithoutGrouping) {
  EXPECT_EQ(preparedImageCountText(std::nullopt), "Images");
  const struct {
    std::int64_t copied;
    std::int64_t extracted;
    const char* expected;
  } cases[] = {{0, 0, "0 images"}, {1, 0, "1 image"}, {0, 1, "1 image"}, {200, 40, "240 images"},
               {1234, 5, "1239 images"}};
  for (const auto& c : cases) {
    records::ExtractionMetadata metadata;
    metadata.copiedImageCount = c.copied;
    metadata.extractedFrameCount = c.extracted;
    EXPECT_EQ(preparedImageCountText(metadata), c.expected);
  }
}

// The member order matters: the model is built on the world's services and the section keeps a
// reference to the model, so each is declared after what it depends on. The binding's lambdas
// capture this and write showingOptions directly.
struct SectionHarness {
  FakeWorld world;
  std::unique_ptr<model::NimbrelStudioModel> model;
  bool showingOptions = false;
  std::unique_ptr<PrepareImagesSection> section;

  // The section is built before the workspace exists, so it has to pick the workspace up from the
  // model's announcements and not from its construction. EXPECT is used because a fatal ASSERT
  // cannot return out of a constructor.
  SectionHarness() {
    model = std::make_unique<model::NimbrelStudioModel>(studioConfiguration(), world.services());
    section = std::make_unique<PrepareImagesSection>(
        *model, BoolBinding{[this] { return showingOptions; }, [this](bool on) { showingOptions = on; }});
    section->resize(640, 260);
    section->show();
    EXPECT_TRUE(model->createWorkspace("Garden"));
    settle();
  }
  // The section goes first because it refers to the model and, through the binding, to the flag.
  ~SectionHarness() { section.reset(); }
  // Returns with the choice processed, so callers can check widgets or start a run at once. The
  // defaults describe a flat, supported input.
  void chooseInput(InputKind kind, bool spherical = false, bool supported = true) {
    model->chooseInput(world.input("input", kind, spherical, supported));
    world.finishBackgroundWork();
    settle();
  }
  // The state has no text label to read here: its name is the tooltip of the header's dot.
  QString headerState() const { return section->header()->stateDot()->toolTip(); }
  QColor headerColor() const { return section->header()->stateDot()->color(); }
  // isVisibleTo() asks about hidden widgets between this one and the section, whatever the state
  // of the window. A toggle inside a hidden mask block therefore counts as not shown, even if the
  // toggle itself was never hidden.
  bool shown(QWidget* widget) const { return widget->isVisibleTo(section.get()); }
};

// The background and bottom toggles exclude each other: flat inputs get the first, 360 inputs the
// second, and people masking is there for both. The prepared 360 folder passes spherical as false
// and still expects the bottom toggle, so the kind alone must be enough there.
TEST(PrepareImagesSection, MaskTogglesFollowTheInputKind) {
  struct Case {
    const char* name;
    std::optional<InputKind> kind;
    bool spherical;
    bool supported;
    bool block;
    bool background;
    bool bottom;
  };
  const std::vector<Case> cases{
      {"no input", std::nullopt, false, true, false, false, false},
      {"unsupported input", InputKind::unsupported, false, false, false, false, false},
      {"image folder", InputKind::imageFolder, false, true, true, true, false},
      {"standard video", InputKind::standardVideo, false, true, true, true, false},
      {"360 video", InputKind::sphericalVideo, true, true, true, false, true},
      {"prepared 360 folder", InputKind::preparedSphericalFolder, false, true, true, false, true},
      {"folder holding a 360 video", InputKind::mixedFolder, true, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps the input and settings of one row out of the next. Without
    // a kind, the section stays as it is right after the workspace was created.
    SectionHarness h;
    if (c.kind) h.chooseInput(*c.kind, c.spherical, c.supported);
    EXPECT_EQ(h.shown(h.section->maskBlock()), c.block);
    if (!c.block) continue;
    EXPECT_TRUE(h.shown(h.section->peopleToggle()));
    EXPECT_EQ(h.shown(h.section->backgroundToggle()), c.background);
    EXPECT_EQ(h.shown(h.section->bottomToggle()), c.bottom);
    // The help has to describe the toggles on screen: for a 360 video it must equal
    // maskHelpParagraphs(false, true).
    EXPECT_EQ(h.section->maskHelp()->paragraphs(), maskHelpParagraphs(c.background, c.bottom));
  }
}

TEST(PrepareImagesSection, TogglesWriteTheModelAndAreDisabledWhileAStepRuns) {
  SectionHarness h;
  h.chooseInput(InputKind::standardVideo);
  // The old value is read first and its opposite expected after the click, so the test does not
  // depend on the setting's default.
  const bool people = h.model->workspaceSettings().maskPeopleIn360;
  h.section->peopleToggle()->click();
  EXPECT_EQ(h.model->workspaceSettings().maskPeopleIn360, !people);
  const bool background = h.model->workspaceSettings().maskBackgroundInFlatInput;
  h.section->backgroundToggle()->click();
  EXPECT_EQ(h.model->workspaceSettings().maskBackgroundInFlatInput, !background);
  // A change made elsewhere shows here.
  h.model->setWorkspaceSetting(&WorkspaceSettings::maskBackgroundInFlatInput, background);
  // The click left the setting at !background, so writing the old value back is a real change, and
  // the section needs this turn to show it.
  settle();
  EXPECT_EQ(h.section->backgroundToggle()->isChecked(), background);

  // The preparation runs in this process: its memory shows while it runs.
  h.world.residentBytes[static_cast<std::int64_t>(::getpid())] = 512ull << 20;
  // The background work is deliberately not finished here, which leaves the task running for the
  // checks below.
  h.model->startExtraction();
  settle();
  ASSERT_TRUE(h.model->isWorkspaceTaskRunning(model::WorkspaceTask::extraction));
  ASSERT_TRUE(h.model->extractionRuntimeMemoryText());
  // Only the two toggles that a flat video shows are checked.
  for (QCheckBox* toggle : {h.section->peopleToggle(), h.section->backgroundToggle()}) {
    EXPECT_FALSE(toggle->isEnabled());
  }
  // Disabled, they still show their values.
  EXPECT_EQ(h.section->peopleToggle()->isChecked(), h.model->workspaceSettings().maskPeopleIn360);
  EXPECT_EQ(h.headerState(), "Running");
  EXPECT_EQ(h.headerColor(), systemBlue);
  EXPECT_TRUE(h.shown(h.section->cancelButton()));
  EXPECT_FALSE(h.section->extractButton()->isEnabled());
  testing::saveScreenshot(h.section.get(), "prepare-images-running");

  // Cancel ends the step through the model, without an alert; the run's memory shows until the
  // run has stopped.
  h.section->cancelButton()->click();
  // Cancelling marks the handle at once, but the task still counts as running until its work has
  // returned. That is why the memory text is still expected on the next line.
  EXPECT_TRUE(ModelTestAccess{*h.model}.taskHandle(model::WorkspaceTask::extraction)->isCancelled());
  EXPECT_TRUE(h.model->extractionRuntimeMemoryText());
  // The limit of five rounds turns a run that never stops into a failed expectation below, where
  // an open loop would hang the test.
  for (int i = 0; i < 5 && h.model->isWorkspaceTaskRunning(model::WorkspaceTask::extraction); ++i) {
    h.world.finishBackgroundWork();
    settle();
  }
  EXPECT_FALSE(h.model->isWorkspaceTaskRunning(model::WorkspaceTask::extraction));
  EXPECT_FALSE(h.model->extractionRuntimeMemoryText());
  EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
  EXPECT_FALSE(h.shown(h.section->cancelButton()));
  EXPECT_TRUE(h.section->peopleToggle()->isEnabled());
  // A cancelled run goes back to "Not Done"; "Failed" is for a preparation that threw.
  EXPECT_EQ(h.headerState(), "Not Done");
}

// Follows one preparation from the empty workspace to the finished record. The status line and
// button give way to the count when the record is valid, and the Finder button appears because
// there is now a folder to open.
TEST(PrepareImagesSection, ExtractRunsThePreparationAndShowsTheCountWhenReady) {
  SectionHarness h;
  EXPECT_EQ(h.headerState(), "Not Done");
  EXPECT_EQ(h.headerColor(), systemGray);
  EXPECT_EQ(h.section->header()->titleLabel()->text(), "1. Prepare Images");
  // Without a record: no Finder target; the status line and the button.
  EXPECT_FALSE(h.shown(h.section->header()->finderButton()));
  h.chooseInput(InputKind::imageFolder);
  EXPECT_TRUE(h.shown(h.section->statusLabel()));
  EXPECT_EQ(h.section->statusLabel()->text(), QString::fromStdString(h.model->extractionStatusText()));
  EXPECT_TRUE(h.shown(h.section->progressBar()));
  EXPECT_FALSE(h.shown(h.section->cancelButton()));
  EXPECT_FALSE(h.shown(h.section->countLabel()));
  ASSERT_TRUE(h.shown(h.section->extractButton()));
  EXPECT_EQ(h.section->extractButton()->text(), "Extract Images");
  EXPECT_TRUE(h.section->extractButton()->isEnabled());

  h.section->extractButton()->click();
  settle();
  // Checked before the work is finished, to prove that the click itself started the task.
  ASSERT_TRUE(h.model->isWorkspaceTaskRunning(model::WorkspaceTask::extraction));
  h.world.finishBackgroundWork();
  settle();
  ASSERT_EQ(h.model->extractionState().state, records::WorkspaceStepState::Case::valid) << h.model->errorMessage();
  EXPECT_EQ(h.headerState(), "Ready");
  EXPECT_EQ(h.headerColor(), systemGreen);
  EXPECT_FALSE(h.shown(h.section->statusLabel()));
  EXPECT_FALSE(h.shown(h.section->extractButton()));
  EXPECT_TRUE(h.shown(h.section->countLabel()));
  EXPECT_EQ(h.section->countLabel()->text(), "2 images");  // the fake preparation copies two
  // Compared with the bar's own maximum, so the check holds for whatever range the section gives
  // it.
  EXPECT_EQ(h.section->progressBar()->value(), h.section->progressBar()->maximum());
  ASSERT_TRUE(h.shown(h.section->header()->finderButton()));
  EXPECT_EQ(h.section->header()->finderButton()->path(), fs::path(h.model->extractionMetadata()->imageFolder));
  testing::saveScreenshot(h.section.get(), "prepare-images-ready");
}

TEST(PrepareImagesSection, AFailedPreparationShowsFailedAndTheRetryButton) {
  SectionHarness h;
  // The return type is spelled out because the body only throws: the lambda would otherwise deduce
  // void and not fit a handler that returns a PreparedInput. It is set before the click so that
  // the run meets it.
  h.world.preparation = [](const inputprep::InputPreparationRequest&, const tasks::ProgressHandler&,
                           const tasks::CancelToken&) -> records::PreparedInput {
    throw std::runtime_error("The disk is full.");
  };
  h.chooseInput(InputKind::imageFolder);
  h.section->extractButton()->click();
  h.world.finishBackgroundWork();
  settle();
  ASSERT_EQ(h.model->extractionState().state, records::WorkspaceStepState::Case::failed);
  EXPECT_EQ(h.headerState(), "Failed");
  EXPECT_EQ(h.headerColor(), systemRed);
  EXPECT_TRUE(h.shown(h.section->statusLabel()));
  EXPECT_EQ(h.section->statusLabel()->text(), QString::fromStdString(h.model->extractionStatusText()));
  ASSERT_TRUE(h.shown(h.section->extractButton()));
  EXPECT_EQ(h.section->extractButton()->text(), QString::fromStdString(h.model->extractionButtonTitle()));
  // The line above ties the button to the model's title; this one pins the wording, so a change of
  // both together is noticed too.
  EXPECT_EQ(h.section->extractButton()->text(), "Retry Extraction");
  EXPECT_TRUE(h.section->extractButton()->isEnabled());
}

// Covers both uses of the gear: without content each click flips the flag, and with content the
// flag and the popover have to stay in step.
TEST(PrepareImagesSection, TheGearTogglesTheWindowsOptionsFlag) {
  SectionHarness h;
  h.chooseInput(InputKind::standardVideo);
  SettingsGearButton* gear = h.section->header()->gearButton();
  ASSERT_TRUE(h.shown(gear));
  EXPECT_EQ(gear->toolTip(), "Prepare image options");
  // Without the options' content the gear only flips the flag.
  EXPECT_FALSE(gear->hasPopover());
  gear->click();
  EXPECT_TRUE(h.showingOptions);
  gear->click();
  EXPECT_FALSE(h.showingOptions);

  // With content, the flag opens the options under the gear; closing them hands the flag back.
  h.section->setOptionsPopover([](QWidget* parent) { return new QLabel(QStringLiteral("options"), parent); });
  gear->click();
  settle();
  EXPECT_TRUE(h.showingOptions);
  // Fatal, because the next lines dereference the popover.
  ASSERT_NE(gear->popover(), nullptr);
  EXPECT_TRUE(gear->popover()->isVisible());
  // Hides the popover directly, without the gear. The flag must be false right away, since no
  // settle() comes in between; a flag left true would make the next click close options that are
  // already closed.
  gear->popover()->hide();
  EXPECT_FALSE(h.showingOptions);
}

TEST(PrepareImagesSection, ALongVideoShowsTheCapNoteInRed) {
  SectionHarness h;
  const fs::path video = h.world.input("long.mp4", InputKind::standardVideo);
  // 36000.0 is long enough for the model to give a cap text, while the 5.0 set further down is
  // not.
  h.world.durations[video.string()] = 10 * 3600.0;
  h.model->chooseInput(video);
  h.world.finishBackgroundWork();
  settle();
  const std::optional<std::string> cap = h.model->videoDurationCapText();
  ASSERT_TRUE(cap.has_value());
  EXPECT_TRUE(h.shown(h.section->durationCapLabel()));
  EXPECT_EQ(h.section->durationCapLabel()->text(), QString::fromStdString(*cap));
  EXPECT_EQ(h.section->durationCapLabel()->palette().color(QPalette::WindowText), systemRed);

  h.world.durations[video.string()] = 5.0;
  // Choosing the same path again must take up its new duration, so the note of the first choice
  // may not linger.
  h.model->chooseInput(video);
  h.world.finishBackgroundWork();
  settle();
  EXPECT_FALSE(h.shown(h.section->durationCapLabel()));
}

}  // namespace
}  // namespace nimbrel::shell
