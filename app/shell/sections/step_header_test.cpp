/*
 * Drives the step-section widgets through real clicks and reads back their labels, flags and
 * logged callbacks. Each test fills an `Inputs` struct, or sets the shown toggles for the mask
 * help, hands it to the widget and clicks; changing a local struct has no effect until `setInputs`
 * is called again. Callbacks capture counters, flags or a log by reference, so the order of calls
 * can be checked as well as their number. `settle` runs after `show` or a click where the test
 * depends on layout, visibility or a popover.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/shell/pickers/picker_card.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/sections/step_header.h"
#include "app/shell/sections/step_section.h"

namespace nimbrel::shell {
namespace {

using testing::settle;

// One header goes through several `setInputs` calls, so this covers pieces appearing on an update
// as well as on first fill.
TEST(StepHeader, ShowsOnlyThePiecesItIsGivenAndADisabledRunIgnoresClicks) {
  StepHeader header;
  int runs = 0;
  StepHeader::Inputs inputs;
  inputs.number = 1;
  inputs.title = QStringLiteral("Prepare Images");
  inputs.stateLabel = QStringLiteral("Ready");
  inputs.color = Qt::green;
  header.setInputs(inputs);
  header.show();
  settle();
  // The shown title is composed from two inputs: number 1 and "Prepare Images" give "1. Prepare
  // Images".
  EXPECT_EQ(header.titleLabel()->text(), QStringLiteral("1. Prepare Images"));
  // Help is checked by pointer because it does not exist without text; run, gear and finder exist
  // from the start and are only hidden.
  EXPECT_EQ(header.helpButton(), nullptr);
  EXPECT_FALSE(header.runButton()->isVisible());
  EXPECT_FALSE(header.gearButton()->isVisible());
  EXPECT_FALSE(header.finderButton()->isVisible());
  EXPECT_EQ(header.stateDot()->toolTip(), QStringLiteral("Ready"));
  EXPECT_EQ(header.stateDot()->color(), QColor(Qt::green));

  inputs.titleHelpText = QStringLiteral("Frames are pulled from the input.");
  inputs.runAction = [&runs] { ++runs; };
  // Visibility follows the presence of `runAction`, while this flag only decides whether a click
  // gets through. The button therefore shows here and `runs` stays 0.
  inputs.isRunEnabled = false;
  inputs.finderPath = std::filesystem::path("/tmp");
  header.setInputs(inputs);
  settle();
  // Asserted rather than expected, since the next lines dereference the pointer. Fetch it again
  // after each `setInputs`, because an update replaces the button.
  ASSERT_NE(header.helpButton(), nullptr);
  EXPECT_EQ(header.helpButton()->paragraphs(), QStringList{QStringLiteral("Frames are pulled from the input.")});
  EXPECT_EQ(header.helpButton()->toolTip(), QStringLiteral("About this step"));
  EXPECT_TRUE(header.runButton()->isVisible());
  EXPECT_TRUE(header.finderButton()->isVisible());
  EXPECT_EQ(header.runButton()->accessibleName(), QStringLiteral("Run reconstruction"));
  EXPECT_EQ(header.runButton()->toolTip(), QStringLiteral("Run SFM and generate splat"));
  QTest::mouseClick(header.runButton(), Qt::LeftButton);
  EXPECT_EQ(runs, 0);

  inputs.isRunEnabled = true;
  header.setInputs(inputs);
  QTest::mouseClick(header.runButton(), Qt::LeftButton);
  EXPECT_EQ(runs, 1);
  // A rebuild replaces the help button rather than adding a second one.
  header.setInputs(inputs);
  // `findChildren` counts whatever is still parented to the header, and no events are processed
  // after the rebuild. The old button must therefore have left the tree by the time `setInputs`
  // returns.
  EXPECT_EQ(header.findChildren<StepHeaderHelpButton*>().size(), 1);
}

// A click runs the action in every case; the flag and the content only decide whether a popover
// follows.
TEST(SettingsGearButton, OpensItsPopoverOnlyWithBothFlagAndContent) {
  struct Case {
    const char* name;
    bool withFlag;
    bool withContent;
    bool opens;
  };
  for (const Case& c : std::vector<Case>{{"flag and content", true, true, true},
                                         {"flag only", true, false, false},
                                         {"content only", false, true, false}}) {
    SCOPED_TRACE(c.name);
    SettingsGearButton gear;
    bool presented = false;
    int actions = 0;
    SettingsGearButton::Inputs inputs;
    // The action raises the flag, as an owning section would. The gear has to read it after
    // running the action, because nothing here calls `syncPopover` or `setInputs` again.
    inputs.action = [&] {
      ++actions;
      presented = true;
    };
    inputs.help = QStringLiteral("Options");
    // The getter lets the gear see that it should open, and the setter carries a close back to the
    // owner.
    if (c.withFlag) inputs.isPresented = BoolBinding{[&] { return presented; }, [&](bool v) { presented = v; }};
    // The label is parented to the widget passed in, so Qt's parent ownership frees it and the
    // test keeps no pointer.
    if (c.withContent) inputs.popoverContent = [](QWidget* parent) { return new QLabel(QStringLiteral("x"), parent); };
    gear.setInputs(inputs);
    gear.show();
    QTest::mouseClick(&gear, Qt::LeftButton);
    settle();
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(gear.toolTip(), QStringLiteral("Options"));
    // The popover pointer starts out null, so it is tested before `isVisible`.
    const bool open = gear.popover() && gear.popover()->isVisible();
    EXPECT_EQ(open, c.opens);
    if (open) {
      // Closing the popover from outside hands the flag back.
      gear.popover()->hide();
      // `hide` delivers its event before returning, so no `settle` is needed. A flag left true
      // would ask the next sync to open the popover again.
      EXPECT_FALSE(presented);
    }
  }
}

// The callbacks refer to the caller's `log` and `expanded`, so both must outlive the header that
// receives the result. `isExpanded` is only a copy of the value at call time.
CollapsibleWorkflowHeader::Inputs collapsibleInputs(std::vector<std::string>& log, bool& expanded) {
  CollapsibleWorkflowHeader::Inputs inputs;
  inputs.title = QStringLiteral("Structure from Motion");
  inputs.metadataLabel = QStringLiteral("COLMAP");
  inputs.stateLabel = QStringLiteral("Not Done");
  inputs.color = Qt::gray;
  inputs.isExpanded = expanded;
  inputs.toggleAction = [&] {
    log.push_back("toggle");
    expanded = !expanded;
  };
  inputs.runAction = [&] { log.push_back("run"); };
  inputs.cancelAction = [&] { log.push_back("cancel"); };
  inputs.isRunEnabled = true;
  inputs.runHelp = QStringLiteral("Run structure from motion");
  // No flag or popover content goes with this action, so a gear click does nothing but log.
  inputs.settingsAction = [&] { log.push_back("settings"); };
  inputs.settingsHelp = QStringLiteral("Options");
  return inputs;
}

// The log is compared as a sequence: "toggle" has to come before the action, so that the details
// are open when it starts.
TEST(CollapsibleWorkflowHeader, RunCancelAndGearExpandFirstOnlyWhenCollapsed) {
  struct Case {
    const char* name;
    bool expanded;
    bool running;
    bool gear;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"run collapsed", false, false, false, {"toggle", "run"}},
      {"run expanded", true, false, false, {"run"}},
      {"cancel collapsed", false, true, false, {"toggle", "cancel"}},
      {"cancel expanded", true, true, false, {"cancel"}},
      {"gear collapsed", false, false, true, {"toggle", "settings"}},
      {"gear expanded", true, false, true, {"settings"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    bool expanded = c.expanded;
    CollapsibleWorkflowHeader header;
    auto inputs = collapsibleInputs(log, expanded);
    inputs.isRunning = c.running;
    header.setInputs(inputs);
    header.show();
    settle();
    // Both branches become `QWidget*`, the type `mouseClick` takes. Run and cancel share one
    // button, so `isRunning` alone decides which of the two is logged.
    QTest::mouseClick(c.gear ? static_cast<QWidget*>(header.gearButton()) : header.runOrCancelButton(), Qt::LeftButton);
    EXPECT_EQ(log, c.expected);
  }
}

TEST(CollapsibleWorkflowHeader, FreeAreaTogglesButButtonsDoNotAlsoToggle) {
  std::vector<std::string> log;
  bool expanded = false;
  CollapsibleWorkflowHeader header;
  auto inputs = collapsibleInputs(log, expanded);
  inputs.warningLabel = QStringLiteral("COLMAP missing");
  header.setInputs(inputs);
  // A size well beyond the margin keeps the point (2, 2) used below on the header itself.
  header.resize(600, 40);
  header.show();
  settle();
  EXPECT_EQ(header.chevronButton()->toolTip(), QStringLiteral("Show details"));
  EXPECT_EQ(header.chevronButton()->accessibleName(), QStringLiteral("Show Structure from Motion details"));
  EXPECT_EQ(header.metadataBadge()->accessibleName(), QStringLiteral("Structure from Motion backend COLMAP"));

  // A plain `QLabel` ignores mouse presses, so Qt passes the event up to the parent header.
  QTest::mouseClick(header.titleLabel(), Qt::LeftButton);       // the title passes the click on
  QTest::mouseClick(header.metadataBadge(), Qt::LeftButton);    // so does the badge
  QTest::mouseClick(&header, Qt::LeftButton, {}, QPoint(2, 2));  // the margin
  QTest::mouseClick(header.chevronButton(), Qt::LeftButton);
  // Four clicks must give exactly four entries; a chevron click that also counted as a free-area
  // click would add a fifth.
  EXPECT_EQ(log, (std::vector<std::string>{"toggle", "toggle", "toggle", "toggle"}));

  // Without its action the warning badge shows, is disabled and keeps its fixed tooltip.
  log.clear();
  EXPECT_TRUE(header.warningBadge()->isVisible());
  EXPECT_FALSE(header.warningBadge()->isEnabled());
  EXPECT_EQ(header.warningBadge()->toolTip(), QStringLiteral("Install COLMAP"));
  QTest::mouseClick(header.warningBadge(), Qt::LeftButton);
  // The empty log also shows that a click on the disabled badge does not fall through and toggle
  // the header.
  EXPECT_TRUE(log.empty());

  int installs = 0;
  inputs.warningAction = [&] { ++installs; };
  // Set on the inputs alone: the local `expanded` is false again after four flips, so the "Hide
  // details" tooltip below can only come from this field.
  inputs.isExpanded = true;
  header.setInputs(inputs);
  QTest::mouseClick(header.warningBadge(), Qt::LeftButton);
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(log.empty());  // the badge does not expand first
  EXPECT_EQ(header.chevronButton()->toolTip(), QStringLiteral("Hide details"));

  inputs.isRunning = true;
  header.setInputs(inputs);
  // The accessible name is built from the verb and the title, so it changes with `isRunning` while
  // the button stays the same object.
  EXPECT_EQ(header.runOrCancelButton()->accessibleName(), QStringLiteral("Cancel Structure from Motion"));
  EXPECT_EQ(header.runOrCancelButton()->toolTip(), QStringLiteral("Cancel"));
}

TEST(SfMStepRow, ElapsedFallbackProgressClampAndRunOrCancel) {
  struct Case {
    double progress;
    int shown;
  };
  SfMStepRow row;
  int runs = 0;
  int cancels = 0;
  SfMStepRow::Inputs inputs;
  inputs.title = QStringLiteral("Feature extraction");
  inputs.stateLabel = QStringLiteral("Ready");
  inputs.color = Qt::green;
  inputs.actionTitle = QStringLiteral("Run");
  inputs.actionSystemImage = QStringLiteral("play.fill");
  inputs.runAction = [&] { ++runs; };
  inputs.cancelAction = [&] { ++cancels; };
  row.show();
  // The bar counts in thousandths: 0.5 becomes 500, while -0.2 and 1.7 are held to the ends, 0 and
  // 1000.
  for (const Case& c : std::vector<Case>{{-0.2, 0}, {0.5, 500}, {1.7, 1000}}) {
    inputs.progress = c.progress;
    row.setInputs(inputs);
    EXPECT_EQ(row.progressBar()->value(), c.shown) << c.progress;
  }
  // `elapsedText` is still unset here, and the row shows a placeholder instead of an empty label.
  EXPECT_EQ(row.elapsedLabel()->text(), QStringLiteral("Elapsed: --"));
  inputs.elapsedText = QStringLiteral("Elapsed: 0:12");
  inputs.isRunEnabled = false;
  row.setInputs(inputs);
  EXPECT_EQ(row.elapsedLabel()->text(), QStringLiteral("Elapsed: 0:12"));
  EXPECT_EQ(row.actionButton()->text(), QStringLiteral("Run"));
  QTest::mouseClick(row.actionButton(), Qt::LeftButton);
  EXPECT_EQ(runs, 0);
  inputs.isRunEnabled = true;
  row.setInputs(inputs);
  QTest::mouseClick(row.actionButton(), Qt::LeftButton);
  EXPECT_EQ(runs, 1);
  inputs.isRunning = true;
  inputs.isRunEnabled = false;  // cancel stays available while running
  row.setInputs(inputs);
  // "Cancel" replaces `actionTitle`, which still holds "Run" in the inputs.
  EXPECT_EQ(row.actionButton()->text(), QStringLiteral("Cancel"));
  QTest::mouseClick(row.actionButton(), Qt::LeftButton);
  EXPECT_EQ(cancels, 1);
  // The same button now cancels, so the run count must not move.
  EXPECT_EQ(runs, 1);
}

TEST(MaskHelpButton, ParagraphsFollowTheShownToggles) {
  struct Case {
    bool background;
    bool bottom;
    int count;
  };
  // Compared as a whole paragraph, so any rewording of the help text has to be repeated here.
  const QString backgroundText =
      QStringLiteral("Background hides non-foreground areas in standard image and video inputs.");
  // Two paragraphs are always present, background adds one and bottom adds two: 2 + 1 + 2 = 5 with
  // both.
  for (const Case& c : std::vector<Case>{{false, false, 2}, {true, false, 3}, {false, true, 4}, {true, true, 5}}) {
    const QStringList paragraphs = maskHelpParagraphs(c.background, c.bottom);
    EXPECT_EQ(paragraphs.size(), c.count);
    EXPECT_EQ(paragraphs.contains(backgroundText), c.background);
    EXPECT_EQ(paragraphs.front(),
              QStringLiteral("Masks hide parts of prepared images so those things do not show up in the final scan."));
  }
  MaskHelpButton button;
  button.setShown(false, true);
  button.show();
  EXPECT_EQ(button.toolTip(), QStringLiteral("About masks"));
  QTest::mouseClick(&button, Qt::LeftButton);
  settle();
  EXPECT_TRUE(button.isShowingHelp());
  EXPECT_TRUE(button.popover()->isVisible());
  // One label per paragraph: the two fixed ones plus two for bottom. Another `QLabel` anywhere
  // inside the popover would break this count.
  EXPECT_EQ(button.popover()->findChildren<QLabel*>().size(), 4);
  button.popover()->hide();  // a click outside closes it
  EXPECT_FALSE(button.isShowingHelp());
}

TEST(StepHeader, SectionChromeScreenshot) {
  std::vector<std::string> log;
  bool expanded = true;
  StepSection section;
  auto* header = new StepHeader;
  StepHeader::Inputs headerInputs;
  headerInputs.number = 2;
  headerInputs.title = QStringLiteral("Reconstruction");
  headerInputs.titleHelpText = QStringLiteral("The model will align itself to the first frame.");
  headerInputs.stateLabel = QStringLiteral("Ready");
  headerInputs.color = QColor(52, 199, 89);
  headerInputs.runAction = [] {};
  headerInputs.isRunEnabled = true;
  headerInputs.settingsAction = [] {};
  headerInputs.settingsHelp = QStringLiteral("Options");
  headerInputs.finderPath = std::filesystem::path("/tmp");
  header->setInputs(headerInputs);
  section.addContent(header);
  auto* collapsible = new CollapsibleWorkflowHeader;
  auto inputs = collapsibleInputs(log, expanded);
  inputs.warningLabel = QStringLiteral("COLMAP missing");
  collapsible->setInputs(inputs);
  section.addContent(collapsible);
  auto* row = new SfMStepRow;
  // The values are positional and follow the field order of `SfMStepRow::Inputs`. Several
  // neighbours are both `QString`, so reordering those fields would still compile but mix up the
  // texts. `statusText` is left at its empty default.
  row->setInputs({QStringLiteral("Feature extraction"), QStringLiteral("Running"), QColor(0, 122, 255),
                  QStringLiteral("Elapsed: 0:42"), 0.4, true, QStringLiteral("Run"), QStringLiteral("play.fill"),
                  true, [] {}, [] {}});
  section.addContent(row);
  row->setMinimumWidth(560);
  // The height comes from the size hint, so this has to follow the last `addContent` and the row's
  // minimum width.
  section.resize(640, section.sizeHint().height());
  section.show();
  settle();
  testing::saveScreenshot(&section, "step-section-chrome");
  EXPECT_TRUE(collapsible->warningBadge()->isVisible());
}

}  // namespace
}  // namespace nimbrel::shell
