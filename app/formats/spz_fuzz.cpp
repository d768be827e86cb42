// libFuzzer target for the SPZ readers: the inflate bound, the CPU decode and the GPU decoders'
// header layout, and the header read from a head of the file. Any bytes give a cloud or an SPZ error, never a crash, a read past the data or an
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

// A head of the file answers what the whole file answers, or asks for more of it.
void headAgrees(std::span<const std::uint8_t> bytes) {
  const nimbrel::SPZHeadAnswer whole = nimbrel::readSPZHead(bytes, bytes.size());
  if (!whole.declared && whole.refusal.empty()) __builtin_trap();
  for (std::size_t cut = 1; cut < bytes.size(); cut = cut * 2 + 7) {
    const nimbrel::SPZHeadAnswer head = nimbrel::readSPZHead(bytes.first(cut), bytes.size());
    if (!head.declared && head.refusal.empty()) {
      if (head.moreBytes <= cut) __builtin_trap();
      continue;
    }
    if (head.refusal != whole.refusal || head.declared.has_value() != whole.declared.has_value()) __builtin_trap();
    if (head.declared && (head.declared->points != whole.declared->points ||
                          head.declared->inflatedBytes != whole.declared->inflatedBytes)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  decode(bytes);
  headAgrees(bytes);
  try {
    const std::vector<std::uint8_t> inflated = nimbrel::gunzipData(bytes);
    decode(inflated);
  } catch (const nimbrel::SPZError&) {
  }
  return 0;
}
