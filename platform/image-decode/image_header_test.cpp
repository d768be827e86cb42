#include "platform/image-decode/image_header.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/image-decode/decode_peak.h"
#include "platform/image-decode/image_codecs.h"
#include "platform/image-decode/image_oddities.h"
#include "platform/image-decode/whole_header_test_support.h"

namespace imagedecode {
namespace {

using testing::baselineJpeg;
using testing::jpegFrame;
using testing::pngHeader;

// The budget counts what the decoder holds, not pixels: the same picture size costs more in four
// channels than in three, and a 16-bit PNG no more than an 8-bit one (it is scaled as its rows are
// read); a JPEG that is not decoded in one pass
// holds all its coefficients besides. The probe finds a frame header where the decoder finds it.
TEST(ImageHeader, WhatTheDecoderHolds) {
  const std::string transparency("\0\0\0\x06tRNS\0\0\0\0\0\0\0\0\0\0", 18);
  const std::string text("\0\0\0\x04tEXta=bc\0\0\0\0", 16);
  std::string jpeg("\xFF\xD8\xFF\xE0\0\x04xx\xFF\xC0\0\x11\x08\x4E\x20\x4E\x20\x03", 19);
  jpeg += std::string(12, '\0');
  std::string greyJpeg = jpeg;
  greyJpeg.replace(13, 5, std::string("\x40\0\x40\0\x01", 5));  // 16384 x 16384, one component
  const std::string webp = std::string("RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0\x10\0\0\0\x1F\x4E\0\x1F\x4E\0", 30) +
                           std::string("VP8L\0\0\0\0", 8);
  std::string strayAfterStart = jpegFrame('\xC0', 30000, 30000, "\x22\x11\x11", 3);
  strayAfterStart.insert(2, "\xFF\x00\x00\x07", 4);
  std::string stuffedBeforeFrame = jpegFrame('\xC0', 300, 200, "\x11", 1);
  stuffedBeforeFrame.insert(2, "\xFF\xE5\x00\x02\xFF\x00", 6);
  const struct {
    const char* name;
    std::string bytes;
    std::uint32_t width, height, channels, bits;
    std::uint64_t decoderBytes;
  } cases[] = {
      {"16-bit RGBA", pngHeader(9500, 9500, 16, 6), 9500, 9500, 4, 16, 361'000'000},
      {"8-bit RGB, same size", pngHeader(9500, 9500, 8, 2), 9500, 9500, 3, 8, 270'750'000},
      {"16-bit RGB", pngHeader(10000, 10000, 16, 2, text), 10000, 10000, 3, 16, 300'000'000},
      {"16-bit RGB with transparency", pngHeader(10000, 10000, 16, 2, text + transparency), 10000, 10000, 4, 16,
       400'000'000},
      {"16-bit grey and alpha", pngHeader(9500, 9500, 16, 4), 9500, 9500, 4, 16, 361'000'000},
      {"16-bit grey", pngHeader(16384, 16384, 16, 0), 16384, 16384, 1, 16, 268'435'456},
      {"8-bit RGBA", pngHeader(16384, 16384), 16384, 16384, 4, 8, 1'073'741'824},
      {"8-bit palette", pngHeader(16384, 16385, 8, 3), 16384, 16385, 3, 8, 805'355'520},
      {"colour JPEG", jpeg, 20000, 20000, 3, 8, 1'200'000'000},
      {"grey JPEG", greyJpeg, 16384, 16384, 1, 8, 268'435'456},
      // Lossless: every pixel a word in the codec besides its picture.
      {"WebP with alpha", webp, 20000, 20000, 4, 8, 3'200'000'000},
      {"JPEG frame after stray bytes", strayAfterStart, 30000, 30000, 3, 8, 2'700'000'000},
      {"JPEG frame after an empty segment and a stuffed pair", stuffedBeforeFrame, 300, 200, 1, 8, 60'000},
      // Progressive: 2048 x 2048 blocks of 128 bytes for each component besides the picture.
      {"progressive colour JPEG", jpegFrame('\xC2', 16384, 16384, "\x11\x11\x11", 3), 16384, 16384, 3, 8,
       2'415'919'104},
      {"progressive CMYK JPEG", jpegFrame('\xC2', 16384, 16384, "\x11\x11\x11\x11", 4), 16384, 16384, 4, 8,
       3'221'225'472},
      // 4:2:0, rows of blocks rounded up to the sampling: 500 x 376 luma and 250 x 188 of each chroma.
      {"progressive 4:2:0 photo", jpegFrame('\xC2', 4000, 3000, "\x22\x11\x11", 3), 4000, 3000, 3, 8,
       36'000'000 + 282'000 * 128},
      {"sequential JPEG, one scan per component", jpegFrame('\xC0', 8000, 8000, "\x22\x11\x11", 1), 8000, 8000, 3, 8,
       192'000'000 + 1'500'000 * 128},
      {"sequential JPEG, one scan of all", jpegFrame('\xC0', 16384, 16384, "\x11\x11\x11", 3), 16384, 16384, 3, 8,
       805'306'368},
  };
  for (const auto& c : cases) {
    const std::optional<ImageHeader> header = testing::wholeFileHeader(c.bytes);
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(header->width, c.width) << c.name;
    EXPECT_EQ(header->height, c.height) << c.name;
    EXPECT_EQ(header->channels, c.channels) << c.name;
    EXPECT_EQ(header->bitsPerChannel, c.bits) << c.name;
    EXPECT_EQ(decoderBytes(*header), c.decoderBytes) << c.name;
  }
}

TEST(ImageHeader, NoneForOtherBytesAndBrokenHeaders) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"GIF", "GIF89a"},
      {"PNG header cut short", pngHeader(4, 4).substr(0, 20)},
      {"PNG wider than PNG allows", pngHeader(0x80000000u, 4)},
      {"WebP chunk longer than the file", std::string("RIFF\0\0\0\0WEBPVP8X\xFF\0\0\0\x10\0\0\0\x1F\x4E\0\x1F\x4E\0", 30)},
      {"animated WebP", std::string("RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0\x12\0\0\0\x1F\x4E\0\x1F\x4E\0", 30) +
                            std::string("ANIM\x06\0\0\0\0\0\0\0\0\0", 14)},
      {"extended WebP whose picture chunk is cut off",
       std::string("RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0\x10\0\0\0\x1F\x4E\0\x1F\x4E\0", 30) +
           std::string("ICCP\xFF\0\0\0", 8)},
      {"lossy WebP that is no key frame",
       std::string("RIFF\0\0\0\0WEBPVP8 \x0A\0\0\0\x01\0\0\x9d\x01\x2a\x10\0\x10\0", 30)},
      {"JPEG scan before any frame", std::string("\xFF\xD8\xFF\xDA\0\x08\x01\x01\0\0\x3F\0", 12)},
      {"JPEG frame header too short", std::string("\xFF\xD8\xFF\xC0\0\x05\x08\0\x10\0", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::wholeFileHeader(c.bytes), std::nullopt) << c.name;
  // A chunk whose length runs past the file ends the search for transparency, not the reader.
  EXPECT_EQ(testing::wholeFileHeader(pngHeader(4, 4, 16, 2, std::string("\xFF\xFF\xFF\xF0tEXt", 8)))->channels, 3u);
  EXPECT_EQ(testing::wholeFileHeader(pngHeader(4, 4, 16, 2, "\0\0"))->channels, 3u);
}

// Each codec's working memory is counted beside the picture, by the coding the header names: a
// lossless WebP decodes into a word a pixel first, a lossy one with alpha decodes the alpha plane
// whole; a lossy one without alpha and a PNG hold only the picture.
TEST(ImageHeader, TheCodecsWorkingMemoryIsCounted) {
  const auto extended = [](const std::string& flags, const std::string& chunks) {
    return std::string("RIFF\0\0\0\0WEBPVP8X", 16) + std::string("\x0A\0\0\0", 4) + flags + std::string("\0\0\0", 3) +
           std::string("\xFE\x3F\0\x1B\x3E\0", 6) + chunks;  // 16383 x 15900
  };
  const std::string chunk = std::string("\0\0\0\0", 4);
  // A lossless header of 16383 x 15900 without alpha, in 32 bytes (16 of them past the header).
  const std::string lossless =
      std::string("RIFF\0\0\0\0WEBPVP8L", 16) + std::string("\x0A\0\0\0\x2F\xFE\xFF\x86\x0F\0\0\0\0\0\0\0", 16);
  const std::uint64_t pixels = 16383ull * 15900;
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t decoderBytes;
  } cases[] = {
      {"plain lossless WebP", lossless, pixels * (3 + 4)},
      {"extended lossless WebP with alpha", extended("\x10", "VP8L" + chunk), pixels * (4 + 4)},
      {"extended lossy WebP with alpha", extended("\x10", "ALPH" + chunk + "VP8 " + chunk), pixels * (4 + 1 + 4)},
      {"extended lossy WebP after its ICC profile",
       extended("\x20", "ICCP" + std::string("\x03\0\0\0abc\0", 8) + "VP8 " + chunk), pixels * 3},
      {"PNG", pngHeader(16383, 15900, 8, 2), pixels * 3},
  };
  for (const auto& c : cases) {
    const std::optional<ImageHeader> header = testing::wholeFileHeader(c.bytes);
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(header->width, 16383u) << c.name;
    EXPECT_EQ(header->height, 15900u) << c.name;
    EXPECT_EQ(decoderBytes(*header), c.decoderBytes) << c.name;
  }
}

// The largest photos cameras write are taken at 16 bits too: a 200-megapixel RGBA PNG, with a
// file of 16-bit samples that compress to about a third, decoded with a copy in its channels, is
// within the budget.
TEST(ImageHeader, A200MegapixelWidePngIsWithinTheBudget) {
  for (const char colourType : {'\x00', '\x02', '\x04', '\x06'}) {
    const std::optional<ImageHeader> header = testing::wholeFileHeader(pngHeader(16320, 12240, 16, colourType));
    ASSERT_TRUE(header) << int{colourType};
    EXPECT_EQ(header->bitsPerChannel, 16u);
    const std::uint64_t file = pictureBytes(16320, 12240, 8) / 3;
    EXPECT_LE(storedSizeDecodeBytes(*header, file), kDecodeBudgetBytes) << int{colourType};
  }
}

// Counts saturate rather than wrap: a header's sides multiply past 64 bits, and such a picture is
// too large with its real size, not small.
TEST(ImageHeader, CountsSaturateRatherThanWrap) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::optional<ImageHeader> header = testing::wholeFileHeader(pngHeader(0x7fffffff, 0x7fffffff, 16, 6));
  ASSERT_TRUE(header);
  constexpr std::uint64_t side = 0x7fffffff;
  const struct {
    const char* name;
    std::uint64_t counted, expected;
  } cases[] = {
      {"16-bit RGBA PNG of 2147483647 x 2147483647", decoderBytes(*header), side * side * 4},
      {"decoded with its copy", storedSizeDecodeBytes(*header, 100), most},
      {"sides of 2^32", pictureBytes(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1), most},
      {"pixels times their bytes", pictureBytes(std::uint64_t{1} << 31, std::uint64_t{1} << 31, 8), most},
      {"a sum", addBytes(most - 1, 2), most},
      {"within", pictureBytes(65535, 65535, 16), 65535ull * 65535 * 16},
  };
  for (const auto& c : cases) EXPECT_EQ(c.counted, c.expected) << c.name;
  EXPECT_EQ(overBudgetText(*header, storedSizeDecodeBytes(*header, 100)),
            "2147483647 x 2147483647 pixels of 4 channels at 16 bits, which take more than 16 EiB to decode, more "
            "than the 2 GiB");
  // Just over the budget, the count reads in bytes rather than as the budget itself.
  EXPECT_EQ(overBudgetText(*testing::wholeFileHeader(pngHeader(16384, 16384)), kDecodeBudgetBytes + 1000),
            "16384 x 16384 pixels of 4 channels at 8 bits, which take 2147484648 bytes to decode, more than the 2 GiB");
}

// The budget is weighed on the header alone: its channels must be those of the picture the
// decoder then holds, at a byte each whatever depth the header gives the stored samples, and a JPEG's coefficients are counted exactly when
// the decoder keeps them (the decoder refuses a file whose header the probe read otherwise).
TEST(ImageHeader, ChannelsAndDepthAreWhatTheDecoderHolds) {
  const struct {
    const char* extension;
    int type;
    std::vector<int> parameters;
    bool coefficientsHeld;
  } cases[] = {
      {".png", CV_8UC1, {}, false},  {".png", CV_8UC3, {}, false},  {".png", CV_8UC4, {}, false},
      {".png", CV_16UC1, {}, false}, {".png", CV_16UC3, {}, false}, {".png", CV_16UC4, {}, false},
      {".jpg", CV_8UC1, {}, false},  {".jpg", CV_8UC3, {}, false},
      {".jpg", CV_8UC1, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}, true},
      {".jpg", CV_8UC3, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}, true},
      {".webp", CV_8UC3, {}, false}, {".webp", CV_8UC4, {}, false},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.extension) + " " + cv::typeToString(c.type) +
                              (c.coefficientsHeld ? " progressive" : "");
    // A row that cannot be made fails: a skipped row would pass unseen.
    ASSERT_TRUE(cv::haveImageWriter(c.extension)) << label << ": OpenCV has no writer for it";
    cv::Mat pixels(24, 40, c.type, cv::Scalar(1000, 2000, 3000, 4000));
    std::vector<std::uint8_t> encoded;
    ASSERT_TRUE(cv::imencode(c.extension, pixels, encoded, c.parameters)) << label;
    const std::string bytes(encoded.begin(), encoded.end());
    const std::optional<ImageHeader> header = testing::wholeFileHeader(bytes);
    ASSERT_TRUE(header) << label;
    const DecodedPicture decoded = decodePicture(bytes, *header);
    ASSERT_EQ(decoded.failure, DecodeFailure::none) << label;
    EXPECT_EQ(header->width, 40u) << label;
    EXPECT_EQ(header->height, 24u) << label;
    EXPECT_EQ(header->channels, static_cast<std::uint32_t>(decoded.picture.channels())) << label;
    EXPECT_EQ(header->bitsPerChannel, 8u * CV_ELEM_SIZE1(c.type)) << label;
    EXPECT_EQ(decoded.picture.depth(), CV_8U) << label;
    EXPECT_EQ(header->coefficientBytes > 0, c.coefficientsHeld) << label;
  }
}

// The answer a header reader gives when it is handed the file's first bytes and then, each time it
// asks, as many more as it asks for: the way a reader of a packed file feeds it. `fed` is how many
// bytes it held when it answered.
ImageHeaderAnswer answerAsAsked(const std::string& bytes, std::uint64_t firstBytes, std::uint64_t& fed) {
  fed = std::min<std::uint64_t>(firstBytes, bytes.size());
  for (;;) {
    headread::MemoryHeadSource head(std::string_view(bytes).substr(0, fed), bytes.size());
    const ImageHeaderAnswer answer = answerImageHeader(head);
    if (answer.kind != ImageHeaderAnswer::Kind::needMore) return answer;
    EXPECT_GT(answer.neededBytes, fed);
    if (answer.neededBytes <= fed || answer.neededBytes > bytes.size()) return answer;
    fed = answer.neededBytes;
  }
}

// A prefix answers as the whole file does or asks for more, for pictures whose header lies far
// past the first 64 KiB or whose first chunk outgrows them, and for the decoder's oddities: the
// whole file's answer is the decoder's reading (its size and channels; a progressive JPEG held
// whole), and fed as asked the reader gets there from its first 64 KiB.
TEST(ImageHeader, APrefixAnswersAsTheWholeFileOrAsksForMore) {
  std::vector<testing::Oddity> pictures = testing::longHeadedPictures();
  for (testing::Oddity& oddity : testing::imageOddities()) pictures.push_back(std::move(oddity));
  for (const testing::Oddity& picture : pictures) {
    SCOPED_TRACE(picture.name);
    const std::string& bytes = picture.bytes;
    headread::MemoryHeadSource whole(bytes);
    const ImageHeaderAnswer answer = answerImageHeader(whole);
    ASSERT_EQ(answer.kind, ImageHeaderAnswer::Kind::value) << answer.reason;
    EXPECT_EQ(answer.value.width, picture.width);
    EXPECT_EQ(answer.value.height, picture.height);
    const DecodedPicture decoded = decodePicture(bytes, answer.value);
    ASSERT_EQ(decoded.failure, DecodeFailure::none);
    // CMYK is counted as the decoder's four inks before it turns them into colour.
    EXPECT_GE(answer.value.channels, static_cast<std::uint32_t>(decoded.picture.channels()));
    if (picture.name.ends_with(".png")) {
      EXPECT_EQ(answer.value.channels, static_cast<std::uint32_t>(decoded.picture.channels()));
    }
    if (picture.name.starts_with("progressive")) {
      EXPECT_EQ(answer.value.coding, Coding::jpegWhole);
    }

    for (const std::uint64_t cut : {std::uint64_t{0}, std::uint64_t{12}, std::uint64_t{30}, std::uint64_t{65536},
                                    std::uint64_t{1} << 20, bytes.size() / 2, bytes.size() - 1}) {
      if (cut >= bytes.size()) continue;
      headread::MemoryHeadSource head(std::string_view(bytes).substr(0, cut), bytes.size());
      const ImageHeaderAnswer prefix = answerImageHeader(head);
      if (prefix.kind == ImageHeaderAnswer::Kind::needMore) {
        EXPECT_GT(prefix.neededBytes, cut) << "cut at " << cut;
        EXPECT_LE(prefix.neededBytes, bytes.size()) << "cut at " << cut;
        continue;
      }
      EXPECT_EQ(prefix.kind, ImageHeaderAnswer::Kind::value) << "cut at " << cut << ": " << prefix.reason;
      EXPECT_EQ(prefix.value, answer.value) << "cut at " << cut;
    }
    std::uint64_t fed = 0;
    const ImageHeaderAnswer asked = answerAsAsked(bytes, 65536, fed);
    ASSERT_EQ(asked.kind, ImageHeaderAnswer::Kind::value) << asked.reason;
    EXPECT_EQ(asked.value, answer.value);
  }
}

// The reader seeks past segments and chunks rather than reading them: 17 MiB of metadata before a
// JPEG's frame header costs it a few bytes a segment, from a file as from memory. What bounds it is
// the bytes it reads: bytes that hold no marker are read one by one, and past
// headread::kMostHeadReadBytes of them the file is refused, as is a frame header followed by no
// scan within them.
TEST(ImageHeader, TheBoundIsOnTheBytesReadNotWhereTheHeaderLies) {
  const std::string metadata = testing::longHeadedPictures()[1].bytes;
  ASSERT_GT(metadata.size(), std::size_t{17} << 20);
  struct CountingSource final : headread::HeadSource {
    explicit CountingSource(std::string_view bytes) : bytes(bytes), memory(bytes) {}
    std::uint64_t fileBytes() const override { return bytes.size(); }
    std::uint64_t heldBytes() const override { return bytes.size(); }
    std::size_t read(std::uint64_t offset, std::span<char> out) override {
      read_ += out.size();
      return memory.read(offset, out);
    }
    std::string_view bytes;
    headread::MemoryHeadSource memory;
    std::uint64_t read_ = 0;
  };
  CountingSource counted(metadata);
  const ImageHeaderAnswer answer = answerImageHeader(counted);
  ASSERT_EQ(answer.kind, ImageHeaderAnswer::Kind::value) << answer.reason;
  EXPECT_EQ(answer.value.width, 37u);
  EXPECT_LT(counted.read_, std::uint64_t{2} << 20);

  const std::string start("\xFF\xD8\xFF", 3);
  const std::string emptyPngChunk("\0\0\0\0tEXt\0\0\0\0", 12);
  const auto repeated = [](const std::string& unit, std::size_t atLeast) {
    std::string bytes;
    bytes.reserve(atLeast + unit.size());
    while (bytes.size() < atLeast) bytes += unit;
    return bytes;
  };
  const std::string frameOnly = jpegFrame('\xC0', 32, 16, "\x11", 1).substr(0, 15);
  const struct {
    const char* name;
    std::string bytes;
    std::string reason;
  } refused[] = {
      {"no marker in 20 MiB", start + std::string(std::size_t{20} << 20, '\0'),
       "no image header was found in the 16 MiB read of it"},
      {"a frame header, then no marker in 20 MiB", frameOnly + std::string(std::size_t{20} << 20, '\0'),
       "no first scan after its JPEG frame header was found in the 16 MiB read of it"},
      // Chunks of no data lie side by side: every byte of them is read.
      {"a PNG header, then 17 MiB of empty chunks", pngHeader(4, 4, 8, 2, repeated(emptyPngChunk, 17 << 20)),
       "no image data after its PNG header was found in the 16 MiB read of it"},
      {"an extended WebP header, then 17 MiB of empty chunks",
       std::string("RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0\x10\0\0\0\x1F\x4E\0\x1F\x4E\0", 30) +
           repeated(std::string("ICCP\0\0\0\0", 8), 17 << 20),
       "no picture chunk after its WebP header was found in the 16 MiB read of it"},
  };
  for (const auto& c : refused) {
    headread::MemoryHeadSource source(c.bytes);
    const ImageHeaderAnswer refusal = answerImageHeader(source);
    EXPECT_EQ(refusal.kind, ImageHeaderAnswer::Kind::refused) << c.name;
    EXPECT_EQ(refusal.reason, c.reason) << c.name;
  }
}

// A file made as it is read, so a test of tens of megabytes holds none of them: `head`, then
// `count` units of `unitBytes` each (`unitHead` and zeros), then `tail`. It counts what it is asked
// for.
class RepeatedUnitsSource final : public headread::HeadSource {
 public:
  RepeatedUnitsSource(std::string head, std::string unitHead, std::uint64_t unitBytes, std::uint64_t count,
                      std::string tail)
      : head_(std::move(head)), unitHead_(std::move(unitHead)), unitBytes_(unitBytes), count_(count),
        tail_(std::move(tail)) {}
  std::uint64_t fileBytes() const override { return head_.size() + unitBytes_ * count_ + tail_.size(); }
  std::uint64_t heldBytes() const override { return fileBytes(); }
  std::size_t read(std::uint64_t offset, std::span<char> out) override {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), fileBytes() - offset));
    for (std::size_t i = 0; i < count; ++i) out[i] = at(offset + i);
    bytesRead += count;
    return count;
  }
  std::uint64_t bytesRead = 0;

 private:
  char at(std::uint64_t offset) const {
    if (offset < head_.size()) return head_[offset];
    offset -= head_.size();
    if (offset < unitBytes_ * count_) {
      const std::uint64_t within = offset % unitBytes_;
      return within < unitHead_.size() ? unitHead_[within] : '\0';
    }
    return tail_[offset - unitBytes_ * count_];
  }
  std::string head_, unitHead_;
  std::uint64_t unitBytes_, count_;
  std::string tail_;
};

// Metadata in thousands of segments or chunks, as some cameras and editors write it, costs the
// walk the few bytes it reads where it lands, not a window each: the picture past them is found,
// and what it read is a small part of the file.
TEST(ImageHeader, ThousandsOfSegmentsCostTheBytesReadOfThem) {
  const std::string transparency("\0\0\0\x06tRNS\0\0\0\0\0\0\0\0\0\0", 18);
  struct {
    const char* name;
    RepeatedUnitsSource source;
    std::uint32_t channels;
  } cases[] = {
      // 8,386 APP15 segments of 5,000 bytes, then the frame header and first scan.
      {"JPEG", RepeatedUnitsSource("\xFF\xD8", std::string("\xFF\xEF\x13\x86", 4), 5000, 8386,
                                   jpegFrame('\xC0', 1200, 900, "\x11\x11\x11", 3).substr(2)),
       3},
      // 5,000 text chunks of 5,000 bytes, then a transparency chunk and the image data.
      {"PNG", RepeatedUnitsSource(pngHeader(1200, 900, 8, 2), std::string("\0\0\x13\x88tEXt", 8), 5012, 5000,
                                  transparency + std::string("\0\0\0\0IDAT\0\0\0\0", 12)),
       4},
  };
  for (auto& c : cases) {
    ASSERT_GT(c.source.fileBytes(), headread::kMostHeadReadBytes) << c.name;
    const ImageHeaderAnswer answer = answerImageHeader(c.source);
    EXPECT_EQ(answer.kind, ImageHeaderAnswer::Kind::value) << c.name << ": " << answer.reason;
    if (answer.kind != ImageHeaderAnswer::Kind::value) continue;
    EXPECT_EQ(answer.value.width, 1200u) << c.name;
    EXPECT_EQ(answer.value.height, 900u) << c.name;
    EXPECT_EQ(answer.value.channels, c.channels) << c.name;
    EXPECT_LT(c.source.bytesRead, std::uint64_t{1} << 20) << c.name;
  }
}

// A file cut short is said to be cut short: where it ends before its header, and where it ends
// while it is read, shorter than it was when its size was taken.
TEST(ImageHeader, ACutFileIsSaidToBeCutShort) {
  const std::string jpeg = baselineJpeg(16, 8);
  const std::size_t frame = jpeg.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t declaredBytes;  // the size the source gives, past its bytes when it was cut after
    std::string reason;
  } cases[] = {
      {"JPEG cut before its frame header", jpeg.substr(0, frame), frame,
       "its JPEG is cut short before its frame header"},
      {"JPEG cut within a segment before its frame header", jpeg.substr(0, frame - 3), frame - 3,
       "its JPEG is cut short before its frame header"},
      {"PNG cut within its header", pngHeader(4, 4).substr(0, 20), 20, "its PNG header is cut short"},
      {"JPEG cut while it is read", jpeg.substr(0, frame + 4), jpeg.size(),
       "the file was cut short while its header was read"},
      {"PNG cut while it is read", pngHeader(4, 4).substr(0, 20), 1000,
       "the file was cut short while its header was read"},
  };
  for (const auto& c : cases) {
    // A file whose reads end early: what a file cut after it was opened gives.
    struct CutSource final : headread::HeadSource {
      CutSource(std::string_view bytes, std::uint64_t declared) : memory(bytes), declared(declared) {}
      std::uint64_t fileBytes() const override { return declared; }
      std::uint64_t heldBytes() const override { return declared; }
      std::size_t read(std::uint64_t offset, std::span<char> out) override { return memory.read(offset, out); }
      headread::MemoryHeadSource memory;
      std::uint64_t declared;
    } source(c.bytes, c.declaredBytes);
    const ImageHeaderAnswer answer = answerImageHeader(source);
    EXPECT_EQ(answer.kind, ImageHeaderAnswer::Kind::refused) << c.name;
    EXPECT_EQ(answer.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace imagedecode
