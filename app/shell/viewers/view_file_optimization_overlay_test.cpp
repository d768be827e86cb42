#include "app/shell/viewers/view_file_optimization_overlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <QImage>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QThreadPool>

#include "app/base/test_support.h"
#include "app/model/model_test_support.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/viewers/view_file_flow.h"
#include "app/tasks/cancel_token.h"
#include "app/tasks/work_owner.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using testing::Gate;
using testing::settle;

// A file above the optimisation's threshold that takes no room on disk.
QUrl bigSplatFile(const fs::path& folder) {
  const fs::path path = folder / "big.ply";
  std::ofstream(path, std::ios::binary).put('\0');
  fs::resize_file(path, 524'288'001);
  return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

// A window with the overlay over it and the flow behind it: the conversion's worker and every
// other background work go through the app's production runner; the smoothing's timer is the
// fake clock's.
struct OverlayWindow {
  base::testing::TemporaryFolder temp;
  model::testing::FakeWorld world;
  std::function<fs::path(const fs::path&, const RADExportProgress&)> convert;
  std::function<void(tasks::Job)> runInBackground = model::productionModelServices().runInBackground;
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  ViewFileFlow* flow = nullptr;
  ViewFileOptimizationOverlay* overlay = nullptr;

  explicit OverlayWindow(QSize size) {
    ViewFileFlowServices services;
    services.openWindow = [](const QString&, const QUrl&) {};
    services.titleWindow = [](const QString&, const QUrl&, const QString&) {};
    services.showError = [](const QString&) {};
    services.optimize = [this](const fs::path& source, const RADExportProgress& progress,
                               const tasks::CancelToken&) {
      return convert(source, progress);
    };
    services.runInBackground = runInBackground;
    services.startTimer = world.services().startTimer;
    flow = new ViewFileFlow(std::move(services), window.get());
    overlay = new ViewFileOptimizationOverlay(flow, window.get());
    window->resize(size);
  }
  ~OverlayWindow() {
    flow->cancelViewFileOptimization();
    tasks::appWork().pool().waitForDone();
  }
  QProgressBar* bar() const {
    return overlay->findChild<QProgressBar*>(QStringLiteral("optimizationProgress"));
  }
};

// The raster engine hands the parts of a large fill (the overlay's dimming of the whole window)
// to Qt's own pool and waits for them. With the conversion and as many other works of the app as
// that pool has threads all held, painting must still return: the app's work is not in Qt's
// pool. The works are let go only after painting has returned.
TEST(ViewFileOptimizationOverlay, PaintsWhileEveryWorkerOfTheAppIsHeld) {
  OverlayWindow w(QSize(1280, 900));
  Gate held;
  std::atomic<int> gaveUp{0};
  auto hold = [&held, &gaveUp] {
    if (!held.wait()) ++gaveUp;
  };
  w.convert = [&hold](const fs::path&, const RADExportProgress& progress) -> fs::path {
    progress(0.3);
    hold();
    throw tasks::CancellationError();
  };
  w.flow->openFileForViewing(bigSplatFile(w.temp.path()));
  ASSERT_TRUE(w.overlay->isVisibleTo(w.window.get()));
  for (int i = 0; i < QThreadPool::globalInstance()->maxThreadCount(); ++i) {
    w.runInBackground({.name = "held", .work = hold});
  }

  QImage painted(w.window->size(), QImage::Format_ARGB32_Premultiplied);
  painted.fill(Qt::white);
  w.window->render(&painted);
  // Painting returned while every work was still held (a work gives up only after a minute, so a
  // paint that waited for them returns only after they gave up).
  EXPECT_EQ(gaveUp.load(), 0);
  // The window is dimmed: the overlay was painted.
  EXPECT_LT(qGray(painted.pixel(5, 5)), 160);
  held.open();
}

// What the screen shows, not a fresh paint of the widgets: the bar's blue fill against the
// percentage printed beneath it, at the flow's own pace, each tick of the smoothing followed by
// the event loop's painting as in the app.
TEST(ViewFileOptimizationOverlay, TheBarOnScreenFollowsThePercentageTickByTick) {
  OverlayWindow w(QSize(600, 400));
  Gate held;
  w.convert = [&held](const fs::path&, const RADExportProgress& progress) -> fs::path {
    progress(0.8);
    static_cast<void>(held.wait());
    throw tasks::CancellationError();
  };
  w.window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.window.get(), base::testing::kWindowWaitMs));
  settle();
  w.flow->openFileForViewing(bigSplatFile(w.temp.path()));
  // The report reaches the flow through its mailbox.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.flow->reportedProgress() == 0.8; }, 60'000));
  QProgressBar* bar = w.bar();
  ASSERT_NE(bar, nullptr);
  const auto shownFill = [&] {
    const QImage shown = w.window->screen()->grabWindow(w.window->winId()).toImage();
    const QPoint origin = bar->mapTo(w.window.get(), QPoint(0, bar->height() / 2));
    const qreal scale = shown.width() / static_cast<qreal>(w.window->width());
    int blue = 0;
    for (int x = 0; x < bar->width(); ++x) {
      const QColor c = shown.pixelColor(static_cast<int>((origin.x() + x) * scale),
                                        static_cast<int>(origin.y() * scale));
      if (c.blue() > 180 && c.red() < 120) ++blue;
    }
    return blue / static_cast<double>(bar->width());
  };
  // 2% to 80% in steps of at most 2.56%, the card painted after each.
  for (int tick = 1; tick <= 32; ++tick) {
    w.world.advanceTimers(80);
    settle();
    if (tick % 8 != 0) continue;
    const double percent = w.overlay->percentText().chopped(1).toDouble() / 100.0;
    // The X server shows what Qt sent it on its own time: a loaded server may still show the
    // previous frame for a moment.
    double fill = shownFill();
    (void)QTest::qWaitFor([&] { return std::abs((fill = shownFill()) - percent) <= 0.03; }, 60'000);
    EXPECT_NEAR(fill, percent, 0.03) << w.overlay->percentText().toStdString();
    testing::saveScreenshot(w.window.get(), "view-file-optimization-bar-" + std::to_string(tick));
  }
  held.open();
}

}  // namespace
}  // namespace nimbrel::shell
