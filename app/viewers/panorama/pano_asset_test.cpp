#include "app/viewers/panorama/pano_asset.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <random>

#include "app/base/test_support.h"
#include "app/platform/image/hostile_images_test_support.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/media/test_video_writer.h"
#include "app/viewers/panorama/pano_test_support.h"
#include "platform/image-decode/budget_wait_test_support.h"
#include "platform/image-decode/decode_budget.h"
#include "platform/image-decode/image_oddities.h"

namespace nimbrel::viewers {
namespace {

using namespace testing;
using Kind = PanoInspectionResult::Kind;

class PanoAssetTest : public ::testing::Test {
 protected:
  QString path(const QString& name) const { return folder_.filePath(name); }
  QUrl write(const QString& name, const QByteArray& bytes) const {
    writeFile(path(name), bytes);
    return QUrl::fromLocalFile(path(name));
  }

 private:
  QTemporaryDir folder_;
};

TEST(PanoInspectionFailure, RawValuesAndDescriptions) {
  struct Case {
    PanoInspectionFailure failure;
    const char* raw;
    const char* description;
  };
  const Case cases[] = {
      {PanoInspectionFailure::unsupportedType, "unsupportedType",
       "Only PNG, JPG, and movie files are supported."},
      {PanoInspectionFailure::unreadableAsset, "unreadableAsset",
       "We couldn't open that photo or video."},
      {PanoInspectionFailure::invalidAssetProperties, "invalidAssetProperties",
       "We couldn't read that asset's size or metadata."},
      {PanoInspectionFailure::invalidImageData, "invalidImageData", "We couldn't decode that image."},
      {PanoInspectionFailure::invalidVideoTrack, "invalidVideoTrack",
       "We couldn't read that video's dimensions."},
      {PanoInspectionFailure::imageTooLarge, "imageTooLarge", "That photo is too large to show."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawValue(c.failure), c.raw);
    EXPECT_EQ(panoInspectionFailureDescription(c.failure), c.description);
  }
  EXPECT_EQ(rawValue(PanoDetectionReason::metadata), "metadata");
  EXPECT_EQ(rawValue(PanoDetectionReason::aspectRatio), "aspectRatio");
}

TEST(PanoAspectRatio, WithinFiveHundredthsOfTwo) {
  struct Case {
    double width, height;
    bool pano;
  };
  const Case cases[] = {{4000, 2000, true}, {4100, 2000, true},  {3950, 2000, true},
                        {4102, 2000, false}, {3898, 2000, false}, {2000, 4000, false},
                        {0, 0, false},       {4000, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(hasPanoramaAspectRatio(c.width, c.height), c.pano) << c.width << "x" << c.height;
  }
}

// Pictures: the size and the XMP decide; the result carries the decoded picture.
TEST_F(PanoAssetTest, PicturesBySizeAndMetadata) {
  struct Case {
    const char* name;
    int width, height;
    const char* format;
    QByteArray xmp;
    Kind kind;
    std::optional<PanoDetectionReason> reason;
  };
  const QByteArray equirect = xmpPacket("EQUIRECTANGULAR", false);
  const QByteArray cylindrical = xmpPacket("cylindrical", true);
  const Case cases[] = {
      {"wide.jpg", 4000, 2000, "JPEG", {}, Kind::pano, PanoDetectionReason::aspectRatio},
      {"near.jpg", 4100, 2000, "JPEG", {}, Kind::pano, PanoDetectionReason::aspectRatio},
      {"past.jpg", 4102, 2000, "JPEG", {}, Kind::notPano, std::nullopt},
      {"tagged.jpg", 300, 200, "JPEG", equirect, Kind::pano, PanoDetectionReason::metadata},
      {"tagged.png", 300, 200, "PNG", xmpPacket("equirectangular", true), Kind::pano,
       PanoDetectionReason::metadata},
      {"tagged-wide.png", 400, 200, "PNG", equirect, Kind::pano, PanoDetectionReason::metadata},
      {"cylinder.jpg", 300, 200, "JPEG", cylindrical, Kind::notPano, std::nullopt},
      {"cylinder-wide.jpg", 400, 200, "JPEG", cylindrical, Kind::pano,
       PanoDetectionReason::aspectRatio},
      {"plain.png", 300, 200, "PNG", {}, Kind::notPano, std::nullopt},
      // The content decides: a JPEG under a PNG name is read as a JPEG.
      {"jpeg-named.png", 200, 100, "JPEG", {}, Kind::pano, PanoDetectionReason::aspectRatio},
  };
  for (const Case& c : cases) {
    QByteArray bytes = encode(markedPanorama(c.width, c.height), c.format);
    if (!c.xmp.isEmpty()) {
      bytes = QByteArray(c.format) == "PNG" ? withPngXmp(bytes, c.xmp) : withJpegXmp(bytes, c.xmp);
    }
    const QUrl url = write(c.name, bytes);
    PanoInspectionResult result = inspectPanoAsset(url);
    ASSERT_EQ(result.kind, c.kind) << c.name;
    if (c.kind != Kind::pano) continue;
    const PanoAsset& asset = *result.asset;
    EXPECT_EQ(asset.sourceURL, url);
    EXPECT_EQ(asset.detectionReason, *c.reason) << c.name;
    EXPECT_EQ(asset.pixelSize, (PanoSize{double(c.width), double(c.height)})) << c.name;
    ASSERT_FALSE(asset.isVideo());
    EXPECT_EQ(asset.content.image.size(), QSize(c.width, c.height));
    EXPECT_EQ(asset.content.image.format(), QImage::Format_RGBA8888_Premultiplied);
    const QColor centre = asset.content.image.pixelColor(c.width / 2, c.height / 2);
    EXPECT_GT(centre.red(), 200) << c.name;
    EXPECT_LT(centre.green(), 60) << c.name;
  }
}

TEST_F(PanoAssetTest, FailuresCarryTheirCase) {
  const QByteArray png = encode(markedPanorama(200, 100), "PNG");
  const QByteArray jpeg = encode(markedPanorama(200, 100), "JPEG");
  struct Case {
    const char* name;
    QByteArray bytes;  // empty: no file is written
    PanoInspectionFailure failure;
  };
  const Case cases[] = {
      {"notes.txt", "360 degrees", PanoInspectionFailure::unsupportedType},
      {"noextension", png, PanoInspectionFailure::unsupportedType},
      // Bytes the image library does not know reach no codec: a picture that cannot be decoded.
      {"bmp-named.jpg", encode(markedPanorama(20, 10), "BMP"), PanoInspectionFailure::invalidImageData},
      // A picture of a supported kind that is broken says it cannot be decoded, not that its
      // kind is unsupported: cut inside its signature, or with its first bytes overwritten.
      {"cut-signature.jpg", jpeg.left(2), PanoInspectionFailure::invalidImageData},
      {"cut-signature.png", png.left(5), PanoInspectionFailure::invalidImageData},
      {"damaged-start.jpg", QByteArray(64, 'x') + jpeg.mid(64), PanoInspectionFailure::invalidImageData},
      {"missing.png", {}, PanoInspectionFailure::unreadableAsset},
      {"folder.png", {}, PanoInspectionFailure::unreadableAsset},
      {"empty.jpg", QByteArray("", 0), PanoInspectionFailure::unreadableAsset},
      {"zero-width.png", pngHeaderOnly(0, 100), PanoInspectionFailure::invalidAssetProperties},
      {"header-only.png", pngHeaderOnly(200, 100), PanoInspectionFailure::invalidImageData},
      {"cut.png", png.left(png.size() / 2), PanoInspectionFailure::invalidImageData},
      // Cut before its frame header (in the quantisation tables): no size; cut after it: a size
      // and no picture.
      {"cut-header.jpg", jpeg.left(100), PanoInspectionFailure::invalidAssetProperties},
      {"cut-after-header.jpg", jpeg.left(200), PanoInspectionFailure::invalidImageData},
      {"huge.png", pngHeaderOnly(100000, 50000), PanoInspectionFailure::imageTooLarge},
  };
  QDir(path("")).mkdir("folder.png");
  for (const Case& c : cases) {
    QUrl url = QUrl::fromLocalFile(path(c.name));
    if (!c.bytes.isNull()) write(c.name, c.bytes);
    PanoInspectionResult result = inspectPanoAsset(url);
    ASSERT_EQ(result.kind, Kind::failure) << c.name;
    EXPECT_EQ(*result.failure, c.failure) << c.name << ": " << rawValue(*result.failure).toStdString();
  }
}

// The inspection of `path` on its own thread: a FIFO with no writer holds a plain open for ever,
// and should the inspection wait, the guard lets it go and fails the test.
PanoInspectionResult inspectedWithinHangGuard(const QString& path) {
  return base::testing::withinFifoHangGuard(path.toStdString(),
                                            [path] { return inspectPanoAsset(QUrl::fromLocalFile(path)); });
}

// A FIFO or a folder under a picture's or a video's name is refused by its name, at once.
TEST_F(PanoAssetTest, WhatIsNotARegularFileIsRefusedByItsNameWithoutWaiting) {
  for (const char* name : {"pano.jpg", "pano.mp4"}) {
    ASSERT_EQ(::mkfifo(path(name).toLocal8Bit().constData(), 0600), 0) << name;
  }
  QDir(path("")).mkdir("folder.png");
  QDir(path("")).mkdir("folder.mov");
  for (const char* name : {"pano.jpg", "pano.mp4", "folder.png", "folder.mov"}) {
    const PanoInspectionResult result = inspectedWithinHangGuard(path(name));
    ASSERT_EQ(result.kind, Kind::failure) << name;
    EXPECT_EQ(*result.failure, PanoInspectionFailure::unreadableAsset) << name;
    EXPECT_EQ(result.message, QStringLiteral("\u201C%1\u201D is not a regular file.").arg(name)) << name;
  }
}

// The stop raised while a large picture is read ends the read at its next stretch.
TEST_F(PanoAssetTest, AStopRaisedDuringTheReadEndsIt) {
  // A JPEG signature and nothing readable after it: only the read asks the stop.
  const QUrl url = write("large.jpg", QByteArray("\xFF\xD8\xFF", 3));
  QFile::resize(path("large.jpg"), qint64{64} << 20);  // sparse: no disk is spent
  int asked = 0;
  const PanoInspectionResult result = inspectPanoAsset(url, {}, [&asked] { return ++asked == 3; });
  ASSERT_EQ(result.kind, Kind::failure);
  EXPECT_EQ(*result.failure, PanoInspectionFailure::unreadableAsset);
  EXPECT_EQ(asked, 3);
}

// A picture's decode is reserved before its file is read past its head: an inspection that waits
// for what another decode holds has read no more of the file than the head it was weighed from,
// and once the bytes are given back it reads the file whole, the metadata at its end with it.
TEST_F(PanoAssetTest, AnInspectionWaitsForItsDecodeBytesHavingReadOnlyItsHead) {
  QImage noise(1000, 700, QImage::Format_RGB888);
  std::minstd_rand random(7);
  for (int y = 0; y < noise.height(); ++y) {
    uchar* row = noise.scanLine(y);
    for (int x = 0; x < noise.width() * 3; ++x) row[x] = static_cast<uchar>(random());
  }
  // A picture of no panorama's shape, marked one by an XMP chunk after its pixels.
  const QByteArray png = encode(noise, "PNG");
  const QByteArray xmp = QByteArray("XML:com.adobe.xmp") + QByteArray(5, '\0') + xmpPacket("equirectangular", true);
  const QUrl url = write("noise.png", png.left(png.size() - 12) + pngChunk("iTXt", xmp) + png.right(12));
  // The name's type is looked up on the inspecting thread too: its database is read once before.
  ASSERT_EQ(QMimeDatabase().mimeTypeForFile(path("noise.png"), QMimeDatabase::MatchExtension).name(), "image/png");
  std::uint64_t readWhileWaiting = 0;
  const PanoInspectionResult result = imagedecode::testing::runWhileBudgetIsHeld<PanoInspectionResult>(
      imagedecode::processDecodeBudget(), [&] { return inspectPanoAsset(url); },
      [&](pid_t thread) { readWhileWaiting = imagedecode::testing::bytesReadByThread(thread); });
  EXPECT_LE(readWhileWaiting, std::uint64_t{64} << 10) << "of " << QFileInfo(path("noise.png")).size() << " bytes";
  ASSERT_EQ(result.kind, Kind::pano) << result.message.toStdString();
  EXPECT_EQ(result.asset->detectionReason, PanoDetectionReason::metadata);
  EXPECT_EQ(result.asset->pixelSize, (PanoSize{1000, 700}));
  EXPECT_EQ(result.asset->content.image.pixelColor(999, 699), noise.pixelColor(999, 699));
}

// The viewer's road into the image library gives the library's verdict: the valid oddities (under
// a JPEG name, since the content decides) are decoded, the hostile files are pictures that cannot
// be decoded (under a name the viewer does not take as a picture: an unsupported type), a picture
// over the library's byte budget or scan limit is too large, named with the library's words.
TEST_F(PanoAssetTest, PicturesGetTheImageLibrarysVerdicts) {
  for (const imagedecode::testing::Oddity& oddity : imagedecode::testing::imageOddities()) {
    const QString name = QString::fromStdString(oddity.name) + QStringLiteral(".jpg");
    const QUrl url = write(name, QByteArray(oddity.bytes.data(), qsizetype(oddity.bytes.size())));
    const PanoInspectionResult result = inspectPanoAsset(url);
    EXPECT_NE(result.kind, Kind::failure) << oddity.name << ": " << result.message.toStdString();
  }
  for (const std::filesystem::path& file : image::testing::hostileImageFiles()) {
    const QString name = QString::fromStdString(file.filename().string());
    const bool picture = name.endsWith(QLatin1String(".png")) || name.endsWith(QLatin1String(".jpg"));
    const PanoInspectionResult result = inspectPanoAsset(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    ASSERT_EQ(result.kind, Kind::failure) << file.filename();
    EXPECT_EQ(*result.failure,
              picture ? PanoInspectionFailure::invalidImageData : PanoInspectionFailure::unsupportedType)
        << file.filename() << ": " << rawValue(*result.failure).toStdString();
  }
  struct Refused {
    const char* name;
    std::string bytes;
  };
  // Under the viewer's own pixel count (2^28), over the library's budget; 501 scans.
  const Refused refused[] = {
      {"over-budget.jpg", imagedecode::testing::jpegFrame('\xC2', 16384, 16383, "\x11\x11\x11", 3)},
      {"many-scans.jpg", imagedecode::testing::jpegOfScans(16, 16, 501)},
  };
  for (const Refused& c : refused) {
    const QUrl url = write(c.name, QByteArray(c.bytes.data(), qsizetype(c.bytes.size())));
    std::string library;
    try {
      image::decodeImageStraight(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    } catch (const image::ImageDecodeError& error) {
      library = error.what();
    }
    ASSERT_FALSE(library.empty()) << c.name << " decoded";
    const PanoInspectionResult result = inspectPanoAsset(url);
    ASSERT_EQ(result.kind, Kind::failure) << c.name;
    EXPECT_EQ(*result.failure, PanoInspectionFailure::imageTooLarge) << c.name;
    EXPECT_EQ(result.message.toStdString(), "\u201C" + std::string(c.name) + "\u201D: " + library);
  }
}

TEST_F(PanoAssetTest, UnreadablePictureIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
  const QUrl url = write("locked.png", encode(markedPanorama(200, 100), "PNG"));
  QFile::setPermissions(path("locked.png"), QFileDevice::Permissions{});
  PanoInspectionResult result = inspectPanoAsset(url);
  ASSERT_EQ(result.kind, Kind::failure);
  EXPECT_EQ(*result.failure, PanoInspectionFailure::unreadableAsset);
}

TEST_F(PanoAssetTest, LargePicturesAreDecodedToTheTextureLimit) {
  const QUrl url = write("big.png", encode(markedPanorama(400, 200), "PNG"));
  PanoInspectionLimits limits;
  limits.maxTextureSide = 100;
  PanoInspectionResult result = inspectPanoAsset(url, limits);
  ASSERT_EQ(result.kind, Kind::pano);
  EXPECT_EQ(result.asset->pixelSize, (PanoSize{400, 200}));  // the file's own size
  EXPECT_EQ(result.asset->content.image.size(), QSize(100, 50));
  EXPECT_GT(result.asset->content.image.pixelColor(50, 25).red(), 200);

  limits.maxPixelCount = 400 * 200 - 1;
  result = inspectPanoAsset(url, limits);
  ASSERT_EQ(result.kind, Kind::failure);
  EXPECT_EQ(*result.failure, PanoInspectionFailure::imageTooLarge);
}

TEST_F(PanoAssetTest, VideosByTheirShownSize) {
  using media::testing::TestVideoSpec;
  struct Case {
    const char* name;
    int width, height;
    bool rotated;
    Kind kind;
    PanoSize shown;
  };
  const Case cases[] = {
      {"wide.mp4", 128, 64, false, Kind::pano, {128, 64}},
      {"wide.mov", 128, 64, false, Kind::pano, {128, 64}},
      {"standing.mp4", 128, 64, true, Kind::notPano, {}},   // shown 64 x 128
      {"lying.mov", 64, 128, true, Kind::pano, {128, 64}},  // stored upright, shown 2:1
      {"square.m4v", 64, 64, false, Kind::notPano, {}},
  };
  for (const Case& c : cases) {
    TestVideoSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.frameCount = 6;
    if (c.rotated) spec.displayMatrix = media::testing::trackMatrix(0, 1, -1, 0);
    media::testing::writeTestVideo(path(c.name).toStdString(), spec);
    PanoInspectionResult result = inspectPanoAsset(QUrl::fromLocalFile(path(c.name)));
    ASSERT_EQ(result.kind, c.kind) << c.name;
    if (c.kind != Kind::pano) continue;
    EXPECT_TRUE(result.asset->isVideo());
    EXPECT_TRUE(result.asset->content.image.isNull());
    EXPECT_EQ(result.asset->pixelSize, c.shown) << c.name;
    EXPECT_EQ(result.asset->detectionReason, PanoDetectionReason::aspectRatio);
  }
}

TEST_F(PanoAssetTest, VideoFailures) {
  media::testing::writeTestAudio(path("sound.mp4").toStdString(), 0.5);
  write("corrupt.mp4", "not a movie at all");
  struct Case {
    const char* name;
    PanoInspectionFailure failure;
  };
  const Case cases[] = {{"sound.mp4", PanoInspectionFailure::invalidVideoTrack},
                        {"corrupt.mp4", PanoInspectionFailure::unreadableAsset},
                        {"missing.mov", PanoInspectionFailure::unreadableAsset}};
  for (const Case& c : cases) {
    PanoInspectionResult result = inspectPanoAsset(QUrl::fromLocalFile(path(c.name)));
    ASSERT_EQ(result.kind, Kind::failure) << c.name;
    EXPECT_EQ(*result.failure, c.failure) << c.name;
  }
  EXPECT_EQ(panoInspectionFailureDescription(PanoInspectionFailure::invalidVideoTrack),
            "We couldn't read that video's dimensions.");
}

// With every thread of Qt's own pool held, the inspection still ends: it runs on the app's
// threads, so it neither waits behind Qt's work nor holds a thread Qt's painting waits for.
TEST_F(PanoAssetTest, AsyncInspectionGivesTheSameResultWhileQtsPoolIsHeld) {
  const QUrl url = write("wide.png", encode(markedPanorama(200, 100), "PNG"));
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> gaveUp{0};
  QThreadPool& qtPool = *QThreadPool::globalInstance();
  for (int i = 0; i < qtPool.maxThreadCount(); ++i) {
    qtPool.start([&] {
      std::unique_lock lock(mutex);
      // A minute only as a safety net: a held inspection fails the test instead of hanging it.
      if (!changed.wait_for(lock, std::chrono::minutes(1), [&] { return released; })) ++gaveUp;
    });
  }
  QFuture<PanoInspectionResult> future = inspectPanoAssetAsync(url);
  future.waitForFinished();
  EXPECT_EQ(gaveUp.load(), 0);
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  qtPool.waitForDone();
  EXPECT_EQ(future.result().kind, Kind::pano);
}


// Another reader's output, or none when the tool is missing or fails.
std::optional<QString> toolOutput(const QString& tool, const QStringList& arguments) {
  if (QStandardPaths::findExecutable(tool).isEmpty()) return std::nullopt;
  QProcess process;
  process.start(tool, arguments);
  if (!process.waitForFinished(30000) || process.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The shown size and the panorama decision agree with ffprobe (size and rotation of the track)
// on the same clips.
TEST_F(PanoAssetTest, VideoSizesAgreeWithFfprobe) {
  if (QStandardPaths::findExecutable("ffprobe").isEmpty()) GTEST_SKIP() << "ffprobe is missing";
  struct Case {
    const char* name;
    int width, height;
    std::optional<std::array<std::int32_t, 9>> matrix;
  };
  const Case cases[] = {
      {"plain.mp4", 128, 64, std::nullopt},
      {"quarter.mov", 128, 64, media::testing::trackMatrix(0, 1, -1, 0)},
      {"other-quarter.mov", 64, 128, media::testing::trackMatrix(0, -1, 1, 0)},
      {"half.mp4", 128, 64, media::testing::trackMatrix(-1, 0, 0, -1)},
  };
  for (const Case& c : cases) {
    media::testing::TestVideoSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.frameCount = 4;
    spec.displayMatrix = c.matrix;
    media::testing::writeTestVideo(path(c.name).toStdString(), spec);
    auto probed = toolOutput("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=width,height:stream_side_data=rotation", "-of",
                                         "default=noprint_wrappers=1", path(c.name)});
    ASSERT_TRUE(probed) << c.name;
    int width = 0, height = 0, rotation = 0;
    for (const QString& line : probed->split('\n')) {
      const QString key = line.section('=', 0, 0), value = line.section('=', 1);
      if (key == "width") width = value.toInt();
      if (key == "height") height = value.toInt();
      if (key == "rotation") rotation = value.toInt();
    }
    const bool quarter = (std::abs(rotation) / 90) % 2 == 1;
    const double shownWidth = quarter ? height : width, shownHeight = quarter ? width : height;
    PanoInspectionResult result = inspectPanoAsset(QUrl::fromLocalFile(path(c.name)));
    const bool pano = hasPanoramaAspectRatio(shownWidth, shownHeight);
    ASSERT_EQ(result.kind, pano ? Kind::pano : Kind::notPano) << c.name << ": " << probed->toStdString();
    if (pano) {
      EXPECT_EQ(result.asset->pixelSize, (PanoSize{shownWidth, shownHeight})) << c.name;
    }
  }
}

// The XMP marker decision agrees with exiftool's reading of GPano:ProjectionType.
TEST_F(PanoAssetTest, MetadataAgreesWithExiftool) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool is missing";
  struct Case {
    const char* name;
    QByteArray packet;
  };
  const Case cases[] = {
      {"element.jpg", xmpPacket("equirectangular", false)},
      {"attribute.png", xmpPacket("equirectangular", true)},
      {"upper.jpg", xmpPacket("EQUIRECTANGULAR", true)},
      {"cylinder.png", xmpPacket("cylindrical", false)},
      {"plain.jpg", {}},
  };
  for (const Case& c : cases) {
    const bool png = QByteArray(c.name).endsWith(".png");
    QByteArray bytes = encode(markedPanorama(300, 200), png ? "PNG" : "JPEG");
    if (!c.packet.isEmpty()) bytes = png ? withPngXmp(bytes, c.packet) : withJpegXmp(bytes, c.packet);
    write(c.name, bytes);
    auto read = toolOutput("exiftool", {"-s3", "-XMP-GPano:ProjectionType", path(c.name)});
    ASSERT_TRUE(read) << c.name;
    const bool marked = read->compare("equirectangular", Qt::CaseInsensitive) == 0;
    PanoInspectionResult result = inspectPanoAsset(QUrl::fromLocalFile(path(c.name)));
    EXPECT_EQ(result.kind == Kind::pano, marked) << c.name << ": exiftool read \"" << read->toStdString() << "\"";
    if (!c.packet.isEmpty() && QByteArray(c.name) != "cylinder.png") {
      EXPECT_TRUE(marked) << c.name << ": the fixture should carry the marker";
    }
  }
}

}  // namespace
}  // namespace nimbrel::viewers
