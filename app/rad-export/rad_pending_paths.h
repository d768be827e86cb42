// The export paths that are not built yet: the GPU decode into planar buffers. Each fails with a clear
// error, so the driver moves on or reports it, and nothing else needs to change when they arrive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/formats/splat_file_kind.h"
#include "app/rad-export/rad_native_bridge.h"
#include "app/rad-export/rad_simple_readers.h"

namespace nimbrel {

// The GPU decode of a .splat, SPZ or PLY source. Throws.
RADNativeDecodedBuffers decodeForRADOnGPU(SplatFileKind kind, const std::filesystem::path& source);

}  // namespace nimbrel
