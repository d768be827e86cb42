// libFuzzer target for the image header reader: any bytes must give a size of at least 1x1 or
// an ImageSizeError, never a crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "app/platform/image/image_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  try {
    auto read = nimbrel::image::readImageSize(stream, "fuzz.img");
    if (read.width < 1 || read.height < 1) __builtin_trap();
  } catch (const nimbrel::image::ImageSizeError&) {
  }
  return 0;
}
