// The optional ".shbin" file beside a scene that carries its higher-order SH coefficients,
// already in the layout of the renderer's SH buffer (per point K half-precision RGB triples).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "app/renderer/renderer_services.h"

namespace nimbrel {

inline constexpr std::uint32_t kSHSidecarMagic = 0x53484231u;  // bytes 31 42 48 53
inline constexpr std::uint32_t kSHSidecarVersion = 1;
inline constexpr std::int64_t kSHSidecarHeaderBytes = 20;

// The scene's path with its last extension replaced by "shbin" (added when there is none).
std::string shSidecarPath(const std::string& scenePath);

// Switches the scene's SH off, then installs the sidecar of `scenePath` when there is one that
// fits the scene just loaded (scene.splatCount splats; `capped` when the memory cap cut it):
// shDegree from its header, shCoefBuf a copy of its payload made by `renderer`. Never fails: each
// rejection writes one line to `log` and leaves SH off; an absent file writes nothing. A degree
// outside 1..3, or coefficients per point other than (degree + 1)^2 - 1, is refused as a bad
// header, since the draw would read a different layout from the buffer than it holds.
void readSHSidecar(SplatRendererServices& renderer, LoadedScene& scene,
                   const std::string& scenePath, bool capped, std::ostream& log);

}  // namespace nimbrel
