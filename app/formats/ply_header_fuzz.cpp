// libFuzzer target for the PLY header parser: any bytes give a header record or a PLYError, never
// a crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/formats/ply_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const nimbrel::PLYHeaderInfo header = nimbrel::parsePLYHeader(std::span(data, size));
    if (header.bodyOffset < 0 || static_cast<std::size_t>(header.bodyOffset) > size) __builtin_trap();
  } catch (const nimbrel::PLYError&) {
  }
  return 0;
}
