#include "platform/image-decode/image_codecs.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/image-decode/image_header.h"
#include "platform/image-decode/image_oddities.h"

namespace imagedecode {
namespace {

DecodedPicture decodeWhole(const std::string& bytes, const DecodeOptions& options = {}) {
  const std::optional<ImageHeader> header = readImageHeader(bytes);
  if (!header) return {.failure = DecodeFailure::damaged};
  return decodePicture(bytes, *header, options);
}

// Forms that cameras and encoders write, each decoded whole at the size its header declares, with
// the channels the header counted (CMYK and YCCK come out as BGR).
TEST(DecodePicture, OdditiesDecodeAtTheirDeclaredSize) {
  const std::vector<testing::Oddity> oddities = testing::imageOddities();
  ASSERT_EQ(oddities.size(), 14u);
  for (const testing::Oddity& oddity : oddities) {
    const std::optional<ImageHeader> header = readImageHeader(oddity.bytes);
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

}  // namespace
}  // namespace imagedecode
