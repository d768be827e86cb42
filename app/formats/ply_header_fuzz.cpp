// libFuzzer target for the PLY header parser: any bytes give a header record or a PLYError, never
// a crash or a read past the input. What a file read as its header declares (plyDeclaredBytes)
// must be taken as the whole input is: the same header and the same size check.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/formats/file_bytes.h"
#include "app/formats/ply_decode_params.h"
#include "app/formats/ply_header.h"

namespace {

std::string outcome(std::span<const std::uint8_t> bytes) {
  try {
    const nimbrel::PLYHeaderInfo header = nimbrel::parsePLYHeader(bytes);
    const auto problem = nimbrel::validatePLYDataSections(bytes.size(), header);
    return std::to_string(header.bodyOffset) + " " + std::to_string(problem ? static_cast<int>(*problem) : -1);
  } catch (const nimbrel::PLYError& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const nimbrel::PLYHeaderInfo header = nimbrel::parsePLYHeader(bytes);
    if (header.bodyOffset < 0 || static_cast<std::size_t>(header.bodyOffset) > size) __builtin_trap();
  } catch (const nimbrel::PLYError&) {
  }
  const std::span<const std::uint8_t> part = nimbrel::declaredPart(bytes, nimbrel::plyDeclaredBytes);
  if (part.size() < size && outcome(part) != outcome(bytes)) __builtin_trap();
  return 0;
}
