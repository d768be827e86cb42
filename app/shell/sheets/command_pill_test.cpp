/*
 * Tests the command pill's copying, its timed confirmation and its sideways scrolling. A fake
 * scheduler stands in for the Qt timer, so the tests move time by hand and can check the exact
 * millisecond at which the confirmation ends. In each test the scheduler is declared before the
 * pill that uses it and so outlives it. The clipboard is the application's real one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "app/shell/sheets/command_pill.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

using std::chrono::milliseconds;

// Delayed calls on a clock the test moves.
struct FakeLater {
  milliseconds now{0};
  std::vector<std::pair<milliseconds, std::function<void()>>> pending;
  // The returned callable keeps a pointer to this object, which must therefore stay in place while
  // a pill can still call it. Due times are absolute: a call made at 600 with a delay of 1200 is
  // stored as 1800.
  DelayedCall call() {
    return [this](milliseconds delay, std::function<void()> action) { pending.emplace_back(now + delay, std::move(action)); };
  }
  // Runs what is due, including calls due exactly now. Each action is swapped for an empty one
  // before it runs, so it cannot run twice, but its entry stays in the list. Actions must not
  // schedule new calls, since growing the vector would invalidate this loop.
  void advanceTo(milliseconds time) {
    now = time;
    for (auto& [due, action] : pending)
      if (action && due <= now) std::exchange(action, nullptr)();
  }
};

TEST(CommandCopyPill, CopiesTheWholeCommandAndConfirmsForOnePointTwoSeconds) {
  FakeLater later;
  CommandCopyPill pill(QStringLiteral("sudo apt-get install colmap"), nullptr, later.call());
  pill.show();
  EXPECT_FALSE(pill.didCopy());
  EXPECT_EQ(pill.copyButton()->toolTip(), "Copy command");
  EXPECT_EQ(pill.height(), 44);
  EXPECT_EQ(pill.copyButton()->size(), QSize(22, 22));

  // Puts different text on the clipboard first, so a match after the click can come only from the
  // copy.
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
  pill.copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "sudo apt-get install colmap");
  EXPECT_TRUE(pill.didCopy());
  EXPECT_EQ(pill.copyButton()->toolTip(), "Copied");
  testing::saveScreenshot(&pill, "command-pill-copied");

  struct Step {
    int atMs;
    bool copied;
  };
  // 1199 and 1200 pin down the edge of the interval; 5000 shows that the confirmation does not
  // return.
  for (const Step& step : {Step{1199, true}, Step{1200, false}, Step{5000, false}}) {
    later.advanceTo(milliseconds(step.atMs));
    EXPECT_EQ(pill.didCopy(), step.copied) << step.atMs;
    EXPECT_EQ(pill.copyButton()->toolTip(), step.copied ? "Copied" : "Copy command") << step.atMs;
  }
}

TEST(CommandCopyPill, ASecondCopyDoesNotPushBackTheFirstReset) {
  FakeLater later;
  CommandCopyPill pill(QStringLiteral("sudo apt-get update"), nullptr, later.call());
  pill.copyCommand();
  // The copies are made at 0 and 600, so their resets are due at 1200 and 1800.
  later.advanceTo(milliseconds(600));
  pill.copyCommand();
  EXPECT_TRUE(pill.didCopy());
  // The first copy's reset ends the confirmation 0.6 s after the second copy.
  later.advanceTo(milliseconds(1200));
  EXPECT_FALSE(pill.didCopy());
  later.advanceTo(milliseconds(1800));
  EXPECT_FALSE(pill.didCopy());
  // Entries that have run are kept, so 2 means that each copy scheduled its own reset.
  EXPECT_EQ(later.pending.size(), 2u);
}

TEST(CommandCopyPill, ALongCommandScrollsSidewaysAndIsCopiedWhole) {
  // The 300 extra characters make the command far wider than the 460 pixel pill.
  const QString command = QStringLiteral("sudo apt-get install colmap ") + QString(300, QLatin1Char('x'));
  FakeLater later;
  CommandCopyPill pill(command, nullptr, later.call());
  pill.setFixedWidth(460);
  pill.show();
  testing::settle();
  EXPECT_EQ(pill.commandLabel()->text(), command);
  EXPECT_FALSE(pill.commandLabel()->wordWrap());
  EXPECT_GT(pill.commandLabel()->width(), pill.scrollArea()->viewport()->width());
  EXPECT_EQ(pill.scrollArea()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // The bar is hidden by policy, yet its range above zero proves that there is something to scroll
  // to.
  EXPECT_GT(pill.scrollArea()->horizontalScrollBar()->maximum(), 0);
  pill.copyCommand();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), command);
}

TEST(CommandCopyPill, AResetDueAfterThePillIsGoneDoesNothing) {
  FakeLater later;
  // Held by a unique_ptr so that the pill can be destroyed while its reset is still pending.
  auto pill = std::make_unique<CommandCopyPill>(QStringLiteral("true"), nullptr, later.call());
  pill->copyCommand();
  pill.reset();
  later.advanceTo(milliseconds(1200));
  EXPECT_FALSE(later.pending.front().second);  // ran, on nothing
}

}  // namespace
}  // namespace nimbrel::shell
