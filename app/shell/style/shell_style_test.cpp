/*
 * Checks the shell's small building blocks: raw action texts, the section card, the palette, font
 * and redraw helpers, symbols, step state styles and the install commands. The tests need the
 * application object and the switched-off animations that the test main sets up. Those that depend
 * on layout or timers call `settle()` to let queued events run before they look at the result.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

#include "app/shell/sheets/install_commands.h"
#include "app/shell/main-window/pending_process_stop_action.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/sections/step_section.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {
namespace {

// The match must be exact: another letter case, a trailing space or an empty text gives no action.
TEST(PendingProcessStopAction, OnlyTheTwoExactRawTextsMakeAnAction) {
  struct Case {
    const char* raw;
    std::optional<PendingProcessStopAction> expected;
  };
  const Case cases[] = {
      {"clearInput", PendingProcessStopAction::clearInput},
      {"closeWorkspace", PendingProcessStopAction::closeWorkspace},
      {"ClearInput", std::nullopt},
      {"closeworkspace", std::nullopt},
      {"CLOSEWORKSPACE", std::nullopt},
      {"", std::nullopt},
      {"clearInput ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pendingProcessStopActionFromRaw(c.raw), c.expected) << '"' << c.raw << '"';
  }
  // The round trip ties `rawValue` to the parser, so a text changed in only one of them fails
  // here.
  for (auto action : {PendingProcessStopAction::clearInput, PendingProcessStopAction::closeWorkspace})
    EXPECT_EQ(pendingProcessStopActionFromRaw(rawValue(action)), action);
}

// The column is 600 wide with no margins of its own, so a section that fills it must measure
// exactly 600.
TEST(StepSection, EmptyContentIsThePaddingAloneAndNarrowContentSpansTheColumn) {
  QWidget column;
  auto* layout = new QVBoxLayout(&column);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* empty = new StepSection(&column);
  auto* filled = new StepSection(&column);
  auto* label = new QLabel(QStringLiteral("short"), filled);
  filled->addContent(label);
  layout->addWidget(empty);
  layout->addWidget(filled);
  // The stretch takes the spare height; otherwise the sections would share it and the empty one
  // could grow beyond its padding.
  layout->addStretch(1);
  column.resize(600, 400);
  column.show();
  // Geometry is settled only after the show and layout events have run, so nothing is measured
  // before this.
  testing::settle();

  // The top and bottom padding of 16 each and nothing else.
  EXPECT_EQ(empty->height(), 32);
  EXPECT_EQ(empty->width(), 600);
  EXPECT_EQ(filled->width(), 600);
  EXPECT_EQ(label->x(), 16);  // at the leading edge, inside the padding
  EXPECT_EQ(label->y(), 16);
  // The space inside the padding is 600 - 32 = 568 wide. A label stretched across it would fail
  // here, so this shows that it keeps its natural width.
  EXPECT_LT(label->width(), 300);

  // The card is drawn: its fill differs from the window behind it in the middle, and its corner
  // is left clear by the rounding.
  const QImage image = filled->grab().toImage();
  // Pixel (0, 0) lies outside the 18-pixel corner curve and shows the window behind, while x = 300
  // is the middle of the card.
  EXPECT_NE(image.pixelColor(300, filled->height() / 2), image.pixelColor(0, 0));
}

// The two greys have lightness 236 and 40, on either side of the limit of 128.
TEST(ShellStyle, DarkAppearanceFollowsThePaletteAndAnimationsCanBeSwitchedOff) {
  QPalette light;
  light.setColor(QPalette::Window, QColor(236, 236, 236));
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(40, 40, 40));
  EXPECT_FALSE(isDarkAppearance(light));
  EXPECT_TRUE(isDarkAppearance(dark));

  ASSERT_FALSE(animationsEnabled());  // the test main switched them off
  EXPECT_EQ(springDurationMilliseconds(), 0);
  setAnimationsEnabled(true);
  // The standard spring works out at about 512 ms. The wide bounds leave room to tune it, yet
  // still catch a mix-up of seconds and milliseconds.
  EXPECT_GT(springDurationMilliseconds(), 300);
  EXPECT_LT(springDurationMilliseconds(), 1000);
  // The switch is shared by the whole process, so it is put back for the tests that follow. The
  // checks above are EXPECTs, which let the test carry on to this line even when they fail.
  setAnimationsEnabled(false);
}

// Creating a workspace publishes several changes in a row; a redraw on each held the window, and
// a click made meanwhile went to the create sheet still on screen and was lost.
TEST(ShellStyle, ABurstOfChangesIsRedrawnOnceWhenItIsOver) {
  int redraws = 0;
  std::function<void()> duringRedraw;
  // Made on the heap because the test deletes it before its end, to see what happens to a waiting
  // redraw.
  auto* receiver = new QObject;
  QTimer* pending = refreshOnceAfterChanges(receiver, [&] {
    ++redraws;
    if (duringRedraw) duringRedraw();
  });
  for (int i = 0; i < 300; ++i) pending->start();
  // Control has not returned to the event loop yet, so none of the 300 starts has fired.
  EXPECT_EQ(redraws, 0);
  testing::settle();
  EXPECT_EQ(redraws, 1);

  // A later change has its own redraw.
  pending->start();
  testing::settle();
  EXPECT_EQ(redraws, 2);

  // A change announced while redrawing (a control writing its value back) is drawn after it.
  duringRedraw = [&] {
    duringRedraw = nullptr;
    pending->start();
  };
  pending->start();
  testing::settle();
  // Two more than before: the redraw asked for by the test, and the one announced while that was
  // running. `settle()` makes several passes over the event queue, which gives the second its
  // turn.
  EXPECT_EQ(redraws, 4);

  // A receiver gone before its redraw is not called.
  pending->start();
  // The timer is a child of the receiver and goes with it, so `pending` must not be used after
  // this.
  delete receiver;
  testing::settle();
  EXPECT_EQ(redraws, 4);
}

TEST(ShellStyle, FontsHaveTheirSizesAndWeights) {
  // Sizes are layout points of a 96-dpi screen.
  auto size = [](ShellFont font) { return shellFont(font).pointSizeF() * 96.0 / 72.0; };
  // The helper undoes the conversion: 12.5 is stored as 9.375 Qt points and comes back as 12.5.
  // The comparison allows for the last bits of rounding.
  EXPECT_DOUBLE_EQ(size(ShellFont::body), 12.5);
  EXPECT_DOUBLE_EQ(size(ShellFont::cardTitle), 17);
  EXPECT_DOUBLE_EQ(size(ShellFont::sectionLabel), 10.5);
  EXPECT_EQ(shellFont(ShellFont::title).weight(), QFont::Medium);
  EXPECT_EQ(shellFont(ShellFont::body).weight(), QFont::Normal);
  // The log font is fixed-pitch whatever the system's font set; the system's fixed font is kept
  // when it is fixed-pitch itself.
  const QFontInfo log(shellFont(ShellFont::log));
  EXPECT_TRUE(log.fixedPitch()) << log.family().toStdString();
  const QFontInfo system(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // The check depends on the machine: where the system's fixed font is not fixed-pitch, another
  // family is expected and only the pitch is tested.
  if (system.fixedPitch()) {
    EXPECT_EQ(log.family(), system.family());
  }
}

// Each name must give a picture in the colour asked for. A name without a symbol must give a null
// pixmap, not an empty picture.
TEST(Symbols, EverySymbolTheWindowUsesIsDrawnInTheAskedColour) {
  const char* names[] = {"gear", "xmark", "chevron.right", "questionmark.circle", "hands.clap.fill",
                         "doc.text", "lock", "bolt.fill", "circle.fill"};
  const QColor red(255, 0, 0);
  for (const char* name : names) {
    const QImage image = symbolPixmap(name, 24, red).toImage();
    ASSERT_FALSE(image.isNull()) << name;
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // Only fully opaque pixels are compared. Smoothed edges are partly transparent, and their
        // colour can be off by rounding.
        if (pixel.alpha() == 255) {
          ++painted;
          EXPECT_EQ(pixel.rgb(), red.rgb()) << name;
        }
      }
    // A picture that is blank or nearly so would pass the colour check without testing anything,
    // so a minimum of solid pixels is required.
    EXPECT_GT(painted, 10) << name;
  }
  EXPECT_TRUE(symbolPixmap("no.such.symbol", 24, red).isNull());
  EXPECT_FALSE(assetPixmap("chat.bubble.white", 20).isNull());
  EXPECT_FALSE(applicationIcon().isNull());
}

// The message given to `failed` must not show in the label, which stays "Failed". The colour
// checks compare states with each other instead of with fixed values, so a shade may change as
// long as finished states match and failure stands apart from running.
TEST(StepStateStyle, TextsAndColoursOfEveryState) {
  using W = records::WorkspaceStepState;
  using S = model::SplatWorkflowState;
  EXPECT_EQ(stepStateStyle(W::missing()).text, "Not Done");
  EXPECT_EQ(stepStateStyle(W::valid()).text, "Ready");
  EXPECT_EQ(stepStateStyle(W::stale()).text, "Needs rebuild");
  EXPECT_EQ(stepStateStyle(W::running()).text, "Running");
  EXPECT_EQ(stepStateStyle(W::failed("x")).text, "Failed");
  EXPECT_EQ(stepStateStyle(S::idle()).text, "Not Done");
  EXPECT_EQ(stepStateStyle(S::running()).text, "Running");
  EXPECT_EQ(stepStateStyle(S::complete()).text, "Complete");
  EXPECT_EQ(stepStateStyle(S::failed("x")).text, "Failed");
  EXPECT_EQ(stepStateStyle(W::valid()).color, stepStateStyle(S::complete()).color);
  EXPECT_EQ(stepStateStyle(W::missing()).color, stepStateStyle(S::idle()).color);
  EXPECT_NE(stepStateStyle(W::failed("")).color, stepStateStyle(W::running()).color);
}

// The cases are os-release texts, with quoted and plain values. Linux Mint and Rocky are there for
// their ID_LIKE line, which names the family they belong to. An empty text is expected to give the
// apt commands.
TEST(InstallCommands, TheDistributionsPackageManagerNeverAPipedScript) {
  struct Case {
    const char* osRelease;
    const char* refresh;
    const char* install;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n", "sudo apt-get update",
       "sudo apt-get install colmap"},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "sudo apt-get update", "sudo apt-get install colmap"},
      {"ID=fedora\n", "sudo dnf check-update", "sudo dnf install colmap"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "sudo dnf check-update",
       "sudo dnf install colmap"},
      {"ID=arch\n", "sudo pacman -Sy", "sudo pacman -S colmap"},
      {"ID=opensuse-tumbleweed\nID_LIKE=\"opensuse suse\"\n", "sudo zypper refresh",
       "sudo zypper install colmap"},
      {"", "sudo apt-get update", "sudo apt-get install colmap"},
  };
  for (const Case& c : cases) {
    const PackageInstallCommands commands = packageInstallCommands(c.osRelease);
    EXPECT_EQ(commands.refresh, c.refresh) << c.osRelease;
    EXPECT_EQ(commands.installColmap, c.install) << c.osRelease;
    // A command with a pipe could feed a download straight into a shell, so the install command
    // may not contain one, and the refresh command may not call curl.
    EXPECT_EQ(commands.installColmap.find('|'), std::string::npos);
    EXPECT_EQ(commands.refresh.find("curl"), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbrel::shell

