// Test support: a lossless WebP of the extended layout (VP8X first), with chunks such as a colour
// profile or EXIF before its image, as cameras and editors write them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/image/solid_webp.h"

namespace nimbrel::webptest {

// Each chunk is (type, length) with `length` zero bytes of content, padded to an even count.
inline std::vector<std::uint8_t> extendedWebP(int width, int height,
                                              const std::vector<std::pair<std::string, std::uint32_t>>& chunks) {
  std::vector<std::uint8_t> body;
  const auto text = [&](const std::string& s) { body.insert(body.end(), s.begin(), s.end()); };
  const auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  text("WEBP");
  text("VP8X");
  le(10, 4);
  body.insert(body.end(), {0x20, 0, 0, 0});  // a colour profile present
  le(static_cast<std::uint32_t>(width - 1), 3);
  le(static_cast<std::uint32_t>(height - 1), 3);
  for (const auto& [type, length] : chunks) {
    text(type);
    le(length, 4);
    body.insert(body.end(), length + (length & 1), 0);
  }
  const std::vector<std::uint8_t> simple = image::solidLosslessWebP(width, height, {1, 2, 3, 255});
  body.insert(body.end(), simple.begin() + 12, simple.end());  // its VP8L chunk
  std::vector<std::uint8_t> file{'R', 'I', 'F', 'F'};
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

}  // namespace nimbrel::webptest
