// Whether a photo or video is a 360-degree panorama, and what the sphere needs to show it: the
// decoded picture (sRGB, premultiplied RGBA) or the marker that the file is a video, its pixel
// size as shown, and why it counts as a panorama.
#pragma once

#include <QFuture>
#include <QImage>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/ui-thread/ui_thread.h"

namespace nimbrel::viewers {

enum class PanoDetectionReason { metadata, aspectRatio };
// "metadata", "aspectRatio".
QString rawValue(PanoDetectionReason reason);

// Why an inspection failed; each case carries the text the user sees.
enum class PanoInspectionFailure {
  unsupportedType,
  unreadableAsset,
  invalidAssetProperties,
  invalidImageData,
  invalidVideoTrack,
  // A picture with more pixels than the viewer will decode (its size is read from the header
  // first, so a crafted header never causes a huge allocation).
  imageTooLarge,
};
// The case name ("unsupportedType", ...).
QString rawValue(PanoInspectionFailure failure);
QString panoInspectionFailureDescription(PanoInspectionFailure failure);

struct PanoAssetContent {
  enum class Kind { image, video };
  Kind kind = Kind::video;
  QImage image;  // for an image: the decoded picture, at most the texture limit on a side
};

struct PanoSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const PanoSize&, const PanoSize&) = default;
};

struct PanoAsset {
  QUrl sourceURL;
  PanoAssetContent content;
  // In pixels: the file's own size for a picture (also when the decode was scaled down), the
  // size after the track's transform for a video.
  PanoSize pixelSize;
  PanoDetectionReason detectionReason = PanoDetectionReason::aspectRatio;

  bool isVideo() const { return content.kind == PanoAssetContent::Kind::video; }
};

struct PanoInspectionResult {
  enum class Kind { pano, failure, notPano };
  Kind kind = Kind::notPano;
  std::optional<PanoAsset> asset;           // set for pano
  std::optional<PanoInspectionFailure> failure;  // set for failure
  // For a failure, the text the user sees: the case's own, or one that names the file and what
  // is wrong with it (not a regular file; over the image library's budget or scan limit).
  QString message;

  static PanoInspectionResult pano(PanoAsset asset) { return {Kind::pano, std::move(asset), {}, {}}; }
  static PanoInspectionResult failed(PanoInspectionFailure f) {
    return {Kind::failure, {}, f, panoInspectionFailureDescription(f)};
  }
  static PanoInspectionResult failed(PanoInspectionFailure f, QString message) {
    return {Kind::failure, {}, f, std::move(message)};
  }
  static PanoInspectionResult notPano() { return {Kind::notPano, {}, {}, {}}; }
};

struct PanoInspectionLimits {
  // Pictures above this many pixels are refused before decoding (a quarter gigapixel: 1 GiB as
  // RGBA), beside the image library's byte budget, which every picture is held to.
  std::int64_t maxPixelCount = std::int64_t{1} << 28;
  // Pictures wider or taller than this are decoded scaled down to fit (the common GL texture
  // limit); the sphere cannot show more.
  int maxTextureSide = 16384;
};

// True when |width / height - 2| <= 0.05.
bool hasPanoramaAspectRatio(double width, double height);

// Asked between the stretches of the file's read, the decode's scans and bands, and FFmpeg's reads;
// true ends the inspection (as a failure nobody is shown).
using PanoStopRequested = std::function<bool()>;

// Inspects the file on the calling thread; never throws. Only a regular file is read (a FIFO or a
// folder is refused by its name, never waited on). A picture goes to the image library: JPEG,
// PNG, WebP or HEIF by its bytes, within the library's budget and scan limit.
PanoInspectionResult inspectPanoAsset(const QUrl& url, const PanoInspectionLimits& limits = {},
                                      const PanoStopRequested& stopRequested = {});

// The same on the app's own worker threads, for callers on the UI thread. Cancelling the future
// stops the inspection at its next stretch, scan or read.
QFuture<PanoInspectionResult> inspectPanoAssetAsync(const QUrl& url,
                                                    const PanoInspectionLimits& limits = {});

// Hands the inspection's result to `apply` on the UI thread through `mailbox`, whichever thread
// finishes it (and later, from the event loop, when it has finished already). Nothing runs for a
// cancelled inspection, nor once the mailbox is closed.
// Keep the returned hand-over as long as the inspection's future may still be cancelled: Qt's
// cancel marks the hand-over through a plain pointer to its state, which lives only as long as
// this future once the inspection's worker has let go of its promise.
[[nodiscard]] QFuture<void> whenInspected(QFuture<PanoInspectionResult> inspection,
                                          std::shared_ptr<uithread::Mailbox> mailbox,
                                          std::function<void(const PanoInspectionResult&)> apply);

}  // namespace nimbrel::viewers
