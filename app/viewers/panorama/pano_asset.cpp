#include "app/viewers/panorama/pano_asset.h"

#include <QColorSpace>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPromise>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "app/base/file_reads.h"
#include "app/base/file_system.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_format.h"
#include "app/platform/image/image_resize.h"
#include "app/platform/media/media_error.h"
#include "app/platform/media/video_asset.h"
#include "app/tasks/work_owner.h"
#include "app/viewers/panorama/xmp_panorama.h"
#include "platform/image-decode/decode_budget.h"
#include "platform/image-decode/reserved_read.h"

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

QString quotedName(const QString& path) {
  return QStringLiteral("\u201C%1\u201D").arg(QFileInfo(path).fileName());
}

// For the words of a refusal only: the media layer has refused the file on its descriptor.
bool isNotARegularFile(const QString& path) {
  try {
    base::checkRegularFileIfPresent(path.toStdString());
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

// The codecs take their input's length as an int.
constexpr std::uint64_t kLargestImageFile = std::numeric_limits<int>::max();

// An inspection's failure, thrown from the read's callbacks to end it.
struct Refused {
  PanoInspectionResult result;
};

PanoInspectionResult tooLarge(const QString& path, const image::ImageDecodeError& error) {
  return PanoInspectionResult::failed(PanoInspectionFailure::imageTooLarge,
                                      quotedName(path) + QStringLiteral(": ") + QString::fromUtf8(error.what()));
}

// A file as the header reader's walk reads it, through the reader's stretches (a file cut short
// while it is read ends the inspection).
class ReaderSource final : public headread::HeadSource {
 public:
  explicit ReaderSource(const base::RegularFileReader& file) : file_(file) {}
  std::uint64_t fileBytes() const override { return file_.size(); }
  std::uint64_t heldBytes() const override { return file_.size(); }
  std::size_t read(std::uint64_t offset, std::span<char> out) override {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), file_.size() - offset));
    file_.read(offset, out.first(count));
    return count;
  }

 private:
  const base::RegularFileReader& file_;
};

// What the picture's straight decode holds at its peak, its file's bytes included, weighed on the
// header the reader's walk finds in the file, wherever it lies. Bytes of no format the library
// reads are a picture that cannot be decoded; a header it cannot read leaves the picture without a
// size; a picture over the budget or the caller's pixel count is too large.
std::uint64_t decodeWeight(headread::HeadSource& file, const QString& path, const image::DecodeLimits& limits) {
  std::array<char, 16> signature{};
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(signature.size(), file.fileBytes()));
  file.read(0, std::span(signature.data(), count));
  if (!image::imageFormatOf(std::span(reinterpret_cast<const std::uint8_t*>(signature.data()), count))) {
    throw Refused{PanoInspectionResult::failed(PanoInspectionFailure::invalidImageData)};
  }
  std::exception_ptr refusal;
  const image::HeadWeightAnswer weight = image::weighImageHead(file, limits, &refusal);
  if (weight.kind == image::HeadWeightAnswer::Kind::value) return weight.value.decodeBytes + file.fileBytes();
  try {
    if (refusal) std::rethrow_exception(refusal);
  } catch (const image::ImageDecodeError& error) {
    // The header reader refuses what every decoder refuses: a picture over the budget is too
    // large, not a picture without a size.
    if (error.kind() == image::ImageDecodeError::Kind::tooLarge) throw Refused{tooLarge(path, error)};
  }
  throw Refused{PanoInspectionResult::failed(PanoInspectionFailure::invalidAssetProperties)};
}

// The file whole, with what its decode holds reserved from the process's decode budget before any
// byte past what its header's walk reads (reserved_read.h), read in stretches that look at the
// stop; a failure when it cannot be, the file named when it is not a regular file (a FIFO or a folder would
// otherwise hold the read) or its picture is too large.
std::variant<imagedecode::ReservedFile, PanoInspectionResult> readImageFile(const QString& path,
                                                                          const image::DecodeLimits& limits) {
  try {
    const base::RegularFileReader file(path.toStdString(), limits.stopRequested);
    if (file.size() > kLargestImageFile) return PanoInspectionResult::failed(PanoInspectionFailure::imageTooLarge);
    if (file.size() == 0) return PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset);
    ReaderSource source(file);
    imagedecode::ReservedFile read = imagedecode::readWithinBudget(
        imagedecode::processDecodeBudget(), source,
        [&file](std::uint64_t offset, std::span<char> into) { file.read(offset, into); },
        [&](headread::HeadSource& walked) { return decodeWeight(walked, path, limits); }, limits.stopRequested);
    switch (read.refusal) {
      case imagedecode::DecodeBudget::Refusal::none: return read;
      case imagedecode::DecodeBudget::Refusal::neverFits:
        return PanoInspectionResult::failed(PanoInspectionFailure::imageTooLarge);
      case imagedecode::DecodeBudget::Refusal::stopped: break;
    }
  } catch (const Refused& refused) {
    return refused.result;
  } catch (const std::system_error& error) {
    if (error.code() == base::notARegularFileError() || error.code() == std::errc::is_a_directory) {
      return PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset,
                                          quotedName(path) + QStringLiteral(" is not a regular file."));
    }
  } catch (const std::exception&) {
    // Stopped, or cut short while it was read.
  }
  return PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset);
}

// Straight RGBA made premultiplied in place, as the sphere's texture takes it.
void premultiply(image::Image& picture) {
  std::uint8_t* pixel = picture.pixels.data();
  for (const std::uint8_t* end = pixel + picture.pixels.size(); pixel != end; pixel += 4) {
    const unsigned alpha = pixel[3];
    if (alpha == 255) continue;
    for (int c = 0; c < 3; ++c) pixel[c] = static_cast<std::uint8_t>((pixel[c] * alpha + 127) / 255);
  }
}

// The picture as a QImage that owns its pixels without copying them.
QImage wrapped(image::Image picture) {
  auto* held = new image::Image(std::move(picture));
  QImage wrapping(held->pixels.data(), static_cast<int>(held->width), static_cast<int>(held->height),
                  static_cast<qsizetype>(held->width) * 4, QImage::Format_RGBA8888_Premultiplied,
                  [](void* owned) { delete static_cast<image::Image*>(owned); }, held);
  wrapping.setColorSpace(QColorSpace(QColorSpace::SRgb));
  return wrapping;
}

// The image library decides what the bytes are, reads the size from the header and decodes
// within its budget, its scan limit and the stop; bytes it does not know reach no codec. The name
// promised a PNG or JPEG: other bytes, a cut-off or damaged download among them, are a picture
// that cannot be decoded.
PanoInspectionResult inspectImage(const QUrl& url, const QString& path, const PanoInspectionLimits& limits,
                                  const PanoStopRequested& stop) {
  // Orientation tags are not applied: a panorama's pixels are its projection as stored.
  const image::DecodeLimits decodeLimits{
      .maximumPixelCount = static_cast<std::uint64_t>(std::max<std::int64_t>(limits.maxPixelCount, 0)),
      .stopRequested = stop};
  auto read = readImageFile(path, decodeLimits);
  if (auto* failure = std::get_if<PanoInspectionResult>(&read)) return std::move(*failure);
  imagedecode::ReservedFile& file = std::get<imagedecode::ReservedFile>(read);
  const std::span data(reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size());
  image::ImageSize size;
  try {
    size = image::storedImageSize(data);
  } catch (const image::ImageDecodeError&) {
    return PanoInspectionResult::failed(PanoInspectionFailure::invalidAssetProperties);
  }
  // The metadata is read before the decode, so the file's bytes go with the decode's reservation.
  const std::optional<QByteArray> packet =
      findXmpPacket(QByteArray::fromRawData(file.bytes.data(), static_cast<qsizetype>(file.bytes.size())));
  const bool markedEquirectangular = packet && xmpMarksEquirectangular(*packet);
  image::Image picture;
  try {
    picture = image::decodeImageStraight(data, std::move(file.reservation), decodeLimits);
    std::string().swap(file.bytes);
  } catch (const image::ImageDecodeError& error) {
    switch (error.kind()) {
      case image::ImageDecodeError::Kind::tooLarge:
      case image::ImageDecodeError::Kind::tooManyScans: return tooLarge(path, error);
      case image::ImageDecodeError::Kind::stopped:
        return PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset);
      case image::ImageDecodeError::Kind::unreadable: break;
    }
    return PanoInspectionResult::failed(PanoInspectionFailure::invalidImageData);
  } catch (const std::exception&) {
    return PanoInspectionResult::failed(PanoInspectionFailure::invalidImageData);
  }
  // Premultiplied before it is shrunk, so transparent pixels lend no colour to their neighbours.
  premultiply(picture);
  const int side = std::max(1, limits.maxTextureSide);
  if (picture.width > side || picture.height > side) picture = image::downscaledToFit(picture, side);

  std::optional<PanoDetectionReason> reason;
  if (markedEquirectangular) {
    reason = PanoDetectionReason::metadata;
  } else if (hasPanoramaAspectRatio(double(size.width), double(size.height))) {
    reason = PanoDetectionReason::aspectRatio;
  }
  if (!reason) return PanoInspectionResult::notPano();
  return PanoInspectionResult::pano({url,
                                     {PanoAssetContent::Kind::image, wrapped(std::move(picture))},
                                     {double(size.width), double(size.height)},
                                     *reason});
}

PanoInspectionResult inspectVideo(const QUrl& url, const QString& path, const PanoStopRequested& stop) {
  std::optional<media::VideoAsset> opened;
  try {
    opened = media::VideoAsset::open(path.toStdString(), stop);
  } catch (const media::MediaError&) {
    if (isNotARegularFile(path)) {
      return PanoInspectionResult::failed(PanoInspectionFailure::unreadableAsset,
                                          quotedName(path) + QStringLiteral(" is not a regular file."));
    }
    throw;
  }
  const media::VideoAsset& asset = *opened;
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

PanoInspectionResult inspectPanoAsset(const QUrl& url, const PanoInspectionLimits& limits,
                                      const PanoStopRequested& stopRequested) {
  try {
    const QString path = url.toLocalFile();
    // The name decides where to look; the image path then checks the content itself.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    switch (classOf(type)) {
      case MediaClass::png:
      case MediaClass::jpeg: return inspectImage(url, path, limits, stopRequested);
      case MediaClass::movie: return inspectVideo(url, path, stopRequested);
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
  job.work = [promise, url, limits, cancel = job.cancel] {
    // A cancel of the future (its window closed) or of the job (the app quitting) ends the reads
    // and the decode.
    promise->addResult(
        inspectPanoAsset(url, limits, [promise, cancel] { return promise->isCanceled() || cancel.isCancelled(); }));
    promise->finish();
  };
  tasks::appWork().start(std::move(job));
  return future;
}

QFuture<void> whenInspected(QFuture<PanoInspectionResult> inspection, std::shared_ptr<uithread::Mailbox> mailbox,
                            std::function<void(const PanoInspectionResult&)> apply) {
  // Run in place by the thread that finishes the inspection: it only queues the result.
  return inspection.then(QtFuture::Launch::Sync, [mailbox = std::move(mailbox), apply = std::move(apply)](
                                                    const PanoInspectionResult& result) {
    mailbox->post([apply, result] { apply(result); });
  });
}

}  // namespace nimbrel::viewers
