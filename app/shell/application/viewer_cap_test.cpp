// The one cap on the viewers a request opens, on every road that opens them (the command line at
// launch, a later launch's hand-over, the Open panel, a drop), and where viewers opened together go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QGuiApplication>
#include <QMimeData>
#include <QOpenGLWidget>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <xcb/xcb.h>

#include "app/base/test_support.h"
#include "app/model/model_test_support.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/application/window_manager.h"
#include "app/shell/main-window/alert_queue.h"
#include "app/shell/main-window/start_screen.h"
#include "app/shell/pickers/view_file_picker_card.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;

// The assembled app, its viewers plain windows of the real viewers' first size, kept in the order
// they were made.
struct AppHarness {
  model::testing::FakeWorld world;
  NimbrelStudioApp app{[this](const model::NimbrelStudioConfiguration& configuration) {
                         return std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
                       },
                       {}, {}, nullptr, [] { return false; }};
  testing::PickerLog pickers;
  std::vector<QPointer<QWidget>> viewers;
  std::vector<QUrl> viewed;

  AppHarness() {
    for (const char* identifier : {splatViewerIdentifier, panoViewerIdentifier}) {
      app.windows().setViewerFactory(QString::fromLatin1(identifier), [this](const QUrl& url) {
        auto* window = new QWidget;
        window->resize(1200, 800);
        viewers.push_back(window);
        viewed.push_back(url);
        return window;
      });
    }
    app.windows().setFilePicker(pickers.picker());
  }
  ~AppHarness() {
    app.windows().closeViewerWindows();
    testing::settle();
  }
  NimbrelStudioView* view() { return app.windows().mainWindow()->studioView(); }
  QMessageBox* alert() { return view()->alerts().current(); }
  // Small splat files and panoramas, alternating: both kinds of viewer count.
  QList<QUrl> files(int count) {
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) {
      const fs::path file = world.temp.path() / (i % 2 ? "pano" + std::to_string(i) + ".jpg"
                                                       : "scene" + std::to_string(i) + ".splat");
      base::testing::writeText(file, "x");
      urls.push_back(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    }
    return urls;
  }
};

enum class Road { launch, handOver, openPanel, drop };

struct RoadCase {
  const char* name;
  Road road;
  std::size_t opened;
  bool alert;
};

// Six files given at once through one road, and what it opened and said. Its own function, so a
// failed ASSERT ends this road's case only and every road reports.
void giveSixFilesThrough(const RoadCase& c) {
  SCOPED_TRACE(c.name);
  AppHarness h;
  const QList<QUrl> six = h.files(6);
  switch (c.road) {
    case Road::launch:
      h.app.launch(six);
      break;
    case Road::handOver:
      h.app.launch();
      h.app.openFiles(six);
      break;
    case Road::openPanel: {
      h.app.launch();
      auto* screen = qobject_cast<StartScreen*>(h.view()->startScreen());
      ASSERT_NE(screen, nullptr);
      screen->viewFileCard()->chooseFile();
      h.pickers.answer(six[0]);
      break;
    }
    case Road::drop: {
      h.app.launch();
      auto* screen = qobject_cast<StartScreen*>(h.view()->startScreen());
      ASSERT_NE(screen, nullptr);
      QMimeData data;
      data.setUrls(six);
      // A drop lands on the widget the drag entered last.
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(screen->viewFileCard(), &enter);
      QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(screen->viewFileCard(), &drop);
      ASSERT_TRUE(drop.isAccepted());
      break;
    }
  }
  testing::settle();
  EXPECT_EQ(h.app.windows().viewerWindowCount(), c.opened);
  ASSERT_EQ(h.viewed.size(), c.opened);
  for (std::size_t i = 0; i < c.opened; ++i) EXPECT_EQ(h.viewed[i], six[static_cast<qsizetype>(i)]);
  QMessageBox* alert = h.alert();
  if (!c.alert) {
    EXPECT_EQ(alert, nullptr);
    return;
  }
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), "Too Many Files");
  EXPECT_EQ(alert->informativeText(),
            "6 files were given at once; the first 4 were opened and the other 2 were not. Each viewer "
            "holds its whole file in memory, so at most 4 of the files given at once are opened: open the "
            "others a few at a time.");
  testing::answer(alert, QStringLiteral("OK"));
  EXPECT_EQ(h.alert(), nullptr);
}

// Six files given at once: the command line and a hand-over open the first four in order and say
// so; the Open panel chooses one file and a drop gives its first, so they open one and say nothing.
// Every road goes through the same cap: a request opens at most four however it came.
//
// What the panel's and the drop's cases cannot see: whether those roads pass through the cap at
// all. The panel answers with one file, and the card takes a drop's first local file only, so
// neither ever hands the cap more than one, and one file opens the same viewer with or without
// the cap. A test cannot give them more: no answer of the panel carries two files, and the six
// dropped here are cut to one before anything opens. What they do show is that six files given
// at once there open one viewer and raise no alert.
TEST(ViewerCap, EveryRoadOpensAtMostFourViewersOfOneRequestAndSaysWhatItCaps) {
  const RoadCase cases[] = {
      {"command line at launch", Road::launch, 4, true},
      {"a later launch's hand-over", Road::handOver, 4, true},
      {"the Open panel", Road::openPanel, 1, false},
      {"a drop of six", Road::drop, 1, false},
  };
  for (const RoadCase& c : cases) giveSixFilesThrough(c);
}

// The app's windows in the display's stacking order, bottom first, as far as `windows` names them.
std::vector<QWidget*> stackedBottomFirst(xcb_connection_t* connection, const std::vector<QWidget*>& windows) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
  std::vector<QWidget*> stacked;
  if (!tree) return stacked;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    for (QWidget* window : windows) {
      if (window->internalWinId() == children[i]) stacked.push_back(window);
    }
  }
  std::free(tree);
  return stacked;
}

// Twenty-four files handed over at once: the "Too Many Files" alert shows above the four viewers
// the request opened, and is the active window, so the person sees why the main window takes no
// input. It stays above them when each viewer's window is made anew on screen afterwards, as a
// splat viewer's is when its GL view arrives (once the viewers' programs are built, seconds later
// on a cold driver cache).
TEST(ViewerCap, TheAlertOfAHandOverShowsAboveTheViewersItOpened) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) GTEST_SKIP() << "the stacking order is read from X11 here";
  AppHarness h;
  h.app.launch();
  testing::settle();
  h.app.openFiles(h.files(24));
  testing::settle();
  ASSERT_EQ(h.viewers.size(), 4u);
  QMessageBox* alert = h.alert();
  ASSERT_NE(alert, nullptr);
  ASSERT_EQ(alert->text(), "Too Many Files");
  std::vector<QWidget*> windows{alert};
  for (const QPointer<QWidget>& viewer : h.viewers) {
    ASSERT_FALSE(viewer.isNull());
    windows.push_back(viewer.data());
  }
  const auto alertIsOnTop = [&] {
    const std::vector<QWidget*> stacked = stackedBottomFirst(x11->connection(), windows);
    return stacked.size() == windows.size() && stacked.back() == alert;
  };
  EXPECT_TRUE(QTest::qWaitFor(alertIsOnTop, base::testing::kWindowWaitMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == alert; }, base::testing::kWindowWaitMs));

  std::vector<WId> before;
  for (QWidget* viewer : windows) before.push_back(viewer->internalWinId());
  for (const QPointer<QWidget>& viewer : h.viewers) {
    auto* view = new QOpenGLWidget(viewer.data());
    view->resize(viewer->size());
    view->show();
  }
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (std::size_t i = 1; i < windows.size(); ++i)
          if (windows[i]->internalWinId() == before[i] || !windows[i]->internalWinId()) return false;
        return true;
      },
      base::testing::kWindowWaitMs));
  EXPECT_TRUE(QTest::qWaitFor(alertIsOnTop, base::testing::kWindowWaitMs));
  testing::saveScreenshots("alert-above-viewers");
  testing::answer(alert, QStringLiteral("OK"));
}

// The cap is on what one request opens, as its alert says: the viewers an earlier request opened
// stay open, and a later request within the cap opens all of its files without a word.
TEST(ViewerCap, ALaterRequestWithinTheCapOpensAllOfItsFiles) {
  AppHarness h;
  const QList<QUrl> files = h.files(7);
  h.app.launch(files.mid(0, 4));
  testing::settle();
  ASSERT_EQ(h.app.windows().viewerWindowCount(), 4u);
  EXPECT_EQ(h.alert(), nullptr);
  h.app.openFiles(files.mid(4));
  testing::settle();
  EXPECT_EQ(h.app.windows().viewerWindowCount(), 7u);
  EXPECT_EQ(h.alert(), nullptr);
}

// Viewers of one request open where each can be seen: none lies on another's top left corner, so
// each shows its title bar and a corner in front of those opened before it, all on the screen.
TEST(ViewerPlacement, ViewersOpenedTogetherEachShowACorner) {
  AppHarness h;
  h.app.launch(h.files(4));
  testing::settle();
  ASSERT_EQ(h.viewers.size(), 4u);
  const QRect available = h.app.windows().mainWindow()->screen()->availableGeometry();
  for (std::size_t i = 0; i < h.viewers.size(); ++i) {
    ASSERT_FALSE(h.viewers[i].isNull());
    const QRect earlier = h.viewers[i]->frameGeometry();
    EXPECT_TRUE(available.contains(earlier)) << i;
    for (std::size_t j = i + 1; j < h.viewers.size(); ++j) {
      const QRect later = h.viewers[j]->frameGeometry();
      EXPECT_FALSE(later.contains(earlier.topLeft())) << i << " under " << j;
    }
  }
  testing::saveScreenshots("viewers-opened-together");
}

TEST(ViewerPlacement, TheCascadeStepsClearOfOpenViewersAndStaysOnTheScreen) {
  struct Case {
    const char* name;
    QRect available;
    QRect placed;
    std::vector<QPoint> taken;
    QMargins frame;
    QPoint expected;
  };
  const QRect screen(0, 0, 1280, 1024);
  const QRect centred(40, 112, 1200, 800);
  const QMargins titleBar(1, 37, 1, 1);
  const std::vector<Case> cases{
      {"alone: where it was placed", screen, centred, {}, {}, {40, 112}},
      {"one open there: a step down and right", screen, centred, {{40, 112}}, {}, {72, 144}},
      {"one open near there: the same", screen, centred, {{45, 100}}, {}, {72, 144}},
      {"half a step away is clear", screen, centred, {{56, 112}}, {}, {40, 112}},
      {"at the right edge it only goes down", screen, centred, {{40, 112}, {72, 144}}, {}, {80, 176}},
      {"the bottom edge's place once, then from the top left", QRect(0, 0, 1280, 900), QRect(40, 50, 1200, 800),
       {{40, 50}, {72, 82}, {80, 100}}, {}, {0, 0}},
      {"a title bar: the frame stays on the screen", QRect(0, 0, 1600, 1000), QRect(200, 118, 1200, 800),
       {{200, 118}}, titleBar, {232, 150}},
      {"no room at all: where it was placed", QRect(0, 0, 1200, 800), QRect(0, 0, 1200, 800), {{0, 0}}, {},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QPoint corner = cascadedViewerPosition(c.placed, c.taken, c.available, c.frame);
    EXPECT_EQ(corner, c.expected);
    EXPECT_TRUE(c.available.contains(QRect(corner, c.placed.size()).marginsAdded(c.frame)));
  }
}

// Four viewers opened together, before the desktop has framed any window of the app (no frame
// known yet, as at launch) or after: the desktop puts each frame where the window asked to be, and
// every frame stays inside the free area, shrunk where the area is small, each clear of the
// others' corners.
TEST(ViewerPlacement, ViewersOpenedTogetherStayOnTheScreenWhateverOfTheFrameIsKnown) {
  const QMargins desktopFrame(1, 37, 1, 1);
  const std::vector<QRect> screens{QRect(0, 0, 1600, 1000), QRect(0, 0, 1280, 800), QRect(1920, 28, 1600, 972)};
  for (const QRect& available : screens) {
    for (const QMargins known : {QMargins(), desktopFrame}) {
      SCOPED_TRACE(QStringLiteral("%1x%2 at %3,%4, %5")
                       .arg(available.width())
                       .arg(available.height())
                       .arg(available.x())
                       .arg(available.y())
                       .arg(known.isNull() ? "no frame known" : "the frame known")
                       .toStdString());
      std::vector<QPoint> open;
      std::vector<QRect> frames;
      for (int i = 0; i < 4; ++i) {
        const QRect placement = viewerWindowPlacement(available, {1200, 800}, {200, 100}, known, open);
        const QRect frame(placement.topLeft(), placement.size().grownBy(desktopFrame));
        EXPECT_TRUE(available.contains(frame)) << i << ": " << frame.x() << "," << frame.y() << " "
                                               << frame.width() << "x" << frame.height();
        for (const QRect& earlier : frames) {
          const QPoint apart = frame.topLeft() - earlier.topLeft();
          EXPECT_TRUE(2 * std::abs(apart.x()) >= viewerCascadeStep || 2 * std::abs(apart.y()) >= viewerCascadeStep)
              << i;
        }
        frames.push_back(frame);
        open.push_back(placement.topLeft());
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel::shell
