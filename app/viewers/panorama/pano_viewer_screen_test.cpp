#include "app/viewers/panorama/pano_viewer_screen.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/tasks/work_owner.h"
#include "app/viewers/panorama/pano_test_support.h"

namespace {

// While a test raises this, every word that `delete` frees, on any thread, is overwritten with
// the address of `freedMemoryTrap` (all zeros, so a chain of pointers read from it ends there). A
// pointer later read from freed memory then leads into the trap, and a write through it shows.
std::atomic<bool> scribbleFreedMemory{false};
alignas(64) unsigned char freedMemoryTrap[4096] = {};

}  // namespace

void operator delete(void* pointer) noexcept {
  if (pointer && scribbleFreedMemory.load(std::memory_order_relaxed)) {
    void** words = static_cast<void**>(pointer);
    const std::size_t count = malloc_usable_size(pointer) / sizeof(void*);
    for (std::size_t i = 0; i < count; ++i) words[i] = freedMemoryTrap;
  }
  std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept { ::operator delete(pointer); }

namespace nimbrel::viewers {
namespace {

using Kind = PanoLoadState::Kind;

// A screen whose inspection the test completes by hand.
struct Screen {
  explicit Screen(const QString& path = "/photos/Harbour 360.jpg") {
    PanoViewerScreenSeams seams;
    seams.inspect = [this](const QUrl&) {
      promise.start();
      return promise.future();
    };
    screen = std::make_unique<PanoViewerScreen>(QUrl::fromLocalFile(path), [this] { ++dismissals; },
                                                seams);
    screen->resize(800, 500);
    screen->show();
    QCoreApplication::processEvents();
  }
  void finish(const PanoInspectionResult& result) {
    promise.addResult(result);
    promise.finish();
    for (int i = 0; i < 20 && screen && screen->loadState().kind == Kind::loading; ++i) {
      QCoreApplication::processEvents();
    }
  }
  QPromise<PanoInspectionResult> promise;
  std::unique_ptr<PanoViewerScreen> screen;
  int dismissals = 0;
};

TEST(PanoViewerScreen, LoadsThenShowsEachOutcome) {
  PanoAsset asset{QUrl::fromLocalFile("/photos/Harbour 360.jpg"),
                  {PanoAssetContent::Kind::image, testing::markedPanorama(64, 32)},
                  {64, 32},
                  PanoDetectionReason::aspectRatio};
  struct Case {
    PanoInspectionResult result;
    Kind kind;
    const char* title;
    const char* message;
    const char* symbol;
  };
  const Case cases[] = {
      {PanoInspectionResult::pano(asset), Kind::pano, nullptr, nullptr, nullptr},
      {PanoInspectionResult::notPano(), Kind::notPano, "Not a pano",
       "That file is not a supported 360 panorama photo or 2:1 equirectangular video.",
       "rectangle.slash"},
      {PanoInspectionResult::failed(PanoInspectionFailure::unsupportedType), Kind::failure,
       "Couldn't load media", "Only PNG, JPG, and movie files are supported.",
       "exclamationmark.triangle.fill"},
      // A failure that names its file says so in its own words.
      {PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset,
                                    QStringLiteral("\u201CHarbour 360.jpg\u201D is not a regular file.")),
       Kind::failure, "Couldn't load media", "\u201CHarbour 360.jpg\u201D is not a regular file.",
       "exclamationmark.triangle.fill"},
  };
  for (const Case& c : cases) {
    Screen s;
    EXPECT_EQ(s.screen->windowTitle(), "Harbour 360.jpg");
    EXPECT_EQ(s.screen->loadState().kind, Kind::loading);
    s.finish(c.result);
    ASSERT_EQ(s.screen->loadState().kind, c.kind);
    if (c.kind == Kind::pano) {
      ASSERT_NE(s.screen->sceneView(), nullptr);
      EXPECT_EQ(s.screen->content(), s.screen->sceneView());
      continue;
    }
    auto* message = qobject_cast<PanoMessageView*>(s.screen->content());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->title(), c.title);
    EXPECT_EQ(message->message(), c.message);
    EXPECT_EQ(message->systemImage(), c.symbol);
    EXPECT_EQ(s.dismissals, 0);
  }
}

// Closing the window also tells the inspection to stop (the real one asks its future between
// the stretches of its read and the steps of its decode).
TEST(PanoViewerScreen, ClosingWhileInspectingDropsTheResult) {
  Screen s;
  QPromise<PanoInspectionResult>& promise = s.promise;
  EXPECT_FALSE(promise.isCanceled());
  s.screen.reset();
  EXPECT_TRUE(promise.isCanceled());
  promise.addResult(PanoInspectionResult::notPano());
  promise.finish();
  QCoreApplication::processEvents();
  SUCCEED();
}

// The real inspection answers from a worker thread; a load started again shows only the newest
// answer, whichever order the answers come in.
TEST(PanoViewerScreen, OnlyTheNewestInspectionIsShownWhicheverThreadAnswers) {
  std::vector<std::unique_ptr<QPromise<PanoInspectionResult>>> promises;
  PanoViewerScreenSeams seams;
  seams.inspect = [&promises](const QUrl&) {
    promises.push_back(std::make_unique<QPromise<PanoInspectionResult>>());
    promises.back()->start();
    return promises.back()->future();
  };
  PanoViewerScreen screen(QUrl::fromLocalFile("/photos/Harbour 360.jpg"), [] {}, seams);
  screen.resize(800, 500);
  screen.show();
  QCoreApplication::processEvents();
  ASSERT_EQ(promises.size(), 1u);
  screen.loadAsset();
  ASSERT_EQ(promises.size(), 2u);

  std::thread worker([&promises] {
    promises[1]->addResult(PanoInspectionResult::notPano());
    promises[1]->finish();
  });
  worker.join();
  for (int i = 0; i < 20 && screen.loadState().kind == Kind::loading; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(screen.loadState().kind, Kind::notPano);

  promises[0]->addResult(PanoInspectionResult::failed(PanoInspectionFailure::unsupportedType));
  promises[0]->finish();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(screen.loadState().kind, Kind::notPano);
}

TEST(PanoViewerScreen, ShowingAgainAfterMinimisingDoesNotReload) {
  Screen s;
  s.finish(PanoInspectionResult::notPano());
  QSignalSpy changes(s.screen.get(), &PanoViewerScreen::loadStateChanged);
  s.screen->showMinimized();
  s.screen->showNormal();
  QCoreApplication::processEvents();
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(s.screen->loadState().kind, Kind::notPano);
}

// The app's own inspection, off the UI thread, end to end.
TEST(PanoViewerScreen, InspectsARealFile) {
  QTemporaryDir folder;
  struct Case {
    const char* name;
    QByteArray bytes;
    Kind kind;
    QString message;  // of a failure
  };
  const QByteArray jpeg = testing::encode(testing::markedPanorama(200, 100), "JPEG");
  const Case cases[] = {
      {"notes.txt", "hello", Kind::failure, "Only PNG, JPG, and movie files are supported."},
      // A photo cut off in its first bytes is a photo that cannot be read, not a refused kind.
      {"broken.jpg", jpeg.left(2), Kind::failure, "We couldn't decode that image."},
      {"wide.png", testing::encode(testing::markedPanorama(200, 100), "PNG"), Kind::pano, {}},
      {"tall.png", testing::encode(testing::markedPanorama(100, 200), "PNG"), Kind::notPano, {}},
  };
  for (const Case& c : cases) {
    testing::writeFile(folder.filePath(c.name), c.bytes);
    PanoViewerScreen screen(QUrl::fromLocalFile(folder.filePath(c.name)), [] {});
    QSignalSpy changes(&screen, &PanoViewerScreen::loadStateChanged);
    screen.show();
    ASSERT_TRUE(testing::waitFor(changes, [&] { return screen.loadState().kind != Kind::loading; })) << c.name;
    EXPECT_EQ(screen.loadState().kind, c.kind) << c.name;
    EXPECT_EQ(screen.loadState().message, c.message) << c.name;
    if (QByteArray(c.name) == "broken.jpg" && qEnvironmentVariableIsSet("PANO_SCREENSHOT_DIR")) {
      QCoreApplication::processEvents();
      screen.grab().save(qEnvironmentVariable("PANO_SCREENSHOT_DIR") + "/pano-broken-jpeg.png");
    }
  }
}

// A window closed long after its inspection ended still cancels it, as does a quit with panorama
// windows open. By then the worker has answered and let go of the inspection's promise; nothing
// the cancel reaches may have gone with it (Qt marks the hand-over's continuation through a plain
// pointer to its state).
TEST(PanoViewerScreen, ClosingAfterTheInspectionEndedReachesNoFreedMemory) {
  QTemporaryDir folder;
  const QString path = folder.filePath("wide.png");
  testing::writeFile(path, testing::encode(testing::markedPanorama(200, 100), "PNG"));
  const std::string job = "inspection of " + path.toStdString();
  const auto inspecting = [&job] {
    const std::vector<std::string> running = tasks::appWork().runningJobNames();
    return std::find(running.begin(), running.end(), job) != running.end();
  };
  auto screen = std::make_unique<PanoViewerScreen>(QUrl::fromLocalFile(path), [] {});
  QSignalSpy changes(screen.get(), &PanoViewerScreen::loadStateChanged);
  scribbleFreedMemory = true;
  screen->show();
  const bool answered = testing::waitFor(changes, [&] { return screen->loadState().kind != Kind::loading; });
  // The job counts as running until its work, and the promise it holds, have gone.
  QDeadlineTimer guard(std::chrono::minutes(2));
  while (inspecting() && !guard.hasExpired()) std::this_thread::yield();
  const bool ended = !inspecting();
  scribbleFreedMemory = false;
  ASSERT_TRUE(answered);
  ASSERT_TRUE(ended);
  EXPECT_EQ(screen->loadState().kind, Kind::pano);

  screen.reset();
  EXPECT_TRUE(std::all_of(std::begin(freedMemoryTrap), std::end(freedMemoryTrap),
                          [](unsigned char byte) { return byte == 0; }))
      << "the closed screen wrote through a pointer read from freed memory";
}

}  // namespace
}  // namespace nimbrel::viewers
