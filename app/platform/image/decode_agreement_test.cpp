// Every road into an image decoder in both programs gives the same answer for the same file: the
// header readers the same size or the same refusal, the decoders the same picture size or the same
// refusal. The files: valid forms that decoders often disagree on, and the hostile files.
#include <gtest/gtest.h>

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

// What a decoder refuses from the header alone every size reader refuses too: a picture over the
// budget (the trainer's bomb, a header whose count passes 64 bits) and an animated WebP.
TEST(DecodeAgreement, PicturesOverTheBudgetAndAnimationsAreRefusedAlikeEverywhere) {
  const base::testing::TemporaryFolder folder;
  const std::string wraps = imagedecode::testing::pngHeader(2'147'438'036, 715'843'087, 16, 6);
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

TEST(DecodeAgreement, HostileFilesAreRefusedAlikeEverywhere) {
  for (const fs::path& file : testing::hostileImageFiles()) {
    expectAgreement(file, headerRoads(), std::nullopt);
    expectAgreement(file, decodeRoads(), Answer{});
  }
}

}  // namespace
}  // namespace nimbrel::image
