#include "app/viewers/panorama/pano_asset.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPromise>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "app/platform/media/media_error.h"
#include "app/platform/media/video_asset.h"
#include "app/tasks/work_owner.h"
#include "app/viewers/panorama/xmp_panorama.h"

namespace nimbrel::viewers {

QString rawValue(PanoDetectionReason reason) {
  return reason == PanoDetectionReason::metadata ? QStringLiteral("metadata")
                                                 : QStringLiteral("aspectRatio");
}

QString rawValue(PanoInspectionFailure failure) {
  switch (failure) {
    case PanoInspectionFailure::unsupportedType: return QStringLiteral("unsupportedType");
    case PanoInspectionFailure::unreadableAsset: return QStringLiteral("unreadableAsset");
    case PanoInspectionFailure::invalidAssetProperties: return QStringLiteral("invalidAssetProperties");
    case PanoInspectionFailure::invalidImageData: return QStringLiteral("invalidImageData");
    case PanoInspectionFailure::invalidVideoTrack: return QStringLiteral("invalidVideoTrack");
    case PanoInspectionFailure::imageTooLarge: return QStringLiteral("imageTooLarge");
  }
  return {};
}

QString panoInspectionFailureDescription(PanoInspectionFailure failure) {
  switch (failure) {
    case PanoInspectionFailure::unsupportedType:
      return QStringLiteral("Only PNG, JPG, and movie files are supported.");
    case PanoInspectionFailure::unreadableAsset:
      return QStringLiteral("We couldn't open that photo or video.");
    case PanoInspectionFailure::invalidAssetProperties:
      return QStringLiteral("We couldn't read that asset's size or metadata.");
    case PanoInspectionFailure::invalidImageData:
      return QStringLiteral("We couldn't decode that image.");
    case PanoInspectionFailure::invalidVideoTrack:
      return QStringLiteral("We couldn't read that video's dimensions.");
    case PanoInspectionFailure::imageTooLarge:
      return QStringLiteral("That photo is too large to show.");
  }
  return {};
}

bool hasPanoramaAspectRatio(double width, double height) {
  return width > 0 && height > 0 && std::abs(width / height - 2.0) <= 0.05;
}

namespace {

enum class MediaClass { png, jpeg, movie, other };

MediaClass classOf(const QMimeType& type) {
  if (!type.isValid() || type.isDefault()) return MediaClass::other;
  if (type.inherits(QStringLiteral("image/png"))) return MediaClass::png;
  if (type.inherits(QStringLiteral("image/jpeg"))) return MediaClass::jpeg;
  if (type.name().startsWith(QLatin1String("video/"))) return MediaClass::movie;
  for (const QString& parent : type.allAncestors()) {
    if (parent.startsWith(QLatin1String("video/"))) return MediaClass::movie;
  }
  return MediaClass::other;
}

// The type the data itself declares, by its signature.
MediaClass classOfBytes(const QByteArray& data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() >= 8 && std::memcmp(bytes, png, 8) == 0) return MediaClass::png;
  if (data.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return MediaClass::jpeg;
  }
  return MediaClass::other;
}

// Bytes too short to hold the whole PNG or JPEG signature that begin like one: a cut-off file.
bool isCutSignature(const QByteArray& data) {
  static const QByteArray png("\x89PNG\r\n\x1a\n", 8), jpeg("\xff\xd8\xff", 3);
  for (const QByteArray& signature : {png, jpeg}) {
    if (data.size() < signature.size() && signature.startsWith(data)) return true;
  }
  return false;
}

// The name promised a PNG or JPEG but the bytes are not one. Another picture format under that
// name is refused as unsupported; bytes no reader recognises (a cut-off or damaged download) are
// a picture that cannot be decoded, not a kind the viewer refuses.
PanoInspectionFailure failureOfForeignBytes(const QByteArray& data) {
  if (isCutSignature(data)) return PanoInspectionFailure::invalidImageData;
  QBuffer buffer;
  buffer.setData(data);
  buffer.open(QIODevice::ReadOnly);
  return QImageReader::imageFormat(&buffer).isEmpty() ? PanoInspectionFailure::invalidImageData
                                                      : PanoInspectionFailure::unsupportedType;
}

PanoInspectionResult inspectImage(const QUrl& url, const QString& path,
                                  const PanoInspectionLimits& limits) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset);
  }
  const QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError || data.isEmpty()) {
    return PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset);
  }
  const MediaClass contentClass = classOfBytes(data);
  if (contentClass == MediaClass::other) return PanoInspectionResult::failed(failureOfForeignBytes(data));

  QBuffer buffer;
  buffer.setData(data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, contentClass == MediaClass::png ? "png" : "jpeg");
  // Orientation tags are not applied: a panorama's pixels are its projection as stored.
  reader.setAutoTransform(false);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() < 1 || size.height() < 1) {
    return PanoInspectionResult::failed(PanoInspectionFailure::invalidAssetProperties);
  }
  const std::int64_t width = size.width(), height = size.height();
  if (width * height > limits.maxPixelCount) {
    return PanoInspectionResult::failed(PanoInspectionFailure::imageTooLarge);
  }
  const int side = std::max(1, limits.maxTextureSide);
  if (width > side || height > side) {
    const double scale = std::min(double(side) / double(width), double(side) / double(height));
    reader.setScaledSize(QSize(std::max(1, int(std::lround(double(width) * scale))),
                               std::max(1, int(std::lround(double(height) * scale)))));
  }
  QImage decoded = reader.read();
  if (decoded.isNull()) {
    return PanoInspectionResult::failed(PanoInspectionFailure::invalidImageData);
  }
  const QColorSpace space = decoded.colorSpace();
  if (space.isValid() && space != QColorSpace(QColorSpace::SRgb)) {
    decoded.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
  }
  // In place where the pixel sizes match (a decoded JPEG or opaque PNG): no second full-size copy.
  decoded.convertTo(QImage::Format_RGBA8888_Premultiplied);
  QImage bitmap = std::move(decoded);
  if (bitmap.isNull() || bitmap.format() != QImage::Format_RGBA8888_Premultiplied) {
    return PanoInspectionResult::failed(PanoInspectionFailure::invalidImageData);
  }
  bitmap.setColorSpace(QColorSpace(QColorSpace::SRgb));

  std::optional<PanoDetectionReason> reason;
  if (auto packet = findXmpPacket(data); packet && xmpMarksEquirectangular(*packet)) {
    reason = PanoDetectionReason::metadata;
  } else if (hasPanoramaAspectRatio(double(width), double(height))) {
    reason = PanoDetectionReason::aspectRatio;
  }
  if (!reason) return PanoInspectionResult::notPano();
  return PanoInspectionResult::pano(
      {url, {PanoAssetContent::Kind::image, std::move(bitmap)}, {double(width), double(height)}, *reason});
}

PanoInspectionResult inspectVideo(const QUrl& url, const QString& path) {
  const media::VideoAsset asset = media::VideoAsset::open(path.toStdString());
  if (asset.videoTracks().empty()) {
    return PanoInspectionResult::failed(PanoInspectionFailure::invalidVideoTrack);
  }
  const media::VideoTrack& track = asset.videoTracks().front();
  const media::TransformedSize shown =
      media::transformedSize(track.preferredTransform, double(track.naturalWidth),
                             double(track.naturalHeight));
  if (!(shown.width > 0) || !(shown.height > 0)) {
    return PanoInspectionResult::failed(PanoInspectionFailure::invalidVideoTrack);
  }
  if (!hasPanoramaAspectRatio(shown.width, shown.height)) return PanoInspectionResult::notPano();
  return PanoInspectionResult::pano({url, {PanoAssetContent::Kind::video, {}},
                                     {shown.width, shown.height}, PanoDetectionReason::aspectRatio});
}

}  // namespace

PanoInspectionResult inspectPanoAsset(const QUrl& url, const PanoInspectionLimits& limits) {
  try {
    const QString path = url.toLocalFile();
    // The name decides where to look; the image path then checks the content itself.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    switch (classOf(type)) {
      case MediaClass::png:
      case MediaClass::jpeg: return inspectImage(url, path, limits);
      case MediaClass::movie: return inspectVideo(url, path);
      case MediaClass::other: break;
    }
    return PanoInspectionResult::failed(PanoInspectionFailure::unsupportedType);
  } catch (const std::exception&) {
    return PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset);
  }
}

QFuture<PanoInspectionResult> inspectPanoAssetAsync(const QUrl& url,
                                                    const PanoInspectionLimits& limits) {
  // A promise is moved, not copied, and a pool's closure must be copyable: hence the shared owner.
  auto promise = std::make_shared<QPromise<PanoInspectionResult>>();
  QFuture<PanoInspectionResult> future = promise->future();
  promise->start();
  // A hand-over of many large pictures decodes at most two at once; the rest wait their turn.
  tasks::Job job{.name = "inspection of " + url.toLocalFile().toStdString(),
                 .kind = {"panorama inspection", 2}};
  job.work = [promise, url, limits] {
    promise->addResult(inspectPanoAsset(url, limits));
    promise->finish();
  };
  tasks::appWork().start(std::move(job));
  return future;
}

void whenInspected(QFuture<PanoInspectionResult> inspection, std::shared_ptr<uithread::Mailbox> mailbox,
                   std::function<void(const PanoInspectionResult&)> apply) {
  // Run in place by the thread that finishes the inspection: it only queues the result.
  static_cast<void>(inspection.then(QtFuture::Launch::Sync, [mailbox = std::move(mailbox), apply = std::move(apply)](
                                                               const PanoInspectionResult& result) {
    mailbox->post([apply, result] { apply(result); });
  }));
}

}  // namespace nimbrel::viewers
