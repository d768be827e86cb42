// The app's commands with a sheet, preview, popover or alert in front of the main window: Quit's key
// pressed there ends the app as it does from the main window, cancelling the sheet on the way.
#include "app/shell/application/application_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include "app/base/test_support.h"
#include "app/model/model_test_support.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/application/window_manager.h"
#include "app/shell/controls/option_popovers.h"
#include "app/shell/main-window/alert_queue.h"
#include "app/shell/pickers/workspace_picker_card.h"
#include "app/shell/sections/step_header.h"
#include "app/shell/sheets/about_sheet.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/updater/app_update_controller.h"
#include "app/shell/viewers/input_video_preview.h"

namespace nimbrel::shell {
namespace {

using testing::settle;

struct AppWindows {
  model::testing::FakeWorld world;
  model::NimbrelStudioModel* model = nullptr;
  AppUpdateController updates{makeNullUpdater()};
  WindowManager windows{studioConfiguration(),
                        [this](const model::NimbrelStudioConfiguration& configuration) {
                          auto made = std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
                          model = made.get();
                          return made;
                        },
                        &updates};
  MainWindow* main = nullptr;
  NimbrelStudioView* view = nullptr;
  bool closed = false;
  std::vector<std::unique_ptr<QWidget>> ownWindows;

  AppWindows() {
    windows.openWindow(QStringLiteral("main"));
    main = windows.mainWindow();
    view = main->studioView();
    main->resize(900, 640);
    QObject::connect(main, &MainWindow::closeAccepted, [this] { closed = true; });
    settle();
  }
  // A step that runs until the test lets its background work go.
  void startStepInAWorkspace() {
    world.locatedColmap = world.temp.path() / "colmap";
    model->refreshColmapExecutableIfIdle();
    world.finishBackgroundWork();
    ASSERT_TRUE(model->createWorkspace("Garden"));
    model->chooseInput(world.input("photos", records::InputKind::imageFolder));
    world.finishBackgroundWork();
    model->startExtraction();
    ASSERT_TRUE(model->isAnyWorkspaceTaskRunning());
    settle();
  }
};

// Makes `window` the one that takes the keys, as a click on it would.
void bringToFront(QWidget* window) {
  if (window->windowType() == Qt::Popup) {
    ASSERT_EQ(QApplication::activePopupWidget(), window);
    return;
  }
  ASSERT_TRUE(testing::activateAndWait(window, base::testing::kWindowWaitMs))
      << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
}

void pressQuit(QWidget* window) {
  QWidget* target = window->focusWidget() ? window->focusWidget() : window;
  QTest::keySequence(target, QKeySequence(QKeySequence::Quit));
}

// Each kind of window the app opens over its idle main window: Quit's key pressed there ends the
// app at once, and a sheet goes as its Cancel would (a typed workspace name creates nothing).
TEST(ApplicationCommands, QuitsKeyInAnyWindowInFrontOfTheMainWindowEndsTheApp) {
  struct Case {
    const char* name;
    std::function<QWidget*(AppWindows&)> open;
    // Sheets go before the main window does; a popover or an alert goes with the app.
    bool cancelled = true;
  };
  const std::vector<Case> cases{
      {"the settings sheet",
       [](AppWindows& a) -> QWidget* {
         a.view->showAboutSheet();
         return a.view->aboutSheet();
       }},
      {"the create-workspace sheet with a name typed",
       [](AppWindows& a) -> QWidget* {
         WorkspacePickerCard* card = a.view->workspaceCard();
         card->startNewWorkspace();
         CreateWorkspaceSheet* sheet = card->createSheet();
         if (sheet) QTest::keyClicks(sheet->nameField(), QStringLiteral("Garden"));
         return sheet;
       }},
      {"the input video preview",
       [](AppWindows& a) -> QWidget* {
         return showInputVideoPreview(a.main, QUrl::fromLocalFile(QString::fromStdString(
                                                  (a.world.temp.path() / "missing.mp4").string())));
       }},
      {"an option popover",
       [](AppWindows& a) -> QWidget* { return showExtractionOptionsPopover(a.view, *a.model); }, false},
      // Carries no commands of its own: the keys reach the main window's menu, an application's
      // shortcut there answering whichever window of the app is in front.
      {"a window that lists its actions as its context menu",
       [](AppWindows& a) -> QWidget* {
         // Apart from the main window, so that one is not active with it.
         QWidget* window = a.ownWindows.emplace_back(std::make_unique<QWidget>()).get();
         window->setContextMenuPolicy(Qt::ActionsContextMenu);
         window->resize(320, 200);
         window->show();
         return window;
       },
       false},
      {"an alert",
       [](AppWindows& a) -> QWidget* {
         a.view->showViewFileError(QStringLiteral("notes.txt cannot be viewed."));
         settle();
         return a.view->alerts().current();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindows app;
    QPointer<QWidget> front = c.open(app);
    ASSERT_FALSE(front.isNull());
    settle();
    ASSERT_TRUE(front->isVisible());
    bringToFront(front);
    pressQuit(front);
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.closed; }, base::testing::kWindowWaitMs));
    settle();
    if (c.cancelled) {
      EXPECT_TRUE(front.isNull() || !front->isVisible());
    }
    EXPECT_FALSE(app.main->isVisible());
    EXPECT_FALSE(app.model->outputFolder().has_value());
  }
}

// With a step running, Quit's key in the settings sheet closes the sheet and asks as the main
// window's own quit does; the app ends once the stopped step has.
TEST(ApplicationCommands, QuitsKeyInASheetWhileAStepRunsAsksFirst) {
  AppWindows app;
  app.startStepInAWorkspace();
  app.view->showAboutSheet();
  QPointer<QWidget> sheet = app.view->aboutSheet();
  ASSERT_FALSE(sheet.isNull());
  settle();
  bringToFront(sheet);
  pressQuit(sheet);
  settle();
  EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
  QMessageBox* question = app.view->alerts().current();
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->text(), "Stop Current Process?");
  EXPECT_FALSE(app.closed);
  testing::answer(question, QStringLiteral("Quit"));
  app.world.finishBackgroundWork();
  app.world.advanceTimers(200);
  settle();
  EXPECT_TRUE(app.closed);
}

// Menus and tool bars list their actions as items, as does a window whose context menu is its
// actions: none of them takes the app's commands, which would show there twice.
TEST(ApplicationCommands, WindowsThatListTheirActionsDoNotTakeTheCommands) {
  AppWindows app;
  QMenu menu;
  menu.addAction(QStringLiteral("Copy"));
  QWidget listing;
  listing.setContextMenuPolicy(Qt::ActionsContextMenu);
  QWidget plain;
  for (QWidget* window : std::vector<QWidget*>{&menu, &listing, &plain}) {
    window->show();
    settle();
  }
  EXPECT_EQ(menu.actions().size(), 1);
  EXPECT_TRUE(listing.actions().isEmpty());
  QStringList carried;
  for (QAction* action : plain.actions()) carried << action->text();
  EXPECT_TRUE(carried.contains(QStringLiteral("Quit Nimbrel Studio"))) << carried.join(", ").toStdString();
  menu.hide();
}

}  // namespace
}  // namespace nimbrel::shell
