#include "app/platform/image/heif_planes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/platform/image/image_decode.h"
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

}  // namespace
}  // namespace nimbrel::image
