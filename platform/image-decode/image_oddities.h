// For tests of every road into the decoder: small valid pictures of the forms decoders most often
// disagree on, built in memory by the codecs' own encoders (each a few hundred bytes). Each decodes
// to the size it declares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagedecode::testing {

struct Oddity {
  std::string name;  // a file name with the format's extension
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Baseline, stray bytes and a stuffed FF 00 after SOI and before the frame header, a zero-length
// APPn, restart intervals, CMYK, YCCK, grey, progressive; 16-bit, palette and grey-alpha PNG;
// lossy and lossless WebP with alpha.
std::vector<Oddity> imageOddities();

// Valid pictures whose header lies far past their first 64 KiB, or whose first chunk outgrows them,
// as cameras, editors and encoders write them: a lossless WebP of 512 x 512 noise (its first
// chunk, the whole bitstream, about 1 MiB), a JPEG with 17 MiB of APP segments before its frame
// header, a progressive JPEG with 100 KB of comments between its frame header and first scan, an
// RGB PNG whose transparency chunk follows a 100 KB text chunk, an extended WebP whose ICC profile
// of 100 KB precedes its picture. Each decodes to the size it declares.
std::vector<Oddity> longHeadedPictures();

// A progressive JPEG of `scans` scans (`width` x `height`, one colour component): the spectral
// selection of one scan for DC and one for each AC coefficient up to 63, then successive
// approximation refinements, as many as asked.
std::string jpegOfScans(std::uint32_t width, std::uint32_t height, int scans);

// A baseline colour JPEG of width x height (4:4:4), its pixels a smooth ramp.
std::string baselineJpeg(std::uint32_t width, std::uint32_t height);

// A PNG signature and header chunk, then `chunks`; no pixel data follows.
std::string pngHeader(std::uint32_t width, std::uint32_t height, char depth = 8, char colourType = 6,
                      const std::string& chunks = "");

// A whole 16-bit PNG of width x height in the colour type given (0 grey, 2 RGB, 4 grey and alpha, 6
// RGBA), Adam7-interlaced when asked, an RGB one with a transparency chunk keyed to its first
// pixel's colour when asked. Its samples, in file order, are (i * 40503 + 12345) mod 65536 for the
// i-th: 65536 samples in a row take every value once.
std::string widePng(std::uint32_t width, std::uint32_t height, char colourType, bool interlaced = false,
                    bool keyed = false);

// A whole PNG of 1, 2, 4 or 8 bits a sample in the colour type given (0 grey, 2 RGB, 3 palette of
// 2^depth colours, 4 grey and alpha, 6 RGBA), Adam7-interlaced when asked, with a transparency
// chunk when asked (half the palette's entries, or a key of value 0). Its bytes of samples run
// through every value.
std::string narrowPng(std::uint32_t width, std::uint32_t height, char depth, char colourType, bool interlaced = false,
                      bool transparency = false);

// `png` with a chunk of `type` holding `data` (its CRC made) right after its header chunk.
std::string withChunk(const std::string& png, const std::string& type, const std::string& data);

// A JPEG as far as its first scan header: a frame header of the given kind (C0 sequential, C2
// progressive), size and components (their sampling factors), then a scan of the first `scanned`
// components; no tables, no data.
std::string jpegFrame(char startOfFrame, std::uint32_t width, std::uint32_t height, const std::string& sampling,
                      std::size_t scanned);

}  // namespace imagedecode::testing
