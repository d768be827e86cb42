#include "app/viewers/panorama/pano_frame_conversion.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QVideoFrameFormat>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace nimbrel::viewers {
namespace {

using Format = QVideoFrameFormat;

// The largest difference of any channel between `picture` and `colour`, over every pixel.
int worstDifference(const QImage& picture, QColor colour) {
  int worst = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      worst = std::max({worst, std::abs(c.red() - colour.red()), std::abs(c.green() - colour.green()),
                        std::abs(c.blue() - colour.blue())});
    }
  return worst;
}

// A frame in Qt's own memory of one colour, in a Y'CbCr layout, BT.601 or BT.709, studio or full
// range.
QVideoFrame solidYuvFrame(Format::PixelFormat layout, QSize size, QColor colour, Format::ColorSpace space, bool full) {
  Format format(size, layout);
  format.setColorSpace(space);
  format.setColorRange(full ? Format::ColorRange_Full : Format::ColorRange_Video);
  QVideoFrame frame(format);
  const double kr = space == Format::ColorSpace_BT709 ? 0.2126 : 0.299;
  const double kb = space == Format::ColorSpace_BT709 ? 0.0722 : 0.114;
  const double r = colour.redF(), g = colour.greenF(), b = colour.blueF();
  const double luma = kr * r + (1 - kr - kb) * g + kb * b;
  const double cb = (b - luma) / (2 * (1 - kb)), cr = (r - luma) / (2 * (1 - kr));
  const auto y8 = uchar(std::lround(full ? luma * 255 : 16 + 219 * luma));
  const auto cb8 = uchar(std::lround(full ? (cb + 0.5) * 255 : 128 + 224 * cb));
  const auto cr8 = uchar(std::lround(full ? (cr + 0.5) * 255 : 128 + 224 * cr));
  EXPECT_TRUE(frame.map(QVideoFrame::WriteOnly));
  const int chromaRows = (size.height() + 1) / 2;
  std::memset(frame.bits(0), y8, std::size_t(frame.mappedBytes(0)));
  if (layout == Format::Format_NV12) {
    for (int row = 0; row < chromaRows; ++row)
      for (int x = 0; x < frame.bytesPerLine(1); x += 2) {
        frame.bits(1)[row * frame.bytesPerLine(1) + x] = cb8;
        frame.bits(1)[row * frame.bytesPerLine(1) + x + 1] = cr8;
      }
  } else {
    // YUV420P keeps Cb first, YV12 Cr first.
    const bool crFirst = layout == Format::Format_YV12;
    std::memset(frame.bits(1), crFirst ? cr8 : cb8, std::size_t(frame.bytesPerLine(1) * chromaRows));
    std::memset(frame.bits(2), crFirst ? cb8 : cr8, std::size_t(frame.bytesPerLine(2) * chromaRows));
  }
  frame.unmap();
  return frame;
}

// A frame holding `picture`'s bytes in the packed layout Qt names for its format.
QVideoFrame packedFrame(const QImage& picture) {
  QVideoFrame frame(Format(picture.size(), Format::pixelFormatFromImageFormat(picture.format())));
  EXPECT_TRUE(frame.map(QVideoFrame::WriteOnly));
  for (int row = 0; row < picture.height(); ++row)
    std::memcpy(frame.bits(0) + row * frame.bytesPerLine(0), picture.constScanLine(row), std::size_t(picture.width() * 4));
  frame.unmap();
  return frame;
}

// The planar layouts a player is handed, at a width whose rows and chroma end on odd pixels (odd
// heights are the media layer's test: Qt's own memory frames cut their chroma planes short
// there, decoders' frames do not): every pixel comes out in the frame's colour (a swapped pair of
// chroma planes, or a wrong matrix or range, would not), at the frame's size.
TEST(PanoFrameConversion, YuvFramesGiveTheirColourAtEveryPixel) {
  const QColor colours[] = {QColor(200, 40, 30), QColor(30, 60, 210)};
  for (const Format::PixelFormat layout : {Format::Format_YUV420P, Format::Format_YV12, Format::Format_NV12}) {
    for (const QSize size : {QSize(17, 10), QSize(64, 32)}) {
      for (const QColor colour : colours) {
        for (const bool full : {false, true}) {
          const Format::ColorSpace space = full ? Format::ColorSpace_BT709 : Format::ColorSpace_BT601;
          const QImage picture = convertPanoVideoFrame(solidYuvFrame(layout, size, colour, space, full), {});
          ASSERT_EQ(picture.size(), size) << Format::pixelFormatToString(layout).toStdString();
          EXPECT_EQ(picture.format(), QImage::Format_RGBX8888);
          EXPECT_LE(worstDifference(picture, colour), 4)
              << Format::pixelFormatToString(layout).toStdString() << " " << size.width() << "x" << size.height()
              << " " << colour.name().toStdString() << (full ? " full" : " studio");
        }
      }
    }
  }
}

// Packed frames in each of Qt's byte orders come out as the picture they were made from.
TEST(PanoFrameConversion, PackedFramesKeepTheirChannels) {
  QImage source(19, 7, QImage::Format_RGB32);
  source.fill(QColor(220, 120, 20));
  for (const QImage::Format format : {QImage::Format_ARGB32, QImage::Format_RGB32, QImage::Format_RGBA8888,
                                      QImage::Format_RGBX8888}) {
    const QImage picture = convertPanoVideoFrame(packedFrame(source.convertToFormat(format)), {});
    ASSERT_EQ(picture.size(), source.size()) << format;
    EXPECT_EQ(worstDifference(picture, QColor(220, 120, 20)), 0) << format;
  }
}

// The track's turn is applied: a 2:1 picture stored upright with a quarter turn comes out 2:1,
// its marked corner where the turn puts it. Frames of no known layout give no picture.
TEST(PanoFrameConversion, TheTrackTurnIsAppliedAndUnknownLayoutsGiveNothing) {
  QImage upright(32, 64, QImage::Format_RGB32);
  upright.fill(Qt::black);
  QPainter(&upright).fillRect(0, 0, 8, 8, Qt::white);  // the top left corner
  const QImage turned = convertPanoVideoFrame(packedFrame(upright), QTransform(0, 1, -1, 0, 0, 0));
  ASSERT_EQ(turned.size(), QSize(64, 32));
  // A quarter turn clockwise takes the top left corner to the top right.
  EXPECT_EQ(turned.pixelColor(60, 3), QColor(Qt::white));
  EXPECT_EQ(turned.pixelColor(3, 3), QColor(Qt::black));

  EXPECT_TRUE(convertPanoVideoFrame(QVideoFrame(Format(QSize(16, 16), Format::Format_IMC1)), {}).isNull());
  EXPECT_TRUE(convertPanoVideoFrame(QVideoFrame(), {}).isNull());
}

}  // namespace
}  // namespace nimbrel::viewers
