/*
 * Checks the log panel's chip and box, and the result statistics with their button that opens the
 * sparse model in COLMAP. The widget tests drive a ReconstructionHarness: they put the model into
 * a state through ModelTestAccess, call settle(), then read what the section shows. The viewer
 * test instead inspects the calls recorded by the harness's fake. The chip and number tests need
 * no harness and call the formatting functions directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "app/base/number_text.h"
#include "app/base/test_support.h"
#include "app/colmap/colmap_locator.h"
#include "app/shell/sections/colmap_log_panel.h"
#include "app/shell/sections/reconstruction_test_harness.h"
#include "app/shell/sections/result_statistics.h"
#include "app/shell/sections/sfm_section.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using records::WorkspaceStepState;
using testing::ReconstructionHarness;
using testing::settle;
using model::ModelTestAccess;

TEST(ColmapLogState, ChipByTheSfMState) {
  QPalette palette;
  // An unusual highlight color proves that "Running" takes its color from the palette passed in,
  // not from a fixed blue or the application's palette.
  palette.setColor(QPalette::Highlight, QColor(10, 20, 30));
  const struct {
    WorkspaceStepState state;
    const char* title;
    const char* symbol;
    QColor color;
  } cases[] = {{WorkspaceStepState::valid(), "Completed", "checkmark.circle.fill", systemGreen},
               {WorkspaceStepState::running(), "Running", "circle.dotted", QColor(10, 20, 30)},
               {WorkspaceStepState::missing(), "Stopped", "pause.circle", secondaryColor(palette)},
               {WorkspaceStepState::stale(), "Stopped", "pause.circle", secondaryColor(palette)},
               {WorkspaceStepState::failed("x"), "Failed", "xmark.circle.fill", systemRed}};
  for (const auto& c : cases) {
    const ColmapLogState chip = colmapLogState(c.state, palette);
    EXPECT_EQ(chip.title, c.title);
    EXPECT_EQ(chip.systemImage, c.symbol);
    EXPECT_EQ(chip.color, c.color);
    // A misspelled symbol name could match in both tables above, so the name is also looked up
    // among the known symbols.
    EXPECT_TRUE(hasSymbol(chip.systemImage));
  }
}

TEST(ResultStatistics, SfMCountsArePlainSplatCountsGrouped) {
  // The expected separators depend on this default, so it is set rather than assumed.
  base::setDefaultNumberLocale("en_US");
  // The values sit around the first grouping step, 999 and 1234, and the last one exceeds 32 bits,
  // so a narrowing conversion would show.
  const struct {
    std::int64_t value;
    const char* sfm;
    const char* splat;
  } cases[] = {{0, "0", "0"}, {999, "999", "999"}, {1234, "1234", "1,234"},
               {12345678901, "12345678901", "12,345,678,901"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sfmStatValueText(c.value), c.sfm);
    EXPECT_EQ(splatStatValueText(c.value), c.splat);
  }
  // A second locale shows that the splat count follows the default, with dots for commas, while
  // the SfM count stays plain digits.
  base::setDefaultNumberLocale("de_DE");
  EXPECT_EQ(splatStatValueText(1234567), "1.234.567");
  EXPECT_EQ(sfmStatValueText(1234567), "1234567");
  // Sets en_US again so that the German default does not reach tests that run later in the same
  // process.
  base::setDefaultNumberLocale("en_US");
}

TEST(ResultStatistics, ViewInColmapOnlyForAValidSfM) {
  ReconstructionHarness h;
  h.sfm.completeSfM();
  h.expandSfM();
  SfMSummaryStats* stats = h.sfmSection()->summaryStats();
  ASSERT_TRUE(h.shown(stats));
  // The expected text comes from the same formatter, so these two lines check which number reaches
  // which label; the format itself is covered by the test above.
  EXPECT_EQ(stats->registeredImagesValue()->text(), sfmStatValueText(h.model().summary()->registeredImageCount));
  EXPECT_EQ(stats->pointsValue()->text(), sfmStatValueText(h.model().summary()->pointCount));
  QPushButton* view = stats->viewInColmapButton();
  EXPECT_TRUE(h.shown(view));
  EXPECT_TRUE(view->isEnabled());
  EXPECT_EQ(view->toolTip(), "Open sparse model in COLMAP");
  // Stale: the counts stay, the button goes.
  ModelTestAccess{h.model()}.setSfmState(WorkspaceStepState::stale());
  settle();
  EXPECT_TRUE(h.shown(stats));
  EXPECT_FALSE(h.shown(view));
  // Valid without COLMAP: shown but off.
  ModelTestAccess{h.model()}.setSfmState(WorkspaceStepState::valid());
  // The state was set back to valid first, so the missing executable is the only thing left that
  // can disable the button.
  ModelTestAccess{h.model()}.setColmapExecutablePath(std::nullopt);
  settle();
  EXPECT_TRUE(h.shown(view));
  EXPECT_FALSE(view->isEnabled());
}

TEST(ResultStatistics, ViewInColmapSaysWhenColmapHasNoViewer) {
  ReconstructionHarness h;
  h.sfm.completeSfM();
  h.expandSfM();
  SfMSummaryStats* stats = h.sfmSection()->summaryStats();
  QPushButton* view = stats->viewInColmapButton();
  QLabel* note = stats->viewerUnavailableNote();
  // The starting point is a usable viewer without a note; otherwise the changes checked below
  // would prove nothing.
  EXPECT_TRUE(view->isEnabled());
  EXPECT_FALSE(h.shown(note));

  // Only the last flag differs from the capabilities set at the end of the test, so that flag
  // alone decides whether the button works.
  ModelTestAccess{h.model()}.setColmapCapabilities(colmap::ColmapCapabilities{colmap::ColmapVersion{4, 1, 1}, true, false});
  settle();
  EXPECT_TRUE(h.shown(view));
  EXPECT_FALSE(view->isEnabled());
  EXPECT_TRUE(h.shown(note));
  EXPECT_EQ(note->text(), "Needs COLMAP with GUI");
  EXPECT_EQ(view->toolTip().toStdString(),
            *colmap::colmapViewerUnavailableNote(*h.model().colmapCapabilities()));
  EXPECT_EQ(note->toolTip(), view->toolTip());
  // A stale SfM hides both; a COLMAP with a GUI found later brings the button back.
  ModelTestAccess{h.model()}.setSfmState(WorkspaceStepState::stale());
  settle();
  EXPECT_FALSE(h.shown(note));
  ModelTestAccess{h.model()}.setSfmState(WorkspaceStepState::valid());
  ModelTestAccess{h.model()}.setColmapCapabilities(colmap::ColmapCapabilities{colmap::ColmapVersion{4, 1, 1}, true, true});
  settle();
  EXPECT_TRUE(view->isEnabled());
  EXPECT_FALSE(h.shown(note));
  EXPECT_EQ(view->toolTip(), "Open sparse model in COLMAP");
}

// Returns the first recorded call that starts with "gui ", or an empty string if there is none.
// Because the first match wins, callers that click repeatedly have to clear the record in between.
std::string viewerCall(const model::testing::SfMHarness& h) {
  for (const std::string& call : h.fake.calls())
    if (call.rfind("gui ", 0) == 0) return call;
  return "";
}

// The database path is handed to the viewer only if it leads to an existing file inside the
// workspace. In the other cases the viewer still opens, without the database argument and without
// an error.
TEST(ResultStatistics, ViewInColmapHandsOnOnlyADatabaseOfTheWorkspace) {
  ReconstructionHarness h;
  h.sfm.completeSfM();
  h.expandSfM();
  const records::ExportSummary summary = *h.model().summary();
  const std::string expected =
      "gui --import_path " + summary.sparseFolder + " --image_path " + summary.imageFolder;
  // A copy taken before the loop, which overwrites the model's record in each round.
  const records::SFMMatchingMetadata own = *h.model().sfmMatchingMetadata();
  QPushButton* view = h.sfmSection()->summaryStats()->viewInColmapButton();

  const fs::path outside = h.sfm.scratch.path() / "elsewhere.db";
  // The file really exists, so it is its place outside the workspace that gets it refused, not its
  // absence.
  base::testing::writeText(outside, "db");
  const fs::path link = h.sfm.workspace / "SFM" / "linked.db";
  fs::create_symlink(outside, link);
  // The ".." case begins with the workspace's own path, so comparing prefixes would accept it.
  // With a workspace /a/b/c and a file /a/x/elsewhere.db it reads /a/b/c/../../x/elsewhere.db,
  // which resolves to the outside file. The link case likewise needs its target resolved.
  const struct {
    const char* name;
    std::string database;
    bool passed;
  } cases[] = {
      {"the workspace's own database", own.databasePath, true},
      {"a file outside the workspace", outside.string(), false},
      {"a way out through ..", (h.sfm.workspace / ".." / ".." / outside.lexically_relative(h.sfm.workspace.parent_path().parent_path())).string(), false},
      {"a link inside pointing out", link.string(), false},
      {"a missing file inside", (h.sfm.workspace / "SFM" / "gone.db").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records::SFMMatchingMetadata record = own;
    record.databasePath = c.database;
    ModelTestAccess{h.model()}.setSfmMatchingMetadata(record);
    // Clears the calls of the previous round, or viewerCall() would find the old one first.
    fs::remove(h.sfm.fake.control() / "calls");
    view->click();
    EXPECT_FALSE(h.model().isShowingError()) << h.model().errorMessage();
    EXPECT_EQ(viewerCall(h.sfm), c.passed ? expected + " --database_path " + c.database : expected);
  }
}

TEST(ColmapLogPanel, TheBoxShowsOnRequestAndFollowsEveryChangeToTheEnd) {
  ReconstructionHarness h;
  h.expandSfM();
  ColmapLogPanel* panel = h.sfmSection()->logPanel();
  EXPECT_FALSE(h.shown(panel));
  std::string log;
  // Sixty lines cannot fit into a box of at most 128 pixels, so there is something to scroll.
  for (int line = 0; line < 60; ++line) log += "Processed file [" + std::to_string(line) + "/60]\n";
  ModelTestAccess{h.model()}.setOperationLog(log);
  settle();
  ASSERT_TRUE(h.shown(panel));
  EXPECT_EQ(panel->stateChip()->text(), "Stopped");
  EXPECT_EQ(panel->toggleButton()->text(), "Show Log");
  EXPECT_TRUE(panel->toggleButton()->isEnabled());
  EXPECT_FALSE(h.shown(panel->box()));

  panel->toggleButton()->click();
  settle();
  // The click has to reach the harness's flag through the binding, not merely open the box.
  EXPECT_TRUE(h.showingLog);
  ASSERT_TRUE(h.shown(panel->box()));
  EXPECT_EQ(panel->toggleButton()->text(), "Hide Log");
  EXPECT_GE(panel->box()->height(), 88);
  EXPECT_LE(panel->box()->height(), 128);
  QScrollBar* bar = panel->logView()->verticalScrollBar();
  EXPECT_EQ(panel->logView()->toPlainText().toStdString(), log);
  // With a maximum of 0 the next check would pass without any scrolling.
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  testing::saveScreenshot(h.section.get(), "reconstruction-section-log");

  // Scrolled up by the reader, then new text: back at the end.
  bar->setValue(0);
  log += "Elapsed time: 0.1 [minutes]\n";
  ModelTestAccess{h.model()}.setOperationLog(log);
  settle();
  EXPECT_EQ(panel->logView()->toPlainText().toStdString(), log);
  EXPECT_EQ(bar->value(), bar->maximum());

  panel->toggleButton()->click();
  settle();
  EXPECT_FALSE(h.showingLog);
  EXPECT_FALSE(h.shown(panel->box()));
  EXPECT_EQ(panel->toggleButton()->text(), "Show Log");
}

}  // namespace
}  // namespace nimbrel::shell
