#include "app/platform/image/jpeg_decode.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h names FILE
#include <jpeglib.h>
#include <jerror.h>  // the codes of jpeglib.h's messages

#include <algorithm>
#include <array>
#include <new>
#include <vector>

namespace nimbrel::image {

namespace {

// Warnings after which libjpeg carries on with pixels the file does not hold: the data ends early
// (the rest comes out grey), a code cannot be read, restart markers are out of order, a progressive
// scan refines what no scan began. Stray bytes before a marker, which some cameras write, an unknown
// JFIF revision and an unknown Adobe transform code leave the picture whole and are let pass.
constexpr std::array kDamagingWarnings = {JWRN_JPEG_EOF,    JWRN_HIT_MARKER,        JWRN_HUFF_BAD_CODE,
                                          JWRN_ARITH_BAD_CODE, JWRN_MUST_RESYNC, JWRN_BOGUS_PROGRESSION,
                                          JWRN_NOT_SEQUENTIAL};

// libjpeg reports through a table of callbacks and leaves by a jump; everything the jump must not
// lose lives in this object, not in the frame it jumps back to.
class JpegReader {
 public:
  JpegReader() {
    info_.err = jpeg_std_error(&failures_.table);
    failures_.table.error_exit = &JpegReader::fail;
    failures_.table.emit_message = &JpegReader::report;
    failures_.table.output_message = [](j_common_ptr) {};
  }
  ~JpegReader() { jpeg_destroy_decompress(&info_); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  bool outOfMemory() const { return failures_.outOfMemory; }
  cv::Mat& picture() { return picture_; }

  // False when libjpeg gave up or warned of damage; the picture is then incomplete.
  bool read(std::span<const std::uint8_t> bytes, const ImageSize& stored) {
    if (setjmp(failures_.jump) != 0) return false;
    jpeg_create_decompress(&info_);
    jpeg_mem_src(&info_, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info_, TRUE);
    if (static_cast<std::int64_t>(info_.image_width) != stored.width ||
        static_cast<std::int64_t>(info_.image_height) != stored.height) {
      return false;
    }
    const bool inks = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
    info_.out_color_space = info_.num_components == 1 ? JCS_GRAYSCALE : inks ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_start_decompress(&info_);
    const int rows = static_cast<int>(info_.output_height);
    const int columns = static_cast<int>(info_.output_width);
    picture_.create(rows, columns, info_.out_color_space == JCS_GRAYSCALE ? CV_8UC1 : CV_8UC3);
    inkRow_.resize(inks ? static_cast<std::size_t>(columns) * 4 : 0);
    for (int y = 0; y < rows; ++y) {
      JSAMPROW into = inks ? inkRow_.data() : picture_.ptr<std::uint8_t>(y);
      if (jpeg_read_scanlines(&info_, &into, 1) != 1) return false;
      if (inks) convertInks(picture_.ptr<std::uint8_t>(y));
    }
    // Reads on to the image's end marker: data cut short after the last row counts as well.
    jpeg_finish_decompress(&info_);
    return true;
  }

 private:
  struct Failures {
    jpeg_error_mgr table;  // first, so libjpeg's pointer to it leads back here
    std::jmp_buf jump;
    bool outOfMemory = false;
  };

  static Failures& failuresOf(j_common_ptr info) { return *reinterpret_cast<Failures*>(info->err); }

  static void fail(j_common_ptr info) {
    failuresOf(info).outOfMemory = info->err->msg_code == JERR_OUT_OF_MEMORY;
    std::longjmp(failuresOf(info).jump, 1);
  }

  static void report(j_common_ptr info, int level) {
    const int code = info->err->msg_code;
    const bool damaging = std::find(kDamagingWarnings.begin(), kDamagingWarnings.end(), code) != kDamagingWarnings.end();
    if (level < 0 && damaging) std::longjmp(failuresOf(info).jump, 1);
  }

  // Adobe writes CMYK inverted: a colour is its stored ink scaled by the stored black.
  void convertInks(std::uint8_t* bgr) const {
    const std::uint8_t* ink = inkRow_.data();
    for (std::size_t i = 0; i < inkRow_.size(); i += 4, bgr += 3) {
      const int k = ink[i + 3];
      for (int c = 0; c < 3; ++c) bgr[c] = static_cast<std::uint8_t>(k - ((255 - ink[i + 2 - c]) * k >> 8));
    }
  }

  jpeg_decompress_struct info_{};
  Failures failures_{};
  cv::Mat picture_;
  std::vector<std::uint8_t> inkRow_;
};

}  // namespace

cv::Mat decodeJpeg(std::span<const std::uint8_t> bytes, const ImageSize& stored) {
  JpegReader reader;
  if (!reader.read(bytes, stored)) {
    if (reader.outOfMemory()) throw std::bad_alloc();
    return {};
  }
  return std::move(reader.picture());
}

}  // namespace nimbrel::image
