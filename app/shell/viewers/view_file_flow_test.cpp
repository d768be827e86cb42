#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QProgressBar>
#include <QScreen>
#include <QTest>

#include "app/base/test_support.h"
#include "app/rad-export/rad_view_optimization.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/viewers/view_file_flow.h"
#include "app/shell/viewers/view_file_optimization_overlay.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using testing::settle;

QUrl fileURL(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

// A file of `size` bytes that takes no room on disk.
fs::path sparseFile(const fs::path& path, std::uintmax_t size) {
  std::ofstream(path, std::ios::binary).put('\0');
  fs::resize_file(path, size);
  return path;
}

struct OpenedWindow {
  QString identifier;
  QUrl url;
  bool overlayWasShowing;
  QString title;  // set when the flow titles the window
};

// The flow with its windows, alerts, converter, worker and timer in the test's hands.
struct FlowHarness {
  base::testing::TemporaryFolder temp;
  std::vector<OpenedWindow> opened;
  std::vector<QString> errors;
  std::vector<std::function<void()>> jobs;
  std::function<fs::path(const fs::path&, const RADExportProgress&)> convert;
  // The cancel each conversion was handed.
  std::vector<tasks::CancelToken> cancels;
  std::function<void()> tick;
  std::weak_ptr<void> timer;
  std::unique_ptr<ViewFileFlow> flow;

  FlowHarness() {
    ViewFileFlowServices services;
    services.openWindow = [this](const QString& identifier, const QUrl& url) {
      opened.push_back({identifier, url, flow->progress().has_value(), {}});
    };
    services.titleWindow = [this](const QString& identifier, const QUrl& url, const QString& title) {
      ASSERT_FALSE(opened.empty());
      EXPECT_EQ(opened.back().identifier, identifier);
      EXPECT_EQ(opened.back().url, url);
      opened.back().title = title;
    };
    services.showError = [this](const QString& message) { errors.push_back(message); };
    services.optimize = [this](const fs::path& source, const RADExportProgress& progress,
                               const tasks::CancelToken& cancel) {
      cancels.push_back(cancel);
      return convert(source, progress);
    };
    services.runInBackground = [this](tasks::Job job) { jobs.push_back(std::move(job.work)); };
    services.startTimer = [this](std::chrono::milliseconds interval, bool repeating,
                                 std::function<void()> work) {
      EXPECT_EQ(interval.count(), 80);
      EXPECT_TRUE(repeating);
      auto token = std::make_shared<int>(0);
      tick = std::move(work);
      timer = token;
      return std::shared_ptr<void>(token);
    };
    flow = std::make_unique<ViewFileFlow>(std::move(services));
  }

  void view(const fs::path& path) { flow->openFileForViewing(fileURL(path)); }
  // Runs the queued conversion `index` on this thread, then lets its posts arrive.
  void runJob(std::size_t index) {
    ASSERT_LT(index, jobs.size());
    jobs[index]();
    settle();
  }
  void tickOnce() {
    ASSERT_FALSE(timer.expired());
    tick();
  }
};

// A converter that writes its output where the real one does and reports as told.
fs::path writeConverted(const fs::path& source) {
  const fs::path output = makeViewOptimizedPath(source);
  std::ofstream(output) << "RAD0";
  return output;
}

TEST(ViewFileKind, ComparesTheLowercasedExtensionSplatSetFirst) {
  const struct {
    const char* path;
    ViewFileKind kind;
  } cases[] = {
      {"/a/scene.ply", ViewFileKind::splat},     {"/a/scene.PLY", ViewFileKind::splat},
      {"/a/scene.Ply", ViewFileKind::splat},     {"/a/s.splat", ViewFileKind::splat},
      {"/a/s.spz", ViewFileKind::splat},         {"/a/s.sog", ViewFileKind::splat},
      {"/a/s.ksplat", ViewFileKind::splat},      {"/a/s.rad", ViewFileKind::splat},
      {"/a/s.gz", ViewFileKind::splat},          {"/a/s.GZIP", ViewFileKind::splat},
      {"/a/p.JPG", ViewFileKind::panorama},      {"/a/p.jpeg", ViewFileKind::panorama},
      {"/a/p.png", ViewFileKind::panorama},      {"/a/v.MOV", ViewFileKind::panorama},
      {"/a/v.mp4", ViewFileKind::panorama},      {"/a/p.heic", ViewFileKind::unsupported},
      {"/a/v.m4v", ViewFileKind::unsupported},   {"/a/n.txt", ViewFileKind::unsupported},
      {"/a/noextension", ViewFileKind::unsupported}, {"/a/.ply", ViewFileKind::unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viewFileKind(QUrl::fromLocalFile(QString::fromLatin1(c.path))), c.kind) << c.path;
  }
}

TEST(ViewFileProgressTick, HoldsCreepsLimitsAndNeverGoesBack) {
  const struct {
    double shown, reported, expected;
    const char* what;
  } cases[] = {
      {0.02, 0.02, 0.020144, "creeps from the start without reports"},
      {0.02, 0.0, 0.020144, "a missing report counts as 0"},
      {0.8999, 0.0, 0.9, "the creep stops at 0.9"},
      {0.9, 0.0, 0.9, "and stays there"},
      {0.1, 1.0, 0.1256, "at most 0.0256 per tick"},
      {0.89, 0.92, 0.9, "a report in the band is held at 0.9"},
      {0.9, 0.949, 0.9, "up to just below 0.95"},
      {0.9, 0.96, 0.9256, "from 0.95 on it passes, step-limited"},
      {0.9, 0.95, 0.9256, "0.95 itself passes"},
      {0.5, 0.3, 0.500144, "a lower report never moves it back"},
      {0.99, 1.0, 1.0, "it reaches 1"},
      {1.0, 1.0, 1.0, "and never passes 1"},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(viewFileProgressTick(c.shown, c.reported), c.expected, 1e-12) << c.what;
  }
}

TEST(ViewFileFlow, SendsEachKindToItsWindowOrToTheAlert) {
  FlowHarness h;
  const fs::path folder = h.temp.path();
  std::ofstream(folder / "small.PLY") << "ply";
  std::ofstream(folder / "tiny.rad") << "RAD0";
  fs::create_directories(folder / "sub");

  h.flow->openFileForViewing(fileURL(folder / "sub" / ".." / "small.PLY"));
  h.flow->openFileForViewing(fileURL(folder / "photo.JPG"));  // not inspected here
  h.view(folder / "tiny.rad");
  ASSERT_EQ(h.opened.size(), 3u);
  EXPECT_EQ(h.opened[0].identifier, "splat-viewer");
  EXPECT_EQ(h.opened[0].url, fileURL(folder / "small.PLY"));  // standardized
  EXPECT_EQ(h.opened[1].identifier, "pano-viewer");
  EXPECT_EQ(h.opened[1].url, fileURL(folder / "photo.JPG"));
  EXPECT_EQ(h.opened[2].identifier, "splat-viewer");

  for (const char* name : {"notes.txt", "clip.m4v", "image.heic", "noextension"}) {
    h.view(folder / name);
  }
  EXPECT_EQ(h.opened.size(), 3u);
  ASSERT_EQ(h.errors.size(), 4u);
  for (const QString& error : h.errors) {
    EXPECT_EQ(error, "Nimbrel Studio can view Gaussian Splat and 360 Video.");
  }

  h.view(folder / "vanished.ply");
  ASSERT_EQ(h.errors.size(), 5u);
  // Named, as a file given on the command line may be misspelt.
  EXPECT_EQ(h.errors.back(), QString::fromStdString("Could not inspect " + (folder / "vanished.ply").string() +
                                                    " for viewing. No such file or directory"));
  EXPECT_TRUE(h.jobs.empty());
}

TEST(ViewFileFlow, OnlyNonRADFilesAboveTheLimitAreConverted) {
  const struct {
    const char* name;
    std::uintmax_t size;
    bool converted;
  } cases[] = {
      {"exact.ply", 524'288'000, false},  {"over.ply", 524'288'001, true},
      {"big.rad", 2'000'000'000, false},  {"over.gz", 524'288'001, true},
      {"small.gzip", 1000, false},        {"over.gzip", 600'000'000, true},
      {"over.splat", 524'288'001, true},
  };
  for (const auto& c : cases) {
    FlowHarness h;
    h.view(sparseFile(h.temp.path() / c.name, c.size));
    EXPECT_EQ(h.jobs.size(), c.converted ? 1u : 0u) << c.name;
    EXPECT_EQ(h.opened.size(), c.converted ? 0u : 1u) << c.name;
    if (c.converted) {
      EXPECT_EQ(h.flow->progress(), 0.02) << c.name;  // the overlay shows at 2 percent
      EXPECT_EQ(h.flow->reportedProgress(), 0.02) << c.name;
    } else {
      EXPECT_FALSE(h.flow->progress()) << c.name;
    }
  }
}

TEST(ViewFileFlow, AConversionOpensItsResultOrShowsItsFailure) {
  FlowHarness h;
  const fs::path big = sparseFile(h.temp.path() / "big scene.ply", 524'288'001);
  fs::path produced;
  std::vector<std::optional<double>> seen;
  h.convert = [&](const fs::path& source, const RADExportProgress& progress) {
    EXPECT_EQ(source, big);
    for (double report : {0.5, 0.3, 7.0}) {
      progress(report);
      QApplication::processEvents();  // the report arrives on the UI thread
      seen.push_back(h.flow->reportedProgress());
    }
    produced = writeConverted(source);
    return produced;
  };
  h.view(big);
  h.runJob(0);
  // A lower report never lowers the value; a report above 1 counts as 1.
  EXPECT_EQ(seen, (std::vector<std::optional<double>>{0.5, 0.5, 1.0}));
  ASSERT_EQ(h.opened.size(), 1u);
  EXPECT_EQ(h.opened[0].identifier, "splat-viewer");
  EXPECT_EQ(h.opened[0].url, fileURL(produced));
  // Titled with the chosen file's name, not the converted file's.
  EXPECT_NE(produced.filename(), big.filename());
  EXPECT_EQ(h.opened[0].title, "big scene.ply");
  EXPECT_FALSE(h.opened[0].overlayWasShowing);
  EXPECT_FALSE(h.flow->progress());
  EXPECT_FALSE(h.flow->optimizationID());
  EXPECT_TRUE(h.timer.expired());  // the smoothing ended with it
  EXPECT_TRUE(fs::exists(produced));  // the viewer window deletes it when it closes

  h.convert = [](const fs::path&, const RADExportProgress&) -> fs::path {
    throw std::runtime_error("The disk is full.");
  };
  h.view(big);
  h.runJob(1);
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0], "Could not optimize this file for viewing. The disk is full.");
  EXPECT_FALSE(h.flow->progress());
  EXPECT_EQ(h.opened.size(), 1u);
}

TEST(ViewFileFlow, ASupersededConversionIsStoppedAndLeavesNoFileNoWindowNoAlert) {
  FlowHarness h;
  const fs::path first = sparseFile(h.temp.path() / "first.ply", 524'288'001);
  const fs::path second = sparseFile(h.temp.path() / "second.spz", 524'288'001);
  h.view(first);
  const QUuid firstID = *h.flow->optimizationID();
  for (int i = 0; i < 5; ++i) h.tickOnce();
  EXPECT_GT(*h.flow->progress(), 0.02);
  h.view(second);
  EXPECT_NE(*h.flow->optimizationID(), firstID);
  EXPECT_EQ(h.flow->progress(), 0.02);  // the bar starts again
  ASSERT_EQ(h.jobs.size(), 2u);

  // The first conversion is told to stop at its next report, and one that finishes anyway has
  // its file removed.
  fs::path firstOutput;
  h.convert = [&](const fs::path& source, const RADExportProgress& progress) {
    EXPECT_THROW(progress(0.6), tasks::CancellationError);
    firstOutput = writeConverted(source);
    return firstOutput;
  };
  h.runJob(0);
  EXPECT_FALSE(fs::exists(firstOutput));
  h.convert = [](const fs::path&, const RADExportProgress&) -> fs::path {
    throw std::runtime_error("late failure");
  };
  h.runJob(0);
  EXPECT_TRUE(h.opened.empty());
  EXPECT_TRUE(h.errors.empty());
  EXPECT_EQ(h.flow->progress(), 0.02);  // the second still owns the overlay

  fs::path secondOutput;
  h.convert = [&](const fs::path& source, const RADExportProgress&) {
    secondOutput = writeConverted(source);
    return secondOutput;
  };
  h.runJob(1);
  ASSERT_EQ(h.opened.size(), 1u);
  EXPECT_EQ(h.opened[0].url, fileURL(secondOutput));
}

// The converter looks at the request's cancel inside its long stages, not only at its reports:
// every way a request ends raises the cancel it was handed, the app's quit among them.
TEST(ViewFileFlow, EveryEndOfARequestRaisesTheCancelItsConverterWasHanded) {
  const struct {
    const char* name;
    std::function<void(FlowHarness&)> end;
  } cases[] = {
      {"superseded", [](FlowHarness& h) { h.view(sparseFile(h.temp.path() / "other.spz", 524'288'001)); }},
      {"a small file opened", [](FlowHarness& h) { h.view(sparseFile(h.temp.path() / "small.ply", 10)); }},
      {"cancelled, as at quit", [](FlowHarness& h) { h.flow->cancelViewFileOptimization(); }},
      {"the flow gone", [](FlowHarness& h) { h.flow.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowHarness h;
    h.view(sparseFile(h.temp.path() / "big.ply", 524'288'001));
    // The request ends on the UI thread while its conversion runs.
    std::vector<bool> raised;
    h.convert = [&](const fs::path& source, const RADExportProgress&) {
      const tasks::CancelToken cancel = h.cancels.at(0);
      raised.push_back(cancel.isCancelled());
      c.end(h);
      raised.push_back(cancel.isCancelled());
      return writeConverted(source);
    };
    const std::function<void()> job = h.jobs.at(0);  // the list grows when a request supersedes it
    job();
    settle();
    EXPECT_EQ(raised, (std::vector<bool>{false, true}));
    EXPECT_TRUE(h.errors.empty());
  }
}

TEST(ViewFileFlow, OpeningASmallFileEndsARunningOptimisationFirst) {
  FlowHarness h;
  const fs::path big = sparseFile(h.temp.path() / "big.ply", 524'288'001);
  const fs::path small = sparseFile(h.temp.path() / "small.ply", 10);
  fs::path output;
  h.convert = [&](const fs::path& source, const RADExportProgress&) {
    output = writeConverted(source);
    return output;
  };
  h.view(big);
  h.jobs[0]();  // finished; its result is on its way to the UI thread
  h.view(small);
  settle();
  ASSERT_EQ(h.opened.size(), 1u);
  EXPECT_EQ(h.opened[0].url, fileURL(small));
  EXPECT_FALSE(h.opened[0].overlayWasShowing);
  EXPECT_TRUE(h.timer.expired());
  EXPECT_FALSE(fs::exists(output));  // the late result is never shown, so it goes
  EXPECT_TRUE(h.errors.empty());
}

TEST(ViewFileFlow, InspectionFailuresLeaveARunningOptimisationAlone) {
  FlowHarness h;
  h.view(sparseFile(h.temp.path() / "big.ply", 524'288'001));
  h.view(h.temp.path() / "vanished.ply");
  h.view(h.temp.path() / "notes.txt");
  EXPECT_EQ(h.errors.size(), 2u);
  EXPECT_EQ(h.flow->progress(), 0.02);
  EXPECT_FALSE(h.timer.expired());
}

TEST(ViewFileFlow, TheOverlayShowsTheSmoothedProgressWhileItIsSet) {
  FlowHarness h;
  auto window = std::make_unique<QWidget>();
  window->resize(600, 400);
  auto* overlay = new ViewFileOptimizationOverlay(h.flow.get(), window.get());
  window->show();
  settle();
  EXPECT_FALSE(overlay->isVisible());
  h.view(sparseFile(h.temp.path() / "big.ply", 524'288'001));
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(overlay->geometry(), window->rect());
  EXPECT_EQ(overlay->percentText(), "2%");
  EXPECT_EQ(overlay->barValue(), 20);
  h.tickOnce();
  EXPECT_NEAR(*h.flow->progress(), 0.020144, 1e-12);
  for (int i = 0; i < 10000; ++i) h.tickOnce();
  EXPECT_EQ(*h.flow->progress(), 0.9);
  EXPECT_EQ(overlay->percentText(), "90%");
  testing::saveScreenshot(window.get(), "view-file-optimization-overlay");
  h.flow->cancelViewFileOptimization();
  EXPECT_FALSE(overlay->isVisible());
}

// What the screen shows, not a fresh paint of the widgets: the bar's blue fill against the
// percentage the card prints beneath it, while the progress moves on.
TEST(ViewFileFlow, TheOverlaysBarOnScreenAgreesWithItsPercentage) {
  FlowHarness h;
  auto window = std::make_unique<QWidget>();
  window->resize(600, 400);
  auto* overlay = new ViewFileOptimizationOverlay(h.flow.get(), window.get());
  window->show();
  // Qt paints nothing into a window the X server has not exposed yet, and a loaded server may
  // take a while: a grab before that shows an empty bar.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), base::testing::kWindowWaitMs));
  settle();
  h.view(sparseFile(h.temp.path() / "big.ply", 524'288'001));
  auto* bar = overlay->findChild<QProgressBar*>(QStringLiteral("optimizationProgress"));
  ASSERT_NE(bar, nullptr);
  // The fill the screen shows: the X server draws what Qt sent it on its own time, so a loaded
  // server may still show the previous frame for a moment.
  const auto shownFill = [&] {
    const QImage shown = window->screen()->grabWindow(window->winId()).toImage();
    const QPoint origin = bar->mapTo(window.get(), QPoint(0, bar->height() / 2));
    const qreal scale = shown.width() / static_cast<qreal>(window->width());
    int blue = 0;
    for (int x = 0; x < bar->width(); ++x) {
      const QColor c = shown.pixelColor(static_cast<int>((origin.x() + x) * scale), static_cast<int>(origin.y() * scale));
      if (c.blue() > 180 && c.red() < 120) ++blue;
    }
    return blue / static_cast<double>(bar->width());
  };
  for (int step = 0; step < 4; ++step) {
    for (int i = 0; i < 1200; ++i) h.tickOnce();
    settle();
    const double percent = overlay->percentText().chopped(1).toDouble() / 100.0;
    double fill = shownFill();
    (void)QTest::qWaitFor([&] { return std::abs((fill = shownFill()) - percent) <= 0.05; }, 60000);
    EXPECT_NEAR(fill, percent, 0.05) << overlay->percentText().toStdString();
    testing::saveScreenshot(window.get(), "view-file-optimization-overlay-" + std::to_string(step));
  }
}

}  // namespace
}  // namespace nimbrel::shell
