// libFuzzer target for the conversion's PLY reader: the header, then the body of the standard
// layout or the compressed one (chunk ranges, packed words, SH bytes). Any bytes give splats or
// the reader's error, never a crash or a read past the input; and what a file read as its header
// declares (RADPLYDecoder::declaredBytes) decodes as the whole input does.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/formats/file_bytes.h"
#include "app/formats/format_errors.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_ply_decoder.h"

namespace {

std::string decode(std::span<const std::uint8_t> bytes) {
  try {
    const nimbrel::RADReadScene scene = nimbrel::RADPLYDecoder::decode(bytes);
    if (scene.shDegree < 0 || scene.shDegree > 3) __builtin_trap();
    std::string out = std::to_string(scene.shDegree);
    for (const nimbrel::RADSplat& s : scene.splats) {
      for (const float v : s.center) out.append(reinterpret_cast<const char*>(&v), sizeof v);
      for (const float v : s.sh3) out.append(reinterpret_cast<const char*>(&v), sizeof v);
      out.append(reinterpret_cast<const char*>(&s.opacity), sizeof s.opacity);
    }
    return out;
  } catch (const nimbrel::RADArtifactError& e) {
    return e.what();
  } catch (const nimbrel::PLYError& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string whole = decode(bytes);
  const std::span<const std::uint8_t> part = nimbrel::declaredPart(bytes, nimbrel::RADPLYDecoder::declaredBytes);
  if (part.size() < size && decode(part) != whole) __builtin_trap();
  return 0;
}
