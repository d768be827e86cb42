#include "orvane/data/image_codecs.h"

#include <cstdio>  // jpeglib.h needs FILE
#include <csetjmp>
#include <jpeglib.h>
#include <jerror.h>  // after jpeglib.h: the codes of its messages
#include <webp/decode.h>

#include <new>
#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace orvane {
namespace {

// The codec's reports while it reads a file. An error, and a warning after which the codec would
// go on with pixels the file does not hold, end the decode; nothing is printed.
struct JpegReports {
  jpeg_error_mgr manager;  // first: the codec hands its callbacks a pointer to it
  std::jmp_buf stop;
  bool outOfMemory = false;
};

// Data cut short (the codec then makes up the rest as grey), a code it cannot read, restart
// markers out of order, a progression that refines what no scan began: the picture is not the
// file's. Stray bytes between segments (which some cameras write), an unknown JFIF revision or
// Adobe transform code leave it whole.
bool damagesPixels(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL:
      return true;
    default:
      return false;
  }
}

JpegReports& reportsOf(j_common_ptr codec) { return *reinterpret_cast<JpegReports*>(codec->err); }

void onError(j_common_ptr codec) {
  reportsOf(codec).outOfMemory = codec->err->msg_code == JERR_OUT_OF_MEMORY;
  std::longjmp(reportsOf(codec).stop, 1);
}

void onMessage(j_common_ptr codec, int level) {
  if (level < 0 && damagesPixels(codec->err->msg_code)) std::longjmp(reportsOf(codec).stop, 1);
}

void printNothing(j_common_ptr) {}

// One decode's codec state and picture. They live outside the function that may be returned to
// by the codec's jump, so nothing there is read after the jump but what stays in memory.
struct JpegDecode {
  jpeg_decompress_struct codec{};
  JpegReports reports{};
  cv::Mat picture;
  std::vector<uint8_t> inkRow;

  JpegDecode() {
    codec.err = jpeg_std_error(&reports.manager);
    reports.manager.error_exit = onError;
    reports.manager.emit_message = onMessage;
    reports.manager.output_message = printNothing;
  }
  ~JpegDecode() { jpeg_destroy_decompress(&codec); }
  JpegDecode(const JpegDecode&) = delete;
  JpegDecode& operator=(const JpegDecode&) = delete;
};

// Adobe's CMYK, the one JPEG files hold, stores every ink inverted: a colour is its stored ink times
// the stored black, as OpenCV has always turned such files into BGR.
void inksToBgr(const uint8_t* inks, uint8_t* bgr, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, inks += 4, bgr += 3) {
    const int black = inks[3];
    bgr[0] = static_cast<uint8_t>(black - ((255 - inks[2]) * black >> 8));
    bgr[1] = static_cast<uint8_t>(black - ((255 - inks[1]) * black >> 8));
    bgr[2] = static_cast<uint8_t>(black - ((255 - inks[0]) * black >> 8));
  }
}

bool readJpeg(JpegDecode& d, std::span<const uint8_t> bytes, const ImageHeader& header, uint32_t reduction) {
  if (setjmp(d.reports.stop) != 0) return false;
  jpeg_create_decompress(&d.codec);
  jpeg_mem_src(&d.codec, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&d.codec, TRUE) != JPEG_HEADER_OK) return false;
  // The budget was weighed on the header probe's reading: the codec must have found that frame.
  if (d.codec.image_width != header.size.width || d.codec.image_height != header.size.height ||
      (jpeg_has_multiple_scans(&d.codec) != 0) != (header.coefficientBytes > 0)) {
    return false;
  }
  d.codec.scale_num = 1;
  d.codec.scale_denom = reduction;
  const bool inks = d.codec.jpeg_color_space == JCS_CMYK || d.codec.jpeg_color_space == JCS_YCCK;
  d.codec.out_color_space = d.codec.num_components == 1 ? JCS_GRAYSCALE : inks ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(&d.codec);
  d.picture.create(static_cast<int>(d.codec.output_height), static_cast<int>(d.codec.output_width),
                   d.codec.out_color_space == JCS_GRAYSCALE ? CV_8UC1 : CV_8UC3);
  if (inks) d.inkRow.resize(size_t{d.codec.output_width} * 4);
  while (d.codec.output_scanline < d.codec.output_height) {
    uint8_t* row = d.picture.ptr<uint8_t>(static_cast<int>(d.codec.output_scanline));
    JSAMPROW target = inks ? d.inkRow.data() : row;
    if (jpeg_read_scanlines(&d.codec, &target, 1) != 1) return false;
    if (inks) inksToBgr(d.inkRow.data(), row, d.codec.output_width);
  }
  // Reads on to the end of the image, so data cut short after the last row is found too.
  jpeg_finish_decompress(&d.codec);
  return true;
}

cv::Mat decodeJpeg(std::span<const uint8_t> bytes, const ImageHeader& header, uint32_t reduction) {
  JpegDecode d;
  if (!readJpeg(d, bytes, header, reduction)) {
    if (d.reports.outOfMemory) throw std::bad_alloc();
    return {};
  }
  return std::move(d.picture);
}

cv::Mat decodeWebp(std::span<const uint8_t> bytes, const ImageHeader& header) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK ||
      static_cast<uint32_t>(features.width) != header.size.width ||
      static_cast<uint32_t>(features.height) != header.size.height || (features.has_alpha != 0) != (header.channels == 4)) {
    return {};
  }
  cv::Mat picture(features.height, features.width, features.has_alpha ? CV_8UC4 : CV_8UC3);
  const size_t size = picture.total() * picture.elemSize();
  const int stride = static_cast<int>(picture.step);
  const uint8_t* decoded = features.has_alpha
                               ? WebPDecodeBGRAInto(bytes.data(), bytes.size(), picture.data, size, stride)
                               : WebPDecodeBGRInto(bytes.data(), bytes.size(), picture.data, size, stride);
  return decoded ? picture : cv::Mat();
}

// Only bytes with the PNG signature come here, and OpenCV's PNG reader is the first of its readers
// that claims them.
cv::Mat decodePng(std::span<const uint8_t> bytes, const ImageHeader& header) {
  const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, const_cast<uint8_t*>(bytes.data()));
  // IMREAD_UNCHANGED: alpha kept, every bit of a sixteen-bit picture, no orientation applied.
  cv::Mat picture = cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
  if (static_cast<uint32_t>(picture.cols) != header.size.width || static_cast<uint32_t>(picture.rows) != header.size.height) {
    return {};
  }
  return picture;
}

}  // namespace

cv::Mat decodePicture(std::span<const uint8_t> bytes, const ImageHeader& header, uint32_t reduction) {
  switch (header.format) {
    case ImageFormat::jpeg: return decodeJpeg(bytes, header, reduction);
    case ImageFormat::webp: return decodeWebp(bytes, header);
    case ImageFormat::png: return decodePng(bytes, header);
  }
  return {};
}

}  // namespace orvane
