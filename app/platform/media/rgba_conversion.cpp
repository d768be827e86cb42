/*
 * Converts decoded pictures to packed RGBA through a libswscale context kept between calls. Each
 * conversion checks the planes and the stride, maps the layout to FFmpeg's pixel format, obtains a
 * context for that size and layout, and writes straight into the caller's rows. For Y'CbCr sources
 * it also sets the colour tables when matrix or range differ from those recorded beside the
 * context. That shared record and context are why calls on one converter must not overlap.
 */
#include "app/platform/media/rgba_conversion.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "app/platform/media/media_error.h"

namespace nimbrel::media {

namespace {

// Same-size conversion: the flags only choose how chroma is brought to full width, and bilinear
// keeps libswscale's fast paths for 4:2:0 to packed RGB.
constexpr int kScaleFlags = SWS_BILINEAR;

AVPixelFormat avFormat(PlaneFormat format) {
  switch (format) {
    case PlaneFormat::yuv420p: return AV_PIX_FMT_YUV420P;
    case PlaneFormat::yuv422p: return AV_PIX_FMT_YUV422P;
    case PlaneFormat::yuv420p10: return AV_PIX_FMT_YUV420P10LE;
    case PlaneFormat::nv12: return AV_PIX_FMT_NV12;
    case PlaneFormat::nv21: return AV_PIX_FMT_NV21;
    case PlaneFormat::p010: return AV_PIX_FMT_P010LE;
    case PlaneFormat::p016: return AV_PIX_FMT_P016LE;
    case PlaneFormat::uyvy: return AV_PIX_FMT_UYVY422;
    case PlaneFormat::yuyv: return AV_PIX_FMT_YUYV422;
    case PlaneFormat::gray8: return AV_PIX_FMT_GRAY8;
    case PlaneFormat::gray16: return AV_PIX_FMT_GRAY16LE;
    case PlaneFormat::argb: return AV_PIX_FMT_ARGB;
    case PlaneFormat::bgra: return AV_PIX_FMT_BGRA;
    case PlaneFormat::abgr: return AV_PIX_FMT_ABGR;
    case PlaneFormat::rgba: return AV_PIX_FMT_RGBA;
    case PlaneFormat::xrgb: return AV_PIX_FMT_0RGB;
    case PlaneFormat::bgrx: return AV_PIX_FMT_BGR0;
    case PlaneFormat::xbgr: return AV_PIX_FMT_0BGR;
    case PlaneFormat::rgbx: return AV_PIX_FMT_RGB0;
  }
  // Reached only by a value outside the enumeration. With no default case, compilers can warn when
  // a new format is left out above.
  return AV_PIX_FMT_NONE;
}

// Sources with colour-difference samples: their matrix and range decide the colours.
bool isYuv(PlaneFormat format) {
  switch (format) {
    case PlaneFormat::yuv420p:
    case PlaneFormat::yuv422p:
    case PlaneFormat::yuv420p10:
    case PlaneFormat::nv12:
    case PlaneFormat::nv21:
    case PlaneFormat::p010:
    case PlaneFormat::p016:
    case PlaneFormat::uyvy:
    case PlaneFormat::yuyv:
      return true;
    default:
      return false;
  }
}

// How many entries of data and stride must be filled. Packed Y'CbCr such as uyvy falls under the
// default with RGB and grey; a new planar format needs its own case, or its missing planes would
// pass the check in convert.
int planeCount(PlaneFormat format) {
  switch (format) {
    case PlaneFormat::yuv420p:
    case PlaneFormat::yuv422p:
    case PlaneFormat::yuv420p10:
      return 3;
    case PlaneFormat::nv12:
    case PlaneFormat::nv21:
    case PlaneFormat::p010:
    case PlaneFormat::p016:
      return 2;
    default:
      return 1;
  }
}

int coefficients(YuvMatrix matrix) {
  switch (matrix) {
    case YuvMatrix::bt709: return SWS_CS_ITU709;
    case YuvMatrix::bt2020: return SWS_CS_BT2020;
    // Leaves the switch to share the return below with values outside the enumeration.
    case YuvMatrix::bt601: break;
  }
  return SWS_CS_ITU601;
}

[[noreturn]] void refuse(const char* why) {
  throw MediaError(MediaError::Kind::cannotDecode, std::string("A video frame cannot be shown: ") + why + ".");
}

}  // namespace

struct RgbaConverter::Scaler {
  // sws_freeContext accepts null, so a converter that never converted anything is destroyed
  // without a special case.
  ~Scaler() { sws_freeContext(context); }
  SwsContext* context = nullptr;
  // What the context's colour tables were set for; -1 until set.
  int matrix = -1;
  int fullRange = -1;
};

// Constructor and destructor are defined here because unique_ptr needs the complete Scaler to
// delete it, and the header only declares it.
RgbaConverter::RgbaConverter() : scaler_(std::make_unique<Scaler>()) {}
RgbaConverter::~RgbaConverter() = default;

// In bytes, at 4 per pixel: width 17 rounds up to 32 pixels and gives 128, width 16 stays at 64.
int RgbaConverter::paddedStride(int width) { return (width + 15) / 16 * 16 * 4; }

void RgbaConverter::convert(const VideoPlanes& planes, std::uint8_t* rows, int stride) {
  if (planes.width <= 0 || planes.height <= 0) refuse("it has no pixels");
  // Measured against the padded stride, not the visible width: 17 pixels fill 68 bytes, yet a
  // stride below 128 is refused because the scaler may write past the last pixel.
  if (stride < paddedStride(planes.width)) refuse("its rows do not fit");
  const int count = planeCount(planes.format);
  for (int plane = 0; plane < count; ++plane) {
    if (planes.data[static_cast<std::size_t>(plane)] == nullptr || planes.stride[static_cast<std::size_t>(plane)] <= 0)
      refuse("a plane is missing");
  }
  const AVPixelFormat source = avFormat(planes.format);
  // Returns the same context while size and layout stay the same; otherwise it frees the old one
  // and makes another, so the old pointer must not be used for scaling afterwards.
  SwsContext* context = sws_getCachedContext(scaler_->context, planes.width, planes.height, source, planes.width,
                                             planes.height, AV_PIX_FMT_RGBA, kScaleFlags, nullptr, nullptr, nullptr);
  if (context == nullptr) {
    // Without this the Scaler's destructor would free the context a second time.
    scaler_->context = nullptr;  // freed by the call
    refuse("its pixel layout is not known to the scaler");
  }
  if (context != scaler_->context) {
    scaler_->context = context;
    scaler_->matrix = -1;
    scaler_->fullRange = -1;
  }
  if (isYuv(planes.format)) {
    // Without this the scaler assumes BT.601 on 16..235 and colours shift; set only on a change,
    // as it rebuilds its tables.
    const int matrix = coefficients(planes.matrix);
    // Stored as 0 or 1, so the initial -1 always differs and forces the first setting.
    const int fullRange = planes.fullRange ? 1 : 0;
    if (matrix != scaler_->matrix || fullRange != scaler_->fullRange) {
      // The output is full range; brightness 0 and contrast and saturation of 1 << 16, which is
      // 1.0 in 16.16 fixed point, leave the picture unadjusted.
      sws_setColorspaceDetails(context, sws_getCoefficients(matrix), fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                               0, 1 << 16, 1 << 16);
      scaler_->matrix = matrix;
      scaler_->fullRange = fullRange;
    }
  }
  // libswscale takes arrays of four planes; VideoPlanes holds three, so the last is null.
  const std::uint8_t* const sourcePlanes[4] = {planes.data[0], planes.data[1], planes.data[2], nullptr};
  const int sourceStrides[4] = {planes.stride[0], planes.stride[1], planes.stride[2], 0};
  std::uint8_t* const target[4] = {rows, nullptr, nullptr, nullptr};
  const int targetStrides[4] = {stride, 0, 0, 0};
  const int written = sws_scale(context, sourcePlanes, sourceStrides, 0, planes.height, target, targetStrides);
  // sws_scale returns the number of output rows, which equals the source height because the size
  // does not change. A refusal here can leave rows partly written.
  if (written != planes.height) refuse("the scaler failed");
}

}  // namespace nimbrel::media
