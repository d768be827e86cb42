// libFuzzer target for the KSplat reader: header, section walk and decode. Any bytes give splats
// or a KSPLAT error, never a crash or a read past the input; and what a file read as its header
// declares (ksplatDeclaredBytes) decodes as the whole input does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/formats/file_bytes.h"
#include "app/formats/ksplat.h"
#include "app/formats/ksplat_sections.h"

namespace {

// The loads ask for the file's count or the memory cap's; a small cap keeps runs fast while the
// walk still reads every section header.
std::string decode(std::span<const std::uint8_t> bytes) {
  try {
    const nimbrel::KSplatHeader header = nimbrel::parseKSplatHeader(bytes);
    const std::int64_t cap = std::min<std::int64_t>(header.splatCount, 4096);
    const nimbrel::KSplatDecoded decoded = nimbrel::decodeKSplat(bytes, header, cap);
    if (static_cast<std::int64_t>(decoded.splats.size()) != cap) __builtin_trap();
    const auto* splats = reinterpret_cast<const char*>(decoded.splats.data());
    const auto* sh = reinterpret_cast<const char*>(decoded.shCoefficients.data());
    return std::string(splats, decoded.splats.size() * sizeof(nimbrel::Splat)) +
           std::string(sh, decoded.shCoefficients.size() * sizeof(float));
  } catch (const nimbrel::PlatformError& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string whole = decode(bytes);
  const std::span<const std::uint8_t> part = nimbrel::declaredPart(bytes, nimbrel::ksplatDeclaredBytes);
  if (part.size() < size && decode(part) != whole) __builtin_trap();
  return 0;
}
