// The optional ".shbin" file beside a scene that carries its higher-order SH coefficients,
// already in the layout of the renderer's SH buffer (per point K half-precision RGB triples): a
// 20-byte header of five little-endian u32 (magic, version, SH degree, point count, coefficients
// per point), then the payload. The renderer installs it (app/renderer/load/sh_sidecar.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nimbrel {

inline constexpr std::uint32_t kSHSidecarMagic = 0x53484231u;  // bytes 31 42 48 53
inline constexpr std::uint32_t kSHSidecarVersion = 1;
inline constexpr std::int64_t kSHSidecarHeaderBytes = 20;

// A header the renderer takes: the magic, version 1, a degree of 1 to 3 and that degree's
// coefficients per point (3, 8 or 15). The payload is then 6 bytes a coefficient of every point.
struct SHSidecarHeader {
  int degree = 0;
  std::uint32_t pointCount = 0;
  std::uint32_t coefficientsPerPoint = 0;
};

// The header at the start of `bytes`, or none when they hold fewer than its 20 bytes or a header
// the renderer does not take.
std::optional<SHSidecarHeader> parseSHSidecarHeader(std::span<const std::uint8_t> bytes);

// The header and the payload it declares (a DeclaredBytes, app/formats/file_bytes.h); a header the
// renderer does not take declares nothing beyond itself.
std::uint64_t shSidecarDeclaredBytes(std::span<const std::uint8_t> head);

// The scene's path with its last extension replaced by "shbin" (added when there is none).
std::string shSidecarPath(const std::string& scenePath);

}  // namespace nimbrel
