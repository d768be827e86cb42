/*
 * Drives the window manager and the app object with real Qt widgets over a fake world that
 * supplies the model's services, then checks the windows, files and settings that result. In each
 * test that has a fake world, it is declared before the manager or app that borrows it, so it is
 * destroyed after them. Closing a window takes effect through later events, so a test settles the
 * event loop before it looks at the outcome. Background work stays queued until a test finishes
 * it, which lets a conversion be caught while pending. The last tests cover placement arithmetic
 * and the geometry kept between launches.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMainWindow>
#include <QScreen>
#include <QSettings>

#include "app/base/test_support.h"
#include "app/model/model_test_support.h"
#include "app/rad-export/rad_view_optimization.h"
#include "app/shell/main-window/alert_queue.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/application/window_manager.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;

// The returned factory holds `world` by reference and may be called at any later time, as the main
// window is only made on first use, so the world has to outlive whatever receives the factory.
ModelFactory fakeModels(model::testing::FakeWorld& world) {
  return [&world](const model::NimbrelStudioConfiguration& configuration) {
    return std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
  };
}

// A converted file as the view-file flow leaves it in the temporary folder.
fs::path leftoverConvertedFile() {
  // An ofstream makes no folders, so the file only appears if `makeViewOptimizedPath` has seen to
  // its folder. The launch test relies on this when it calls here again after the folder was
  // removed.
  const fs::path file = makeViewOptimizedPath("/somewhere/scene.ply");
  std::ofstream(file) << "RAD0";
  return file;
}

TEST(WindowManager, MainWindowHasItsTitleMinimumSizeAndMenuOrder) {
  model::testing::FakeWorld world;
  AppUpdateController updates;
  WindowManager windows(studioConfiguration(), fakeModels(world), &updates);
  ASSERT_TRUE(windows.openWindow(QStringLiteral("main")));
  MainWindow* main = windows.mainWindow();
  EXPECT_EQ(main->windowTitle(), "Nimbrel Studio");
  // Asks for less than the window's minimum of 820 x 520, so the checks below show that the
  // minimum holds against a resize.
  main->resize(400, 300);
  testing::settle();
  EXPECT_GE(main->width(), 820);
  EXPECT_GE(main->height(), 520);

  QList<QAction*> items = main->applicationMenu()->actions();
  ASSERT_GE(items.size(), 2);
  EXPECT_EQ(items[0]->text(), "About Nimbrel Studio");
  EXPECT_EQ(items[1]->text(), "Check for Updates...");
  // The null updater (a build without a release feed): the item is hidden and never enabled.
  EXPECT_FALSE(items[1]->isEnabled());
  EXPECT_FALSE(items[1]->isVisible());
  // Opening "main" again raises the same window.
  EXPECT_TRUE(windows.openWindow(QStringLiteral("main")));
  // The manager keeps one main window and makes another only when that one has been destroyed, so
  // the pointer stays the same.
  EXPECT_EQ(windows.mainWindow(), main);
}

TEST(WindowManager, ViewerWindowsAreKeyedByTheStandardizedFile) {
  model::testing::FakeWorld world;
  WindowManager windows(studioConfiguration(), fakeModels(world), nullptr);
  const QUrl scene = QUrl::fromLocalFile(QString::fromStdString((world.temp.path() / "scene.splat").string()));
  // Without an installed viewer nothing opens.
  EXPECT_FALSE(windows.openWindow(QStringLiteral("splat-viewer"), scene));

  // Counts factory calls, not opens: raising a window that is already open leaves it unchanged.
  std::vector<QUrl> made;
  windows.setViewerFactory(QStringLiteral("splat-viewer"), [&](const QUrl& url) {
    made.push_back(url);
    return new QWidget;
  });
  windows.setViewerFactory(QStringLiteral("pano-viewer"), [&](const QUrl& url) {
    made.push_back(url);
    return new QWidget;
  });
  EXPECT_FALSE(windows.openWindow(QStringLiteral("splat-viewer")));  // no file
  EXPECT_FALSE(windows.openWindow(QStringLiteral("nothing"), scene));
  ASSERT_TRUE(windows.openWindow(QStringLiteral("splat-viewer"), scene));
  // "sub" is never created. The path is cleaned as text, so "sub/.././scene.splat" becomes
  // "scene.splat" and gives the same key as the first open.
  const QUrl sameFile = QUrl::fromLocalFile(
      QString::fromStdString((world.temp.path() / "sub" / ".." / "." / "scene.splat").string()));
  ASSERT_TRUE(windows.openWindow(QStringLiteral("splat-viewer"), sameFile));
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(windows.viewerWindowCount(), 1u);
  QWidget* viewer = windows.viewerWindow(QStringLiteral("splat-viewer"), scene);
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->minimumSize(), QSize(200, 100));

  // The same file in the other viewer is another window; a panorama opens at 1200 x 800.
  ASSERT_TRUE(windows.openWindow(QStringLiteral("pano-viewer"), scene));
  EXPECT_EQ(windows.viewerWindowCount(), 2u);
  // The full size needs a screen with a free area of at least 1200 x 840: there is no main window
  // here to take a frame from, so placement assumes a title bar of 40 above the 800.
  EXPECT_EQ(windows.viewerWindow(QStringLiteral("pano-viewer"), scene)->size(), QSize(1200, 800));

  // A minimised window is still open; a closed one is gone and opens anew.
  viewer->showMinimized();
  testing::settle();
  EXPECT_EQ(windows.viewerWindowCount(), 2u);
  // Closing deletes the widget, and its destroyed signal takes the entry out of the manager's map.
  // `viewer` dangles after the settle below and must not be used again.
  viewer->close();
  testing::settle();
  EXPECT_EQ(windows.viewerWindowCount(), 1u);
  ASSERT_TRUE(windows.openWindow(QStringLiteral("splat-viewer"), scene));
  // Three calls: the first splat viewer, the panorama, and the splat viewer opened anew after its
  // close.
  EXPECT_EQ(made.size(), 3u);
}

TEST(WindowManager, ClosingASplatViewerDeletesOnlyATemporaryConvertedFile) {
  model::testing::FakeWorld world;
  WindowManager windows(studioConfiguration(), fakeModels(world), nullptr);
  windows.setViewerFactory(QStringLiteral("splat-viewer"), [](const QUrl&) { return new QWidget; });
  const fs::path converted = leftoverConvertedFile();
  // Holds the same bytes as the converted file, so the content cannot be what decides which of the
  // two is deleted.
  const fs::path chosen = world.temp.path() / "mine.rad";
  base::testing::writeText(chosen, "RAD0");
  for (const fs::path& file : {converted, chosen}) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    ASSERT_TRUE(windows.openWindow(QStringLiteral("splat-viewer"), url));
    // Minimising is not going away.
    windows.viewerWindow(QStringLiteral("splat-viewer"), url)->showMinimized();
    testing::settle();
    EXPECT_TRUE(fs::exists(file));
    // The manager offers both files for removal when their windows are destroyed; the choice to
    // keep `chosen` is made inside `removeViewOptimizedFile`, from the path it is given.
    windows.viewerWindow(QStringLiteral("splat-viewer"), url)->close();
    testing::settle();
  }
  EXPECT_FALSE(fs::exists(converted));
  EXPECT_TRUE(fs::exists(chosen));
}

TEST(WindowManager, TheMainWindowsViewFileFlowOpensViewerWindowsAndItsAlert) {
  model::testing::FakeWorld world;
  WindowManager windows(studioConfiguration(), fakeModels(world), nullptr);
  std::vector<std::pair<QString, QUrl>> made;
  for (const char* identifier : {"splat-viewer", "pano-viewer"}) {
    windows.setViewerFactory(QString::fromLatin1(identifier), [&, identifier](const QUrl& url) {
      made.emplace_back(QString::fromLatin1(identifier), url);
      return new QWidget;
    });
  }
  ASSERT_TRUE(windows.openWindow(QStringLiteral("main")));
  NimbrelStudioView* view = windows.mainWindow()->studioView();
  const fs::path scene = world.temp.path() / "scene.ply";
  base::testing::writeText(scene, "ply");
  const auto url = [](const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
  };
  view->viewFile(url(scene));
  // Neither this file nor notes.txt exists on disk: the panorama still opens and the text file
  // still gets the alert, so these two outcomes do not depend on the file being there.
  view->viewFile(url(world.temp.path() / "room.jpg"));
  view->viewFile(url(world.temp.path() / "notes.txt"));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0], std::make_pair(QStringLiteral("splat-viewer"), url(scene)));
  EXPECT_EQ(made[1], std::make_pair(QStringLiteral("pano-viewer"), url(world.temp.path() / "room.jpg")));
  QMessageBox* alert = view->alerts().current();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), "Unsupported File");
  EXPECT_EQ(alert->informativeText(), "Nimbrel Studio can view Gaussian Splat and 360 Video.");
  testing::answer(alert, QStringLiteral("OK"));

  // A large file is converted on the model's worker with the overlay over the window.
  const fs::path big = world.temp.path() / "big.spz";
  base::testing::writeText(big, "x");
  // One byte more than 500 MiB (500 x 1,048,576 = 524,288,000). Growing the file by its length
  // avoids writing that much data.
  fs::resize_file(big, 524'288'001);
  view->viewFile(url(big));
  auto* overlay = view->findChild<QWidget*>(QStringLiteral("viewFileOptimizationOverlay"));
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
  // The queued conversion has not run, as this test never finishes the background work, so this is
  // the progress shown from the start and not one reported by a converter.
  EXPECT_EQ(windows.viewFileFlow()->progress(), 0.02);
  windows.viewFileFlow()->cancelViewFileOptimization();
  EXPECT_FALSE(overlay->isVisible());
}

// The app's quit cancels a running conversion, so the wait for the workers at its end is not a
// wait for the conversion: the overlay goes, and the conversion, run after the quit began, ends
// as cancelled without converting, opening a window or an alert.
TEST(WindowManager, TheQuitCancelsTheMainWindowsViewFileOptimization) {
  model::testing::FakeWorld world;
  WindowManager windows(studioConfiguration(), fakeModels(world), nullptr);
  int made = 0;
  windows.setViewerFactory(QStringLiteral("splat-viewer"), [&](const QUrl&) {
    ++made;
    return new QWidget;
  });
  ASSERT_TRUE(windows.openWindow(QStringLiteral("main")));
  NimbrelStudioView* view = windows.mainWindow()->studioView();
  const fs::path big = world.temp.path() / "big.ply";
  base::testing::writeText(big, "ply\n");
  fs::resize_file(big, 524'288'001);
  view->viewFile(QUrl::fromLocalFile(QString::fromStdString(big.string())));
  auto* overlay = view->findChild<QWidget*>(QStringLiteral("viewFileOptimizationOverlay"));
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
  // Marking the quit reaches the flow through the `quitStarted` connection made along with the
  // main window. It has to come before the background work is finished, or the conversion would
  // run without having been cancelled.
  view->markQuitting();
  EXPECT_FALSE(overlay->isVisible());
  // Runs the conversion that was queued before the quit; it finds its token already cancelled.
  world.finishBackgroundWork();
  testing::settle();
  EXPECT_EQ(made, 0);
  EXPECT_EQ(view->alerts().current(), nullptr);
  // The folder may be absent or present but empty; either way the cancelled conversion left no
  // partial output behind.
  EXPECT_TRUE(!fs::exists(viewOptimizationsDirectory()) || fs::is_empty(viewOptimizationsDirectory()));
  // The model's background work was told too: no COLMAP lookup starts any more.
  view->appModel().refreshColmapExecutableIfIdle();
  EXPECT_TRUE(world.background.empty());
}

TEST(NimbrelStudioApp, TheLeftoverTemporaryFolderIsGoneAtLaunchAndAtQuit) {
  model::testing::FakeWorld world;
  // Written before the app object exists, to play the part of a file left by an earlier run. It is
  // checked before `launch`, so the constructor alone has to clear it.
  const fs::path leftover = leftoverConvertedFile();
  const fs::path folder = viewOptimizationsDirectory();
  // Something that is not a converted file, reached through a link, stays untouched.
  const fs::path elsewhere = world.temp.path() / "keep.rad";
  base::testing::writeText(elsewhere, "mine");
  {
    NimbrelStudioApp app(fakeModels(world));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(folder));
    app.launch();
    EXPECT_TRUE(app.windows().mainWindow()->isVisible());
    const fs::path during = leftoverConvertedFile();
    fs::create_symlink(elsewhere, folder / "link-00000000-0000-0000-0000-000000000000.rad");
    EXPECT_TRUE(fs::exists(during));
    app.willTerminate();
    EXPECT_FALSE(fs::exists(during));
    // The link is not followed; only the app's own files go.
    EXPECT_TRUE(fs::exists(elsewhere));
    // Removes the link itself, not the file it points to, so that nothing foreign is in the folder
    // when the app is destroyed.
    fs::remove(folder / "link-00000000-0000-0000-0000-000000000000.rad");
    // Made after `willTerminate` has done its clean-up, so only the app's destruction can account
    // for the folder being gone below.
    leftoverConvertedFile();
  }
  EXPECT_FALSE(fs::exists(folder));  // the app's end removes it too
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST(NimbrelStudioApp, CommandLineFilesGoThroughTheViewFileFlowInOrder) {
  model::testing::FakeWorld world;
  const QString current = QDir::currentPath();
  QDir::setCurrent(QString::fromStdString(world.temp.path().string()));
  // Of the four arguments two remain: the relative name is resolved against the current folder and
  // the second path is cleaned to /tmp/b.ply, while the empty string and the web address are
  // dropped. The current folder is therefore changed before this call and put back straight after
  // it.
  const QList<QUrl> urls = commandLineFileURLs(
      {QStringLiteral("a.splat"), QStringLiteral("/tmp/../tmp/b.ply"), QString(),
       QStringLiteral("https://example.com/c.rad")});
  QDir::setCurrent(current);
  ASSERT_EQ(urls.size(), 2);
  EXPECT_EQ(urls[0].toLocalFile().toStdString(), (world.temp.path() / "a.splat").string());
  EXPECT_EQ(urls[1].toLocalFile(), "/tmp/b.ply");

  NimbrelStudioApp app(fakeModels(world));
  std::vector<QUrl> viewed;
  // The view-file flow's place: every file reaches it.
  app.windows().mainWindow()->studioView()->setViewFileHandler(
      [&](const QUrl& url) { viewed.push_back(url); });
  app.launch(urls);
  EXPECT_EQ(viewed, (std::vector<QUrl>{urls[0], urls[1]}));
}

}  // namespace
}  // namespace nimbrel::shell

namespace nimbrel::shell {
namespace {

TEST(ViewerWindowGeometry, NewViewersLieWithinTheScreensFreeArea) {
  struct Case {
    const char* name;
    QRect available;
    QSize size;
    QSize minimum;
    QMargins frame;
    QRect expected;
  };
  // Left 1, top 37, right 1, bottom 1. On the 1600 x 1000 screen that leaves room for 1598 x 962,
  // so a 1200 x 800 window starts at 1 + 398 / 2 = 200 across and 37 + 162 / 2 = 118 down.
  const QMargins titleBar(1, 37, 1, 1);
  const std::vector<Case> cases{
      {"fits: centred", QRect(0, 0, 1920, 1080), {1200, 800}, {200, 100}, {}, QRect(360, 140, 1200, 800)},
      {"1000 high with a title bar: moved up, still whole", QRect(0, 0, 1600, 1000), {1200, 800}, {200, 100},
       titleBar, QRect(200, 118, 1200, 800)},
      {"a panel above: below it", QRect(0, 32, 1280, 992), {1200, 800}, {200, 100}, {}, QRect(40, 128, 1200, 800)},
      {"small screen: shrunk to the free area", QRect(0, 27, 1024, 741), {1200, 800}, {200, 100}, titleBar,
       QRect(1, 64, 1022, 703)},
      {"second screen to the right", QRect(1920, 0, 1280, 1024), {1200, 800}, {200, 100}, {},
       QRect(1960, 112, 1200, 800)},
      {"minimum larger than the screen: top left", QRect(0, 0, 640, 480), {1200, 800}, {800, 600}, titleBar,
       QRect(1, 37, 800, 600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect placed = viewerWindowGeometry(c.available, c.size, c.minimum, c.frame);
    EXPECT_EQ(placed, c.expected);
    // The case with an 800 x 600 minimum on a 640 x 480 screen cannot be contained, so for it only
    // the expected rectangle is checked: the centring offset stops at zero and the corner stays at
    // (1, 37).
    if (c.minimum.width() <= c.available.width() && c.minimum.height() <= c.available.height()) {
      EXPECT_TRUE(c.available.contains(placed.marginsAdded(c.frame)));
    }
  }
}

TEST(WindowManager, AViewerTooLargeForTheScreenOpensInsideIt) {
  model::testing::FakeWorld world;
  WindowManager windows(studioConfiguration(), fakeModels(world), nullptr);
  windows.openWindow(QStringLiteral("main"));
  testing::settle();
  windows.setViewerFactory(QStringLiteral("splat-viewer"), [](const QUrl&) {
    auto* window = new QWidget;
    // The manager reads the size the factory gave the window and fits it to the free area before
    // showing it, so the factory need not know the screen.
    window->resize(4000, 3000);
    return window;
  });
  const QUrl scene = QUrl::fromLocalFile(QString::fromStdString((world.temp.path() / "scene.splat").string()));
  ASSERT_TRUE(windows.openWindow(QStringLiteral("splat-viewer"), scene));
  testing::settle();
  QWidget* viewer = windows.viewerWindow(QStringLiteral("splat-viewer"), scene);
  ASSERT_NE(viewer, nullptr);
  const QRect available = viewer->screen()->availableGeometry();
  EXPECT_TRUE(available.contains(viewer->frameGeometry())) << viewer->frameGeometry().y();
  EXPECT_LT(viewer->width(), 4000);
  windows.closeViewerWindows();
  testing::settle();
}

}  // namespace
}  // namespace nimbrel::shell

namespace nimbrel::shell {
namespace {

TEST(MainWindowGeometry, SizePlaceAndMaximisedStateComeBackInANewWindow) {
  base::testing::TemporaryFolder temp;
  // Uses a file of its own instead of the user's settings. It is declared after the folder, so it
  // writes its last changes before the folder is removed.
  QSettings settings(QString::fromStdString((temp.path() / "settings.ini").string()), QSettings::IniFormat);
  {
    // Nothing stored, or bytes that are no geometry: the window keeps its own size.
    QMainWindow fresh;
    fresh.resize(830, 530);
    EXPECT_FALSE(restoreMainWindowGeometry(fresh, settings));
    // These bytes are a valid stored value, so they pass the check for a missing key and are
    // turned down by Qt's own reading of them. The call before this one covers the missing key.
    settings.setValue(QString::fromLatin1(mainWindowGeometryKey), QByteArray("not a geometry"));
    EXPECT_FALSE(restoreMainWindowGeometry(fresh, settings));
    EXPECT_EQ(fresh.size(), QSize(830, 530));
  }
  struct Case {
    const char* name;
    bool maximised;
  };
  for (const Case& c : {Case{"normal", false}, Case{"maximised", true}}) {
    SCOPED_TRACE(c.name);
    {
      QMainWindow left;
      left.setMinimumSize(820, 520);
      left.resize(1000, 700);
      left.move(60, 40);
      left.show();
      testing::settle();
      if (c.maximised) {
        // Maximised only after the window has been shown and settled at 1000 x 700, so that there
        // is a normal size to store beside the maximised flag.
        left.setWindowState(Qt::WindowMaximized);
        testing::settle();
      }
      // Replaces whatever is under the key: first the unreadable bytes from above, then the normal
      // window's geometry in the second round.
      saveMainWindowGeometry(left, settings);
    }
    QMainWindow next;
    next.setMinimumSize(820, 520);
    ASSERT_TRUE(restoreMainWindowGeometry(next, settings));
    next.show();
    testing::settle();
    EXPECT_EQ(next.isMaximized(), c.maximised);
    // The size it goes back to when no longer maximised.
    EXPECT_EQ(next.normalGeometry().size(), QSize(1000, 700));
    if (!c.maximised) {
      // `move` places the frame while `geometry` leaves the frame out, so this equality counts on
      // a platform that puts no frame round the window.
      EXPECT_EQ(next.geometry(), QRect(QPoint(60, 40), QSize(1000, 700)));
    }
  }
}

TEST(NimbrelStudioApp, TheMainWindowsSizeIsRememberedBetweenLaunches) {
  model::testing::FakeWorld world;
  {
    NimbrelStudioApp app(fakeModels(world));
    app.launch();
    MainWindow* main = app.windows().mainWindow();
    main->resize(1010, 690);
    testing::settle();
    // The main window ignores this first close, asks the view to quit and closes itself from a
    // zero timer once the view agrees. The settle below lets that second close happen.
    main->close();
    testing::settle();
    ASSERT_FALSE(main->isVisible());
  }
  // Made only after the first app has been destroyed, so the size can reach it only through what
  // was stored. 1010 x 690 lies above the 820 x 520 minimum, so a match cannot come from the
  // minimum alone.
  NimbrelStudioApp again(fakeModels(world));
  again.launch();
  testing::settle();
  EXPECT_EQ(again.windows().mainWindow()->size(), QSize(1010, 690));
}

}  // namespace
}  // namespace nimbrel::shell
