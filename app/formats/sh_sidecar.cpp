/*
 * Installs a scene's optional SH file in the renderer. The degree and buffer are cleared first and
 * set together only once every check has passed and the buffer exists, so a refused file leaves
 * the scene without SH instead of failing the load. Each refusal is logged; a missing file is
 * passed over silently.
 */
#include "app/formats/sh_sidecar.h"

#include <filesystem>
#include <ostream>

#include "app/formats/mapped_file.h"
#include "app/renderer/byte_reads.h"
#include "app/renderer/sh_coefficients.h"

namespace nimbrel {

std::string shSidecarPath(const std::string& scenePath) {
  return std::filesystem::path(scenePath).replace_extension("shbin").string();
}

void readSHSidecar(SplatRendererServices& renderer, const std::string& scenePath,
                   std::int64_t loadedSplatCount, bool capped, std::ostream& log) {
  const std::string path = shSidecarPath(scenePath);
  renderer.shDegree = 0;
  renderer.shCoefBuf = nullptr;

  // The error_code overload reports failure as false instead of throwing, so a path that cannot be
  // examined counts as no sidecar.
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return;
  if (capped) {
    log << "SH sidecar found, but scene was capped; disabling SH to avoid mismatch.\n";
    return;
  }
  std::unique_ptr<MappedFile> file;
  try {
    file = std::make_unique<MappedFile>(path);
  } catch (const std::exception& e) {
    log << "Failed reading SH sidecar: " << e.what() << "\n";
    return;
  }
  const auto bytes = file->bytes();
  // Has to precede the header reads, which reach byte 19.
  if (static_cast<std::int64_t>(bytes.size()) < kSHSidecarHeaderBytes) {
    log << "SH sidecar too small; ignoring.\n";
    return;
  }
  const std::uint32_t magic = readUInt32LE(bytes, 0);
  const std::uint32_t version = readUInt32LE(bytes, 4);
  const std::uint32_t degree = readUInt32LE(bytes, 8);
  const std::uint32_t pointCount = readUInt32LE(bytes, 12);
  const std::uint32_t coefficientsPerPoint = readUInt32LE(bytes, 16);
  // The range test short-circuits, so the coefficient lookup sees only degrees 1 to 3.
  if (magic != kSHSidecarMagic || version != kSHSidecarVersion || degree < 1 || degree > 3 ||
      coefficientsPerPoint != static_cast<std::uint32_t>(shCoefficientsPerChannel(degree))) {
    log << "Bad SH sidecar header; ignoring.\n";
    return;
  }
  if (pointCount != loadedSplatCount) {
    log << "SH sidecar pointCount " << pointCount << " != expected " << loadedSplatCount
        << "; ignoring.\n";
    return;
  }
  // At most 2^32 points x 15 coefficients x 6 bytes: well inside 64 bits.
  const std::uint64_t expectedSize =
      kSHSidecarHeaderBytes + std::uint64_t{pointCount} * coefficientsPerPoint * 3 * 2;
  // Exact match, so trailing bytes are refused as well as truncation: 1000 points of degree 1 need
  // 20 + 1000 * 3 * 6 = 18020 bytes.
  if (bytes.size() != expectedSize) {
    log << "SH sidecar payload size mismatch; ignoring.\n";
    return;
  }
  auto buffer = renderer.makeBuffer(std::as_bytes(bytes.subspan(kSHSidecarHeaderBytes)));
  if (!buffer) {
    log << "Failed to create SH Metal buffer; ignoring.\n";
    return;
  }
  renderer.shDegree = static_cast<int>(degree);
  renderer.shCoefBuf = std::move(buffer);
}

}  // namespace nimbrel
