/*
 * Drives real windows with synthetic clicks and checks when a press ends text editing. A harness
 * opens a window with a half-typed value in its seconds field, and each test clicks somewhere and
 * looks at the focus, the editing state and the bound value. Clicks go to the native window,
 * because the monitor examines the press as the window receives it. The last test checks that the
 * app's main view brings a working monitor of its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include "app/model/model_test_support.h"
#include "app/shell/updater/app_update_controller.h"
#include "app/shell/controls/duration_limit_control.h"
#include "app/shell/main-window/focus_clearing_event_monitor.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/main-window/nimbrel_studio_view.h"
#include "app/shell/shell_test_support.h"
#include "app/base/test_support.h"

namespace nimbrel::shell {
namespace {

using testing::settle;

// A window with a field being edited, a second field, a text view, a button that takes no focus
// (as the window's plain buttons) and an empty strip; the monitor anchored on an inner view.
struct MonitorHarness {
  QWidget window;
  QWidget* anchor;
  KeyboardSteppingSecondsField* seconds;
  QLineEdit* otherField;
  QPlainTextEdit* textView;
  QPushButton* button;
  QLabel* strip;
  // Held by pointer so that a test can destroy the monitor while the window lives on.
  std::unique_ptr<FocusClearingEventMonitor> monitor = std::make_unique<FocusClearingEventMonitor>();
  std::int64_t value = 5;
  int buttonClicks = 0;

  MonitorHarness() {
    auto* column = new QVBoxLayout(&window);
    anchor = new QWidget(&window);
    column->addWidget(anchor);
    seconds = new KeyboardSteppingSecondsField(&window);
    // The binding writes to `value`, so a committed edit can be seen there: 5 before, 42 after.
    seconds->setInputs({{[this] { return value; }, [this](std::int64_t v) { value = v; }}, std::nullopt});
    column->addWidget(seconds);
    otherField = new QLineEdit(&window);
    column->addWidget(otherField);
    textView = new QPlainTextEdit(&window);
    textView->setFixedHeight(40);
    column->addWidget(textView);
    button = new QPushButton(QStringLiteral("Extract"), &window);
    button->setFocusPolicy(Qt::NoFocus);
    QObject::connect(button, &QPushButton::clicked, [this] { ++buttonClicks; });
    column->addWidget(button);
    strip = new QLabel(QStringLiteral("status"), &window);
    column->addWidget(strip);
    window.resize(320, 240);
    window.show();
    window.activateWindow();
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a window that
    // never becomes active is recorded as a failure and the setup goes on.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window, base::testing::kWindowWaitMs));
    monitor->install(anchor);
    // The user is typing in the seconds field.
    seconds->textField()->setFocus();
    // With the old text selected, typing replaces it; otherwise the digits would join the 5
    // already there. Nothing is committed yet, so `value` stays 5.
    seconds->textField()->selectAll();
    QTest::keyClicks(seconds->textField(), QStringLiteral("42"));
    settle();
  }
  void click(QWidget* target, Qt::MouseButton mouseButton = Qt::LeftButton) {
    QWidget* top = target->window();
    // The window itself is clicked at (2, 2), inside its layout margin, because its centre would
    // land on one of the children. Other targets are clicked at their centre, mapped to window
    // coordinates.
    const QPoint at = target == top ? QPoint(2, 2) : target->mapTo(top, target->rect().center());
    QTest::mouseClick(top->windowHandle(), mouseButton, Qt::NoModifier, at);
    settle();
  }
};

TEST(FocusClearingEventMonitor, AClickOutsideEveryTextFieldOfTheWindowCommitsTheEdit) {
  struct Case {
    const char* name;
    std::function<QWidget*(MonitorHarness&)> target;
    Qt::MouseButton mouseButton;
  };
  const std::vector<Case> cases{
      {"a button that takes no focus", [](MonitorHarness& h) -> QWidget* { return h.button; }, Qt::LeftButton},
      {"a label", [](MonitorHarness& h) -> QWidget* { return h.strip; }, Qt::LeftButton},
      {"a right click on a label", [](MonitorHarness& h) -> QWidget* { return h.strip; }, Qt::RightButton},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh harness, since the click before it has ended the edit.
    MonitorHarness h;
    ASSERT_TRUE(h.seconds->isEditing());
    h.click(c.target(h), c.mouseButton);
    // The button and the label take no focus, so an empty focus here comes from the monitor's
    // clearFocus(), which also makes the field write 42 through its binding.
    EXPECT_EQ(h.window.focusWidget(), nullptr);
    EXPECT_FALSE(h.seconds->isEditing());
    EXPECT_EQ(h.value, 42);
  }
  // The click still reaches its target.
  MonitorHarness h;
  h.click(h.button);
  EXPECT_EQ(h.buttonClicks, 1);
  // The window's own background counts as outside.
  MonitorHarness background;
  // No child lies at (2, 2), so this takes the monitor's fallback from a missing child to the
  // window.
  background.click(&background.window);
  EXPECT_EQ(background.window.focusWidget(), nullptr);
}

TEST(FocusClearingEventMonitor, AClickInATextFieldOrAnotherWindowLeavesTheEditAlone) {
  {
    MonitorHarness h;
    h.click(h.seconds->textField());
    EXPECT_EQ(h.window.focusWidget(), h.seconds->textField());
    EXPECT_TRUE(h.seconds->isEditing());
  }
  {
    // Qt moves the focus to the field clicked; the monitor adds nothing.
    MonitorHarness h;
    h.click(h.otherField);
    EXPECT_EQ(h.window.focusWidget(), h.otherField);
    MonitorHarness view;
    // The viewport is no text input itself; the monitor finds the text view by walking up from it
    // through its parents.
    view.click(view.textView->viewport());
    EXPECT_EQ(view.window.focusWidget(), view.textView);
  }
  {
    MonitorHarness h;
    QWidget other;
    auto* otherButton = new QPushButton(QStringLiteral("Elsewhere"), &other);
    // Without focus on click, the button cannot take part in the result: the edit survives because
    // the press belongs to another native window.
    otherButton->setFocusPolicy(Qt::NoFocus);
    other.resize(200, 80);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other, base::testing::kWindowWaitMs));
    h.click(otherButton);
    EXPECT_EQ(h.window.focusWidget(), h.seconds->textField());
    EXPECT_TRUE(h.seconds->isEditing());
  }
}

TEST(FocusClearingEventMonitor, DoesNothingWithoutAFieldBeingEditedOrOnceRemoved) {
  {
    MonitorHarness h;
    h.otherField->clearFocus();
    h.seconds->textField()->clearFocus();
    auto* focusable = new QPushButton(QStringLiteral("Focused"), &h.window);
    // A child added to a window already on screen stays hidden until shown, and a hidden widget
    // would not receive the focus.
    focusable->show();
    focusable->setFocus();
    settle();
    h.click(h.strip);
    // The monitor clears the focus of text inputs and leaves a focused button as it is.
    EXPECT_EQ(h.window.focusWidget(), focusable);
  }
  {
    MonitorHarness h;
    h.monitor->removeMonitor();
    EXPECT_FALSE(h.monitor->isInstalled());
    h.click(h.button);
    EXPECT_EQ(h.window.focusWidget(), h.seconds->textField());
    EXPECT_TRUE(h.seconds->isEditing());
  }
  {
    MonitorHarness h;
    // The destructor takes the filter off the application, so the next click meets no monitor.
    h.monitor.reset();
    h.click(h.strip);
    EXPECT_TRUE(h.seconds->isEditing());
  }
  {
    // Without its anchor the monitor has no window to look after.
    MonitorHarness h;
    // Deleting a child removes it from its parent, so the window will not delete it again, and the
    // monitor's weak pointer becomes null.
    delete h.anchor;
    h.click(h.strip);
    EXPECT_TRUE(h.seconds->isEditing());
  }
}

TEST(FocusClearingEventMonitor, TheMainWindowClearsItsTextFieldsOnAClickOutside) {
  // Declared before the window so that it is destroyed after it: the view's model uses this
  // world's services.
  model::testing::FakeWorld world;
  AppUpdateController updates;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* view = new NimbrelStudioView(
      studioConfiguration(),
      [&world](const model::NimbrelStudioConfiguration& configuration) {
        return std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
      },
      &updates, &window);
  layout->addWidget(view);
  // A text field of the window, beside the view that holds the monitor.
  auto* field = new QLineEdit(&window);
  layout->addWidget(field);
  window.resize(700, 500);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, base::testing::kWindowWaitMs));
  field->setFocus();
  settle();
  ASSERT_EQ(window.focusWidget(), field);
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier, field->mapTo(&window, QPoint(4, 4)));
  EXPECT_EQ(window.focusWidget(), field);
  // The window's margin: nothing there takes the focus by itself.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
  settle();
  EXPECT_EQ(window.focusWidget(), nullptr);
  // The view creates the monitor as its own child, which is how findChild() reaches it.
  auto* monitor = view->findChild<FocusClearingEventMonitor*>();
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->isInstalled());
}

}  // namespace
}  // namespace nimbrel::shell
