// libFuzzer target for the header probe the budget reads before any decode: any bytes give a
// picture or none, never a read past the data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/image-decode/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)imagedecode::readImageHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
