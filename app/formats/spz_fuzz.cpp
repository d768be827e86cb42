// libFuzzer target for the SPZ readers: the inflate bound, the CPU decode and the GPU decoders'
// header layout. Any bytes give a cloud or an SPZ error, never a crash, a read past the data or an
// allocation the data cannot account for.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/formats/spz.h"
#include "app/splat/spz_header_layout.h"

namespace {

void decode(std::span<const std::uint8_t> inflated) {
  try {
    const nimbrel::GaussianCloud cloud = nimbrel::parseSPZ(inflated);
    if (cloud.positions.size() != static_cast<std::size_t>(cloud.numPoints)) __builtin_trap();
  } catch (const nimbrel::SPZError&) {
  }
  try {
    const nimbrel::SPZHeaderLayout layout = nimbrel::parseSPZHeader(inflated);
    if (layout.endOffset > inflated.size()) __builtin_trap();
  } catch (const nimbrel::SPZHeaderError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  decode(bytes);
  try {
    const std::vector<std::uint8_t> inflated = nimbrel::gunzipData(bytes);
    decode(inflated);
  } catch (const nimbrel::SPZError&) {
  }
  return 0;
}
