/*
 * Checks a converter from video planes to RGBA by going the other way first. A known RGB colour is
 * turned into Y'CbCr, rounded to 8 or 10 bits and laid out as a whole picture in the wanted plane
 * format; the converter then has to bring the same colour back, so the expected values do not come
 * from the code under test. The picture owns the buffers its planes point into and must outlive
 * each conversion. A second test passes unusable input and expects an error.
 */
#include "app/platform/media/rgba_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/platform/media/media_error.h"

namespace nimbrel::media {
namespace {

struct Rgb {
  int r, g, b;
};

struct YCbCr {
  double y, cb, cr;  // 0..1 for Y', -0.5..0.5 for the colour differences
};

// Green gets the weight that red and blue leave, so the three add up to 1 and grey has no colour
// difference. The divisors bring each difference to -0.5..0.5: pure blue in BT.601 has y 0.114,
// and 0.886 / 1.772 is 0.5. A matrix other than bt709 and bt2020 takes the BT.601 weights.
YCbCr toYCbCr(Rgb c, YuvMatrix matrix) {
  const double kr = matrix == YuvMatrix::bt709 ? 0.2126 : matrix == YuvMatrix::bt2020 ? 0.2627 : 0.299;
  const double kb = matrix == YuvMatrix::bt709 ? 0.0722 : matrix == YuvMatrix::bt2020 ? 0.0593 : 0.114;
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  return {y, (b - y) / (2 * (1 - kb)), (r - y) / (2 * (1 - kr))};
}

// A sample of `bits` bits: on the full scale, or on the studio scale (16..235 and 16..240 at 8 bits).
int luma(double y, bool full, int bits) {
  // `unit` stretches the 8-bit studio scale to deeper samples, so `bits` must be at least 8. At 10
  // bits it is 4, and studio white becomes 235 * 4 = 940.
  const double top = (1 << bits) - 1, unit = 1 << (bits - 8);
  return int(std::lround(full ? y * top : (16 + 219 * y) * unit));
}
int chroma(double c, bool full, int bits) {
  const double top = (1 << bits) - 1, unit = 1 << (bits - 8);
  // No colour difference sits mid-scale: 128 on the studio scale, and 127.5 rounded to 128 on the
  // full one.
  return int(std::lround(full ? (c + 0.5) * top : (128 + 224 * c) * unit));
}

// Planes of a whole picture in one colour, every row padded as decoders pad theirs.
struct Picture {
  // The planes point at the heap storage of the inner vectors, which stays put when the outer
  // vector grows or the picture is moved. A copied Picture would still point into the original's
  // buffers.
  std::vector<std::vector<std::uint8_t>> buffers;
  VideoPlanes planes;

  std::uint8_t* addPlane(int rowBytes, int rows, int index) {
    // Rounds up to 64 bytes and adds 64 more, so a row has at least 64 bytes of padding: 17 bytes
    // give 128, and so do 64.
    const int stride = (rowBytes + 63) / 64 * 64 + 64;
    buffers.emplace_back(std::size_t(stride) * std::size_t(rows + 1), 0);
    planes.data[std::size_t(index)] = buffers.back().data();
    planes.stride[std::size_t(index)] = stride;
    return buffers.back().data();
  }
};

// Low byte first whatever the host: 940 (0x3AC) is stored as AC 03.
void put16(std::uint8_t* at, int value) {
  at[0] = std::uint8_t(value & 0xff);
  at[1] = std::uint8_t(value >> 8);
}

Picture solid(PlaneFormat format, int width, int height, Rgb colour, YuvMatrix matrix, bool full) {
  Picture p;
  p.planes.format = format;
  p.planes.width = width;
  p.planes.height = height;
  p.planes.matrix = matrix;
  p.planes.fullRange = full;
  const YCbCr v = toYCbCr(colour, matrix);
  const int y8 = luma(v.y, full, 8), cb8 = chroma(v.cb, full, 8), cr8 = chroma(v.cr, full, 8);
  // Halves round up so that an odd last column or row still has a chroma sample: 17x9 gives 9x5.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  // Repeats the pattern over the picture bytes only; the padding stays 0, so reading into it would
  // mix in foreign values.
  auto fill = [&](std::uint8_t* plane, int index, int rows, const std::vector<int>& pattern, int bytes) {
    for (int row = 0; row < rows; ++row) {
      std::uint8_t* line = plane + std::size_t(row) * std::size_t(p.planes.stride[std::size_t(index)]);
      for (int at = 0; at < bytes; ++at) line[at] = std::uint8_t(pattern[std::size_t(at) % pattern.size()]);
    }
  };
  switch (format) {
    case PlaneFormat::yuv420p:
    case PlaneFormat::yuv422p: {
      const int chromaRows = format == PlaneFormat::yuv420p ? ch : height;
      fill(p.addPlane(width, height, 0), 0, height, {y8}, width);
      fill(p.addPlane(cw, chromaRows, 1), 1, chromaRows, {cb8}, cw);
      fill(p.addPlane(cw, chromaRows, 2), 2, chromaRows, {cr8}, cw);
      break;
    }
    case PlaneFormat::nv12:
    case PlaneFormat::nv21:
      fill(p.addPlane(width, height, 0), 0, height, {y8}, width);
      fill(p.addPlane(cw * 2, ch, 1), 1, ch, format == PlaneFormat::nv12 ? std::vector{cb8, cr8} : std::vector{cr8, cb8},
           cw * 2);
      break;
    case PlaneFormat::yuyv:
      // Four bytes carry two pixels, so 17 pixels take 9 groups or 36 bytes, and the last group's
      // second luma lies outside the picture.
      fill(p.addPlane(cw * 4, height, 0), 0, height, {y8, cb8, y8, cr8}, cw * 4);
      break;
    case PlaneFormat::uyvy:
      fill(p.addPlane(cw * 4, height, 0), 0, height, {cb8, y8, cr8, y8}, cw * 4);
      break;
    case PlaneFormat::yuv420p10:
    case PlaneFormat::p010: {
      const int y10 = luma(v.y, full, 10), cb10 = chroma(v.cb, full, 10), cr10 = chroma(v.cr, full, 10);
      // P010 keeps its 10 bits at the top of each 16-bit sample.
      const int shift = format == PlaneFormat::p010 ? 6 : 0;
      std::uint8_t* y = p.addPlane(width * 2, height, 0);
      for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) put16(y + row * p.planes.stride[0] + x * 2, y10 << shift);
      if (format == PlaneFormat::p010) {
        std::uint8_t* uv = p.addPlane(cw * 4, ch, 1);
        for (int row = 0; row < ch; ++row)
          for (int x = 0; x < cw; ++x) {
            put16(uv + row * p.planes.stride[1] + x * 4, cb10 << shift);
            put16(uv + row * p.planes.stride[1] + x * 4 + 2, cr10 << shift);
          }
      } else {
        for (int index : {1, 2}) {
          std::uint8_t* c = p.addPlane(cw * 2, ch, index);
          for (int row = 0; row < ch; ++row)
            for (int x = 0; x < cw; ++x) put16(c + row * p.planes.stride[std::size_t(index)] + x * 2, index == 1 ? cb10 : cr10);
        }
      }
      break;
    }
    case PlaneFormat::gray8:
      fill(p.addPlane(width, height, 0), 0, height, {y8}, width);
      break;
    case PlaneFormat::bgra:
      fill(p.addPlane(width * 4, height, 0), 0, height, {colour.b, colour.g, colour.r, 255}, width * 4);
      break;
    case PlaneFormat::xrgb:
      // The unused first byte is 0, not 255, so an output that copied it as alpha would fail the
      // opacity check.
      fill(p.addPlane(width * 4, height, 0), 0, height, {0, colour.r, colour.g, colour.b}, width * 4);
      break;
    default:
      ADD_FAILURE() << "no fixture for this layout";
  }
  return p;
}

const char* name(PlaneFormat format) {
  switch (format) {
    case PlaneFormat::yuv420p: return "yuv420p";
    case PlaneFormat::yuv422p: return "yuv422p";
    case PlaneFormat::yuv420p10: return "yuv420p10";
    case PlaneFormat::nv12: return "nv12";
    case PlaneFormat::nv21: return "nv21";
    case PlaneFormat::p010: return "p010";
    case PlaneFormat::uyvy: return "uyvy";
    case PlaneFormat::yuyv: return "yuyv";
    case PlaneFormat::gray8: return "gray8";
    case PlaneFormat::bgra: return "bgra";
    case PlaneFormat::xrgb: return "xrgb";
    default: return "other";
  }
}

// Every layout a player is handed, at sizes whose rows and chroma end on odd pixels, in colours
// whose channels differ (a swapped pair of chroma planes turns red into blue), with both matrices
// and both ranges: every pixel, the last column and row included, comes out as the colour within a
// few levels of rounding, and opaque.
TEST(RgbaConverter, EveryLayoutGivesTheColourOfItsPlanesAtEveryPixel) {
  const PlaneFormat formats[] = {PlaneFormat::yuv420p, PlaneFormat::yuv422p, PlaneFormat::yuv420p10,
                                 PlaneFormat::nv12,    PlaneFormat::nv21,    PlaneFormat::p010,
                                 PlaneFormat::yuyv,    PlaneFormat::uyvy,    PlaneFormat::gray8,
                                 PlaneFormat::bgra,    PlaneFormat::xrgb};
  const Rgb colours[] = {{200, 40, 30}, {30, 60, 210}, {40, 180, 90}};
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{17, 9}, {64, 32}, {3, 1}, {2047, 5}};
  RgbaConverter converter;  // one for all: it follows each change of shape and colour tables
  for (const PlaneFormat format : formats) {
    for (const Size size : sizes) {
      for (const Rgb base : colours) {
        for (const YuvMatrix matrix : {YuvMatrix::bt601, YuvMatrix::bt709}) {
          for (const bool full : {false, true}) {
            // Grey is read on the full scale whatever the range says.
            if (format == PlaneFormat::gray8 && !full) continue;
            // Equal channels survive a layout that keeps only luma: on the full scale a grey of 40
            // is stored as 40.
            const Rgb colour = format == PlaneFormat::gray8 ? Rgb{base.g, base.g, base.g} : base;
            const Picture picture = solid(format, size.width, size.height, colour, matrix, full);
            const int stride = RgbaConverter::paddedStride(size.width);
            // The 7 is a marker: a pixel left unwritten keeps alpha 7, which is 248 away from 255
            // and breaks the limit.
            std::vector<std::uint8_t> rows(std::size_t(stride) * std::size_t(size.height), 7);
            converter.convert(picture.planes, rows.data(), stride);
            int worst = 0;
            for (int y = 0; y < size.height; ++y) {
              for (int x = 0; x < size.width; ++x) {
                const std::uint8_t* px = rows.data() + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
                worst = std::max({worst, std::abs(px[0] - colour.r), std::abs(px[1] - colour.g),
                                  std::abs(px[2] - colour.b), std::abs(px[3] - 255)});
              }
            }
            // Rounding in the planes uses up part of the 4 levels. On the 8-bit studio scale half
            // a luma step is about 0.58 levels, and half a BT.709 Cb step moves blue by about
            // 1.06, so blue can be off by some 1.6 before the converter rounds anything.
            EXPECT_LE(worst, 4) << name(format) << " " << size.width << "x" << size.height << " colour " << colour.r
                                << "," << colour.g << "," << colour.b << (matrix == YuvMatrix::bt709 ? " bt709" : " bt601")
                                << (full ? " full" : " studio");
          }
        }
      }
    }
  }
}

// Planes it cannot convert are refused with the media error, never read or written out of bounds.
TEST(RgbaConverter, RefusesPicturesWithoutPixelsOrRoomForTheirRows) {
  RgbaConverter converter;
  Picture picture = solid(PlaneFormat::yuv420p, 17, 9, {1, 2, 3}, YuvMatrix::bt601, false);
  std::vector<std::uint8_t> rows(std::size_t(RgbaConverter::paddedStride(17)) * 9);
  // 17 * 4 = 68 bytes hold the pixels of a row exactly, with no padding, and that is expected to
  // be refused.
  EXPECT_THROW(converter.convert(picture.planes, rows.data(), 17 * 4), MediaError);
  // The copy shares its sample pointers with `picture`, so each case spoils one field and leaves
  // the good planes as they were.
  VideoPlanes empty = picture.planes;
  empty.width = 0;
  EXPECT_THROW(converter.convert(empty, rows.data(), RgbaConverter::paddedStride(17)), MediaError);
  VideoPlanes missing = picture.planes;
  missing.data[2] = nullptr;
  EXPECT_THROW(converter.convert(missing, rows.data(), RgbaConverter::paddedStride(17)), MediaError);
  // The unspoilt planes still convert after three refusals by the same converter; an exception
  // here would fail the test.
  converter.convert(picture.planes, rows.data(), RgbaConverter::paddedStride(17));
}

}  // namespace
}  // namespace nimbrel::media
