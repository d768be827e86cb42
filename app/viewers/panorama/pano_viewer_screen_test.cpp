#include "app/viewers/panorama/pano_viewer_screen.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <thread>
#include <vector>

#include "app/viewers/panorama/pano_test_support.h"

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

}  // namespace
}  // namespace nimbrel::viewers
