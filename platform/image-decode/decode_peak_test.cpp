#include "platform/image-decode/decode_peak.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "platform/image-decode/image_oddities.h"
#include "platform/image-decode/whole_header_test_support.h"

namespace imagedecode {
namespace {

ImageHeader headerOf(const std::string& bytes) {
  const std::optional<ImageHeader> header = testing::wholeFileHeader(bytes);
  EXPECT_TRUE(header);
  return header.value_or(ImageHeader{});
}

constexpr std::uint32_t kWidth = 16320, kHeight = 12240;  // 200 megapixels
constexpr std::uint64_t kPixels = std::uint64_t{kWidth} * kHeight;

// The largest photos cameras and editors write are taken by every road: a progressive JPEG with
// its chroma at full size (4:4:4) or halved across (4:2:2), its coefficients held whole, and a
// 16-bit PNG whose samples compress to 90 %. The copy each road makes comes after the codec has let
// go of its coefficients, so the two are never counted together.
TEST(DecodePeak, The200MegapixelPhotosFitEveryRoad) {
  const struct {
    const char* name;
    ImageHeader header;
    std::uint64_t fileBytes;
  } photos[] = {
      {"progressive JPEG, 4:4:4", headerOf(testing::jpegFrame('\xC2', kWidth, kHeight, "\x11\x11\x11", 1)), kPixels * 3 / 4},
      {"progressive JPEG, 4:2:2", headerOf(testing::jpegFrame('\xC2', kWidth, kHeight, "\x21\x11\x11", 1)), kPixels * 3 / 4},
      {"16-bit RGB PNG", headerOf(testing::pngHeader(kWidth, kHeight, 16, 2)), kPixels * 6 * 9 / 10},
      {"16-bit RGBA PNG", headerOf(testing::pngHeader(kWidth, kHeight, 16, 6)), kPixels * 8 * 9 / 10},
  };
  for (const auto& photo : photos) {
    const ImageHeader& header = photo.header;
    const std::uint64_t held = heldFileBytes(header, photo.fileBytes);
    // The preparation's upright copy in the picture's channels; the trainer's picture kept at a
    // quarter of the sides beside its RGBA image.
    const std::uint64_t preparation = roadPeakBytes(header, 1, held, pictureBytes(kWidth, kHeight, header.channels));
    const std::uint64_t trainer = roadPeakBytes(header, 1, held, pictureBytes(kWidth / 4, kHeight / 4, 4 + header.channels));
    EXPECT_LE(storedSizeDecodeBytes(header, photo.fileBytes), kDecodeBudgetBytes) << photo.name;
    EXPECT_LE(preparation, kDecodeBudgetBytes) << photo.name;
    EXPECT_LE(trainer, kDecodeBudgetBytes) << photo.name;
  }
}

// The peak is the larger of the two phases, the file's bytes counted only while the codec reads
// them from memory: a PNG is read from its file.
TEST(DecodePeak, ThePeakIsTheLargerPhase) {
  const ImageHeader jpeg = headerOf(testing::jpegFrame('\xC2', 800, 600, "\x11\x11\x11", 1));
  const ImageHeader png = headerOf(testing::pngHeader(800, 600, 8, 2));
  const std::uint64_t picture = 800 * 600 * 3;
  const std::uint64_t coefficients = jpeg.coefficientBytes;
  ASSERT_EQ(coefficients, std::uint64_t{100 * 75} * 3 * 128);
  const struct {
    const char* name;
    std::uint64_t counted, expected;
  } cases[] = {
      {"JPEG: the codec's phase", roadPeakBytes(jpeg, 1, 1000, picture), 1000 + picture + coefficients},
      {"JPEG: the copy's phase", roadPeakBytes(jpeg, 1, 1000, coefficients + 2000), picture + coefficients + 2000},
      {"JPEG at a quarter: its coefficients at full size", roadPeakBytes(jpeg, 4, 0, 0), 200 * 150 * 3 + coefficients},
      {"PNG: the copy's phase", roadPeakBytes(png, 1, 0, 800 * 600 * 4), picture + 800 * 600 * 4},
      {"PNG from its file holds none of it", heldFileBytes(png, 5'000'000), 0},
      {"JPEG from its file holds all of it", heldFileBytes(jpeg, 5'000'000), 5'000'000},
      {"refused by, for a PNG: its picture and a copy", storedSizeDecodeBytes(png, 5'000'000), 2 * picture},
      {"refused by, for a JPEG: file and codec", storedSizeDecodeBytes(jpeg, 5'000'000), 5'000'000 + picture + coefficients},
      {"saturated", roadPeakBytes(png, 1, std::numeric_limits<std::uint64_t>::max(), 0),
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.counted, c.expected) << c.name;
}

}  // namespace
}  // namespace imagedecode
