#include "app/platform/image/image_decode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/test_support.h"
#include "app/platform/image/hostile_images_test_support.h"
#include "app/platform/image/image_format.h"
#include "platform/image-decode/budget_wait_test_support.h"
#include "platform/image-decode/decode_budget.h"
#include "platform/image-decode/image_header.h"
#include "platform/image-decode/image_oddities.h"
#include "app/platform/image/image_test_support.h"
#include "app/platform/image/solid_webp.h"
#include "platform/image-decode/whole_header_test_support.h"

namespace nimbrel::image {
namespace {

using testing::ByteVector;

std::array<int, 4> rgba(const Image& image, int x, int y) {
  const std::uint8_t* p = image.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(DecodeStraight, SixteenBitGreyAndMissingAlphaBecomeRgba8) {
  cv::Mat deep(1, 3, CV_16UC1);
  deep.at<std::uint16_t>(0, 0) = 0;
  deep.at<std::uint16_t>(0, 1) = 100 * 257;
  deep.at<std::uint16_t>(0, 2) = 65535;
  Image image = decodeImageStraight(testing::encoded(deep, ".png"));
  ASSERT_EQ(image.channels, 4);
  EXPECT_EQ(rgba(image, 0, 0), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(rgba(image, 1, 0), (std::array<int, 4>{100, 100, 100, 255}));
  EXPECT_EQ(rgba(image, 2, 0), (std::array<int, 4>{255, 255, 255, 255}));

  cv::Mat colour(1, 1, CV_8UC3, cv::Scalar(30, 20, 10));  // BGR
  EXPECT_EQ(rgba(decodeImageStraight(testing::encoded(colour, ".png")), 0, 0),
            (std::array<int, 4>{10, 20, 30, 255}));
}

TEST(DecodeStraight, TranslucentPixelsKeepStraightColour) {
  // A premultiplying decoder would turn (200, 100, 50) at alpha 10 into about (8, 4, 2).
  cv::Mat translucent(1, 2, CV_8UC4);
  translucent.at<cv::Vec4b>(0, 0) = cv::Vec4b(50, 100, 200, 10);
  translucent.at<cv::Vec4b>(0, 1) = cv::Vec4b(1, 2, 3, 0);
  for (const char* extension : {".png", ".webp"}) {
    std::vector<int> lossless;
    if (std::string(extension) == ".webp") lossless = {cv::IMWRITE_WEBP_QUALITY, 101};
    Image image = decodeImageStraight(testing::encoded(translucent, extension, lossless));
    EXPECT_EQ(rgba(image, 0, 0), (std::array<int, 4>{200, 100, 50, 10})) << extension;
    EXPECT_EQ(image.pixel(1, 0)[3], 0) << extension;
  }
}

TEST(DecodeStraight, IgnoresTheOrientationTag) {
  ByteVector tagged = testing::withJpegOrientation(
      testing::encoded(testing::coordinateImage(6, 2), ".jpg"), 6);
  Image image = decodeImageStraight(tagged);
  EXPECT_EQ(image.width, 6);
  EXPECT_EQ(image.height, 2);
}

TEST(Decode, RefusesTooManyPixelsBeforeDecodingAndBrokenData) {
  ByteVector png = testing::encoded(testing::coordinateImage(100, 100), ".png");
  DecodeLimits small{9999};
  for (auto decode : {std::function<Image(const ByteVector&)>(
                          [&](const ByteVector& b) { return decodeImageStraight(b, small); }),
                      std::function<Image(const ByteVector&)>(
                          [&](const ByteVector& b) { return decodeImageOriented(b, small); })}) {
    try {
      decode(png);
      FAIL() << "no error";
    } catch (const ImageDecodeError& error) {
      EXPECT_EQ(error.kind(), ImageDecodeError::Kind::tooLarge);
    }
  }
  EXPECT_EQ(decodeImageStraight(png, DecodeLimits{10000}).width, 100);

  // A header claiming 60000 x 60000 is refused from the header alone, whatever follows it.
  ByteVector huge = png;
  huge[16] = 0, huge[17] = 0, huge[18] = 0xEA, huge[19] = 0x60;
  huge[20] = 0, huge[21] = 0, huge[22] = 0xEA, huge[23] = 0x60;
  try {
    decodeImageStraight(huge);
    FAIL() << "no error";
  } catch (const ImageDecodeError& error) {
    EXPECT_EQ(error.kind(), ImageDecodeError::Kind::tooLarge);
  }

  ByteVector text = {'h', 'e', 'l', 'l', 'o'};
  ByteVector truncated(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  for (const ByteVector& broken : {text, truncated}) {
    try {
      decodeImageStraight(broken);
      FAIL() << "no error";
    } catch (const ImageDecodeError& error) {
      EXPECT_EQ(error.kind(), ImageDecodeError::Kind::unreadable);
    }
  }
  EXPECT_THROW(decodeImageOriented(std::filesystem::path("/nonexistent/x.png")), ImageDecodeError);
  // A FIFO with no writer is refused rather than waited on.
  const base::testing::TemporaryFolder folder;
  const std::filesystem::path fifo = folder.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(base::testing::withinFifoHangGuard(fifo, [&] { return decodeImageOriented(fifo); }), ImageDecodeError);
  EXPECT_THROW(base::testing::withinFifoHangGuard(fifo, [&] { return decodeImageStraight(fifo); }), ImageDecodeError);
}

// The budget is in bytes and counts what a decode holds from the header alone: the codec's picture
// at a byte a channel with its working memory, or, the codec done, the picture and the app's 8-bit
// image made of it (RGBA straight, its own channels upright). A picture over it is larger than the
// app decodes, not unreadable; the file's decode names the file, the size and the limit (a PNG's
// file is read where it lies, not counted).
TEST(Decode, TheBudgetIsInBytesAndNamesTheSize) {
  const auto kindOf = [](const std::function<void()>& decode) {
    try {
      decode();
    } catch (const ImageDecodeError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no error";
    return ImageDecodeError::Kind::unreadable;
  };
  const auto bytesOf = [](const std::string& text) { return ByteVector(text.begin(), text.end()); };
  const struct {
    const char* name;
    ByteVector bytes;
    ImageDecodeError::Kind kind;
  } headers[] = {
      // Within 2^30 pixels, yet 2.8 GB and 2.3 GB with the app's image.
      {"16-bit RGB, 20000 x 20000", bytesOf(imagedecode::testing::pngHeader(20000, 20000, 16, 2)),
       ImageDecodeError::Kind::tooLarge},
      {"16-bit RGBA, 17000 x 17000", bytesOf(imagedecode::testing::pngHeader(17000, 17000, 16, 6)),
       ImageDecodeError::Kind::tooLarge},
      {"progressive 4:4:4 JPEG, 20000 x 20000",
       bytesOf(imagedecode::testing::jpegFrame('\xC2', 20000, 20000, "\x11\x11\x11", 3)),
       ImageDecodeError::Kind::tooLarge},
      // Within the budget: the decoder then finds no pixel data. The app's image is made once the
      // codec has given back its coefficients.
      {"progressive 4:2:0 JPEG, 16384 x 16384",
       bytesOf(imagedecode::testing::jpegFrame('\xC2', 16384, 16384, "\x22\x11\x11", 3)),
       ImageDecodeError::Kind::unreadable},
      {"progressive 4:4:4 JPEG, 16320 x 12240",
       bytesOf(imagedecode::testing::jpegFrame('\xC2', 16320, 12240, "\x11\x11\x11", 3)),
       ImageDecodeError::Kind::unreadable},
      {"8-bit RGB, 8000 x 8000", bytesOf(imagedecode::testing::pngHeader(8000, 8000, 8, 2)),
       ImageDecodeError::Kind::unreadable},
      {"16-bit RGBA, 16320 x 12240", bytesOf(imagedecode::testing::pngHeader(16320, 12240, 16, 6)),
       ImageDecodeError::Kind::unreadable},
  };
  for (const auto& c : headers) {
    EXPECT_EQ(kindOf([&] { decodeImageStraight(c.bytes); }), c.kind) << c.name;
    EXPECT_EQ(kindOf([&] { decodeImageOriented(c.bytes); }), c.kind) << c.name;
  }

  // 100 x 100 RGB: the file's bytes, alive through the decode, three bytes a pixel for the codec,
  // four for the app's straight image, three for its upright one.
  const ByteVector png = testing::encoded(testing::coordinateImage(100, 100), ".png");
  const std::uint64_t straight = png.size() + 70000, upright = png.size() + 60000;
  EXPECT_EQ(decodeImageStraight(png, {.maximumBytes = straight}).width, 100);
  EXPECT_EQ(kindOf([&] { decodeImageStraight(png, {.maximumBytes = straight - 1}); }), ImageDecodeError::Kind::tooLarge);
  EXPECT_EQ(decodeImageOriented(png, {.maximumBytes = upright}).width, 100);
  EXPECT_EQ(kindOf([&] { decodeImageOriented(png, {.maximumBytes = upright - 1}); }), ImageDecodeError::Kind::tooLarge);

  const base::testing::TemporaryFolder folder;
  const std::filesystem::path huge = folder.path() / "huge.png";
  testing::writeBytes(huge, headers[0].bytes);
  try {
    decodeImageOriented(huge);
    FAIL() << "no error";
  } catch (const ImageDecodeError& error) {
    EXPECT_EQ(error.kind(), ImageDecodeError::Kind::tooLarge);
    EXPECT_EQ(error.width, 20000);
    EXPECT_EQ(error.height, 20000);
    EXPECT_EQ(error.limitBytes, std::uint64_t{1} << 31);
    EXPECT_EQ(std::string(error.what()),
              huge.string() + ": The image is larger than the app decodes: 20000 x 20000 pixels of 3 channels at 16 "
                               "bits, which take 2.24 GiB to decode, more than the 2 GiB it decodes an image in.");
  }
}

// A decode holds, from the process's one budget and while it runs, what it holds at its peak: the
// file's bytes, the codec's picture and coefficients, and the app's image, whether it is turned
// upright or not (the picture is turned as it is copied into the image).
TEST(Decode, ADecodeHoldsItsPeakFromTheOneBudget) {
  const std::string scans = imagedecode::testing::jpegOfScans(16, 16, 12);
  const ByteVector bytes(scans.begin(), scans.end());
  const std::optional<imagedecode::ImageHeader> header = imagedecode::testing::wholeFileHeader(scans);
  ASSERT_TRUE(header);
  // The codec's phase, or, the codec done, its picture and the app's image: the larger, beside the
  // caller's bytes.
  const std::uint64_t picture = 16 * 16 * header->channels;
  imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
  for (const bool upright : {false, true}) {
    const std::uint64_t peak =
        bytes.size() + std::max(imagedecode::decoderBytes(*header), picture + 16 * 16 * (upright ? header->channels : 4));
    std::uint64_t held = 0;
    const DecodeLimits limits{.stopRequested = [&] {
      held = std::max(held, budget.held());
      return false;
    }};
    EXPECT_EQ((upright ? decodeImageOriented(bytes, limits) : decodeImageStraight(bytes, limits)).width, 16);
    EXPECT_EQ(held, peak) << upright;
    EXPECT_EQ(budget.held(), 0u) << upright;
  }
}

// Two decodes at the same time share the one budget: one that does not fit beside what another
// holds waits for it and goes on when it is given back; a waiting decode hears its stop.
TEST(Decode, ADecodeWaitsForTheBytesAnotherHolds) {
  const ByteVector png = testing::encoded(testing::coordinateImage(100, 100), ".png");
  imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
  const auto untilOneWaits = [&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (budget.waiting() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the decode never waited";
      std::this_thread::yield();
    }
  };
  imagedecode::DecodeBudget::Reserved other = budget.reserve(budget.capacity() - 1000);
  std::atomic<int> width{0};
  std::thread waiting([&] { width = decodeImageStraight(png).width; });
  untilOneWaits();
  EXPECT_EQ(width, 0);
  other.reservation.release();
  waiting.join();
  EXPECT_EQ(width, 100);

  other = budget.reserve(budget.capacity() - 1000);
  std::atomic<bool> stop{false};
  std::optional<ImageDecodeError::Kind> kind;
  std::thread stopped([&] {
    try {
      decodeImageOriented(png, {.stopRequested = [&] { return stop.load(); }});
    } catch (const ImageDecodeError& error) {
      kind = error.kind();
    }
  });
  untilOneWaits();
  stop = true;
  stopped.join();
  EXPECT_EQ(kind, ImageDecodeError::Kind::stopped);
  other.reservation.release();
  EXPECT_EQ(budget.held(), 0u);
}

// A PNG is decoded from its file as libpng reads it: its decode counts and holds the picture and
// the app's image, never the file, so with less of the budget free than the file's bytes it is
// decoded at once. Its orientation is read from the file as well.
TEST(Decode, APngFromItsFileCountsNoByteOfIt) {
  const ByteVector plain = testing::encoded(testing::coordinateImage(16, 8), ".png");
  const std::string longer = imagedecode::testing::withChunk(std::string(plain.begin(), plain.end()), "prVt",
                                                             std::string(std::size_t{1} << 20, '\1'));
  const base::testing::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "long.png";
  testing::writeBytes(file, testing::withPngOrientation(ByteVector(longer.begin(), longer.end()), 6));
  imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
  imagedecode::DecodeBudget::Reserved others = budget.reserve(budget.capacity() - (std::size_t{256} << 10));
  ASSERT_EQ(others.refusal, imagedecode::DecodeBudget::Refusal::none);
  for (const bool upright : {false, true}) {
    // On a thread of its own, since a thread that holds bytes of the budget is never kept waiting;
    // a decode seen waiting is stopped.
    std::atomic<bool> waited{false};
    std::optional<ImageDecodeError::Kind> kind;
    Image image;
    std::future<void> done = std::async(std::launch::async, [&] {
      const DecodeLimits limits{.stopRequested = [&] { return waited.load(); }};
      try {
        image = upright ? decodeImageOriented(file, limits) : decodeImageStraight(file, limits);
      } catch (const ImageDecodeError& error) {
        kind = error.kind();
      }
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < bound) {
      if (budget.waiting() > 0) waited = true;
    }
    done.get();
    EXPECT_FALSE(waited) << upright;
    EXPECT_EQ(kind, std::nullopt) << upright;
    EXPECT_EQ(image.width, upright ? 8 : 16) << upright;
    EXPECT_EQ(image.height, upright ? 16 : 8) << upright;
  }
  others.reservation.release();
  EXPECT_EQ(budget.held(), 0u);
}

// A decode from a file reserves its bytes before it reads the file: one that waits for what
// another decode holds has read no more of its file than its header's walk, and decodes the file
// whole once the bytes are given back.
TEST(Decode, ADecodeFromAFileWaitsForItsBytesHavingReadOnlyItsHead) {
  cv::Mat noise(1024, 1024, CV_8UC3);
  cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
  const base::testing::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "noise.png";
  testing::writeBytes(file, testing::encoded(noise, ".png"));
  const std::uint64_t fileBytes = std::filesystem::file_size(file);
  for (const bool upright : {false, true}) {
    std::uint64_t readWhileWaiting = 0;
    const Image image = imagedecode::testing::runWhileBudgetIsHeld<Image>(
        imagedecode::processDecodeBudget(),
        [&] { return upright ? decodeImageOriented(file) : decodeImageStraight(file); },
        [&](pid_t thread) { readWhileWaiting = imagedecode::testing::bytesReadByThread(thread); });
    EXPECT_LE(readWhileWaiting, std::uint64_t{64} << 10) << "of " << fileBytes << " bytes, upright " << upright;
    ASSERT_EQ(image.width, 1024);
    const cv::Vec3b last = noise.at<cv::Vec3b>(1023, 1023);
    EXPECT_EQ(image.pixel(1023, 1023)[0], last[2]) << upright;
    EXPECT_EQ(image.pixel(1023, 1023)[2], last[0]) << upright;
  }
}

// The most a header's walk reads of a file whose header lies far into it: a few bytes where each
// jump past a segment, chunk or box lands, and a HEIF's meta box.
constexpr std::uint64_t kWalkBytes = std::uint64_t{64} << 10;

// A picture whose header lies far into its file (after 17 MiB of metadata, a progressive JPEG's
// first scan or a PNG's transparency chunk past its first 64 KiB, a HEIF's meta box after a
// megabyte of another box) is sized from the few bytes its walk reads, and decoded from a file
// read once: its walk's bytes, then, its decode reserved, the file's. A decode that waits for the
// budget has read its walk only. What a decode holds while it runs is what the whole file weighs (a
// progressive JPEG held whole as coefficients, a late transparency chunk as a fourth channel).
TEST(Decode, AFarHeaderCostsItsWalkAndTheFileIsReadOnce) {
  std::vector<imagedecode::testing::Oddity> pictures = imagedecode::testing::longHeadedPictures();
  const ByteVector heif = testing::heifWithBoxBeforeMeta(
      testing::readBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata/irot_stored_64x48.heic"),
      std::uint32_t{1} << 20);
  pictures.push_back({"free-box-before-meta.heic", std::string(heif.begin(), heif.end()), 64, 48});
  const base::testing::TemporaryFolder folder;
  imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
  for (const imagedecode::testing::Oddity& picture : pictures) {
    SCOPED_TRACE(picture.name);
    const std::filesystem::path file = folder.path() / picture.name;
    const ByteVector bytes(picture.bytes.begin(), picture.bytes.end());
    testing::writeBytes(file, bytes);
    const bool png = imageFormatOf(bytes) == ImageFormat::png;
    // A PNG is decoded from its file, which its decode never holds.
    const std::uint64_t weight = straightDecodeBytes(bytes) + (png ? 0 : bytes.size());
    // A codec's first decode in the process reads the system's files it sets itself up from.
    EXPECT_EQ(decodeImageStraight(file).width, picture.width);
    std::uint64_t before = imagedecode::testing::bytesReadByThisThread();
    EXPECT_EQ(readImageSize(file), (ImageSize{picture.width, picture.height}));
    EXPECT_LE(imagedecode::testing::bytesReadByThisThread() - before, kWalkBytes);
    for (const bool upright : {false, true}) {
      std::uint64_t held = 0;
      const DecodeLimits limits{.stopRequested = [&] {
        held = std::max(held, budget.held());
        return false;
      }};
      before = imagedecode::testing::bytesReadByThisThread();
      upright ? decodeImageOriented(file, limits) : decodeImageStraight(file, limits);
      const std::uint64_t read = imagedecode::testing::bytesReadByThisThread() - before;
      EXPECT_GE(read, bytes.size()) << upright;
      EXPECT_LE(read, bytes.size() + kWalkBytes) << upright;
      // libwebp and libheif decode in one call and ask no stop.
      if (!upright && (png || imageFormatOf(bytes) == ImageFormat::jpeg)) {
        EXPECT_EQ(held, weight);
      }
    }
    std::uint64_t readWhileWaiting = 0;
    imagedecode::testing::runWhileBudgetIsHeld<Image>(
        budget, [&] { return decodeImageStraight(file); },
        [&](pid_t thread) { readWhileWaiting = imagedecode::testing::bytesReadByThread(thread); });
    EXPECT_LE(readWhileWaiting, kWalkBytes);
  }
}

// A JPEG of more scans than the decoder takes is refused by the file's name, and a decode asked to
// stop between scans ends as stopped.
TEST(Decode, ScansAreLimitedAndAStopIsHeard) {
  const std::string many = imagedecode::testing::jpegOfScans(16, 16, imagedecode::kMaxJpegScans + 1);
  const base::testing::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "scans.jpg";
  testing::writeBytes(file, ByteVector(many.begin(), many.end()));
  try {
    decodeImageStraight(file);
    FAIL() << "no error";
  } catch (const ImageDecodeError& error) {
    EXPECT_EQ(error.kind(), ImageDecodeError::Kind::tooManyScans);
    EXPECT_EQ(std::string(error.what()), file.string() + ": The image holds more than 500 scans, more than the app decodes.");
  }
  const std::string few = imagedecode::testing::jpegOfScans(16, 16, 30);
  const ByteVector bytes(few.begin(), few.end());
  EXPECT_EQ(decodeImageOriented(bytes).width, 16);
  try {
    decodeImageOriented(bytes, {.stopRequested = [] { return true; }});
    FAIL() << "no error";
  } catch (const ImageDecodeError& error) {
    EXPECT_EQ(error.kind(), ImageDecodeError::Kind::stopped);
  }
}

// Each road into the decoder refuses what it does not take before any codec sees it, in a child
// process so that a codec that aborts fails its row alone, and leaves nothing in the temporary
// folder.
TEST(Decode, OnlyJpegPngWebpAndHeifReachACodec) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> decode;
  } roads[] = {
      {"straight, from the file", [](const std::filesystem::path& file) { decodeImageStraight(file); }},
      {"upright, from the file", [](const std::filesystem::path& file) { decodeImageOriented(file); }},
      {"weighed from the header, then straight, as a splat archive's image is",
       [](const std::filesystem::path& file) {
         const ByteVector bytes = testing::readBytes(file);
         straightDecodeBytes(bytes);
         decodeImageStraight(bytes);
       }},
  };
  for (const std::filesystem::path& file : testing::hostileImageFiles()) {
    // Bytes behind a signature the app reads reach that format's codec alone, which finds them
    // damaged; any other bytes reach none.
    const std::string refusal = imageFormatOf(testing::readBytes(file))
                                    ? "The image is not one the app reads: its image data is damaged or cut short."
                                    : "Could not decode the image data.";
    for (const auto& road : roads) {
      const base::testing::TemporaryFolder temporary;
      EXPECT_EQ(base::testing::outcomeInChild([&] { road.decode(file); }, temporary.path()), refusal)
          << road.name << ": " << file.filename();
      EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << road.name << ": " << file.filename();
    }
  }
}

// libjpeg warns and goes on, grey where the data ended, when a JPEG's data is cut short or its codes
// cannot be read: the app takes no such picture. Stray bytes before a marker, which some cameras
// write, leave the picture whole.
TEST(Decode, DamagedOrCutShortJpegIsUnreadable) {
  cv::Mat noise(48, 64, CV_8UC3);
  cv::RNG(11).fill(noise, cv::RNG::UNIFORM, 0, 256);
  const ByteVector baseline = testing::encoded(noise, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 90});
  const ByteVector progressive =
      testing::encoded(noise, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const std::uint8_t startOfScan[] = {0xFF, 0xDA};
  const std::ptrdiff_t scan =
      std::search(baseline.begin(), baseline.end(), std::begin(startOfScan), std::end(startOfScan)) - baseline.begin();
  ASSERT_GT(static_cast<std::ptrdiff_t>(baseline.size()) - scan, 2000);
  ByteVector codes = baseline;  // a run of one bits, which no Huffman code is
  for (std::ptrdiff_t i = scan + 1000; i < scan + 1032; i += 2) codes[i] = 0xFF, codes[i + 1] = 0x00;
  ByteVector strayBytes = baseline;
  strayBytes.insert(strayBytes.end() - 2, {0x00, 0x00, 0x00});
  const auto first = [](const ByteVector& bytes, std::ptrdiff_t count) {
    return ByteVector(bytes.begin(), bytes.begin() + count);
  };
  const struct {
    const char* name;
    ByteVector bytes;
    bool decodes;
  } cases[] = {
      {"cut short in its data", first(baseline, scan + 1500), false},
      {"progressive, cut short", first(progressive, static_cast<std::ptrdiff_t>(progressive.size() * 3 / 4)), false},
      {"without its end marker", first(baseline, static_cast<std::ptrdiff_t>(baseline.size()) - 2), false},
      {"unreadable codes", codes, false},
      {"stray bytes before its end marker", strayBytes, true},
  };
  const Image whole = decodeImageOriented(baseline);
  for (const auto& c : cases) {
    for (const bool upright : {false, true}) {
      const auto decode = [&] { return upright ? decodeImageOriented(c.bytes) : decodeImageStraight(c.bytes); };
      if (c.decodes) {
        EXPECT_EQ(decode().pixels, upright ? whole.pixels : decodeImageStraight(baseline).pixels) << c.name;
        continue;
      }
      try {
        decode();
        ADD_FAILURE() << c.name << ": decoded";
      } catch (const ImageDecodeError& error) {
        EXPECT_EQ(error.kind(), ImageDecodeError::Kind::unreadable) << c.name;
      }
    }
  }
}

// An image file is read whole as large as it was at the open: one that ends before (another
// program cutting it short) or is larger than the codecs take is refused with its path.
TEST(Decode, AFileCutShortWhileReadOrTooLargeIsNamed) {
  const base::testing::TemporaryFolder folder;
  // A kernel file whose size says 4096 bytes and which holds a few: to its reader it is a file cut
  // short between the open and the read.
  const std::filesystem::path shrinking = "/sys/devices/system/cpu/online";
  ASSERT_TRUE(std::filesystem::is_regular_file(shrinking)) << shrinking << " is needed";
  const std::size_t held = testing::readBytes(shrinking).size();
  const std::uintmax_t declared = std::filesystem::file_size(shrinking);
  ASSERT_LT(held, declared);
  const std::filesystem::path cut = folder.path() / "cut.jpg";
  std::filesystem::create_symlink(shrinking, cut);
  const std::filesystem::path huge = folder.path() / "huge.jpg";
  testing::writeBytes(huge, {0xFF, 0xD8, 0xFF});
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 31), 0);  // sparse: costs no disk
  const struct {
    std::filesystem::path file;
    std::string message;
  } cases[] = {
      {cut, cut.string() + ": the file was cut short while it was read (" + std::to_string(held) + " of " +
                std::to_string(declared) + " bytes)"},
      {huge, huge.string() + ": the file is 2147483648 bytes, more than the 2147483647 bytes an image may hold"},
  };
  for (const auto& c : cases) {
    for (const bool upright : {false, true}) {
      try {
        upright ? decodeImageOriented(c.file) : decodeImageStraight(c.file);
        ADD_FAILURE() << c.file;
      } catch (const ImageDecodeError& error) {
        EXPECT_EQ(error.kind(), ImageDecodeError::Kind::unreadable);
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
}

// Where the displayed pixel (x, y) comes from in the stored W x H picture, per EXIF orientation.
std::pair<int, int> storedSource(int orientation, int x, int y, int w, int h) {
  switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
  }
}

// What a straight decode holds is counted from the header alone, as the decode counts it, and a
// header the decode would refuse is refused the same way: a reader of a packed file weighs an
// image from its first bytes before it unpacks the rest.
TEST(StraightDecodeBytes, CountsFromTheHeaderWhatTheDecodeHolds) {
  const ByteVector png = testing::encoded(testing::coordinateImage(37, 29), ".png");
  // 8-bit RGB: the codec's picture at 3 bytes a pixel and the RGBA copy at 4.
  const std::uint64_t counted = std::uint64_t{37} * 29 * (3 + 4);
  EXPECT_EQ(straightDecodeBytes(png), counted);
  headread::MemoryHeadSource head(std::string_view(reinterpret_cast<const char*>(png.data()), 64), png.size());
  const HeadWeightAnswer fromHead = weighImageHead(head);
  ASSERT_EQ(fromHead.kind, HeadWeightAnswer::Kind::value) << fromHead.reason;
  EXPECT_EQ(fromHead.value.decodeBytes, counted);
  EXPECT_EQ(fromHead.value.size, (ImageSize{37, 29}));
  // A few bytes announcing 8192 x 8192 pixels: counted, and refused over a smaller budget or pixel
  // count as the decode refuses it, before any pixel.
  const ByteVector bomb = solidLosslessWebP(8192, 8192, {10, 20, 30, 40});
  EXPECT_LT(bomb.size(), 64u);
  EXPECT_GT(straightDecodeBytes(bomb), std::uint64_t{8192} * 8192 * 4);
  const auto refusal = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const ImageDecodeError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no error";
    return ImageDecodeError::Kind::stopped;
  };
  for (const DecodeLimits& limits : {DecodeLimits{.maximumBytes = std::uint64_t{1} << 28}, DecodeLimits{100}}) {
    EXPECT_EQ(refusal([&] { straightDecodeBytes(bomb, limits); }), ImageDecodeError::Kind::tooLarge);
    EXPECT_EQ(refusal([&] { decodeImageStraight(bomb, limits); }), ImageDecodeError::Kind::tooLarge);
  }
  EXPECT_EQ(refusal([] { straightDecodeBytes(ByteVector{1, 2, 3}); }), ImageDecodeError::Kind::unreadable);
  // A solid picture small enough decodes whole.
  const Image small = decodeImageStraight(solidLosslessWebP(5, 3, {1, 2, 3, 255}));
  ASSERT_EQ(small.width, 5);
  ASSERT_EQ(small.height, 3);
  EXPECT_EQ(rgba(small, 4, 2), (std::array<int, 4>{1, 2, 3, 255}));
  EXPECT_THROW(storedImageSize(ByteVector{1, 2, 3}), ImageDecodeError);
}

// Pictures whose header lies past their first 64 KiB, or whose first chunk outgrows them (a
// lossless WebP's is its whole bitstream), are sized and weighed wherever the header lies: from
// bytes in memory, and from a head fed as far as the header reader asks. Where it refuses, its
// reason passes through.
TEST(StraightDecodeBytes, HeadersPastTheFirstBytesAreWeighedAsTheWholeFile) {
  for (const imagedecode::testing::Oddity& picture : imagedecode::testing::longHeadedPictures()) {
    SCOPED_TRACE(picture.name);
    const ByteVector bytes(picture.bytes.begin(), picture.bytes.end());
    const ImageSize expected{picture.width, picture.height};
    EXPECT_EQ(storedImageSize(bytes), expected);
    const std::uint64_t whole = straightDecodeBytes(bytes);
    HeadWeightAnswer weight;
    std::size_t head = 65536;
    for (int asked = 0; asked < 1000; ++asked) {
      headread::MemoryHeadSource prefix(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), std::min(head, bytes.size())), bytes.size());
      weight = weighImageHead(prefix);
      if (weight.kind != HeadWeightAnswer::Kind::needMore) break;
      ASSERT_GT(weight.neededBytes, head);
      head = weight.neededBytes;
    }
    ASSERT_EQ(weight.kind, HeadWeightAnswer::Kind::value) << weight.reason;
    EXPECT_EQ(weight.value.size, expected);
    EXPECT_EQ(weight.value.decodeBytes, whole);
    const Image decoded = decodeImageStraight(bytes);
    EXPECT_EQ((ImageSize{decoded.width, decoded.height}), expected);
  }
  ByteVector noHeader{0xFF, 0xD8, 0xFF};
  noHeader.resize(std::size_t{20} << 20);
  try {
    storedImageSize(noHeader);
    ADD_FAILURE() << "sized";
  } catch (const ImageDecodeError& error) {
    EXPECT_EQ(error.kind(), ImageDecodeError::Kind::unreadable);
    EXPECT_EQ(error.reason, "no image header was found in the 16 MiB read of it");
    EXPECT_STREQ(error.what(), "The image is not one the app reads: no image header was found in the 16 MiB read of it.");
  }
}

TEST(DecodeOriented, AppliesEveryOrientation) {
  const int w = 4, h = 3;
  ByteVector png = testing::encoded(testing::coordinateImage(w, h), ".png");
  for (int orientation = 1; orientation <= 8; ++orientation) {
    Image image = decodeImageOriented(testing::withPngOrientation(png, orientation));
    ASSERT_EQ(image.channels, 3);
    bool turned = orientation >= 5;
    ASSERT_EQ(image.width, turned ? h : w) << orientation;
    ASSERT_EQ(image.height, turned ? w : h) << orientation;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        auto [sx, sy] = storedSource(orientation, x, y, w, h);
        const std::uint8_t* p = image.pixel(x, y);  // R = 7, G = y, B = x of the stored pixel
        EXPECT_EQ(p[2], sx) << orientation << " at " << x << "," << y;
        EXPECT_EQ(p[1], sy) << orientation << " at " << x << "," << y;
      }
    }
  }
}

TEST(DecodeOriented, JpegTagTurnsThePictureAndGreyStaysGrey) {
  ByteVector tagged = testing::withJpegOrientation(
      testing::encoded(testing::coordinateImage(40, 30), ".jpg"), 6, true);
  Image turned = decodeImageOriented(tagged);
  EXPECT_EQ(turned.width, 30);
  EXPECT_EQ(turned.height, 40);

  cv::Mat grey(5, 7, CV_8UC1, cv::Scalar(200));
  Image mask = decodeImageOriented(testing::encoded(grey, ".png"));
  EXPECT_EQ(mask.channels, 1);
  EXPECT_EQ(mask.pixel(6, 4)[0], 200);
}

TEST(DecodeOriented, HeifAppliesItsRotationOnlyWhenOriented) {
  // Stored 64x48 with a quarter turn in its 'irot' box (made for the records tests, see
  // app/platform/image/testdata/README.md).
  std::filesystem::path heic =
      std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata/irot_stored_64x48.heic";
  Image oriented = decodeImageOriented(heic);
  EXPECT_EQ(oriented.width, 48);
  EXPECT_EQ(oriented.height, 64);
  Image straight = decodeImageStraight(heic);
  EXPECT_EQ(straight.width, 64);
  EXPECT_EQ(straight.height, 48);
  EXPECT_EQ(straight.channels, 4);
}

}  // namespace
}  // namespace nimbrel::image
