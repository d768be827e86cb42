/*
 * Converts a mapped video frame into an RGBX picture that owns its pixels. The frame's format is
 * first translated into the media layer's layout, matrix and range; the planes are then described
 * in place and scaled into a freshly allocated buffer. Mirroring and the track's turn come last.
 * Both public entry points run this same path and differ only in how long the scaler object lives.
 */
#include "app/viewers/panorama/pano_frame_conversion.h"

#include <QVideoFrameFormat>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "app/platform/media/rgba_conversion.h"

namespace nimbrel::viewers {

namespace {

using media::PlaneFormat;
using Format = QVideoFrameFormat;

// The media layer's name for a frame's layout, and whether its two chroma planes come V first.
struct Layout {
  PlaneFormat format;
  bool chromaSwapped = false;
};

// An empty result makes convertWith return a null picture before the frame is mapped.
std::optional<Layout> layoutOf(Format::PixelFormat format) {
  switch (format) {
    case Format::Format_YUV420P: return Layout{PlaneFormat::yuv420p};
    case Format::Format_YV12: return Layout{PlaneFormat::yuv420p, true};
    case Format::Format_YUV422P: return Layout{PlaneFormat::yuv422p};
    case Format::Format_YUV420P10: return Layout{PlaneFormat::yuv420p10};
    case Format::Format_NV12: return Layout{PlaneFormat::nv12};
    case Format::Format_NV21: return Layout{PlaneFormat::nv21};
    case Format::Format_P010: return Layout{PlaneFormat::p010};
    case Format::Format_P016: return Layout{PlaneFormat::p016};
    case Format::Format_UYVY: return Layout{PlaneFormat::uyvy};
    case Format::Format_YUYV: return Layout{PlaneFormat::yuyv};
    case Format::Format_Y8: return Layout{PlaneFormat::gray8};
    case Format::Format_Y16: return Layout{PlaneFormat::gray16};
    // Packed RGB is named by its bytes in memory, as the decoder's formats are.
    case Format::Format_ARGB8888:
    // Premultiplied alpha maps to the same layout as straight alpha: the colour bytes are taken as
    // stored and are not divided by alpha.
    case Format::Format_ARGB8888_Premultiplied: return Layout{PlaneFormat::argb};
    case Format::Format_XRGB8888: return Layout{PlaneFormat::xrgb};
    case Format::Format_BGRA8888:
    case Format::Format_BGRA8888_Premultiplied: return Layout{PlaneFormat::bgra};
    case Format::Format_BGRX8888: return Layout{PlaneFormat::bgrx};
    case Format::Format_ABGR8888: return Layout{PlaneFormat::abgr};
    case Format::Format_XBGR8888: return Layout{PlaneFormat::xbgr};
    case Format::Format_RGBA8888: return Layout{PlaneFormat::rgba};
    case Format::Format_RGBX8888: return Layout{PlaneFormat::rgbx};
    default: return std::nullopt;
  }
}

media::YuvMatrix matrixOf(const QVideoFrameFormat& format) {
  switch (format.colorSpace()) {
    case Format::ColorSpace_BT601: return media::YuvMatrix::bt601;
    case Format::ColorSpace_BT709: return media::YuvMatrix::bt709;
    case Format::ColorSpace_BT2020: return media::YuvMatrix::bt2020;
    default:
      // Unstated: high definition is BT.709, standard definition BT.601, as players assume.
      return format.frameHeight() > 576 ? media::YuvMatrix::bt709 : media::YuvMatrix::bt601;
  }
}

// A range the stream leaves unspecified counts as studio range, not full.
bool fullRangeOf(const QVideoFrameFormat& format) { return format.colorRange() == Format::ColorRange_Full; }

// Unmaps the frame however the conversion ends.
struct Mapping {
  // Keeps a reference, so the frame must outlive this object. A failed map is remembered so that
  // the destructor does not unmap it.
  explicit Mapping(QVideoFrame& f) : frame(f), mapped(f.map(QVideoFrame::ReadOnly)) {}
  ~Mapping() {
    if (mapped) frame.unmap();
  }
  QVideoFrame& frame;
  bool mapped;
};

// Pairs with the malloc in convertWith, in the signature QImage wants for its cleanup function.
void freeRows(void* rows) { std::free(rows); }

QImage convertWith(const QVideoFrame& source, const QTransform& trackTransform, media::RgbaConverter& converter) {
  if (!source.isValid()) return {};
  const QVideoFrameFormat format = source.surfaceFormat();
  const std::optional<Layout> layout = layoutOf(format.pixelFormat());
  const QSize size = source.size();
  if (!layout || size.isEmpty()) return {};
  QVideoFrame frame = source;  // shares the buffer; mapping needs a non-const frame
  // Declared after the frame, so it is destroyed first and unmaps a frame that still exists. The
  // plane pointers below hold only while it lives.
  const Mapping mapping(frame);
  if (!mapping.mapped) return {};
  media::VideoPlanes planes;
  planes.format = layout->format;
  planes.width = size.width();
  planes.height = size.height();
  planes.matrix = matrixOf(format);
  planes.fullRange = fullRangeOf(format);
  for (int plane = 0; plane < std::min(frame.planeCount(), 3); ++plane) {
    planes.data[std::size_t(plane)] = frame.bits(plane);
    planes.stride[std::size_t(plane)] = frame.bytesPerLine(plane);
  }
  if (layout->chromaSwapped) {
    // Pointer and stride move together, since each stride describes its own plane.
    std::swap(planes.data[1], planes.data[2]);
    std::swap(planes.stride[1], planes.stride[2]);
  }
  // The stride may exceed width * 4, so the picture and the converter must both be given this
  // value.
  const int stride = media::RgbaConverter::paddedStride(planes.width);
  auto* rows = static_cast<uchar*>(std::malloc(std::size_t(stride) * std::size_t(planes.height)));
  if (rows == nullptr) return {};
  // Owned by the picture from here: its last copy, wherever it goes, frees the rows.
  QImage picture(rows, planes.width, planes.height, stride, QImage::Format_RGBX8888, freeRows, rows);
  // Runs once the picture owns the rows, so if the scaler throws, unwinding frees them and unmaps
  // the frame.
  converter.convert(planes, rows, stride);
  const bool flipped = format.scanLineDirection() == Format::BottomToTop;
  // Mirroring precedes the track's turn; swapping the two would change the result for a quarter
  // turn. Such a turn also swaps the sides: 32x64 comes out 64x32.
  if (format.isMirrored() || flipped) picture = picture.mirrored(format.isMirrored(), flipped);
  if (!trackTransform.isIdentity()) picture = picture.transformed(trackTransform);
  return picture;
}

}  // namespace

QImage convertPanoVideoFrame(const QVideoFrame& frame, const QTransform& trackTransform) {
  media::RgbaConverter converter;
  return convertWith(frame, trackTransform, converter);
}

PanoFrameConverter makePanoFrameConverter(QTransform trackTransform) {
  // Copies of the returned function share this one converter, so they must not run at the same
  // time either.
  auto converter = std::make_shared<media::RgbaConverter>();
  return [converter, trackTransform](const QVideoFrame& frame) {
    return convertWith(frame, trackTransform, *converter);
  };
}

}  // namespace nimbrel::viewers
