#include "platform/image-decode/image_codecs.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <stdexcept>
#include <string>

#include "platform/image-decode/image_header.h"
#include "platform/image-decode/image_oddities.h"
#include "platform/image-decode/whole_header_test_support.h"

namespace imagedecode {
namespace {

DecodedPicture decodeWhole(const std::string& bytes, const DecodeOptions& options = {}) {
  const std::optional<ImageHeader> header = testing::wholeFileHeader(bytes);
  if (!header) return {.failure = DecodeFailure::damaged};
  return decodePicture(bytes, *header, options);
}

// Forms that cameras and encoders write, each decoded whole at the size its header declares, with
// the channels the header counted (CMYK and YCCK come out as BGR).
TEST(DecodePicture, OdditiesDecodeAtTheirDeclaredSize) {
  const std::vector<testing::Oddity> oddities = testing::imageOddities();
  ASSERT_EQ(oddities.size(), 14u);
  for (const testing::Oddity& oddity : oddities) {
    const std::optional<ImageHeader> header = testing::wholeFileHeader(oddity.bytes);
    ASSERT_TRUE(header) << oddity.name;
    EXPECT_EQ(header->width, oddity.width) << oddity.name;
    EXPECT_EQ(header->height, oddity.height) << oddity.name;
    const DecodedPicture decoded = decodePicture(oddity.bytes, *header);
    ASSERT_EQ(decoded.failure, DecodeFailure::none) << oddity.name;
    EXPECT_EQ(decoded.picture.cols, static_cast<int>(oddity.width)) << oddity.name;
    EXPECT_EQ(decoded.picture.rows, static_cast<int>(oddity.height)) << oddity.name;
    EXPECT_LE(static_cast<std::uint32_t>(decoded.picture.channels()), header->channels) << oddity.name;
  }
}

// A 16-bit PNG is scaled to a byte a channel as its rows are read: the picture OpenCV's reader
// gives at 16 bits turned into 8 (round(v / 257)), with the same channels in the same order. The
// 256 x 256 grey picture holds every 16-bit value once.
TEST(DecodePicture, A16BitPngIsItsRoundingTo8Bits) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"grey, every value", testing::widePng(256, 256, 0)},
      {"grey, odd width", testing::widePng(37, 5, 0)},
      {"grey and alpha", testing::widePng(13, 7, 4)},
      {"RGB", testing::widePng(31, 9, 2)},
      {"RGB keyed to a colour", testing::widePng(9, 4, 2, false, true)},
      {"RGBA", testing::widePng(17, 11, 6)},
      {"grey, interlaced", testing::widePng(23, 19, 0, true)},
      {"RGB, interlaced", testing::widePng(11, 13, 2, true)},
      {"RGBA, interlaced, odd width", testing::widePng(35, 3, 6, true)},
      {"RGB keyed, interlaced", testing::widePng(5, 9, 2, true, true)},
      {"one pixel, interlaced", testing::widePng(1, 1, 6, true)},
  };
  for (const auto& c : cases) {
    const cv::Mat wide = cv::imdecode(cv::Mat(1, static_cast<int>(c.bytes.size()), CV_8U, const_cast<char*>(c.bytes.data())),
                                      cv::IMREAD_UNCHANGED);
    ASSERT_EQ(wide.depth(), CV_16U) << c.name;
    cv::Mat expected;
    wide.convertTo(expected, CV_8U, 1.0 / 257.0);
    const DecodedPicture decoded = decodeWhole(c.bytes);
    ASSERT_EQ(decoded.failure, DecodeFailure::none) << c.name;
    ASSERT_EQ(decoded.picture.type(), expected.type()) << c.name;
    ASSERT_EQ(decoded.picture.size(), expected.size()) << c.name;
    EXPECT_EQ(cv::norm(decoded.picture, expected, cv::NORM_INF), 0.0) << c.name;
  }
}

// What OpenCV's reader refuses of a 16-bit PNG the row reader refuses too: damage anywhere up to
// its end chunk, a file cut short, a header whose size the data does not fill.
TEST(DecodePicture, ADamaged16BitPngIsNoPicture) {
  const std::string whole = testing::widePng(40, 30, 6, true);
  const std::size_t data = whole.find("IDAT");
  std::string badCrc = whole;
  badCrc[data + 10] = static_cast<char>(badCrc[data + 10] ^ 0x55);
  std::string taller = whole;
  taller[23] = static_cast<char>(taller[23] + 1);  // 31 rows declared; the header's CRC fixed below
  const std::uint32_t crc = [&] {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 29; ++i) {
      c ^= static_cast<unsigned char>(taller[i]);
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  }();
  for (int k = 0; k < 4; ++k) taller[29 + k] = static_cast<char>(crc >> (24 - 8 * k) & 0xFF);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut in its data", whole.substr(0, data + 40)},
      {"without its end chunk", whole.substr(0, whole.size() - 12)},
      {"a changed byte in its data", badCrc},
      {"more rows declared than its data holds", taller},
  };
  for (const auto& c : cases) {
    const cv::Mat byOpenCv = cv::imdecode(cv::Mat(1, static_cast<int>(c.bytes.size()), CV_8U, const_cast<char*>(c.bytes.data())),
                                          cv::IMREAD_UNCHANGED);
    EXPECT_TRUE(byOpenCv.empty()) << c.name;
    const DecodedPicture decoded = decodeWhole(c.bytes);
    EXPECT_EQ(decoded.failure, DecodeFailure::damaged) << c.name;
    EXPECT_TRUE(decoded.picture.empty()) << c.name;
  }
}

TEST(DecodePicture, DamagedOrCutShortJpegIsNoPicture) {
  const std::string whole = testing::baselineJpeg(64, 48);
  std::string corrupted = whole;
  corrupted[corrupted.size() / 2] = '\xFF';
  corrupted[corrupted.size() / 2 + 1] = '\xD3';  // a restart marker where none may be
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut in its data", whole.substr(0, whole.size() * 2 / 3)},
      {"without its end marker", whole.substr(0, whole.size() - 2)},
      {"a marker inside its data", corrupted},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeWhole(c.bytes).failure, DecodeFailure::damaged) << c.name;
}

// libjpeg-turbo's own tools refuse more than 500 scans in a file they do not trust; so do we,
// before reading the scan past the limit.
TEST(DecodePicture, AJpegOfMoreScansThanTheLimitIsRefused) {
  const struct {
    int scans;
    DecodeFailure failure;
  } cases[] = {{kMaxJpegScans, DecodeFailure::none}, {kMaxJpegScans + 1, DecodeFailure::tooManyScans}};
  for (const auto& c : cases) {
    const std::string bytes = testing::jpegOfScans(16, 16, c.scans);
    const DecodedPicture decoded = decodeWhole(bytes);
    EXPECT_EQ(decoded.failure, c.failure) << c.scans;
    EXPECT_EQ(decoded.picture.empty(), c.failure != DecodeFailure::none) << c.scans;
  }
}

// The work of a JPEG is its scans times the blocks each reads: a large picture may hold fewer scans
// than a small one. Four blocks a scan of this 16 x 16 grey picture, 40 scans: 160 blocks read.
TEST(DecodePicture, AJpegWhoseScansReadTooManyBlocksIsRefused) {
  const std::string bytes = testing::jpegOfScans(16, 16, 40);
  const struct {
    std::uint64_t bound;
    DecodeFailure failure;
  } cases[] = {{kMaxJpegScanBlocks, DecodeFailure::none}, {160, DecodeFailure::none}, {159, DecodeFailure::tooManyScans}};
  for (const auto& c : cases) {
    const DecodedPicture decoded = decodeWhole(bytes, {.maxScanBlocks = c.bound});
    EXPECT_EQ(decoded.failure, c.failure) << c.bound;
    EXPECT_EQ(decoded.tooManyBlocks, c.failure != DecodeFailure::none) << c.bound;
  }
  EXPECT_EQ(tooManyScansText({.failure = DecodeFailure::tooManyScans, .tooManyBlocks = true}),
            "holds scans that read more than 134217728 blocks of 8 x 8 pixels");
  EXPECT_EQ(tooManyScansText({.failure = DecodeFailure::tooManyScans}), "holds more than 500 scans");
}

// The caller is asked at every scan: a decode that is told to stop ends at the next one, and one
// never told to stop was asked once a scan at least.
TEST(DecodePicture, AStopIsAskedBetweenScans) {
  const std::string bytes = testing::jpegOfScans(16, 16, 40);
  int asked = 0;
  const DecodedPicture whole = decodeWhole(bytes, {.stopRequested = [&] {
                                                  ++asked;
                                                  return false;
                                                }});
  EXPECT_EQ(whole.failure, DecodeFailure::none);
  EXPECT_GE(asked, 40);

  int askedBeforeStop = 0;
  const DecodedPicture stopped = decodeWhole(bytes, {.stopRequested = [&] { return ++askedBeforeStop == 3; }});
  EXPECT_EQ(stopped.failure, DecodeFailure::stopped);
  EXPECT_TRUE(stopped.picture.empty());
  EXPECT_EQ(askedBeforeStop, 3);
}

cv::Mat openCvPicture(const std::string& bytes) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
                      cv::IMREAD_UNCHANGED);
}

// Every PNG is read by libpng as OpenCV's reader reads it: the same channels in the same order,
// byte for byte, for each depth below 16, palettes, transparency chunks and interlacing.
TEST(DecodePicture, APngIsThePictureOpenCvGives) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"grey, 1 bit", testing::narrowPng(13, 5, 1, 0)},
      {"grey, 2 bits, interlaced", testing::narrowPng(11, 9, 2, 0, true)},
      {"grey, 4 bits, keyed", testing::narrowPng(7, 6, 4, 0, false, true)},
      {"grey, 8 bits, keyed", testing::narrowPng(9, 4, 8, 0, false, true)},
      {"grey and alpha", testing::narrowPng(10, 3, 8, 4)},
      {"RGB", testing::narrowPng(17, 8, 8, 2)},
      {"RGB keyed, interlaced", testing::narrowPng(21, 10, 8, 2, true, true)},
      {"RGBA, interlaced", testing::narrowPng(9, 17, 8, 6, true)},
      {"palette, 1 bit", testing::narrowPng(19, 3, 1, 3)},
      {"palette, 4 bits, with transparency", testing::narrowPng(15, 7, 4, 3, false, true)},
      {"palette, 8 bits, with transparency, interlaced", testing::narrowPng(12, 12, 8, 3, true, true)},
  };
  for (const auto& c : cases) {
    const cv::Mat expected = openCvPicture(c.bytes);
    ASSERT_FALSE(expected.empty()) << c.name;
    const DecodedPicture decoded = decodeWhole(c.bytes);
    ASSERT_EQ(decoded.failure, DecodeFailure::none) << c.name;
    ASSERT_EQ(decoded.picture.type(), expected.type()) << c.name;
    ASSERT_EQ(decoded.picture.size(), expected.size()) << c.name;
    EXPECT_EQ(cv::norm(decoded.picture, expected, cv::NORM_INF), 0.0) << c.name;
  }
}

// libpng warns of chunks it skips (a text chunk above its 8,000,000-byte limit, an unknown
// chunk's bad CRC) and decodes the picture all the same: nothing reaches standard error.
TEST(DecodePicture, APngsWarningsStayOffStandardError) {
  const std::string picture = testing::narrowPng(8, 8, 8, 2);
  const std::string text = testing::withChunk(picture, "tEXt", "Comment" + std::string(1, '\0') + std::string(8'000'100, 'x'));
  ::testing::internal::CaptureStderr();
  const DecodedPicture decoded = decodeWhole(text);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(decoded.failure, DecodeFailure::none);
  EXPECT_EQ(decoded.picture.size(), cv::Size(8, 8));
  EXPECT_EQ(said, "");
}

// Metadata says nothing of the pixels: libpng passes over it unread rather than hold it (a text
// chunk twice, in its read buffer and its copy of the text), so what it holds of its own stays a
// few rows' worth whatever the file carries, and the picture is the one without it.
TEST(DecodePicture, APngsMetadataIsNotHeld) {
  const std::string plain = testing::narrowPng(64, 32, 8, 6);
  const std::string big(std::size_t{4} << 20, 'x');
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"without metadata", plain},
      {"a text chunk of 4 MiB", testing::withChunk(plain, "tEXt", "Comment" + std::string(1, '\0') + big)},
      {"an international text chunk of 4 MiB",
       testing::withChunk(plain, "iTXt", "Comment" + std::string(5, '\0') + big)},
      {"a private chunk of 4 MiB", testing::withChunk(plain, "prVt", big)},
  };
  const DecodedPicture expected = decodeWhole(plain);
  ASSERT_EQ(expected.failure, DecodeFailure::none);
  for (const auto& c : cases) {
    const DecodedPicture decoded = decodeWhole(c.bytes);
    ASSERT_EQ(decoded.failure, DecodeFailure::none) << c.name;
    EXPECT_EQ(cv::norm(decoded.picture, expected.picture, cv::NORM_INF), 0.0) << c.name;
    EXPECT_GT(decoded.codecHeapPeakBytes, 0u) << c.name;
    EXPECT_LT(decoded.codecHeapPeakBytes, std::uint64_t{256} << 10) << c.name;
  }
}

// A source that counts what is read of it, and the most asked of it at once (the buffer the reader
// reads into), and can be told to fail or to end early.
class CountingSource final : public headread::HeadSource {
 public:
  explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t fileBytes() const override { return bytes_.size(); }
  std::uint64_t heldBytes() const override { return bytes_.size(); }
  std::size_t read(std::uint64_t offset, std::span<char> out) override {
    if (failAt_ && offset + out.size() > *failAt_) throw std::runtime_error("the disk is gone");
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), endsAt_ - std::min(offset, endsAt_)));
    std::copy_n(bytes_.data() + offset, count, out.data());
    read_ += count;
    mostAsked_ = std::max<std::uint64_t>(mostAsked_, out.size());
    return count;
  }
  std::uint64_t bytesRead() const { return read_; }
  std::uint64_t mostAsked() const { return mostAsked_; }
  std::optional<std::uint64_t> failAt_;
  std::uint64_t endsAt_ = UINT64_MAX;

 private:
  std::string bytes_;
  std::uint64_t read_ = 0;
  std::uint64_t mostAsked_ = 0;
};

// Read from where its bytes lie, a PNG is read once, front to back, through a window of 256 KiB (the
// most it asks of its source at once, and so the most of the file it holds), and is the picture its
// bytes in memory give; a source that ends early is damage, one that fails passes its failure on.
TEST(DecodePicture, APngIsDecodedFromItsSource) {
  constexpr std::uint64_t kWindowBytes = std::uint64_t{256} << 10;
  const std::string bytes = testing::withChunk(testing::widePng(40, 30, 6, true), "prVt", std::string(1 << 20, '\7'));
  ASSERT_GT(bytes.size(), 4 * kWindowBytes);
  const std::optional<ImageHeader> header = testing::wholeFileHeader(bytes);
  ASSERT_TRUE(header);
  const DecodedPicture inMemory = decodePicture(bytes, *header);
  ASSERT_EQ(inMemory.failure, DecodeFailure::none);

  CountingSource whole(bytes);
  const DecodedPicture streamed = decodePngFrom(whole, *header);
  ASSERT_EQ(streamed.failure, DecodeFailure::none);
  EXPECT_EQ(cv::norm(streamed.picture, inMemory.picture, cv::NORM_INF), 0.0);
  EXPECT_EQ(whole.bytesRead(), bytes.size());
  EXPECT_GT(whole.mostAsked(), 0u);
  EXPECT_LE(whole.mostAsked(), kWindowBytes);

  CountingSource cut(bytes);
  cut.endsAt_ = bytes.size() - 100;
  EXPECT_EQ(decodePngFrom(cut, *header).failure, DecodeFailure::damaged);

  CountingSource failing(bytes);
  failing.failAt_ = bytes.size() / 2;
  EXPECT_THROW(decodePngFrom(failing, *header), std::runtime_error);
}

// The caller is asked between bands of a PNG's rows, in every pass of an interlaced one.
TEST(DecodePicture, AStopIsAskedBetweenAPngsRows) {
  const std::string bytes = testing::narrowPng(4, 300, 8, 0, true);
  int asked = 0;
  EXPECT_EQ(decodeWhole(bytes, {.stopRequested = [&] { return ++asked == 0; }}).failure, DecodeFailure::none);
  EXPECT_GE(asked, 7 * 4);
  int askedBeforeStop = 0;
  const DecodedPicture stopped = decodeWhole(bytes, {.stopRequested = [&] { return ++askedBeforeStop == 3; }});
  EXPECT_EQ(stopped.failure, DecodeFailure::stopped);
  EXPECT_TRUE(stopped.picture.empty());
}

}  // namespace
}  // namespace imagedecode
