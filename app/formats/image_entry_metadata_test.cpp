#include "app/formats/image_entry_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/formats/extended_webp_test_support.h"
#include "app/platform/image/solid_webp.h"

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

// What is counted is the metadata before the pixels, each chunk whole with its header; other
// chunks before them, and whatever follows the pixel data, are not metadata counted here.
TEST(LeadingImageMetadata, CountsMetadataChunksBeforeThePixels) {
  const struct {
    const char* name;
    Bytes file;
    std::uint64_t bytes;
  } cases[] = {
      {"PNG, profile and text before IDAT",
       png({{"IHDR", 13}, {"iCCP", 5000}, {"pHYs", 9}, {"tEXt", 100}, {"IDAT", 50}, {"tEXt", 70}, {"IEND", 0}}),
       (5000 + 12) + (100 + 12)},
      {"PNG without metadata", png({{"IHDR", 13}, {"IDAT", 50}, {"IEND", 0}}), 0},
      {"WebP, an odd-sized profile", webp({{"ICCP", 2001}}), 8 + 2002},
      {"WebP, profile and EXIF", webp({{"ICCP", 3000}, {"EXIF", 40}}), (8 + 3000) + (8 + 40)},
      {"simple WebP", image::solidLosslessWebP(2, 2, {1, 2, 3, 255}), 0},
      {"not an image", Bytes(100, 'x'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LeadingMetadata whole = leadingImageMetadata(c.file);
    EXPECT_EQ(whole.bytes, c.bytes);
    EXPECT_EQ(whole.moreBytes, 0u);
    // From any shorter head the walk counts no more, and asks for the bytes it needs to go on,
    // until the head reaches the pixel data.
    for (std::size_t cut = 0; cut < c.file.size(); cut += 97) {
      const LeadingMetadata part = leadingImageMetadata(std::span(c.file).first(cut));
      EXPECT_LE(part.bytes, c.bytes) << cut;
      if (part.moreBytes != 0) {
        EXPECT_GT(part.moreBytes, cut);
        EXPECT_LE(part.moreBytes, c.file.size());
      }
    }
  }
  // A chunk is counted only once the walk has stepped past it: a head that ends inside the
  // profile asks for the header after it.
  const Bytes file = webp({{"ICCP", 3000}});
  const LeadingMetadata inside = leadingImageMetadata(std::span(file).first(1000));
  EXPECT_EQ(inside.bytes, 0u);
  EXPECT_EQ(inside.moreBytes, 12u + 18u + 3008u + 8u);
}

}  // namespace
}  // namespace nimbrel
