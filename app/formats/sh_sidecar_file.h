// The optional ".shbin" file beside a scene that carries its higher-order SH coefficients,
// already in the layout of the renderer's SH buffer (per point K half-precision RGB triples): a
// 20-byte header of five little-endian u32 (magic, version, SH degree, point count, coefficients
// per point), then the payload. The renderer installs it (app/renderer/load/sh_sidecar.h).
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel {

inline constexpr std::uint32_t kSHSidecarMagic = 0x53484231u;  // bytes 31 42 48 53
inline constexpr std::uint32_t kSHSidecarVersion = 1;
inline constexpr std::int64_t kSHSidecarHeaderBytes = 20;

// The scene's path with its last extension replaced by "shbin" (added when there is none).
std::string shSidecarPath(const std::string& scenePath);

}  // namespace nimbrel
