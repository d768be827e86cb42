#include "orvane/data/image_io.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <optional>
#include <string_view>
#include <exception>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "orvane/data/test_support.h"
#include "platform/image-decode/budget_wait_test_support.h"
#include "platform/image-decode/decode_budget.h"
#include "platform/image-decode/decode_peak.h"
#include "platform/image-decode/image_header.h"
#include "platform/image-decode/image_oddities.h"
#include "platform/image-decode/whole_header_test_support.h"

namespace orvane {
namespace {

using orvane::testing::errorOf;
using orvane::testing::TempDir;

// Writes a BGR or BGRA matrix with OpenCV's encoder.
void writeImage(const std::filesystem::path& path, const cv::Mat& pixels) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(cv::imwrite(path.string(), pixels));
}

TEST(ScaledImageSize, SingleSizeRule) {
  struct Case {
    uint32_t w, h, maxRes;
    float scale;
    ImageSize expected;
  };
  const Case cases[] = {
      {4000, 3000, 1920, 1.0f, {1920, 1440}},
      {4000, 3000, 1920, 0.5f, {960, 720}},
      {1000, 800, 1920, 1.0f, {1000, 800}},
      {1000, 800, 1920, 0.25f, {250, 200}},
      // 1920/2127 in single precision times 2127 falls just short of 1920.
      {2127, 1000, 1920, 1.0f, {1919, 902}},
      {1000, 2127, 1920, 1.0f, {902, 1919}},
      {640, 480, 0, 1.0f, {1, 1}},
      {10, 1000, 100, 1.0f, {1, 100}},
      {1920, 1080, 1920, 2.0f, {1920, 1080}},  // never enlarged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaledImageSize(c.w, c.h, c.maxRes, c.scale), c.expected)
        << c.w << "x" << c.h << " max " << c.maxRes << " scale " << c.scale;
  }
}

TEST(LoadImageRgba, JpegIsOpaqueAndScaled) {
  TempDir dir;
  writeImage(dir / "photo.jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 120, 200)));
  const Image full = loadImageRgba(dir / "photo.jpg", 1920, 1.0f);
  EXPECT_EQ(full.width, 64u);
  EXPECT_EQ(full.height, 48u);
  EXPECT_FALSE(full.hasAlpha);
  EXPECT_EQ(full.alphaMode, AlphaMode::transparent);
  ASSERT_EQ(full.rgba.size(), 64u * 48u * 4u);
  EXPECT_NEAR(full.rgba[0], 200, 2);  // red first
  EXPECT_NEAR(full.rgba[2], 40, 2);
  for (size_t i = 3; i < full.rgba.size(); i += 4) ASSERT_EQ(full.rgba[i], 255);

  const Image half = loadImageRgba(dir / "photo.jpg", 32, 1.0f);
  EXPECT_EQ(half.width, 32u);
  EXPECT_EQ(half.height, 24u);
}

TEST(LoadImageRgba, PngAlphaIsKeptAndPremultiplied) {
  TempDir dir;
  writeImage(dir / "cut.png", cv::Mat(8, 8, CV_8UC4, cv::Scalar(50, 100, 200, 128)));
  const Image image = loadImageRgba(dir / "cut.png", 1920, 1.0f);
  EXPECT_TRUE(image.hasAlpha);
  EXPECT_EQ(image.rgba[0], 100);  // (200*128+127)/255
  EXPECT_EQ(image.rgba[1], 50);
  EXPECT_EQ(image.rgba[2], 25);
  EXPECT_EQ(image.rgba[3], 128);
}

// A JPEG whose EXIF block says "rotate 90 degrees": its pixels are used as stored.
TEST(LoadImageRgba, ExifOrientationIsNotApplied) {
  TempDir dir;
  cv::Mat pixels(20, 40, CV_8UC3, cv::Scalar(0, 0, 255));
  pixels(cv::Rect(20, 0, 20, 20)).setTo(cv::Scalar(255, 0, 0));
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", pixels, jpeg));
  const uint8_t exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                          'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,  // TIFF header, IFD at 8
                          0x01, 0x00,                                    // one entry
                          0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00};
  jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif));
  orvane::testing::writeFile(dir / "rotated.jpg", std::string(jpeg.begin(), jpeg.end()));
  // OpenCV's ordinary decode honours the tag, so the file really carries it.
  ASSERT_EQ(cv::imread((dir / "rotated.jpg").string(), cv::IMREAD_COLOR).cols, 20);

  const Image image = loadImageRgba(dir / "rotated.jpg", 1920, 1.0f);
  EXPECT_EQ(image.width, 40u);
  EXPECT_EQ(image.height, 20u);
  EXPECT_GT(image.rgba[0], 200);                 // left half red
  EXPECT_GT(image.rgba[(10 * 40 + 35) * 4 + 2], 200);  // right half blue
  // Decoded reduced (at 1/2) too.
  const Image reduced = loadImageRgba(dir / "rotated.jpg", 10, 1.0f);
  EXPECT_EQ(reduced.width, 10u);
  EXPECT_EQ(reduced.height, 5u);
  EXPECT_GT(reduced.rgba[(2 * 10 + 1) * 4], 200);      // left half red
  EXPECT_GT(reduced.rgba[(2 * 10 + 8) * 4 + 2], 200);  // right half blue
}

// A decode holds, from the process's one budget and while it runs, what it holds at its peak: the
// file's bytes, the decoder's picture and coefficients, and the image the trainer keeps. A JPEG
// larger than it is kept is decoded smaller, and holds its picture at that size only.
TEST(LoadImageRgba, ADecodeHoldsItsPeakFromTheOneBudget) {
  const struct {
    uint32_t side, maxResolution, reduction, kept;
  } cases[] = {{16, 1920, 1, 16}, {64, 8, 8, 8}, {64, 20, 2, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    SCOPED_TRACE(c.maxResolution);
    TempDir dir;
    const std::string scans = imagedecode::testing::jpegOfScans(c.side, c.side, 12);
    orvane::testing::writeFile(dir / "scans.jpg", scans);
    const std::optional<imagedecode::ImageHeader> header = imagedecode::testing::wholeFileHeader(scans);
    ASSERT_TRUE(header);
    imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
    uint64_t held = 0;
    const Image image = loadImageRgba(dir / "scans.jpg", c.maxResolution, 1, [&] {
      held = std::max(held, budget.held());
      return false;
    });
    EXPECT_EQ(image.width, c.kept);
    const uint64_t decoded = (c.side + c.reduction - 1) / c.reduction;
    // The picture resampled to the kept size, in the decoder's channels, when it is decoded larger.
    const uint64_t resampled = decoded == c.kept ? 0 : uint64_t{c.kept} * c.kept * header->channels;
    // The decoder's phase (the file, its coefficients and picture), or, the decoder done and the file
    // given back, the picture beside the trainer's copies: the larger.
    const uint64_t picture = decoded * decoded * header->channels;
    EXPECT_EQ(held, std::max(scans.size() + header->coefficientBytes + picture,
                             picture + uint64_t{c.kept} * c.kept * 4 + resampled));
    EXPECT_EQ(budget.held(), 0u);
  }
}

// A decode that waits for bytes of the budget has read no more of its file than its head: the file
// is read once its decode is reserved, so decodes that wait hold no file outside the count.
TEST(LoadImageRgba, ADecodeThatWaitsForTheBudgetHasReadOnlyItsHead) {
  cv::Mat noise(1024, 1024, CV_8UC3);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
  TempDir dir;
  writeImage(dir / "noise.png", noise);
  const uint64_t fileBytes = std::filesystem::file_size(dir / "noise.png");
  ASSERT_GT(fileBytes, uint64_t{1} << 20);
  uint64_t readWhileWaiting = 0;
  const Image image = imagedecode::testing::runWhileBudgetIsHeld<Image>(
      imagedecode::processDecodeBudget(), [&] { return loadImageRgba(dir / "noise.png", 4096, 1); },
      [&](pid_t thread) { readWhileWaiting = imagedecode::testing::bytesReadByThread(thread); });
  EXPECT_LE(readWhileWaiting, uint64_t{64} << 10) << "of " << fileBytes << " bytes";
  ASSERT_EQ(image.width, 1024u);
  ASSERT_EQ(image.height, 1024u);
}

// The prefetch's decode and the loop's share the one budget: a decode that does not fit beside
// what another holds waits for it, and ends when the run is cancelled, while it waits or between
// the scans it reads.
TEST(LoadImageRgba, DecodesShareOneBudgetAndEndWhenTheRunIsCancelled) {
  TempDir dir;
  orvane::testing::writeFile(dir / "scans.jpg", imagedecode::testing::jpegOfScans(16, 16, 40));
  imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
  const auto untilOneWaits = [&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (budget.waiting() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the decode never waited";
      std::this_thread::yield();
    }
  };
  imagedecode::DecodeBudget::Reserved other = budget.reserve(budget.capacity() - 1000);
  std::atomic<uint32_t> width{0};
  std::thread waiting([&] { width = loadImageRgba(dir / "scans.jpg", 1920, 1).width; });
  untilOneWaits();
  EXPECT_EQ(width, 0u);
  other.reservation.release();
  waiting.join();
  EXPECT_EQ(width, 16u);

  other = budget.reserve(budget.capacity() - 1000);
  std::atomic<bool> cancelled{false};
  std::atomic<bool> stopped{false};
  std::thread cancelledWhileWaiting([&] {
    try {
      loadImageRgba(dir / "scans.jpg", 1920, 1, [&] { return cancelled.load(); });
    } catch (const DecodeStopped&) {
      stopped = true;
    }
  });
  untilOneWaits();
  cancelled = true;
  cancelledWhileWaiting.join();
  EXPECT_TRUE(stopped);
  other.reservation.release();

  int asked = 0;
  EXPECT_THROW(loadImageRgba(dir / "scans.jpg", 1920, 1, [&] { return ++asked == 5; }), DecodeStopped);
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(LoadImageRgba, Failures) {
  TempDir dir;
  const auto missing = dir / "missing.jpg";
  EXPECT_EQ(errorOf([&] { loadImageRgba(missing, 1920, 1); }),
            "Failed to open image " + missing.string());
  orvane::testing::writeFile(dir / "notes.jpg", "this is not an image");
  EXPECT_EQ(errorOf([&] { loadImageRgba(dir / "notes.jpg", 1920, 1); }),
            "Failed to decode image " + (dir / "notes.jpg").string() + ": it is not a JPEG, PNG or WebP file");
}

// A refused picture is refused with the reason the app gives, by the size reader and the decode
// alike: the header reader's, or what the codec found.
TEST(LoadImageRgba, ARefusalSaysWhy) {
  TempDir dir;
  const std::string png = imagedecode::testing::narrowPng(40, 30, 8, 2);
  const struct {
    const char* file;
    std::string bytes;
    std::string sizeError, decodeError;  // after "Failed to decode image PATH: "; "" when taken
  } cases[] = {
      {"text.png", "not a picture at all", "it is not a JPEG, PNG or WebP file", "it is not a JPEG, PNG or WebP file"},
      {"no-frame.jpg", std::string("\xFF\xD8\xFF\xD9", 4), "the JPEG ends without a frame header", "the JPEG ends without a frame header"},
      {"cut.png", png.substr(0, png.size() - 30), "", "its image data is damaged or cut short"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path = dir / c.file;
    orvane::testing::writeFile(path, c.bytes);
    const std::string opening = "Failed to decode image " + path.string() + ": ";
    EXPECT_EQ(errorOf([&] { readImageSize(path); }), c.sizeError.empty() ? "" : opening + c.sizeError) << c.file;
    EXPECT_EQ(errorOf([&] { loadImageRgba(path, 1920, 1); }), opening + c.decodeError) << c.file;
  }
}

// A PNG is read where it lies, as libpng asks for its bytes: its decode counts and holds its rows,
// never its file. With less of the budget free than this file's bytes, it is decoded at once.
TEST(LoadImageRgba, APngsDecodeCountsNoByteOfItsFile) {
  TempDir dir;
  const std::filesystem::path path = dir / "long.png";
  orvane::testing::writeFile(path, imagedecode::testing::withChunk(imagedecode::testing::narrowPng(16, 8, 8, 6), "prVt",
                                                                   std::string(std::size_t{1} << 20, '\1')));
  imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
  imagedecode::DecodeBudget::Reserved others = budget.reserve(budget.capacity() - (std::size_t{256} << 10));
  ASSERT_EQ(others.refusal, imagedecode::DecodeBudget::Refusal::none);
  // On a thread of its own, since a thread that holds bytes of the budget is never kept waiting; a
  // decode seen waiting is stopped.
  std::atomic<bool> waited{false};
  Image image;
  std::future<std::string> error = std::async(std::launch::async, [&] {
    return errorOf([&] { image = loadImageRgba(path, 1920, 1, [&] { return waited.load(); }); });
  });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (error.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < bound) {
    if (budget.waiting() > 0) waited = true;
  }
  EXPECT_FALSE(waited);
  EXPECT_EQ(error.get(), "");
  EXPECT_EQ(image.width, 16u);
  others.reservation.release();
  EXPECT_EQ(budget.held(), 0u);
}

// The most a header's walk reads of a file whose header lies far into it: a few bytes where each
// jump past a segment or chunk lands.
constexpr uint64_t kWalkBytes = uint64_t{64} << 10;

// A picture whose header lies far into its file (after 17 MiB of metadata, a progressive JPEG's
// first scan or a PNG's transparency chunk past its first 64 KiB) is weighed on the header its walk
// finds there, its file's bytes reserved with its decode before they are read, and then read once:
// the file's bytes and its walk's, never a head read again. A decode that waits for the budget has
// read its walk only. The weight held while it decodes is the one the whole file gives (a
// progressive JPEG held whole as coefficients, a late transparency chunk as a fourth channel).
TEST(LoadImageRgba, AFarHeaderCostsItsWalkAndTheFileIsReadOnce) {
  TempDir dir;
  imagedecode::DecodeBudget& budget = imagedecode::processDecodeBudget();
  for (const imagedecode::testing::Oddity& picture : imagedecode::testing::longHeadedPictures()) {
    SCOPED_TRACE(picture.name);
    const std::filesystem::path path = dir / picture.name;
    orvane::testing::writeFile(path, picture.bytes);
    const uint64_t fileBytes = picture.bytes.size();
    const std::optional<imagedecode::ImageHeader> header = imagedecode::testing::wholeFileHeader(picture.bytes);
    ASSERT_TRUE(header);
    // Kept at its stored size: the decoder's picture and the RGBA image beside it.
    const uint64_t weight = imagedecode::roadPeakBytes(*header, 1, imagedecode::heldFileBytes(*header, fileBytes),
                                                       uint64_t{picture.width} * picture.height * 4);
    // A codec's first decode in the process reads the system's files it sets itself up from.
    EXPECT_EQ(loadImageRgbaStraight(path, 65535, 1).width, picture.width);
    uint64_t held = 0;
    const uint64_t before = imagedecode::testing::bytesReadByThisThread();
    loadImageRgbaStraight(path, 65535, 1, [&] {
      held = std::max(held, budget.held());
      return false;
    });
    const uint64_t read = imagedecode::testing::bytesReadByThisThread() - before;
    EXPECT_GE(read, fileBytes);
    EXPECT_LE(read, fileBytes + kWalkBytes);
    // libwebp decodes in one call and asks no stop.
    if (header->format != imagedecode::ImageFormat::webp) {
      EXPECT_EQ(held, weight);
    }
    uint64_t readWhileWaiting = 0;
    imagedecode::testing::runWhileBudgetIsHeld<Image>(
        budget, [&] { return loadImageRgbaStraight(path, 65535, 1); },
        [&](pid_t thread) { readWhileWaiting = imagedecode::testing::bytesReadByThread(thread); });
    EXPECT_LE(readWhileWaiting, kWalkBytes);
  }
}

// The size is read from the few bytes the header reader asks for, wherever the header lies: after
// 17 MiB of metadata, past a first chunk of a megabyte (a lossless WebP's is its bitstream); the
// decode takes the same files at the same size.
TEST(ReadImageSize, HeadersPastTheFirstBytesAreFound) {
  TempDir dir;
  for (const imagedecode::testing::Oddity& picture : imagedecode::testing::longHeadedPictures()) {
    const std::filesystem::path path = dir / picture.name;
    orvane::testing::writeFile(path, picture.bytes);
    EXPECT_EQ(readImageSize(path), (ImageSize{picture.width, picture.height})) << picture.name;
    const Image image = loadImageRgbaStraight(path, 65535, 1);
    EXPECT_EQ((ImageSize{image.width, image.height}), (ImageSize{picture.width, picture.height})) << picture.name;
  }
}

// An image is read as every file of a dataset is: refused when it is no regular file (for what it
// is), when it is empty and when it ends before the size it had at the open; a file the decode holds whole, refused when its bytes
// alone are more than the budget, naming them.
TEST(LoadImageRgba, ReadAsEveryDatasetFileIs) {
  TempDir dir;
  // A kernel file whose size says 4096 bytes and which holds a few: to its reader it is a file cut
  // short between the open and the read, as by a copy that failed while the trainer read it.
  const std::filesystem::path shrinking = "/sys/devices/system/cpu/online";
  ASSERT_TRUE(std::filesystem::is_regular_file(shrinking)) << shrinking << " is needed";
  const size_t held = orvane::testing::readFile(shrinking).size();
  const uintmax_t declared = std::filesystem::file_size(shrinking);
  ASSERT_LT(held, declared);
  std::filesystem::create_symlink(shrinking, dir / "cut.png");
  orvane::testing::writeFile(dir / "huge.jpg", imagedecode::testing::baselineJpeg(8, 8));
  ASSERT_EQ(::truncate((dir / "huge.jpg").c_str(), (off_t{2} << 30) + 1), 0);  // sparse: costs no disk
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.png");
  orvane::testing::writeFile(dir / "empty.png", "");
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"cut.png", "Image PATH was cut short while it was read (" + std::to_string(held) + " of " +
                      std::to_string(declared) + " bytes)"},
      {"huge.jpg", "Image PATH is 2147483649 bytes, more than the 2 GiB the trainer decodes an image in"},
      // Named for what each is, in the app's words for the same file.
      {"pipe.png", "Image PATH is not a regular file: it is a FIFO (a named pipe)"},
      {"folder.png", "Image PATH is not a regular file: it is a folder"},
      {"empty.png", "Failed to decode image PATH: the file is empty"},
      {"missing.png", "Failed to open image PATH"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path = dir / c.file;
    std::string expected = c.message;
    expected.replace(expected.find("PATH"), 4, path.string());
    EXPECT_EQ(errorOf([&] { loadImageRgba(path, 1920, 1); }), expected) << c.file;
    EXPECT_EQ(errorOf([&] { readImageSize(path); }), expected) << c.file;
  }
}

// A photograph's worth of detail: noise, so that the JPEG's data runs to kilobytes.
std::vector<uint8_t> noisyJpeg(bool progressive) {
  cv::Mat pixels(48, 64, CV_8UC3);
  cv::RNG(7).fill(pixels, cv::RNG::UNIFORM, 0, 256);
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(cv::imencode(".jpg", pixels, bytes, {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_PROGRESSIVE, progressive}));
  return bytes;
}

size_t markerAt(const std::vector<uint8_t>& bytes, uint8_t marker) {
  for (size_t i = 2; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == marker) return i;
  }
  ADD_FAILURE() << "no marker " << int(marker);
  return 0;
}

// The decoder warns and goes on (grey where the data ended) where a JPEG's data is cut short or its
// codes cannot be read: the trainer takes no such picture, whole or reduced. Stray bytes between
// segments, which cameras write, leave the picture whole; the frame header after them is the one
// the budget weighs.
TEST(LoadImageRgba, JpegDataDamagedOrCutShortIsNoPicture) {
  TempDir dir;
  const std::vector<uint8_t> baseline = noisyJpeg(false);
  const std::vector<uint8_t> progressive = noisyJpeg(true);
  const size_t frame = markerAt(baseline, 0xC0);
  const size_t scan = markerAt(baseline, 0xDA);
  ASSERT_GT(baseline.size() - scan, 2000u);

  std::vector<uint8_t> strayBeforeFrame = baseline;
  strayBeforeFrame.insert(strayBeforeFrame.begin() + frame, {0xFF, 0x00, 0x13});
  std::vector<uint8_t> strayBeforeEnd = baseline;
  strayBeforeEnd.insert(strayBeforeEnd.end() - 2, {0x00, 0x00});
  std::vector<uint8_t> unreadableCodes = baseline;  // a run of one bits no Huffman code has
  for (size_t i = scan + 1000; i < scan + 1032; i += 2) unreadableCodes[i] = 0xFF, unreadableCodes[i + 1] = 0x00;
  std::vector<uint8_t> declaresMore = strayBeforeFrame;  // its frame of 30000 x 30000
  for (const size_t side : {frame + 3 + 5, frame + 3 + 7}) declaresMore[side] = 0x75, declaresMore[side + 1] = 0x30;
  const auto prefix = [](const std::vector<uint8_t>& bytes, size_t size) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  };
  const std::string refused = "Failed to decode image PATH: its image data is damaged or cut short";
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string outcome;  // "" when it decodes as the undamaged file does
  } cases[] = {
      {"cut short in its data", prefix(baseline, scan + (baseline.size() - scan) / 2), refused},
      {"progressive, cut short", prefix(progressive, progressive.size() * 3 / 4), refused},
      {"without its end marker", prefix(baseline, baseline.size() - 2), refused},
      {"unreadable codes", unreadableCodes, refused},
      {"stray bytes before the frame header", strayBeforeFrame, ""},
      {"stray bytes before the end marker", strayBeforeEnd, ""},
      {"stray bytes before a frame header of 30000 x 30000", declaresMore,
       "Image PATH declares 30000 x 30000 pixels of 3 channels at 8 bits, which take NEEDED to decode, "
       "more than the 2 GiB the trainer decodes an image in"},
  };
  orvane::testing::writeFile(dir / "whole.jpg", std::string(baseline.begin(), baseline.end()));
  for (const auto& c : cases) {
    const std::filesystem::path path = dir / "damaged.jpg";
    orvane::testing::writeFile(path, std::string(c.bytes.begin(), c.bytes.end()));
    // The decoder's BGR picture and a copy of it at its stored size (the count both programs refuse
    // a picture by), whatever size it is kept at.
    for (const auto& kept : {std::pair{1920u, "5.03 GiB"}, std::pair{16u, "5.03 GiB"}}) {
      const uint32_t maxResolution = kept.first;
      const char* const needed = kept.second;
      std::string expected = c.outcome;
      if (const size_t at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path.string());
      if (const size_t at = expected.find("NEEDED"); at != std::string::npos) expected.replace(at, 6, needed);
      Image image;
      EXPECT_EQ(errorOf([&] { image = loadImageRgba(path, maxResolution, 1); }), expected)
          << c.name << ", at most " << maxResolution;
      if (expected.empty()) {
        EXPECT_EQ(image.rgba, loadImageRgba(dir / "whole.jpg", maxResolution, 1).rgba) << c.name;
      }
    }
  }
}

// Large pictures that compress to little: one flat colour.
void writeFlatImage(const std::filesystem::path& path, int width, int height) {
  writeImage(path, cv::Mat(height, width, CV_8UC3, cv::Scalar(40, 120, 200)));
}

TEST(LoadImageRgba, LargePicturesArriveAtTheKeptSize) {
  TempDir dir;
  writeFlatImage(dir / "big.jpg", 4000, 3000);
  writeFlatImage(dir / "odd.jpg", 1001, 999);
  writeFlatImage(dir / "big.png", 4000, 3000);
  const struct {
    const char* file;
    uint32_t maxResolution;
    float scale;
    ImageSize expected;
  } cases[] = {
      {"big.jpg", 500, 1.0f, {500, 375}},     // decoded at 1/8
      {"big.jpg", 1000, 0.5f, {500, 375}},    // 1/8: the scale counts too
      {"big.jpg", 1800, 1.0f, {1800, 1350}},  // 1/2
      {"big.jpg", 4000, 1.0f, {4000, 3000}},  // whole
      {"odd.jpg", 250, 1.0f, {250, 249}},     // 1/4 gives 251 x 250, still enough
      {"big.png", 500, 1.0f, {500, 375}},     // no reduced decode: decoded whole, then resized
  };
  for (const auto& c : cases) {
    const Image image = loadImageRgba(dir / c.file, c.maxResolution, c.scale);
    EXPECT_EQ((ImageSize{image.width, image.height}), c.expected) << c.file << " " << c.maxResolution;
    ASSERT_EQ(image.rgba.size(), size_t{4} * image.width * image.height) << c.file;
    EXPECT_FALSE(image.hasAlpha) << c.file;
    const size_t middle = 4 * (size_t{image.height / 2} * image.width + image.width / 2);
    EXPECT_NEAR(image.rgba[middle], 200, 3) << c.file;  // red first
    EXPECT_NEAR(image.rgba[middle + 1], 120, 3) << c.file;
    EXPECT_NEAR(image.rgba[middle + 2], 40, 3) << c.file;
    EXPECT_EQ(image.rgba[middle + 3], 255) << c.file;
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef ORVANE_ADDRESS_SANITIZER
// In a child process with `spare` bytes of address space beyond what it holds: the decode's size,
// or its error, on standard error; exit status 0 for a picture, 1 for an error.
void decodeWithin(const std::filesystem::path& file, uint32_t maxResolution, uint64_t spare) {
  cv::setNumThreads(1);  // OpenCV's workers would take their stacks out of the spare room
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  const uint64_t held = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{held + spare, held + spare};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  int status = 0;
  try {
    const Image image = loadImageRgba(file, maxResolution, 1.0f);
    std::fprintf(stderr, "decoded %u x %u\n", image.width, image.height);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(file.parent_path(), ignored);
  std::_Exit(status);
}
#endif

// A picture within the pixel budget can still be more than the memory at hand: a JPEG is decoded
// reduced, so it fits in a fraction of what its full size takes; a PNG cannot be, and its failure
// names the file and its size.
TEST(LoadImageRgba, LargePicturesWithinLittleMemory) {
#ifdef ORVANE_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit an address-space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  writeFlatImage(dir / "big.jpg", 4000, 3000);  // 36 MB decoded whole, 0.6 MB at 1/8
  writeFlatImage(dir / "big.png", 4000, 3000);
  const uint64_t spare = uint64_t{20} << 20;
  EXPECT_EXIT(decodeWithin(dir / "big.jpg", 500, spare), ::testing::ExitedWithCode(0), "decoded 500 x 375");
  // The child makes its own folder: only the file's name is known here.
  EXPECT_EXIT(decodeWithin(dir / "big.png", 500, spare), ::testing::ExitedWithCode(1),
              "Not enough memory to decode image /.*/big\\.png \\(4000 x 3000 pixels, " +
                  std::to_string(std::filesystem::file_size(dir / "big.png")) + " bytes\\)");
#endif
}

TEST(ApplyMask, GreyMaskOfOtherAspectIsStretchedAndGivesRed) {
  TempDir dir;
  writeImage(dir / "photo.jpg", cv::Mat(30, 40, CV_8UC3, cv::Scalar(10, 20, 30)));
  cv::Mat mask(20, 20, CV_8UC1, cv::Scalar(0));
  mask(cv::Rect(10, 0, 10, 20)).setTo(cv::Scalar(255));  // right half kept
  writeImage(dir / "mask.png", mask);
  Image image = loadImageRgba(dir / "photo.jpg", 1920, 1);
  const std::vector<uint8_t> colours = image.rgba;
  applyMask(image, dir / "mask.png");
  EXPECT_TRUE(image.hasAlpha);
  EXPECT_EQ(image.width, 40u);
  EXPECT_EQ(image.rgba[(15 * 40 + 2) * 4 + 3], 0);
  EXPECT_EQ(image.rgba[(15 * 40 + 37) * 4 + 3], 255);
  for (size_t i = 0; i < colours.size(); ++i) {
    if (i % 4 != 3) {
      ASSERT_EQ(image.rgba[i], colours[i]);
    }
  }
}

TEST(ApplyMask, MaskWithAlphaGivesItsAlpha) {
  TempDir dir;
  writeImage(dir / "photo.jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(10, 20, 30)));
  writeImage(dir / "mask.png", cv::Mat(16, 16, CV_8UC4, cv::Scalar(0, 0, 9, 200)));
  Image image = loadImageRgba(dir / "photo.jpg", 1920, 1);
  applyMask(image, dir / "mask.png");
  EXPECT_EQ(image.rgba[3], 200);
}

TEST(PremultiplyAlpha, RoundsToNearest) {
  struct Case {
    uint8_t colour, alpha, expected;
  };
  for (const Case& c : {Case{255, 128, 128}, Case{255, 0, 0}, Case{200, 128, 100},
                        Case{1, 128, 1}, Case{255, 255, 255}}) {
    Image image{1, 1, true, AlphaMode::transparent, {c.colour, c.colour, c.colour, c.alpha}};
    premultiplyAlpha(image);
    EXPECT_EQ(image.rgba[0], c.expected) << int(c.colour) << " x " << int(c.alpha);
    EXPECT_EQ(image.rgba[3], c.alpha);
  }
  Image opaque{1, 1, false, AlphaMode::transparent, {255, 255, 255, 128}};
  premultiplyAlpha(opaque);
  EXPECT_EQ(opaque.rgba[0], 255);
}

// Colours of an image with its own alpha are multiplied once, by the alpha the image ends with.
TEST(LoadImageRef, PremultipliesOnceByFinalAlpha) {
  TempDir dir;
  writeImage(dir / "cut.png", cv::Mat(8, 8, CV_8UC4, cv::Scalar(200, 200, 200, 128)));
  writeImage(dir / "full.png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(255)));
  struct Case {
    AlphaMode mode;
    bool withMask;
    uint8_t colour, alpha;
  };
  const Case cases[] = {
      {AlphaMode::transparent, false, 100, 128},
      {AlphaMode::transparent, true, 200, 255},
      {AlphaMode::masked, false, 100, 128},
  };
  for (const Case& c : cases) {
    LoadImageRef ref;
    ref.image = dir / "cut.png";
    if (c.withMask) ref.mask = dir / "full.png";
    ref.alphaMode = c.mode;
    const Image image = loadImage(ref);
    EXPECT_EQ(image.alphaMode, c.mode);
    EXPECT_EQ(image.rgba[0], c.colour) << "mode " << int(c.mode) << " mask " << c.withMask;
    EXPECT_EQ(image.rgba[3], c.alpha);
  }
}

TEST(LoadImageRef, MaskedJpegInTransparentModeIsPremultipliedByMask) {
  TempDir dir;
  writeImage(dir / "photo.png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 255)));
  writeImage(dir / "mask.png", cv::Mat(4, 4, CV_8UC1, cv::Scalar(128)));
  LoadImageRef ref;
  ref.image = dir / "photo.png";
  ref.mask = dir / "mask.png";
  ref.alphaMode = AlphaMode::transparent;
  ref.scale = 0.5f;
  const Image image = loadImage(ref);
  EXPECT_EQ(image.width, 4u);
  EXPECT_TRUE(image.hasAlpha);
  EXPECT_EQ(image.rgba[0], 128);
  EXPECT_EQ(image.rgba[3], 128);
}

TEST(PackedRgba, LittleEndianWords) {
  Image image{2, 1, true, AlphaMode::masked, {1, 2, 3, 4, 255, 0, 0, 128}};
  EXPECT_EQ(packedRgba(image), (std::vector<uint32_t>{0x04030201u, 0x800000FFu}));
  EXPECT_TRUE(packedRgba(Image{}).empty());
}

TEST(SavePngRgba, CreatesFoldersAndStoresStraightColours) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "render.png";
  // Premultiplied: opaque orange, then red 100 at half alpha (straight ~199).
  const std::vector<uint32_t> pixels = {0xFF0080FFu, 0x80000064u};
  savePngRgba(path, 2, 1, pixels);
  const cv::Mat stored = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(stored.channels(), 4);
  EXPECT_EQ(stored.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 128, 255, 255));
  EXPECT_EQ(stored.at<cv::Vec4b>(0, 1), cv::Vec4b(0, 0, 199, 128));
  // Read back through the decoder, the colours are premultiplied again.
  const Image back = loadImageRgba(path, 1920, 1);
  EXPECT_EQ(packedRgba(back)[0], 0xFF0080FFu);
  EXPECT_EQ(back.rgba[4], 100);

  savePngRgba(path, 1, 1, {0xFF000000u});  // replaces the file
  EXPECT_EQ(loadImageRgba(path, 1920, 1).width, 1u);
}

TEST(SavePngRgba, UnwritableTargetFails) {
  TempDir dir;
  std::filesystem::create_directories(dir / "taken.png");
  EXPECT_EQ(errorOf([&] { savePngRgba(dir / "taken.png", 1, 1, {0}); }),
            "Failed to create PNG destination " + (dir / "taken.png").string());
}

}  // namespace
}  // namespace orvane
