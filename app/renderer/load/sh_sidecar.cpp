/*
 * Attaches SH coefficients from a separate file to an already loaded scene. The file passes a
 * chain of checks on size, header, splat count and exact length before its payload is uploaded; a
 * file that fails one is logged and the scene goes on without SH.
 */
#include "app/renderer/load/sh_sidecar.h"

#include <filesystem>
#include <optional>
#include <ostream>

#include "app/formats/file_bytes.h"

namespace nimbrel {

void readSHSidecar(SplatRendererServices& renderer, LoadedScene& scene,
                   const std::string& scenePath, bool capped, std::ostream& log) {
  const std::string path = shSidecarPath(scenePath);
  // Cleared first, so each early return below leaves the scene without SH rather than with old
  // values.
  scene.shDegree = 0;
  scene.shCoefBuf = nullptr;
  const std::int64_t loadedSplatCount = scene.splatCount;

  std::error_code ignored;
  // The error_code form doesn't throw; a path that can't be examined counts as having no sidecar.
  if (!std::filesystem::exists(path, ignored)) return;
  if (capped) {
    log << "SH sidecar found, but scene was capped; disabling SH to avoid mismatch.\n";
    return;
  }
  std::unique_ptr<FileBytes> file;
  try {
    file = std::make_unique<FileBytes>(path, shSidecarDeclaredBytes);
  } catch (const std::exception& e) {
    log << "Failed reading SH sidecar: " << e.what() << "\n";
    return;
  }
  const auto bytes = file->bytes();
  if (static_cast<std::int64_t>(bytes.size()) < kSHSidecarHeaderBytes) {
    log << "SH sidecar too small; ignoring.\n";
    return;
  }
  const std::optional<SHSidecarHeader> header = parseSHSidecarHeader(bytes);
  if (!header) {
    log << "Bad SH sidecar header; ignoring.\n";
    return;
  }
  if (header->pointCount != loadedSplatCount) {
    log << "SH sidecar pointCount " << header->pointCount << " != expected " << loadedSplatCount
        << "; ignoring.\n";
    return;
  }
  if (file->fileSize() != shSidecarDeclaredBytes(bytes)) {
    log << "SH sidecar payload size mismatch; ignoring.\n";
    return;
  }
  const auto payload = bytes.subspan(static_cast<std::size_t>(kSHSidecarHeaderBytes),
                                     static_cast<std::size_t>(file->fileSize() - kSHSidecarHeaderBytes));
  auto buffer = renderer.makeBuffer(std::as_bytes(payload));
  if (!buffer) {
    log << "Failed to create SH GPU buffer; ignoring.\n";
    return;
  }
  // Set only once the buffer exists, so a nonzero degree never stands beside a null buffer.
  scene.shDegree = header->degree;
  scene.shCoefBuf = std::move(buffer);
}

}  // namespace nimbrel
