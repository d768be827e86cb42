/*
 * Checks parsing and clamping as plain functions, then drives the real control in a shown, active
 * window with key events, clicks and model changes. CapHarness stands for the model: it holds the
 * value, records each write by the control and renders again after it. Table rows give a start, a
 * list of steps for perform() and the expected end state, each on a new harness. Separate tests
 * cover the switch between windows and the fixed texts and sizes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "app/shell/controls/duration_limit_control.h"
#include "app/shell/shell_test_support.h"
#include "app/base/test_support.h"

namespace nimbrel::shell {
namespace {

using testing::settle;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

TEST(SecondsParsing, AcceptsOnlyWholeDecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // The last four rows sit on both edges of the type. The most negative value has a magnitude one
  // larger than the greatest positive value, so it parses only if the sign is read together with
  // the digits.
  const std::vector<Case> cases{
      {"45", 45},
      {" 45 ", 45},
      {"\n\t45\r\n", 45},
      {"+7", 7},
      {"-5", -5},
      {"007", 7},
      {"4.5", std::nullopt},
      {"45s", std::nullopt},
      {"4 5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\u0663", std::nullopt},  // an Arabic-Indic digit three
      {"9223372036854775807", int64Max},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", int64Min},
      {"-9223372036854775809", std::nullopt},
  };
  // The texts are decoded as UTF-8 so that the non-ASCII digit reaches the parser as one
  // character.
  for (const Case& c : cases)
    EXPECT_EQ(parseSeconds(QString::fromUtf8(c.text)), c.seconds) << '"' << c.text << '"';
}

TEST(SecondsParsing, EffectiveSecondsFallsBackToTheMaximumForAnUnsetCap) {
  struct Case {
    std::int64_t value;
    std::optional<std::int64_t> maximum;
    std::int64_t shown;
  };
  // The first row line has no maximum, where only negatives change; the others have one, where 0
  // and -3 give 120, 121 is cut to 120, and 120 and 1 are kept at their own limits.
  const std::vector<Case> cases{
      {0, std::nullopt, 0},  {-3, std::nullopt, 0}, {42, std::nullopt, 42},
      {0, 120, 120},         {-3, 120, 120},        {30, 120, 30},
      {121, 120, 120},       {120, 120, 120},       {1, 1, 1},
  };
  // The -1 stands for a missing maximum in the failure message only.
  for (const Case& c : cases)
    EXPECT_EQ(effectiveSeconds(c.value, c.maximum), c.shown)
        << c.value << " max " << c.maximum.value_or(-1);
}

// The control bound to a value the test owns; every write re-renders the control, as the model's
// change notification does in the window.
struct CapHarness {
  std::int64_t value;
  std::optional<std::int64_t> maximum;
  // One entry for each call of the setter, repeated values included, so an empty list proves that
  // nothing was written.
  std::vector<std::int64_t> writes;
  // Declared before control, because members are built in this order and the control takes the
  // window as its parent.
  QWidget window;
  // Owned by window through the Qt parent link, so the harness does not delete it.
  SuperUserDurationLimitControl* control;

  CapHarness(std::int64_t start, std::optional<std::int64_t> max)
      : value(start), maximum(max), control(new SuperUserDurationLimitControl(&window)) {
    render();
    window.show();
    window.activateWindow();
    // The field has the keyboard focus only in an active window, and without it the focus-out
    // events that end an edit would not come. EXPECT is used because ASSERT cannot return from a
    // constructor.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window, base::testing::kWindowWaitMs));
    field()->setFocus();
    settle();
  }
  SuperUserDurationLimitControl::Inputs inputs() {
    // The getter reads the harness at each call, while maximum is copied here and would need a new
    // render() to change.
    return {{[this] { return value; },
             [this](std::int64_t seconds) {
               // Stored before render(), which reads the value back through the getter.
               value = seconds;
               writes.push_back(seconds);
               render();
             }},
            maximum};
  }
  void render() { control->setInputs(inputs()); }
  ArrowSteppingTextField* field() const { return control->field()->textField(); }
};

enum class Action { type, paste, upKey, downKey, controlUp, altDown, metaUp, upChevron, downChevron, returnKey, endEditing, modelWrites };
// text is read by type and paste only, number by modelWrites only.
struct Step {
  Action action;
  const char* text = "";
  std::int64_t number = 0;
};

struct CapCase {
  const char* name;
  std::int64_t start;
  std::optional<std::int64_t> maximum;
  std::vector<Step> steps;
  // The value the harness must hold after the steps; start is the one before them.
  std::int64_t value;
  QString text;
  bool editing = false;
  // An empty optional here, or in the two fields below, leaves that check out for the row.
  std::optional<bool> upEnabled = std::nullopt;
  std::optional<bool> downEnabled = std::nullopt;
  std::optional<std::size_t> writeCount = std::nullopt;
};

void perform(CapHarness& h, const Step& step) {
  ArrowSteppingTextField* field = h.field();
  switch (step.action) {
    case Action::type:
      // With everything selected, the first key replaces the old text instead of adding to it.
      field->selectAll();
      // Each character is an edit of its own: "12" writes 1 and then 12, while "-5" writes nothing
      // for the lone minus and then a clamped value.
      QTest::keyClicks(field, QString::fromUtf8(step.text));
      break;
    case Action::paste:
      // The whole text arrives at once, as from the clipboard or an input method.
      field->selectAll();
      // One key event carrying the whole text makes one edit. Typed key by key, "4.5" would store
      // 4 at its first character, and the rows that expect no write would fail.
      QTest::sendKeyEvent(QTest::Press, field, Qt::Key_unknown, QString::fromUtf8(step.text), Qt::NoModifier);
      break;
    case Action::upKey: QTest::keyClick(field, Qt::Key_Up); break;
    case Action::downKey: QTest::keyClick(field, Qt::Key_Down); break;
    case Action::controlUp: QTest::keyClick(field, Qt::Key_Up, Qt::ControlModifier); break;
    case Action::altDown: QTest::keyClick(field, Qt::Key_Down, Qt::AltModifier); break;
    case Action::metaUp: QTest::keyClick(field, Qt::Key_Up, Qt::MetaModifier); break;
    // click() does nothing on a disabled button, which the rows for chevrons that are off depend
    // on.
    case Action::upChevron: h.control->upButton()->click(); break;
    case Action::downChevron: h.control->downButton()->click(); break;
    case Action::returnKey: QTest::keyClick(field, Qt::Key_Return); break;
    // The reason for this focus loss is neither a window switch nor a popup, so it ends the edit.
    case Action::endEditing: field->clearFocus(); break;
    case Action::modelWrites:
      // Sets the value directly, as a change from elsewhere would, so writes does not grow.
      h.value = step.number;
      h.render();
      break;
  }
  settle();
}

TEST(SuperUserDurationLimitControl, FollowsTheTableOfSteppingTypingAndEnding) {
  const std::optional<std::int64_t> none;
  // Two rows traced: typing "20" over 10 writes 2 and 20, then the up key parses "20", writes 21
  // and shows it with the edit still open. At the largest value without a maximum the up chevron
  // stays enabled, but the sum overflows, so neither the key nor the click writes anything.
  const std::vector<CapCase> cases{
      {"an unset cap shows the maximum, and only down steps", 0, 120, {}, 0, "120", false, false, true, 0},
      {"down from an unset cap steps from the maximum", 0, 120, {{Action::downChevron}}, 119, "119", false, true, true},
      {"no maximum and no cap shows 0; down is off", 0, none, {}, 0, "0", false, true, false, 0},
      {"up from no cap sets 1", 0, none, {{Action::upChevron}}, 1, "1", false, true, false},
      {"the down chevron at 1 is off", 1, none, {{Action::downChevron}}, 1, "1", false, true, false, 0},
      {"the down arrow key at 1 changes nothing", 1, none, {{Action::downKey}}, 1, "1", false, std::nullopt, std::nullopt, 0},
      {"the up arrow reaches the maximum", 30, 31, {{Action::upKey}}, 31, "31", false, false, true},
      {"the up arrow stays at the maximum", 30, 31, {{Action::upKey}, {Action::upKey}}, 31, "31"},
      {"the up chevron at the maximum is off", 31, 31, {{Action::upChevron}}, 31, "31", false, false, true, 0},
      {"typing 0 stores the maximum at once and keeps the text", 50, 120, {{Action::type, "0"}}, 120, "0", true},
      {"ending the edit of 0 shows the maximum", 50, 120, {{Action::type, "0"}, {Action::endEditing}}, 120, "120"},
      {"typing -5 without a maximum stores 0", 7, none, {{Action::type, "-5"}}, 0, "-5", true},
      {"typing letters stores nothing", 7, none, {{Action::type, "abc"}}, 7, "abc", true, std::nullopt, std::nullopt, 0},
      {"ending an edit of letters restores the value", 7, none, {{Action::type, "abc"}, {Action::endEditing}}, 7, "7"},
      {"spaces around a number are ignored", 7, none, {{Action::type, " 45 "}}, 45, " 45 ", true},
      {"a decimal number is refused", 7, none, {{Action::paste, "4.5"}}, 7, "4.5", true, std::nullopt, std::nullopt, 0},
      {"a unit is refused", 7, none, {{Action::paste, "45s"}}, 7, "45s", true, std::nullopt, std::nullopt, 0},
      {"a large number stores the maximum but keeps its text", 50, 120, {{Action::type, "999999"}}, 120, "999999", true},
      {"ending the edit of a large number shows the maximum", 50, 120, {{Action::type, "999999"}, {Action::endEditing}}, 120, "120"},
      {"Return ends the edit and commits it", 50, 120, {{Action::type, "12"}, {Action::returnKey}}, 12, "12"},
      {"an arrow key steps from the typed text", 10, none, {{Action::type, "20"}, {Action::upKey}}, 21, "21", true},
      {"Control-up does not step", 10, none, {{Action::controlUp}}, 10, "10", false, std::nullopt, std::nullopt, 0},
      {"Alt-down does not step", 10, none, {{Action::altDown}}, 10, "10", false, std::nullopt, std::nullopt, 0},
      {"Meta-up does not step", 10, none, {{Action::metaUp}}, 10, "10", false, std::nullopt, std::nullopt, 0},
      {"a model change while typing leaves the text", 10, none, {{Action::type, "12"}, {Action::modelWrites, "", 80}}, 80, "12", true},
      {"a model change when not typing shows the value", 10, 120, {{Action::modelWrites, "", 80}}, 80, "80", false, true, true},
      {"a step beyond the range of the type changes nothing", int64Max, none, {{Action::upKey}, {Action::upChevron}}, int64Max,
       QString::number(int64Max), false, std::nullopt, std::nullopt, 0},
  };
  for (const CapCase& c : cases) {
    // Names the row in each failure message, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    // A new window and control for each row, so no focus, text or write is carried over.
    CapHarness h(c.start, c.maximum);
    for (const Step& step : c.steps) perform(h, step);
    EXPECT_EQ(h.value, c.value);
    EXPECT_EQ(h.field()->text(), c.text);
    // Checked for each row; rows that do not set it expect that no edit is open.
    EXPECT_EQ(h.control->field()->isEditing(), c.editing);
    if (c.upEnabled) {
      EXPECT_EQ(h.control->upButton()->isEnabled(), *c.upEnabled);
    }
    if (c.downEnabled) {
      EXPECT_EQ(h.control->downButton()->isEnabled(), *c.downEnabled);
    }
    // Given where the end value alone would not show whether the setter ran, as when a refused
    // step leaves the value as it was.
    if (c.writeCount) {
      EXPECT_EQ(h.writes.size(), *c.writeCount);
    }
  }
}

TEST(SuperUserDurationLimitControl, ReturnLeavesTheWindowWithoutFocusAndOtherWindowsDoNotEndTheEdit) {
  CapHarness h(50, 120);
  // Leaves the value at 30 and the edit open, since typing writes through without ending it.
  perform(h, {Action::type, "30"});
  ASSERT_TRUE(h.control->field()->isEditing());
  // Another window taking the focus leaves the edit going on in this one.
  QWidget other;
  other.show();
  other.activateWindow();
  // The focus moves only once the other window is really active, so the checks below must wait for
  // it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, base::testing::kWindowWaitMs));
  settle();
  EXPECT_TRUE(h.control->field()->isEditing());
  // The window remembers its focus widget while it is inactive, which is why the edit can go on.
  EXPECT_EQ(h.window.focusWidget(), h.field());
  h.window.activateWindow();
  // The field must have the keyboard focus again before Return, because clearFocus sends a
  // focus-out event only to the widget that has it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&h.window, base::testing::kWindowWaitMs));
  perform(h, {Action::returnKey});
  EXPECT_FALSE(h.control->field()->isEditing());
  // Return clears the focus without passing it to another widget.
  EXPECT_EQ(h.window.focusWidget(), nullptr);
  EXPECT_EQ(h.value, 30);
  EXPECT_EQ(h.field()->text(), "30");
}

TEST(SuperUserDurationLimitControl, CarriesItsTextsAndTheFieldItsLook) {
  CapHarness h(0, 120);
  EXPECT_EQ(SuperUserDurationLimitControl::labelText(), "Max Cap");
  EXPECT_EQ(h.control->toolTip(),
            "Maximum video duration in seconds. Defaults to the selected video duration and cannot exceed it.");
  EXPECT_EQ(h.control->upButton()->accessibleName(), "Increase max cap");
  EXPECT_EQ(h.control->upButton()->toolTip(), "Increase max cap by one second");
  EXPECT_EQ(h.control->downButton()->accessibleName(), "Decrease max cap");
  EXPECT_EQ(h.control->downButton()->toolTip(), "Decrease max cap by one second");
  EXPECT_EQ(h.control->upButton()->size(), QSize(16, 10));
  EXPECT_EQ(h.control->field()->width(), 72);
  EXPECT_EQ(h.field()->placeholderText(), "Seconds");
  // Tests the one flag, because the alignment also holds the vertical part.
  EXPECT_TRUE(h.field()->alignment() & Qt::AlignRight);
  bool hasUnit = false;
  // The control has no accessor for its unit label, so it is looked for by its text among all
  // labels below the control.
  for (QLabel* label : h.control->findChildren<QLabel*>()) hasUnit |= label->text() == "secs";
  EXPECT_TRUE(hasUnit);
}

}  // namespace
}  // namespace nimbrel::shell
