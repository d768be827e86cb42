#include "app/platform/image/heif_planes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/test_support.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/image/image_size.h"
#include "app/platform/image/image_test_support.h"

namespace nimbrel::image {
namespace {

// A HEIF file is weighed on its planes' chroma format and depth, as its HEVC configuration lists
// them: the same 64 x 48 picture costs more to decode at 10 bits than at 8, in 4:4:4 than in
// 4:2:0. The stored fixture is 10-bit 4:2:0; the others change its configuration's fields only,
// which libheif reads no further before the decode.
TEST(HeifPlanes, TheDecodeIsWeighedOnTheChromaAndDepthListed) {
  const testing::ByteVector stored =
      testing::readBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata/irot_stored_64x48.heic");
  const std::size_t configuration = std::string(stored.begin(), stored.end()).find("hvcC") + 4;
  ASSERT_LT(configuration + 19, stored.size());
  const auto changed = [&](std::uint8_t chroma, std::uint8_t depth) {
    testing::ByteVector bytes = stored;
    bytes.at(configuration + 16) = static_cast<std::uint8_t>(0xFC | chroma);
    bytes[configuration + 17] = bytes[configuration + 18] = static_cast<std::uint8_t>(0xF8 | (depth - 8));
    return bytes;
  };
  const struct {
    const char* name;
    testing::ByteVector bytes;
    std::uint32_t planeQuarters;
    std::uint64_t bytesPerPixel;
  } cases[] = {
      {"as stored, 10-bit 4:2:0", stored, 12, 12},
      {"8-bit 4:2:0", changed(1, 8), 6, 9},
      {"8-bit grey", changed(0, 8), 4, 8},
      {"8-bit 4:2:2", changed(2, 8), 8, 10},
      {"8-bit 4:4:4", changed(3, 8), 12, 12},
      {"10-bit 4:4:4", changed(3, 10), 24, 18},
      {"12-bit 4:2:0", changed(1, 12), 12, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heifPlaneQuarterBytes(c.bytes), c.planeQuarters) << c.name;
    EXPECT_EQ(straightDecodeBytes(c.bytes), 64u * 48u * c.bytesPerPixel) << c.name;
  }
}

// A file whose configuration is not found where it is listed is counted as the widest a HEIF
// holds, never as a small one.
TEST(HeifPlanes, AFileWithoutItsConfigurationIsCountedAtTheWidest) {
  const testing::ByteVector stored =
      testing::readBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata/irot_stored_64x48.heic");
  const std::string text(stored.begin(), stored.end());
  testing::ByteVector renamed = stored;
  renamed.at(text.find("hvcC") + 3) = 'X';
  testing::ByteVector overlong = stored;
  overlong.at(text.find("ipco") - 4) = 0x7F;  // the properties' box runs past the file's end
  const struct {
    const char* name;
    testing::ByteVector bytes;
  } cases[] = {
      {"no HEVC configuration", renamed},
      {"a box past the end", overlong},
      {"cut before its properties", testing::ByteVector(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(text.find("iprp")))},
      {"no boxes", testing::ByteVector(7, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heifPlaneQuarterBytes(c.bytes), std::nullopt) << c.name;
    EXPECT_EQ(heifDecodeQuarterBytes(c.bytes), 4u * 18) << c.name;
  }
}

// Bytes in memory whose reads the test counts.
struct CountedSource final : headread::HeadSource {
  explicit CountedSource(const testing::ByteVector& bytes)
      : memory(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}
  headread::MemoryHeadSource memory;
  std::uint64_t readBytes = 0;
  std::uint64_t fileBytes() const override { return memory.fileBytes(); }
  std::uint64_t heldBytes() const override { return memory.heldBytes(); }
  std::size_t read(std::uint64_t offset, std::span<char> out) override {
    readBytes += out.size();
    return memory.read(offset, out);
  }
};

// The stored size is the primary item's own 'ispe' among the properties 'ipma' gives it: the
// fixture's primary picture is a 64 x 48 one derived from a 64 x 64 coded item. The walk reads the
// top-level boxes' headers and the meta box alone, so a megabyte of another box before the meta
// box costs its header; a prefix that ends before the meta box does asks for the bytes to its end.
TEST(HeifBoxes, ThePrimaryPictureIsSizedFromTheMetaBoxAlone) {
  const testing::ByteVector stored =
      testing::readBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata/irot_stored_64x48.heic");
  const std::string text(stored.begin(), stored.end());
  const testing::ByteVector codedPrimary = [&] {
    testing::ByteVector bytes = stored;
    bytes.at(text.find("pitm") + 9) = 1;  // the primary item named by its 16-bit identifier
    return bytes;
  }();
  const testing::ByteVector farMeta = testing::heifWithBoxBeforeMeta(stored, std::uint32_t{1} << 20);
  const std::uint64_t metaBytes = 438;
  ASSERT_EQ(text.substr(text.find("meta") - 4, 4), std::string("\0\0\x01\xB6", 4));
  const struct {
    const char* name;
    testing::ByteVector bytes;
    std::uint32_t width, height;
  } cases[] = {
      {"as stored", stored, 64, 48},
      {"the coded item primary", codedPrimary, 64, 64},
      {"a megabyte before the meta box", farMeta, 64, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountedSource source(c.bytes);
    const headread::HeadAnswer<HeifBoxes> answer = readHeifBoxes(source);
    ASSERT_EQ(answer.kind, headread::HeadAnswer<HeifBoxes>::Kind::value);
    EXPECT_EQ(answer.value.width, c.width);
    EXPECT_EQ(answer.value.height, c.height);
    EXPECT_EQ(answer.value.planeQuarterBytes, 12u);
    // 16 bytes for each box header it passes, and the meta box's.
    EXPECT_LE(source.readBytes, 3 * 16 + metaBytes);
  }
  // Fed as far as it asks, it answers from the bytes up to the meta box's end.
  const std::string_view far(reinterpret_cast<const char*>(farMeta.data()), farMeta.size());
  std::uint64_t held = 65536;
  headread::HeadAnswer<HeifBoxes> answer;
  for (int asked = 0; asked < 3; ++asked) {
    headread::MemoryHeadSource head(far.substr(0, held), far.size());
    answer = readHeifBoxes(head);
    if (answer.kind != headread::HeadAnswer<HeifBoxes>::Kind::needMore) break;
    ASSERT_GT(answer.neededBytes, held);
    held = answer.neededBytes;
  }
  ASSERT_EQ(answer.kind, headread::HeadAnswer<HeifBoxes>::Kind::value);
  EXPECT_EQ(answer.value.height, 48u);
  EXPECT_EQ(held, 28 + (std::uint64_t{1} << 20) + metaBytes);
}

// A meta box that runs past the file's end, or none, leaves the picture without a size.
TEST(HeifBoxes, BoxesPastTheEndOrNoMetaAreRefused) {
  const testing::ByteVector stored =
      testing::readBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata/irot_stored_64x48.heic");
  const std::string text(stored.begin(), stored.end());
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    testing::ByteVector bytes = stored;
    bytes.at(at) = value;
    return bytes;
  };
  const testing::ByteVector overlong = changed(text.find("meta") - 3, 0x7F);
  const testing::ByteVector noPrimary = changed(text.find("pitm") + 3, 'X');
  const struct {
    const char* name;
    testing::ByteVector bytes;
  } cases[] = {
      {"a meta box past the end", overlong},
      {"cut inside its meta box", testing::ByteVector(stored.begin(), stored.begin() + 200)},
      {"no primary item", noPrimary},
      {"no meta box", testing::ByteVector(stored.begin(), stored.begin() + 28)},
  };
  for (const auto& c : cases) {
    headread::MemoryHeadSource source(std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(readHeifBoxes(source).kind, headread::HeadAnswer<HeifBoxes>::Kind::refused) << c.name;
  }
}

// A HEIF file is refused for what is wrong with it: cut short in its coded data, which only the
// decode reads ('mdat' after the meta box, whose boxes the size readers never reach), or in its
// boxes, and a meta box that names no primary picture, by every reader of a file or of bytes.
TEST(HeifRefusals, ACutOrBrokenFileIsRefusedForWhatIsWrongWithIt) {
  const testing::ByteVector stored =
      testing::readBytes(std::filesystem::path(NIMBREL_SOURCE_DIR) / "app/platform/image/testdata/irot_stored_64x48.heic");
  const std::string text(stored.begin(), stored.end());
  ASSERT_LT(text.find("meta"), text.find("mdat"));
  testing::ByteVector noPrimary = stored;
  noPrimary.at(text.find("pitm") + 3) = 'X';
  const struct {
    const char* name;
    testing::ByteVector bytes;
    std::string reason;
    bool sized;  // the size readers, which read the meta box alone, take it
  } cases[] = {
      {"cut in its coded data", testing::ByteVector(stored.begin(), stored.end() - 20),
       "it is cut short: its 'mdat' box runs past the end of the file", true},
      {"cut inside its meta box", testing::ByteVector(stored.begin(), stored.begin() + 200), "a box runs past its end",
       false},
      {"no primary item", noPrimary, "it names no primary picture", false},
  };
  EXPECT_EQ(heifCutShortReason(stored), std::nullopt);
  const base::testing::TemporaryFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = folder.path() / "photo.heic";
    testing::writeBytes(file, c.bytes);
    EXPECT_EQ(testing::refusalReason([&] { decodeImageOriented(file); }), c.reason);
    EXPECT_EQ(testing::refusalReason([&] { decodeImageStraight(file); }), c.reason);
    EXPECT_EQ(testing::refusalReason([&] { decodeImageStraight(c.bytes); }), c.reason);
    EXPECT_EQ(testing::refusalReason([&] { readImageSize(file); }), c.sized ? "taken" : c.reason);
  }
}

// A 200-megapixel HEIC fits the decode budget at 8 bits a sample and not at 10: the refusal names
// the depth with the size, and carries it for the texts built on it.
TEST(HeifRefusals, APictureRefusedForItsDepthSaysSo) {
  const testing::ByteVector eightBits = testing::heifDeclaring(16320, 12240, 8);
  const testing::ByteVector tenBits = testing::heifDeclaring(16320, 12240, 10);
  const auto weigh = [](const testing::ByteVector& bytes, std::exception_ptr& error) {
    headread::MemoryHeadSource source(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return weighImageHead(source, {}, &error);
  };
  std::exception_ptr error;
  EXPECT_EQ(weigh(eightBits, error).kind, HeadWeightAnswer::Kind::value);
  ASSERT_EQ(weigh(tenBits, error).kind, HeadWeightAnswer::Kind::refused);
  try {
    std::rethrow_exception(error);
  } catch (const ImageDecodeError& refused) {
    EXPECT_EQ(refused.kind(), ImageDecodeError::Kind::tooLarge);
    EXPECT_EQ(refused.bitsPerSample, 10u);
    EXPECT_NE(std::string(refused.what()).find("16320 x 12240 pixels at 10 bits, which take "), std::string::npos)
        << refused.what();
  }
}

}  // namespace
}  // namespace nimbrel::image
