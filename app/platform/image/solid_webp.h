// A lossless WebP of one colour, of any size up to 16384 x 16384, in 32 bytes: every entropy code
// has a single symbol, so a pixel costs no bits. Such files are how a tiny archive announces
// gigabytes of pixels, which the readers' tests and benchmarks need without storing them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel::image {

inline std::vector<std::uint8_t> solidLosslessWebP(int width, int height, std::array<std::uint8_t, 4> rgba) {
  std::array<std::uint8_t, 16> bits{};  // the VP8L bitstream, least significant bit first
  std::size_t at = 0;                    // bits written
  auto put = [&](std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++at) {
      if ((value >> i) & 1u) bits[at / 8] = static_cast<std::uint8_t>(bits[at / 8] | (1u << (at % 8)));
    }
  };
  put(0x2f, 8);  // signature
  put(static_cast<std::uint32_t>(width - 1), 14);
  put(static_cast<std::uint32_t>(height - 1), 14);
  put(rgba[3] != 255 ? 1 : 0, 1);  // alpha used
  put(0, 3);                       // version
  put(0, 1);                       // no transform
  put(0, 1);                       // no colour cache
  put(0, 1);                       // no meta codes
  // Green, red, blue, alpha: one 8-bit symbol each; distance: the one 1-bit symbol 0.
  for (std::uint8_t symbol : {rgba[1], rgba[0], rgba[2], rgba[3]}) {
    put(1, 1);  // simple code
    put(0, 1);  // one symbol
    put(1, 1);  // written in 8 bits
    put(symbol, 8);
  }
  put(1, 1);
  put(0, 1);
  put(0, 1);
  put(0, 1);
  const std::size_t length = ((at + 15) / 16) * 2;  // whole bytes, padded to an even count

  std::vector<std::uint8_t> file(20 + length, 0);
  auto text = [&](std::size_t at4, const char* four) {
    for (std::size_t i = 0; i < 4; ++i) file[at4 + i] = static_cast<std::uint8_t>(four[i]);
  };
  auto u32 = [&](std::size_t at4, std::size_t v) {
    for (std::size_t i = 0; i < 4; ++i) file[at4 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  text(0, "RIFF");
  u32(4, 4 + 8 + length);
  text(8, "WEBP");
  text(12, "VP8L");
  u32(16, length);
  for (std::size_t i = 0; i < length; ++i) file[20 + i] = bits[i];
  return file;
}

}  // namespace nimbrel::image
