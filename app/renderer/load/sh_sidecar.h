// Installing a scene's ".shbin" SH sidecar (app/formats/sh_sidecar_file.h) into the loaded scene.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "app/formats/sh_sidecar_file.h"
#include "app/renderer/load/renderer_services.h"

namespace nimbrel {

// Switches the scene's SH off, then installs the sidecar of `scenePath` when there is one that
// fits the scene just loaded (scene.splatCount splats; `capped` when the memory cap cut it):
// shDegree from its header, shCoefBuf a copy of its payload made by `renderer`. Never fails: each
// rejection writes one line to `log` and leaves SH off; an absent file writes nothing. A degree
// outside 1..3, or coefficients per point other than (degree + 1)^2 - 1, is refused as a bad
// header, since the draw would read a different layout from the buffer than it holds.
void readSHSidecar(SplatRendererServices& renderer, LoadedScene& scene,
                   const std::string& scenePath, bool capped, std::ostream& log);

}  // namespace nimbrel
