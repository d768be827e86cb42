/*
 * Checks the show and hide transition by driving its clock by hand: the animation is found among
 * the widget's children and moved with setCurrentTime, so no check depends on how fast the machine
 * runs. A test switches animations on, shows a small column, asks for a change, looks at a point
 * midway, then jumps to the end. The parent has to be visible first, since under a hidden one the
 * change lands at once and there is no animation to find.
 */
#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/shell/style/shell_style.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/main-window/transitions.h"

namespace nimbrel::shell {
namespace {

using testing::settle;

// Animations on for one test; the test program runs with them off.
struct AnimationsOn {
  AnimationsOn() { setAnimationsEnabled(true); }
  ~AnimationsOn() { setAnimationsEnabled(false); }
};

struct Column {
  QWidget parent;
  QLabel* above;
  QLabel* row;
  Column() {
    auto* layout = new QVBoxLayout(&parent);
    above = new QLabel(QStringLiteral("above"), &parent);
    row = new QLabel(QStringLiteral("row"), &parent);
    layout->addWidget(above);
    layout->addWidget(row);
    layout->addStretch(1);
    parent.resize(300, 200);
    parent.show();
    settle();
  }
  // The animation is a child of the row, so this is null when none was started or the last one has
  // been deleted.
  QVariantAnimation* animation() const { return row->findChild<QVariantAnimation*>(); }
};

TEST(Transitions, FadeAndSlideThenSettleWhereTheLayoutPutsTheWidget) {
  AnimationsOn on;
  Column c;
  const QPoint home = c.row->pos();

  setVisibleWithTransition(c.row, false, TransitionEdge::top);
  QVariantAnimation* leaving = c.animation();
  ASSERT_NE(leaving, nullptr);
  // Still drawn while it leaves, fading and moving up.
  leaving->setCurrentTime(leaving->duration() / 2);
  EXPECT_TRUE(c.row->isVisible());
  auto* fade = qobject_cast<QGraphicsOpacityEffect*>(c.row->graphicsEffect());
  ASSERT_NE(fade, nullptr);
  // OutCubic at half time has covered 1 - 0.5³ = 0.875, so the opacity is near 0.125 and most of
  // the upward slide is done.
  EXPECT_GT(fade->opacity(), 0.0);
  EXPECT_LT(fade->opacity(), 1.0);
  EXPECT_LT(c.row->y(), home.y());
  EXPECT_EQ(c.row->x(), home.x());
  leaving->setCurrentTime(leaving->duration());
  // Reaching the end stops the animation, but its deletion is deferred. It has to be gone before
  // the next lookup, which could otherwise return the old one.
  settle();
  EXPECT_FALSE(c.row->isVisible());
  EXPECT_EQ(c.row->graphicsEffect(), nullptr);

  // Entering from the trailing edge: visible at once, from the right, ending at its place.
  setVisibleWithTransition(c.row, true, TransitionEdge::trailing);
  EXPECT_TRUE(c.row->isVisible());
  QVariantAnimation* entering = c.animation();
  ASSERT_NE(entering, nullptr);
  entering->setCurrentTime(entering->duration() / 4);
  EXPECT_GT(c.row->x(), home.x());
  entering->setCurrentTime(entering->duration());
  settle();
  EXPECT_TRUE(c.row->isVisible());
  EXPECT_EQ(c.row->pos(), home);
  EXPECT_EQ(c.row->graphicsEffect(), nullptr);
}

TEST(Transitions, ANewerChangeWinsAndWithoutAnimationsTheChangeLandsAtOnce) {
  {
    AnimationsOn on;
    Column c;
    const QPoint home = c.row->pos();
    setVisibleWithTransition(c.row, false, TransitionEdge::top);
    // Shown again before the fade ended: it stays, back in its place.
    setVisibleWithTransition(c.row, true, TransitionEdge::top);
    // The row was still visible at the second call, so only the running animation kept that call
    // from returning early. The first animation was deleted on the spot, which leaves the new one
    // to find.
    QVariantAnimation* entering = c.animation();
    ASSERT_NE(entering, nullptr);
    entering->setCurrentTime(entering->duration());
    settle();
    EXPECT_TRUE(c.row->isVisible());
    EXPECT_EQ(c.row->pos(), home);
    EXPECT_EQ(c.animation(), nullptr);
  }
  // Leaving the block above switched animations off again, so these calls set the visibility
  // directly.
  Column c;
  setVisibleWithTransition(c.row, false, TransitionEdge::top);
  EXPECT_FALSE(c.row->isVisible());
  EXPECT_EQ(c.animation(), nullptr);
  setVisibleWithTransition(c.row, true, TransitionEdge::trailing);
  EXPECT_TRUE(c.row->isVisible());
}

}  // namespace
}  // namespace nimbrel::shell
