// libFuzzer target for the KSplat reader: header, section walk and decode. Any bytes give splats
// or a KSPLAT error, never a crash or a read past the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/formats/ksplat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const nimbrel::KSplatHeader header = nimbrel::parseKSplatHeader(bytes);
    // The loads ask for the file's count or the memory cap's; a small cap keeps runs fast while
    // the walk still reads every section header.
    const std::int64_t cap = std::min<std::int64_t>(header.splatCount, 4096);
    const nimbrel::KSplatDecoded decoded = nimbrel::decodeKSplat(bytes, header, cap);
    if (static_cast<std::int64_t>(decoded.splats.size()) != cap) __builtin_trap();
  } catch (const nimbrel::PlatformError&) {
  }
  return 0;
}
