/*
 * Checks an SH sidecar's header from the file's leading bytes and derives the full file length
 * from it, without needing the payload.
 */
#include "app/formats/sh_sidecar_file.h"

#include <filesystem>

#include "app/splat/byte_cursor.h"
#include "app/splat/sh_coefficients.h"

namespace nimbrel {

std::optional<SHSidecarHeader> parseSHSidecarHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < static_cast<std::size_t>(kSHSidecarHeaderBytes)) return std::nullopt;
  const std::uint32_t degree = splat::u32LEAt(bytes, 8);
  const SHSidecarHeader header{static_cast<int>(degree), splat::u32LEAt(bytes, 12), splat::u32LEAt(bytes, 16)};
  // The unsigned degree is tested, so a huge value that turns negative in the int field is still
  // refused before the coefficient lookup.
  if (splat::u32LEAt(bytes, 0) != kSHSidecarMagic || splat::u32LEAt(bytes, 4) != kSHSidecarVersion ||
      degree < 1 || degree > 3 ||
      header.coefficientsPerPoint != static_cast<std::uint32_t>(shCoefficientsPerChannel(header.degree))) {
    return std::nullopt;
  }
  return header;
}

// For 100 points of degree 2 this gives 20 + 100 * 8 * 6 = 4820.
std::uint64_t shSidecarDeclaredBytes(std::span<const std::uint8_t> head) {
  const std::optional<SHSidecarHeader> header = parseSHSidecarHeader(head);
  if (!header) return kSHSidecarHeaderBytes;
  // At most 2^32 points x 15 coefficients x 6 bytes: well inside 64 bits.
  return kSHSidecarHeaderBytes + std::uint64_t{header->pointCount} * header->coefficientsPerPoint * 3 * 2;
}

std::string shSidecarPath(const std::string& scenePath) {
  // replace_extension puts in the dot itself.
  return std::filesystem::path(scenePath).replace_extension("shbin").string();
}

}  // namespace nimbrel
