#include "platform/image-decode/image_codecs.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h names FILE
#include <jpeglib.h>
#include <jerror.h>  // after jpeglib.h: the codes of its messages
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <limits>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace imagedecode {
namespace {

const std::uint8_t* dataOf(std::string_view bytes) { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }

// Warnings after which libjpeg carries on with pixels the file does not hold: the data ends early
// (the rest comes out grey), a code cannot be read, restart markers are out of order, a progressive
// scan refines what no scan began. Stray bytes between segments, which some cameras write, an
// unknown JFIF revision and an unknown Adobe transform code leave the picture whole.
constexpr std::array kDamagingWarnings = {JWRN_JPEG_EOF,       JWRN_HIT_MARKER,  JWRN_HUFF_BAD_CODE,
                                          JWRN_ARITH_BAD_CODE, JWRN_MUST_RESYNC, JWRN_BOGUS_PROGRESSION,
                                          JWRN_NOT_SEQUENTIAL};

// Rows read between two questions to stopRequested in a picture's single pass.
constexpr JDIMENSION kRowsBetweenChecks = 64;

// libjpeg reports through a table of callbacks and leaves by a jump; everything the jump must not
// lose lives in this object, not in the frame it jumps back to.
class JpegReader {
 public:
  explicit JpegReader(const DecodeOptions& options) : options_(options) {
    info_.err = jpeg_std_error(&reports_.table);
    reports_.table.error_exit = &JpegReader::fail;
    reports_.table.emit_message = &JpegReader::report;
    reports_.table.output_message = [](j_common_ptr) {};
    reports_.reader = this;
    progress_.monitor.progress_monitor = &JpegReader::progress;
    progress_.reader = this;
  }
  ~JpegReader() { jpeg_destroy_decompress(&info_); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  DecodeFailure failure() const { return failure_; }
  bool tooManyBlocks() const { return tooManyBlocks_; }
  bool outOfMemory() const { return outOfMemory_; }
  cv::Mat& picture() { return picture_; }

  // False when libjpeg gave up, warned of damage, met too many scans or was asked to stop.
  bool read(std::string_view bytes, const ImageHeader& header) {
    if (setjmp(reports_.jump) != 0) return false;
    jpeg_create_decompress(&info_);
    info_.progress = &progress_.monitor;
    jpeg_mem_src(&info_, dataOf(bytes), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info_, TRUE) != JPEG_HEADER_OK) return false;
    // The budget was weighed on the header probe's reading: the codec must have found that frame.
    if (info_.image_width != header.width || info_.image_height != header.height ||
        (jpeg_has_multiple_scans(&info_) != 0) != (header.coefficientBytes > 0)) {
      return false;
    }
    info_.scale_num = 1;
    info_.scale_denom = options_.reduction;
    const bool inks = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
    info_.out_color_space = info_.num_components == 1 ? JCS_GRAYSCALE : inks ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_start_decompress(&info_);
    picture_.create(static_cast<int>(info_.output_height), static_cast<int>(info_.output_width),
                    info_.out_color_space == JCS_GRAYSCALE ? CV_8UC1 : CV_8UC3);
    inkRow_.resize(inks ? std::size_t{info_.output_width} * 4 : 0);
    while (info_.output_scanline < info_.output_height) {
      if (info_.output_scanline % kRowsBetweenChecks == 0) checkStop();
      std::uint8_t* row = picture_.ptr<std::uint8_t>(static_cast<int>(info_.output_scanline));
      JSAMPROW into = inks ? inkRow_.data() : row;
      if (jpeg_read_scanlines(&info_, &into, 1) != 1) return false;
      if (inks) convertInks(row);
    }
    // Reads on to the image's end marker: data cut short after the last row counts as well.
    jpeg_finish_decompress(&info_);
    return true;
  }

 private:
  struct Reports {
    jpeg_error_mgr table;  // first, so libjpeg's pointer to it leads back here
    std::jmp_buf jump;
    JpegReader* reader = nullptr;
  };
  struct Progress {
    jpeg_progress_mgr monitor;  // first, as above
    JpegReader* reader = nullptr;
  };

  static JpegReader& readerOf(j_common_ptr info) { return *reinterpret_cast<Reports*>(info->err)->reader; }

  [[noreturn]] void leave(DecodeFailure failure) {
    failure_ = failure;
    std::longjmp(reports_.jump, 1);
  }

  static void fail(j_common_ptr info) {
    readerOf(info).outOfMemory_ = info->err->msg_code == JERR_OUT_OF_MEMORY;
    readerOf(info).leave(DecodeFailure::damaged);
  }

  static void report(j_common_ptr info, int level) {
    const int code = info->err->msg_code;
    const bool damaging = std::find(kDamagingWarnings.begin(), kDamagingWarnings.end(), code) != kDamagingWarnings.end();
    if (level < 0 && damaging) readerOf(info).leave(DecodeFailure::damaged);
  }

  // libjpeg calls it while it reads every scan: a scan beyond the limits ends the decode before it
  // is read, and a new scan is a point to stop at. A scan reads every block of the components it
  // holds, which its header has named by now.
  static void progress(j_common_ptr info) {
    JpegReader& reader = readerOf(info);
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    const int scan = decompress->input_scan_number;
    if (scan > kMaxJpegScans) reader.leave(DecodeFailure::tooManyScans);
    if (scan != reader.lastScan_) {
      reader.lastScan_ = scan;
      for (int c = 0; c < decompress->comps_in_scan && c < MAX_COMPS_IN_SCAN; ++c) {
        const jpeg_component_info* component = decompress->cur_comp_info[c];
        if (component) {
          reader.scanBlocks_ += std::uint64_t{component->width_in_blocks} * component->height_in_blocks;
        }
      }
      if (reader.scanBlocks_ > reader.options_.maxScanBlocks) {
        reader.tooManyBlocks_ = true;
        reader.leave(DecodeFailure::tooManyScans);
      }
      reader.checkStop();
    }
  }

  void checkStop() {
    if (options_.stopRequested && options_.stopRequested()) leave(DecodeFailure::stopped);
  }

  // Adobe writes CMYK inverted: a colour is its stored ink scaled by the stored black, as OpenCV
  // has always turned such files into BGR.
  void convertInks(std::uint8_t* bgr) const {
    const std::uint8_t* ink = inkRow_.data();
    for (std::size_t i = 0; i < inkRow_.size(); i += 4, bgr += 3) {
      const int k = ink[i + 3];
      for (int c = 0; c < 3; ++c) bgr[c] = static_cast<std::uint8_t>(k - ((255 - ink[i + 2 - c]) * k >> 8));
    }
  }

  const DecodeOptions& options_;
  jpeg_decompress_struct info_{};
  Reports reports_{};
  Progress progress_{};
  DecodeFailure failure_ = DecodeFailure::damaged;
  bool outOfMemory_ = false;
  int lastScan_ = 0;
  std::uint64_t scanBlocks_ = 0;
  bool tooManyBlocks_ = false;
  cv::Mat picture_;
  std::vector<std::uint8_t> inkRow_;
};

DecodedPicture decodeJpeg(std::string_view bytes, const ImageHeader& header, const DecodeOptions& options) {
  JpegReader reader(options);
  if (!reader.read(bytes, header)) {
    if (reader.outOfMemory()) throw std::bad_alloc();
    return {.failure = reader.failure(), .tooManyBlocks = reader.tooManyBlocks()};
  }
  return {.picture = std::move(reader.picture())};
}

// BGR, or BGRA when the file says it holds alpha.
DecodedPicture decodeWebp(std::string_view bytes, const ImageHeader& header) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(dataOf(bytes), bytes.size(), &features) != VP8_STATUS_OK ||
      static_cast<std::uint32_t>(features.width) != header.width ||
      static_cast<std::uint32_t>(features.height) != header.height ||
      (features.has_alpha != 0) != (header.channels == 4)) {
    return {.failure = DecodeFailure::damaged};
  }
  cv::Mat picture(features.height, features.width, features.has_alpha ? CV_8UC4 : CV_8UC3);
  const std::size_t size = picture.total() * picture.elemSize();
  const int stride = static_cast<int>(picture.step);
  const std::uint8_t* decoded = features.has_alpha
                                    ? WebPDecodeBGRAInto(dataOf(bytes), bytes.size(), picture.data, size, stride)
                                    : WebPDecodeBGRInto(dataOf(bytes), bytes.size(), picture.data, size, stride);
  if (!decoded) return {.failure = DecodeFailure::damaged};
  return {.picture = std::move(picture)};
}

// Every PNG is read by libpng itself, from where its bytes lie (the file, through reads where the
// decoder asks, or bytes in memory), so a decode from a file holds its rows, never the file. A
// 16-bit picture is scaled to a byte a channel (round(v / 257)) as each row is read, so the
// decoder never holds it at 16 bits (2.4 GB for a 200-megapixel RGBA photo). Channels and their
// order are asked of libpng as OpenCV's PNG reader asks them, so the picture is the one that reader
// gives, byte for byte (converted to 8 bits when it is 16-bit). libpng's warnings (a text chunk
// larger than it keeps, an unknown chunk) say nothing of the pixels and go nowhere. Every chunk
// but those that make the pixels (header, palette, transparency, data) is passed over unread: libpng
// would otherwise hold a text or profile chunk twice, in its read buffer and in its copy of it, 760
// MB for a photo with a 380 MB text chunk, beside a picture counted without them. libpng leaves by
// a jump; everything the jump must not lose lives in this object.
class PngReader {
 public:
  PngReader(headread::HeadSource& source, const DecodeOptions& options) : source_(source), options_(options) {}
  ~PngReader() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  cv::Mat& picture() { return picture_; }
  bool stopped() const { return stopped_; }
  std::uint64_t heapPeak() const { return heapPeak_; }
  // What the source threw while libpng read from it, passed on once libpng has let go.
  std::exception_ptr sourceFailure() const { return sourceFailure_; }

  // False when libpng gave up (damage, a file cut short, a CRC that disagrees), the file is not
  // the picture its header promised, or the decode was asked to stop.
  bool read(const ImageHeader& header) {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, this, &PngReader::fail, &PngReader::warn, this,
                                    &PngReader::allocate, &PngReader::release);
    if (!png_) throw std::bad_alloc();
    // A negative count: every chunk libpng does not need for the pixels.
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    info_ = png_create_info_struct(png_);
    if (!info_) throw std::bad_alloc();
    if (setjmp(png_jmpbuf(png_)) != 0) return false;
    png_set_read_fn(png_, this, &PngReader::readBytes);
    png_read_info(png_, info_);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0;
    png_get_IHDR(png_, info_, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
    if (width != header.width || height != header.height || static_cast<std::uint32_t>(depth) > header.bitsPerChannel) {
      return false;
    }
    png_bytep alphas = nullptr;
    int transparent = 0;
    png_color_16p key = nullptr;
    const bool keyed = (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_PALETTE) &&
                       png_get_tRNS(png_, info_, &alphas, &transparent, &key) != 0 && transparent > 0;
    const bool colour = (colourType & PNG_COLOR_MASK_COLOR) != 0;
    const int channels = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || keyed ? 4 : colour ? 3 : 1;
    if (depth == 16) png_set_scale_16(png_);
    if (channels < 4) {
      png_set_strip_alpha(png_);
    } else {
      png_set_tRNS_to_alpha(png_);
    }
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (!colour && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
    if (colour && channels > 1) {
      png_set_bgr(png_);
    } else if (channels > 1) {
      png_set_gray_to_rgb(png_);
    } else {
      png_set_rgb_to_gray(png_, 1, 0.299, 0.587);
    }
    const int passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    if (png_get_rowbytes(png_, info_) != std::size_t{width} * static_cast<std::size_t>(channels)) return false;
    picture_.create(static_cast<int>(height), static_cast<int>(width), CV_8UC(channels));
    // An interlaced picture's passes are laid into these rows one after another.
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        if (y % kRowsBetweenChecks == 0 && options_.stopRequested && options_.stopRequested()) {
          stopped_ = true;
          return false;
        }
        png_read_row(png_, picture_.ptr<png_byte>(static_cast<int>(y)), nullptr);
      }
    }
    // Reads on to the file's end chunk: damage after the last row counts as well.
    png_read_end(png_, info_);
    return true;
  }

 private:
  static constexpr std::size_t kReadAhead = std::size_t{256} << 10;

  static PngReader& readerOf(png_structp png) { return *static_cast<PngReader*>(png_get_io_ptr(png)); }

  // libpng asks for a few bytes at a time (a chunk's length, its data in pieces of 8 KiB): they
  // come from a window read ahead, so a long file costs few reads of its source.
  static void readBytes(png_structp png, png_bytep into, png_size_t size) {
    PngReader& reader = readerOf(png);
    auto* out = reinterpret_cast<char*>(into);
    while (size > 0) {
      if (reader.windowAt_ == reader.window_.size()) reader.refill(png, size);
      const std::size_t take = std::min(size, reader.window_.size() - reader.windowAt_);
      std::copy_n(reader.window_.data() + reader.windowAt_, take, out);
      reader.windowAt_ += take;
      out += take;
      size -= take;
    }
  }

  void refill(png_structp png, std::size_t wanted) {
    const std::uint64_t fileBytes = source_.fileBytes();
    if (at_ >= fileBytes) png_error(png, "cut short");
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(wanted, kReadAhead), fileBytes - at_));
    window_.resize(count);
    std::size_t got = 0;
    try {
      got = source_.read(at_, window_);
    } catch (...) {
      sourceFailure_ = std::current_exception();
      png_error(png, "the source failed");
    }
    if (got == 0) png_error(png, "cut short");
    window_.resize(got);
    windowAt_ = 0;
    at_ += got;
  }

  [[noreturn]] static void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
  static void warn(png_structp, png_const_charp) {}

  // libpng's own allocations, counted: each block carries its size before it.
  static constexpr std::size_t kBlockHead = alignof(std::max_align_t);
  static png_voidp allocate(png_structp png, png_alloc_size_t size) {
    auto& reader = *static_cast<PngReader*>(png_get_mem_ptr(png));
    if (size > std::numeric_limits<std::size_t>::max() - kBlockHead) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHead));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    reader.heapNow_ += size;
    reader.heapPeak_ = std::max(reader.heapPeak_, reader.heapNow_);
    return block + kBlockHead;
  }
  static void release(png_structp png, png_voidp pointer) {
    if (!pointer) return;
    auto& reader = *static_cast<PngReader*>(png_get_mem_ptr(png));
    unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHead;
    png_alloc_size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    reader.heapNow_ -= size;
    std::free(block);
  }

  headread::HeadSource& source_;
  std::uint64_t heapNow_ = 0;
  std::uint64_t heapPeak_ = 0;
  const DecodeOptions& options_;
  std::vector<char> window_;
  std::size_t windowAt_ = 0;
  std::uint64_t at_ = 0;
  bool stopped_ = false;
  std::exception_ptr sourceFailure_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  cv::Mat picture_;
};

}  // namespace

DecodedPicture decodePngFrom(headread::HeadSource& source, const ImageHeader& header, const DecodeOptions& options) {
  PngReader reader(source, options);
  try {
    if (!reader.read(header)) {
      if (reader.sourceFailure()) std::rethrow_exception(reader.sourceFailure());
      return {.failure = reader.stopped() ? DecodeFailure::stopped : DecodeFailure::damaged};
    }
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
    return {.failure = DecodeFailure::damaged};
  }
  return {.picture = std::move(reader.picture()), .codecHeapPeakBytes = reader.heapPeak()};
}

std::string tooManyScansText(const DecodedPicture& refused) {
  if (refused.tooManyBlocks) {
    return "holds scans that read more than " + std::to_string(kMaxJpegScanBlocks) + " blocks of 8 x 8 pixels";
  }
  return "holds more than " + std::to_string(kMaxJpegScans) + " scans";
}

DecodedPicture decodePicture(std::string_view bytes, const ImageHeader& header, const DecodeOptions& options) {
  // The codecs take the length of their input as an int.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {.failure = DecodeFailure::damaged};
  }
  switch (header.format) {
    case ImageFormat::jpeg: return decodeJpeg(bytes, header, options);
    case ImageFormat::webp: return decodeWebp(bytes, header);
    case ImageFormat::png: {
      headread::MemoryHeadSource source(bytes);
      return decodePngFrom(source, header, options);
    }
  }
  return {.failure = DecodeFailure::damaged};
}

}  // namespace imagedecode
