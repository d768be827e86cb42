// libFuzzer target for the conversion's PLY reader: the header, then the body of the standard
// layout or the compressed one (chunk ranges, packed words, SH bytes). Any bytes give splats or
// the reader's error, never a crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/formats/format_errors.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_ply_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const nimbrel::RADReadScene scene = nimbrel::RADPLYDecoder::decode(std::span<const std::uint8_t>(data, size));
    if (scene.shDegree < 0 || scene.shDegree > 3) __builtin_trap();
  } catch (const nimbrel::RADArtifactError&) {
  } catch (const nimbrel::PLYError&) {
  }
  return 0;
}
