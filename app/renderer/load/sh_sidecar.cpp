#include "app/renderer/load/sh_sidecar.h"

#include <filesystem>
#include <ostream>

#include "app/formats/file_bytes.h"
#include "app/splat/byte_cursor.h"
#include "app/splat/sh_coefficients.h"

namespace nimbrel {

void readSHSidecar(SplatRendererServices& renderer, LoadedScene& scene,
                   const std::string& scenePath, bool capped, std::ostream& log) {
  const std::string path = shSidecarPath(scenePath);
  scene.shDegree = 0;
  scene.shCoefBuf = nullptr;
  const std::int64_t loadedSplatCount = scene.splatCount;

  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return;
  if (capped) {
    log << "SH sidecar found, but scene was capped; disabling SH to avoid mismatch.\n";
    return;
  }
  std::unique_ptr<FileBytes> file;
  try {
    file = std::make_unique<FileBytes>(path);
  } catch (const std::exception& e) {
    log << "Failed reading SH sidecar: " << e.what() << "\n";
    return;
  }
  const auto bytes = file->bytes();
  if (static_cast<std::int64_t>(bytes.size()) < kSHSidecarHeaderBytes) {
    log << "SH sidecar too small; ignoring.\n";
    return;
  }
  splat::ByteCursor cursor{bytes};
  const std::uint32_t magic = splat::readU32LE(cursor);
  const std::uint32_t version = splat::readU32LE(cursor);
  const std::uint32_t degree = splat::readU32LE(cursor);
  const std::uint32_t pointCount = splat::readU32LE(cursor);
  const std::uint32_t coefficientsPerPoint = splat::readU32LE(cursor);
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
  if (bytes.size() != expectedSize) {
    log << "SH sidecar payload size mismatch; ignoring.\n";
    return;
  }
  auto buffer = renderer.makeBuffer(std::as_bytes(splat::readBytes(cursor, splat::remaining(cursor))));
  if (!buffer) {
    log << "Failed to create SH GPU buffer; ignoring.\n";
    return;
  }
  scene.shDegree = static_cast<int>(degree);
  scene.shCoefBuf = std::move(buffer);
}

}  // namespace nimbrel
