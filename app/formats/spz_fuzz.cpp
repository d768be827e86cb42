// libFuzzer target for the SPZ readers: the inflate bound, the CPU decode and the GPU decoders'
// header layout, and the header read from a head of the file. Any bytes give a cloud or an SPZ error, never a crash, a read past the data or an
// allocation the data cannot account for.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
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
  const std::string_view file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  headread::MemoryHeadSource wholeSource(file);
  const nimbrel::SPZHeadAnswer whole = nimbrel::readSPZHead(wholeSource);
  if (whole.kind == nimbrel::SPZHeadAnswer::Kind::needMore) __builtin_trap();
  for (std::size_t cut = 1; cut < bytes.size(); cut = cut * 2 + 7) {
    headread::MemoryHeadSource headSource(file.substr(0, cut), bytes.size());
    const nimbrel::SPZHeadAnswer head = nimbrel::readSPZHead(headSource);
    if (head.kind == nimbrel::SPZHeadAnswer::Kind::needMore) {
      if (head.neededBytes <= cut || head.neededBytes > bytes.size()) __builtin_trap();
      continue;
    }
    if (head.kind != whole.kind || head.reason != whole.reason) __builtin_trap();
    if (head.kind == nimbrel::SPZHeadAnswer::Kind::value &&
        (head.value.points != whole.value.points || head.value.inflatedBytes != whole.value.inflatedBytes)) {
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
