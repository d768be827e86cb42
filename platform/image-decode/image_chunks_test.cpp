#include "platform/image-decode/image_chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

namespace imagedecode {
namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A PNG chunk of `length` bytes of 'p' and its checksum; `declared` overrides the length field.
std::string png(const std::string& type, std::uint32_t length, std::int64_t declared = -1) {
  return be32(declared < 0 ? length : static_cast<std::uint32_t>(declared)) + type + std::string(length, 'p') + "crc!";
}
// A WebP chunk of `length` bytes of 'p', padded to an even count.
std::string webp(const std::string& type, std::uint32_t length, std::int64_t declared = -1) {
  return type + le32(declared < 0 ? length : static_cast<std::uint32_t>(declared)) + std::string(length, 'p') +
         std::string(length & 1, '\0');
}

const std::string kPNG("\x89PNG\r\n\x1a\n", 8);
const std::string kRIFF = std::string("RIFF") + le32(0) + "WEBP";

// The file as the walks read it, counting the bytes they ask for.
struct Counted {
  std::string_view bytes;
  std::uint64_t asked = 0;
  std::uint64_t size() const { return bytes.size(); }
  std::string_view at(std::uint64_t offset, std::uint64_t count) {
    asked += count;
    return bytes.substr(offset, count);
  }
};

// What a walk meets from its start: each chunk as its type and data size ("iCCP:20 "), then how it
// stopped, and where a chunk's data are not where its header says, that.
std::string walked(const std::string& file, bool isPNG) {
  Counted bytes{file};
  std::uint64_t pos = isPNG ? 8 : 12;
  std::string seen;
  for (;;) {
    const ChunkStep step = isPNG ? nextPngChunk(bytes, pos) : nextWebpChunk(bytes, pos);
    const std::string type(step.type.data(), step.type.size());
    switch (step.kind) {
      case ChunkStep::Kind::chunk:
        seen += type + ":" + std::to_string(step.payloadBytes) + " ";
        if (file.compare(step.payload, step.payloadBytes, std::string(step.payloadBytes, 'p')) != 0) {
          return seen + "data misplaced";
        }
        break;
      case ChunkStep::Kind::runsPast: return seen + "runs past at " + type;
      case ChunkStep::Kind::fileEnds: return seen + "ends";
    }
  }
}

// Chunks are met one after another, before and after the pixel data, where their headers place
// them; the walk ends where the file ends before a header, and at a chunk whose data (or a PNG
// chunk's checksum) run past the end, however large the length it declares.
TEST(ImageChunks, ChunksAreMetWhereTheirHeadersPlaceThem) {
  const struct {
    const char* name;
    bool isPNG;
    std::string bytes;
    std::string walked;
  } cases[] = {
      {"PNG chunks before and after the pixels", true,
       kPNG + png("IHDR", 13) + png("iCCP", 20) + png("IDAT", 5) + png("tEXt", 3) + png("IEND", 0),
       "IHDR:13 iCCP:20 IDAT:5 tEXt:3 IEND:0 ends"},
      {"a PNG header cut off", true, kPNG + png("IHDR", 13) + std::string(3, '\0'), "IHDR:13 ends"},
      {"a PNG chunk's data cut off", true, kPNG + png("IHDR", 13) + png("iCCP", 100).substr(0, 50), "IHDR:13 runs past at iCCP"},
      {"a PNG chunk's checksum cut off", true, kPNG + png("IHDR", 13) + png("eXIf", 6).substr(0, 16),
       "IHDR:13 runs past at eXIf"},
      {"a PNG length of 4 GiB", true, kPNG + png("IHDR", 13) + png("iCCP", 8, 0xFFFFFFFF) + png("IDAT", 5),
       "IHDR:13 runs past at iCCP"},
      {"WebP chunks before and after the picture", false,
       kRIFF + webp("VP8X", 10) + webp("ICCP", 3) + webp("VP8L", 5) + webp("EXIF", 4) + webp("XMP ", 2),
       "VP8X:10 ICCP:3 VP8L:5 EXIF:4 XMP :2 ends"},
      {"a last WebP chunk without its padding", false, kRIFF + webp("VP8L", 4) + webp("EXIF", 3).substr(0, 11),
       "VP8L:4 EXIF:3 ends"},
      {"a WebP header cut off", false, kRIFF + webp("VP8L", 4) + "EXI", "VP8L:4 ends"},
      {"a WebP chunk's data cut off", false, kRIFF + webp("VP8X", 10) + webp("ICCP", 100).substr(0, 40),
       "VP8X:10 runs past at ICCP"},
      {"a WebP length of 4 GiB", false, kRIFF + webp("ICCP", 8, 0xFFFFFFFE) + webp("VP8L", 5), "runs past at ICCP"},
      {"an odd WebP length of 4 GiB, padded past 32 bits", false, kRIFF + webp("ICCP", 8, 0xFFFFFFFF) + webp("VP8L", 5),
       "runs past at ICCP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walked(c.bytes, c.isPNG), c.walked);
  }
}

// A chunk costs the walk its header, whatever its length: a colour profile of megabytes is stepped
// over, never read.
TEST(ImageChunks, AChunkCostsItsHeader) {
  const std::uint32_t kProfile = 2 << 20;
  const std::string pngFile = kPNG + png("IHDR", 13) + png("iCCP", kProfile) + png("IDAT", 5) + png("IEND", 0);
  const std::string webpFile = kRIFF + webp("VP8X", 10) + webp("ICCP", kProfile) + webp("VP8L", 5);
  for (const auto& [file, isPNG, chunks] : {std::tuple{pngFile, true, 4}, std::tuple{webpFile, false, 3}}) {
    Counted bytes{file};
    std::uint64_t pos = isPNG ? 8 : 12;
    int met = 0;
    while ((isPNG ? nextPngChunk(bytes, pos) : nextWebpChunk(bytes, pos)).kind == ChunkStep::Kind::chunk) ++met;
    EXPECT_EQ(met, chunks);
    EXPECT_EQ(bytes.asked, 8u * chunks);
  }
}

}  // namespace
}  // namespace imagedecode
