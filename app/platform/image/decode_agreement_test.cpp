// Every road into an image decoder in both programs gives the same answer for the same file: the
// header readers the same size or the same refusal, the decoders the same picture size or the same
// refusal. The files: valid forms that decoders often disagree on, and the hostile files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/base/test_support.h"
#include "app/platform/image/hostile_images_test_support.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_size.h"
#include "app/platform/image/image_test_support.h"
#include "orvane/data/image_io.h"
#include "platform/image-decode/image_oddities.h"

namespace nimbrel::image {
namespace {

namespace fs = std::filesystem;

struct Answer {
  bool ok = false;
  std::int64_t width = 0, height = 0;
  friend bool operator==(const Answer&, const Answer&) = default;
};

std::string describe(const Answer& answer) {
  return answer.ok ? std::to_string(answer.width) + " x " + std::to_string(answer.height) : "refused";
}

template <typename Read>
Answer answerOf(Read read) {
  try {
    const auto [width, height] = read();
    return {true, static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
  } catch (const std::exception&) {
    return {};
  }
}

using Road = std::function<Answer(const fs::path&)>;

std::pair<std::int64_t, std::int64_t> sizeOf(const Image& image) { return {image.width, image.height}; }
std::pair<std::int64_t, std::int64_t> sizeOf(const orvane::Image& image) { return {image.width, image.height}; }

const std::vector<std::pair<const char*, Road>>& headerRoads() {
  static const std::vector<std::pair<const char*, Road>> roads = {
      {"app: size of a file",
       [](const fs::path& f) { return answerOf([&] { const ImageSize s = readImageSize(f); return std::pair{s.width, s.height}; }); }},
      {"app: size of a stream",
       [](const fs::path& f) {
         return answerOf([&] {
           std::ifstream stream(f, std::ios::binary);
           const ImageSize s = readImageSize(stream, f);
           return std::pair{s.width, s.height};
         });
       }},
      {"app: stored size of bytes",
       [](const fs::path& f) {
         return answerOf([&] { const ImageSize s = storedImageSize(testing::readBytes(f)); return std::pair{s.width, s.height}; });
       }},
      {"trainer: size of a file",
       [](const fs::path& f) {
         return answerOf([&] { const orvane::ImageSize s = orvane::readImageSize(f); return std::pair{s.width, s.height}; });
       }},
  };
  return roads;
}

const std::vector<std::pair<const char*, Road>>& decodeRoads() {
  static const std::vector<std::pair<const char*, Road>> roads = {
      {"app: straight from a file", [](const fs::path& f) { return answerOf([&] { return sizeOf(decodeImageStraight(f)); }); }},
      {"app: upright from a file", [](const fs::path& f) { return answerOf([&] { return sizeOf(decodeImageOriented(f)); }); }},
      {"app: straight from bytes",
       [](const fs::path& f) { return answerOf([&] { return sizeOf(decodeImageStraight(testing::readBytes(f))); }); }},
      {"app: weighed from its first bytes, then straight (a splat archive's image)",
       [](const fs::path& f) {
         return answerOf([&] {
           const testing::ByteVector bytes = testing::readBytes(f);
           straightDecodeBytes(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 65536)));
           return sizeOf(decodeImageStraight(bytes));
         });
       }},
      {"trainer: training image kept whole",
       [](const fs::path& f) { return answerOf([&] { return sizeOf(orvane::loadImageRgba(f, 65535, 1.0f)); }); }},
      {"trainer: straight image kept whole",
       [](const fs::path& f) { return answerOf([&] { return sizeOf(orvane::loadImageRgbaStraight(f, 65535, 1.0f)); }); }},
  };
  return roads;
}

// The answers of every road, which must all be `expected` when given, else all the first's.
void expectAgreement(const fs::path& file, const std::vector<std::pair<const char*, Road>>& roads,
                     const std::optional<Answer>& expected) {
  const Answer first = roads.front().second(file);
  const Answer wanted = expected.value_or(first);
  for (const auto& [name, road] : roads) {
    const Answer answer = road(file);
    EXPECT_EQ(answer, wanted) << file.filename() << ", " << name << ": " << describe(answer) << ", not "
                              << describe(wanted);
  }
}

TEST(DecodeAgreement, ValidOdditiesDecodeAlikeEverywhere) {
  const base::testing::TemporaryFolder folder;
  const std::vector<imagedecode::testing::Oddity> oddities = imagedecode::testing::imageOddities();
  ASSERT_EQ(oddities.size(), 14u);
  for (const auto& oddity : oddities) {
    const fs::path file = folder.path() / oddity.name;
    testing::writeBytes(file, testing::ByteVector(oddity.bytes.begin(), oddity.bytes.end()));
    const Answer size{true, oddity.width, oddity.height};
    expectAgreement(file, headerRoads(), size);
    expectAgreement(file, decodeRoads(), size);
  }
}

// Both programs take a 16-bit PNG as the 8-bit one its rounding (round(v / 257)) makes: the same
// pixels from every decoder, and the same size from every size reader.
TEST(DecodeAgreement, A16BitPngDecodesAsItsRoundingTo8BitsEverywhere) {
  const base::testing::TemporaryFolder folder;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"grey", imagedecode::testing::widePng(37, 5, 0)},
      {"grey and alpha", imagedecode::testing::widePng(13, 7, 4)},
      {"RGB", imagedecode::testing::widePng(31, 9, 2)},
      {"RGB keyed to a colour", imagedecode::testing::widePng(9, 4, 2, false, true)},
      {"RGBA", imagedecode::testing::widePng(17, 11, 6)},
      {"RGBA, interlaced, odd width", imagedecode::testing::widePng(35, 3, 6, true)},
      {"grey, interlaced", imagedecode::testing::widePng(23, 19, 0, true)},
  };
  for (const auto& c : cases) {
    const fs::path wide = folder.path() / "wide.png", eight = folder.path() / "eight.png";
    testing::writeBytes(wide, testing::ByteVector(c.bytes.begin(), c.bytes.end()));
    cv::Mat rounded;
    cv::imdecode(cv::Mat(1, static_cast<int>(c.bytes.size()), CV_8U, const_cast<char*>(c.bytes.data())),
                 cv::IMREAD_UNCHANGED)
        .convertTo(rounded, CV_8U, 1.0 / 257.0);
    testing::writeBytes(eight, testing::encoded(rounded, ".png"));
    expectAgreement(wide, headerRoads(), std::nullopt);

    const Image app = decodeImageStraight(wide), appEight = decodeImageStraight(eight);
    EXPECT_EQ(app.channels, appEight.channels) << c.name;
    EXPECT_EQ(app.width, rounded.cols) << c.name;
    EXPECT_TRUE(app.pixels == appEight.pixels) << c.name << ": the app";
    const Image upright = decodeImageOriented(wide), uprightEight = decodeImageOriented(eight);
    EXPECT_TRUE(upright.pixels == uprightEight.pixels) << c.name << ": the app, upright";
    for (const bool straight : {false, true}) {
      const auto load = straight ? &orvane::loadImageRgbaStraight : &orvane::loadImageRgba;
      const orvane::Image trainer = load(wide, 65535, 1.0f, {}), trainerEight = load(eight, 65535, 1.0f, {});
      EXPECT_EQ(trainer.hasAlpha, trainerEight.hasAlpha) << c.name;
      EXPECT_EQ(trainer.width, static_cast<std::uint32_t>(rounded.cols)) << c.name;
      EXPECT_TRUE(trainer.rgba == trainerEight.rgba) << c.name << ": the trainer, " << (straight ? "straight" : "premultiplied");
    }
  }
}

// The largest photos cameras and editors write are taken by both programs' size readers: a
// 16-bit RGB PNG whose samples compress to 90 % (a file of more than 1 GiB, read where it lies by
// its decode, never held), and progressive JPEGs with full (4:4:4) or halved (4:2:2) chroma, whose
// coefficients are given back before the copy is made. Sparse files: their headers, then nothing.
TEST(DecodeAgreement, The200MegapixelPhotosAreTakenByEverySizeReader) {
  const base::testing::TemporaryFolder folder;
  constexpr std::uint32_t width = 16320, height = 12240;
  const auto chunkStart = [](std::uint64_t length, const char* type) {
    std::string start;
    for (int shift = 24; shift >= 0; shift -= 8) start.push_back(static_cast<char>(length >> shift & 0xFF));
    return start + type;
  };
  constexpr std::uint64_t pngBytes = 1'091'163'242, jpegBytes = 150'000'000;
  const struct {
    const char* name;
    std::string head;
    std::uint64_t fileBytes;
  } photos[] = {
      {"wide.png", imagedecode::testing::pngHeader(width, height, 16, 2, chunkStart(pngBytes - 45 - 12, "IDAT")), pngBytes},
      {"444.jpg", imagedecode::testing::jpegFrame('\xC2', width, height, "\x11\x11\x11", 3), jpegBytes},
      {"422.jpg", imagedecode::testing::jpegFrame('\xC2', width, height, "\x21\x11\x11", 3), jpegBytes},
  };
  const std::vector<std::pair<const char*, Road>> sizeReaders = {headerRoads()[0], headerRoads()[1], headerRoads()[3]};
  for (const auto& photo : photos) {
    const fs::path file = folder.path() / photo.name;
    testing::writeBytes(file, testing::ByteVector(photo.head.begin(), photo.head.end()));
    fs::resize_file(file, photo.fileBytes);
    expectAgreement(file, sizeReaders, Answer{true, width, height});
  }
}

// What a decoder refuses from the header alone every size reader refuses too: a picture over the
// budget (the trainer's bomb, a header whose count passes 64 bits) and an animated WebP.
TEST(DecodeAgreement, PicturesOverTheBudgetAndAnimationsAreRefusedAlikeEverywhere) {
  const base::testing::TemporaryFolder folder;
  const std::string wraps = imagedecode::testing::pngHeader(0x7fffffff, 0x7fffffff, 16, 6);
  const std::string animated = testing::animatedWebp();
  const std::vector<std::pair<fs::path, std::string>> files = {
      {folder.path() / "wraps.png", wraps},
      {folder.path() / "animated.webp", animated},
  };
  for (const auto& [file, bytes] : files) testing::writeBytes(file, testing::ByteVector(bytes.begin(), bytes.end()));
  std::vector<fs::path> refused = {fs::path(NIMBREL_SOURCE_DIR) / "testdata/orvane-fuzz/image/bomb-20000x20000.png"};
  for (const auto& [file, bytes] : files) refused.push_back(file);
  for (const fs::path& file : refused) {
    expectAgreement(file, headerRoads(), Answer{});
    expectAgreement(file, decodeRoads(), Answer{});
  }
}

// The trainer's message for a file it refuses, which ends with the reason ("taken" when it takes it).
template <typename Read>
std::string trainerMessage(Read read) {
  try {
    read();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "taken";
}

// A file both programs refuse for what is wrong with the file itself, not with its header, gets
// one reason from every reader of either: picture data cut short, an empty file, a FIFO or a
// folder named like a photo (neither waited on).
TEST(DecodeAgreement, BothProgramsGiveOneReasonForAFileTheyRefuse) {
  const base::testing::TemporaryFolder folder;
  cv::Mat noise(48, 64, CV_8UC3);
  cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
  const auto cutToHalf = [](testing::ByteVector bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
  };
  testing::writeBytes(folder.path() / "cut.jpg", cutToHalf(testing::encoded(noise, ".jpg")));
  testing::writeBytes(folder.path() / "cut.png", cutToHalf(testing::encoded(noise, ".png")));
  testing::writeBytes(folder.path() / "empty.jpg", {});
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.jpg").c_str(), 0600), 0);
  fs::create_directory(folder.path() / "folder.png");
  const struct {
    const char* name;
    std::string reason;
    bool headerRefuses;  // the size readers refuse it too
  } cases[] = {
      {"cut.jpg", "its image data is damaged or cut short", false},
      {"cut.png", "its image data is damaged or cut short", false},
      {"empty.jpg", "the file is empty", true},
      {"pipe.jpg", "it is a FIFO (a named pipe)", true},
      {"folder.png", "it is a folder", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / c.name;
    base::testing::withinFifoHangGuard(file, [&] {
      EXPECT_EQ(testing::refusalReason([&] { decodeImageStraight(file); }), c.reason);
      EXPECT_EQ(testing::refusalReason([&] { decodeImageOriented(file); }), c.reason);
      for (const bool straight : {false, true}) {
        const std::string trainer = trainerMessage([&] {
          (straight ? orvane::loadImageRgbaStraight : orvane::loadImageRgba)(file, 65535, 1.0f, {});
        });
        EXPECT_TRUE(trainer.ends_with(": " + c.reason)) << trainer;
      }
      if (c.headerRefuses) {
        EXPECT_EQ(testing::refusalReason([&] { readImageSize(file); }), c.reason);
        const std::string trainer = trainerMessage([&] { orvane::readImageSize(file); });
        EXPECT_TRUE(trainer.ends_with(": " + c.reason)) << trainer;
      }
    });
  }
}

TEST(DecodeAgreement, HostileFilesAreRefusedAlikeEverywhere) {
  for (const fs::path& file : testing::hostileImageFiles()) {
    expectAgreement(file, headerRoads(), std::nullopt);
    expectAgreement(file, decodeRoads(), Answer{});
  }
}

}  // namespace
}  // namespace nimbrel::image
