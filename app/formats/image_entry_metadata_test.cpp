#include "app/formats/image_entry_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/formats/extended_webp_test_support.h"
#include "app/platform/image/solid_webp.h"
#include "platform/head-read/head_answer_test_support.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& to, const std::string& text) { to.insert(to.end(), text.begin(), text.end()); }
void appendBE(Bytes& to, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) to.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A PNG's chunks as a file would hold them (CRCs unchecked by the walk).
Bytes png(const std::vector<std::pair<std::string, std::uint32_t>>& chunks) {
  Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& [type, length] : chunks) {
    appendBE(b, length);
    append(b, type);
    b.insert(b.end(), length + 4, 0);
  }
  return b;
}

Bytes webp(const std::vector<std::pair<std::string, std::uint32_t>>& chunks) {
  return webptest::extendedWebP(2, 2, chunks);
}

std::string_view charsOf(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

headread::testing::TextAnswer metadataBytes(headread::HeadSource& file) {
  return headread::testing::asText(answerImageMetadata(file), [](std::uint64_t bytes) { return std::to_string(bytes); });
}

// What is counted is the metadata before the pixels, each chunk whole with its header; other
// chunks before them, and whatever follows the pixel data, are not metadata counted here. Any
// prefix answers the same or asks for the next chunk header.
TEST(ImageMetadata, CountsMetadataChunksBeforeThePixels) {
  const struct {
    const char* name;
    Bytes file;
    std::uint64_t bytes;
  } cases[] = {
      {"PNG, profile and text before IDAT",
       png({{"IHDR", 13}, {"iCCP", 5000}, {"pHYs", 9}, {"tEXt", 100}, {"IDAT", 50}, {"tEXt", 70}, {"IEND", 0}}),
       (5000 + 12) + (100 + 12)},
      {"PNG without metadata", png({{"IHDR", 13}, {"IDAT", 50}, {"IEND", 0}}), 0},
      {"PNG ending inside its profile", [] {
         Bytes b = png({{"IHDR", 13}, {"iCCP", 5000}, {"IDAT", 50}});
         b.resize(1000);
         return b;
       }(), 0},
      {"WebP, an odd-sized profile", webp({{"ICCP", 2001}}), 8 + 2002},
      {"WebP, profile and EXIF", webp({{"ICCP", 3000}, {"EXIF", 40}}), (8 + 3000) + (8 + 40)},
      {"simple WebP", image::solidLosslessWebP(2, 2, {1, 2, 3, 255}), 0},
      {"not an image", Bytes(100, 'x'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headread::testing::expectPrefixesAnswerAsWhole(charsOf(c.file), metadataBytes, {97, 1000, 2000, 3050}),
              std::to_string(c.bytes));
  }
  // A chunk is counted only once the walk has stepped past it: a head that ends inside the
  // profile asks for the header after it.
  const Bytes file = webp({{"ICCP", 3000}});
  headread::MemoryHeadSource inside(charsOf(file).substr(0, 1000), file.size());
  EXPECT_EQ(headread::testing::text(metadataBytes(inside)), "needs " + std::to_string(12 + 18 + 3008 + 8));
}

// The walk seeks from chunk header to chunk header: a profile of megabytes before the pixels costs
// the headers read, not the profile, and its bound counts those reads as the image header reader
// counts its own, so metadata reaching past the bound's offset is still counted whole.
TEST(ImageMetadata, AWalkReadsTheChunkHeadersNotTheChunks) {
  const struct {
    const char* name;
    std::uint32_t profile;
    std::uint32_t text;
  } cases[] = {
      {"megabytes of metadata", 3 << 20, 1 << 20},
      {"metadata past the bound's offset", static_cast<std::uint32_t>(headread::kMostHeadReadBytes), 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = png({{"IHDR", 13}, {"iCCP", c.profile}, {"tEXt", c.text}, {"IDAT", 50}});
    headread::MemoryHeadSource whole(charsOf(file));
    headread::testing::CountingSource counted(whole);
    EXPECT_EQ(headread::testing::text(metadataBytes(counted)),
              std::to_string(std::uint64_t{c.profile} + 12 + c.text + 12));
    EXPECT_EQ(counted.bytesRead, 12u + 4 * 8);
  }
}

}  // namespace
}  // namespace nimbrel
